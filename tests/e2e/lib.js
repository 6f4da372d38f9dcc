'use strict';
// Shared fixtures of the browser tests: the built host (VELORIN_BIN) on the
// simulated Mac, headless Chromium, a recorder of the page's signalling frames,
// a STUN server, and artifacts.
//
// VELORIN_E2E_HOST_LOG sets the host's VELORIN_LOG filter (for example
// "info,rtc=debug").

const { spawn } = require('node:child_process');
const crypto = require('node:crypto');
const dgram = require('node:dgram');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { before, after } = require('node:test');
const { chromium } = require('playwright-core');

const ROOT = path.resolve(__dirname, '..', '..');
const ARTIFACTS = process.env.VELORIN_ARTIFACTS || path.join(ROOT, 'artifacts', 'e2e');
// The namespace's non-loopback address (tests/lib/netns.sh sets it): a page loaded
// from there is not a secure context, so it has no WebCrypto.
const LAN = process.env.VELORIN_E2E_LAN || null;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function waitUntil(fn, timeout = 10000, what = 'condition') {
  const end = Date.now() + timeout;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await sleep(50);
  }
}

// ---- The host on the simulated Mac ----------------------------------------

class Host {
  constructor(opts) {
    this.opts = opts;
    this.kind = 'real';
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velorin-e2e-'));
  }

  // opts.bin: another build of the host than VELORIN_BIN (benchmarks compare two).
  static async start(opts = {}) {
    if (!opts.bin && !process.env.VELORIN_BIN) throw new Error('VELORIN_BIN is not set');
    const h = new Host(opts);
    h.port = opts.port || 20000 + Math.floor(Math.random() * 20000);
    await h.spawn();
    return h;
  }

  env() {
    const o = this.opts;
    const e = {
      ...process.env,
      HOME: this.dir,
      VELORIN_CONFIG: path.join(this.dir, 'velorin.env'),
      VELORIN_SIM_DIR: path.join(this.dir, 'sim'),
      VELORIN_BIND: o.bind || (LAN ? '0.0.0.0' : '127.0.0.1'),
      VELORIN_PORT: String(this.port),
      VELORIN_SIM_DIALOG: o.dialog || 'allow',
      VELORIN_SIM_DIALOG_DELAY: String(o.dialogDelay || 0),
      VELORIN_SIM_PERMISSIONS: `${o.permScreen === false ? 0 : 1} ${o.permInput === false ? 0 : 1}`,
      VELORIN_LOG: process.env.VELORIN_E2E_HOST_LOG || 'info,velorin::session=debug,rtc=warn',
    };
    if (o.password) e.VELORIN_PASSWORD = o.password;
    else delete e.VELORIN_PASSWORD;
    e.VELORIN_STUN = (o.stun && o.stun[0]) || 'stun:127.0.0.1:3478';
    // Further servers travel as a second ICE entry, as the settings allow.
    if (o.stun && o.stun.length > 1) e.VELORIN_TURN_URL = o.stun.slice(1).join(',');
    if (o.maxBitrate) e.VELORIN_BITRATE = String(o.maxBitrate);
    if (o.native === false) e.VELORIN_CAPTURE = 'ffmpeg';
    // The simulated Mac's ffmpeg: Debian's ffmpeg has no screen input.
    if (!e.VELORIN_FFMPEG) e.VELORIN_FFMPEG = path.join(__dirname, '..', '..', 'sim', 'ffmpeg');
    // Further settings of the test's own (display list, frame rate, ...).
    Object.assign(e, o.env || {});
    return e;
  }

  async spawn() {
    fs.mkdirSync(path.join(this.dir, 'sim'), { recursive: true });
    // A process group of its own: stop() ends whatever the host left running
    // (a session's keep-awake child, ffmpeg), as launchd does with an agent.
    this.proc = spawn(this.opts.bin || process.env.VELORIN_BIN, [], { env: this.env(), stdio: ['pipe', 'pipe', 'pipe'], detached: true });
    this.log = '';
    this.out = ''; // standard output alone: the terminal menu
    this.proc.stdout.on('data', (d) => { this.log += d; this.out += d; });
    this.proc.stderr.on('data', (d) => { this.log += d; });
    this.exited = new Promise((r) => this.proc.on('exit', r));
    // The banner line comes once the host listens; a host that ends while
    // starting fails at once. The limit only catches a host that hangs: on a
    // busy machine (or under a sanitizer) starting can take a while.
    await waitUntil(async () => {
      if (this.proc.exitCode !== null || this.proc.signalCode !== null) {
        throw new Error(`the host ended while starting (${this.proc.exitCode ?? this.proc.signalCode}):\n${this.log}`);
      }
      if (!/Открой в браузере/.test(this.log)) return false;
      try { return (await fetch(this.url() + 'health')).ok; } catch (e) { return false; }
    }, 60000, 'the host to answer /health');
  }

  url(addr = '127.0.0.1') { return `http://${addr}:${this.port}/`; }
  async setPassword(pw) { this.opts.password = pw; await this.restart(); }

  // Grants or takes away the simulated Mac's screen-recording and
  // accessibility permissions while the host runs.
  setPermissions(screen, input) {
    fs.writeFileSync(path.join(this.dir, 'sim', 'permissions'), `${screen ? 1 : 0} ${input ? 1 : 0}\n`);
  }

  // A journal of the simulated Mac (programs.jsonl, input.jsonl), parsed.
  journal(name) {
    const file = path.join(this.dir, 'sim', name);
    if (!fs.existsSync(file)) return [];
    return fs.readFileSync(file, 'utf8').split('\n').filter((l) => l.trim()).map((l) => JSON.parse(l));
  }

  async restart() {
    await this.stop();
    await this.spawn();
  }

  startAgain() { return this.spawn(); }

  async stop() {
    if (!this.proc) return;
    const group = (sig) => { try { process.kill(-this.proc.pid, sig); } catch (e) { /* gone already */ } };
    if (this.proc.exitCode === null && this.proc.signalCode === null) {
      this.proc.kill('SIGTERM');
      const t = setTimeout(() => this.proc.kill('SIGKILL'), 5000);
      await this.exited;
      clearTimeout(t);
    }
    group('SIGKILL');
  }
}

function startHost(opts) {
  return Host.start(opts);
}

// ---- Browser ----------------------------------------------------------------

const CHROMIUM_ARGS = [
  '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
  '--no-first-run', '--disable-sync', '--disable-dev-shm-usage',
];

function launchBrowser(extraArgs = []) {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [...CHROMIUM_ARGS, ...extraArgs],
  });
}

// Records every signalling frame of a page, in both directions.
function recordFrames(page) {
  const frames = [];
  page.on('websocket', (ws) => {
    ws.on('framesent', (f) => frames.push({ dir: 'out', at: Date.now(), text: String(f.payload) }));
    ws.on('framereceived', (f) => frames.push({ dir: 'in', at: Date.now(), text: String(f.payload) }));
  });
  const parsed = (dir, type) => frames.filter((f) => f.dir === dir).map((f) => {
    try { return JSON.parse(f.text); } catch (e) { return { raw: f.text }; }
  }).filter((m) => !type || m.type === type);
  return { frames, sent: (type) => parsed('out', type), got: (type) => parsed('in', type) };
}

async function shot(page, name) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  const file = path.join(ARTIFACTS, name + '.png');
  await page.screenshot({ path: file });
  return file;
}

// ---- STUN (coturn) ------------------------------------------------------------

// Whether a STUN server at addr:3478 answers a binding request within 250 ms.
function stunAnswers(addr) {
  return new Promise((resolve) => {
    const sock = dgram.createSocket(addr.includes(':') ? 'udp6' : 'udp4');
    const request = Buffer.alloc(20);
    request.writeUInt16BE(0x0001, 0); // binding request, no attributes
    request.writeUInt32BE(0x2112a442, 4);
    crypto.randomFillSync(request, 8, 12);
    const done = (ok) => { clearTimeout(timer); sock.close(); resolve(ok); };
    const timer = setTimeout(() => done(false), 250);
    sock.on('message', (m) => done(m.length >= 20 && m.subarray(8, 20).equals(request.subarray(8, 20))));
    sock.on('error', () => done(false));
    sock.send(request, 3478, addr);
  });
}

async function startStun(addr) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velorin-stun-'));
  const proc = spawn('turnserver', [
    '-n', '--stun-only', '--listening-ip', addr, '--listening-port', '3478', '--no-tls', '--no-dtls',
    '--no-cli', '--log-file', 'stdout', '--simple-log', '--pidfile', path.join(dir, 'pid'),
  ], { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  proc.stdout.on('data', (d) => { out += d; });
  proc.stderr.on('data', (d) => { out += d; });
  const exited = new Promise((r) => proc.on('exit', r));
  // Ready when it answers a binding request.
  await waitUntil(() => stunAnswers(addr), 20000, 'coturn to answer:\n' + out);
  return {
    url: `stun:${addr}:3478`,
    async stop() { proc.kill('SIGTERM'); await exited; },
  };
}

// Inside a describe: starts a host with `opts` and a browser before its
// tests (handing both to `use`) and ends them after its tests.
function hostAndBrowser(opts, use) {
  let host, browser;
  before(async () => {
    host = await startHost(opts);
    browser = await launchBrowser();
    use(host, browser);
  });
  after(async () => {
    await browser?.close();
    await host?.stop();
  });
}

module.exports = {
  ROOT, ARTIFACTS, LAN, sleep, waitUntil, startHost, launchBrowser, hostAndBrowser, recordFrames, shot, startStun,
};

// ---- Pages ------------------------------------------------------------------

// A fresh browser context and page. opts: viewport, locale, isMobile, hasTouch,
// storage (local-storage values set before the page's script runs), init
// (further scripts run before it), languages (navigator.languages).
async function openPage(browser, opts = {}) {
  const context = await browser.newContext({
    viewport: opts.viewport || { width: 1280, height: 800 },
    locale: opts.locale,
    isMobile: opts.isMobile,
    hasTouch: opts.hasTouch,
    deviceScaleFactor: opts.deviceScaleFactor,
    userAgent: opts.userAgent,
  });
  if (opts.storage) {
    await context.addInitScript((values) => {
      if (sessionStorage.getItem('__seeded')) return; // seed once, not on every reload
      sessionStorage.setItem('__seeded', '1');
      for (const [k, v] of Object.entries(values)) localStorage.setItem(k, v);
    }, opts.storage);
  }
  if (opts.languages) {
    await context.addInitScript((langs) => {
      Object.defineProperty(Navigator.prototype, 'languages', { get: () => langs, configurable: true });
      Object.defineProperty(Navigator.prototype, 'language', { get: () => langs[0], configurable: true });
    }, opts.languages);
  }
  for (const s of opts.init || []) await context.addInitScript(s);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  const rec = recordFrames(page);
  return { context, page, rec, errors };
}

// The picture in the video element, read back through a canvas: its size, the
// colours at the centres of eight vertical bands in the upper third, and the
// mean and spread of the luminance over a grid.
function sampleVideo(page) {
  return page.evaluate(() => {
    const v = document.getElementById('v');
    const w = v.videoWidth, h = v.videoHeight;
    if (!w || !h) return { w, h };
    const c = document.createElement('canvas');
    c.width = w; c.height = h;
    const g = c.getContext('2d', { willReadFrequently: true });
    g.drawImage(v, 0, 0);
    const px = (x, y) => Array.from(g.getImageData(Math.floor(x * w), Math.floor(y * h), 1, 1).data.slice(0, 3));
    const bars = [];
    for (let i = 0; i < 8; i++) bars.push(px((i + 0.5) / 8, 0.3));
    const lum = [];
    for (let y = 0.05; y < 1; y += 0.1) for (let x = 0.05; x < 1; x += 0.1) {
      const [r, gg, b] = px(x, y);
      lum.push(0.2126 * r + 0.7152 * gg + 0.0722 * b);
    }
    const mean = lum.reduce((a, b) => a + b, 0) / lum.length;
    const spread = Math.sqrt(lum.reduce((a, b) => a + (b - mean) ** 2, 0) / lum.length);
    return { w, h, bars, mean, spread };
  });
}

// Waits until the remote view shows moving pictures with the overlay gone.
async function waitConnected(page, timeout = 20000) {
  await page.waitForFunction(() => {
    const v = document.getElementById('v');
    return document.getElementById('remote').classList.contains('on') &&
      !document.getElementById('overlay').classList.contains('show') &&
      v.readyState >= 2 && v.videoWidth > 0 && document.getElementById('dot').classList.contains('ok');
  }, null, { timeout });
}

const texts = (page) => page.evaluate(() => ({
  lang: document.documentElement.lang,
  card: !document.getElementById('login').hidden,
  remote: document.getElementById('remote').classList.contains('on'),
  msg: document.getElementById('loginMsg').textContent,
  hint: document.getElementById('connecting').hidden ? null : document.getElementById('connecting').textContent,
  pwd: !document.getElementById('pwd').hidden,
  go: !document.getElementById('go').hidden,
  overlay: document.getElementById('overlay').classList.contains('show') ? document.getElementById('overlayText').textContent : null,
  retry: !document.getElementById('retry').hidden,
  stats: document.getElementById('statsText').textContent,
}));

// Debian's firefox-esr, headless, steered by puppeteer-core over WebDriver
// BiDi, and a page of `width`×`height` in it. Host candidates are not hidden
// behind mDNS names (the test namespace has no resolver for them) and sound
// may start without a click.
const FIREFOX = '/usr/bin/firefox-esr';
async function launchFirefox(width, height) {
  const puppeteer = require('puppeteer-core');
  const browser = await puppeteer.launch({
    browser: 'firefox', executablePath: FIREFOX, headless: true, protocol: 'webDriverBiDi',
    extraPrefsFirefox: { 'media.peerconnection.ice.obfuscate_host_addresses': false, 'media.autoplay.default': 0 },
  });
  const page = await browser.newPage();
  await page.setViewport({ width, height });
  return { browser, page };
}

// Why a Firefox test that reads the simulated Mac's input journal cannot run
// here, or false.
const firefoxSkipReason = () => (!LAN ? 'needs the test network namespace (run through tests/lib/netns.sh)'
    : !fs.existsSync(FIREFOX) ? `${FIREFOX} is not installed (scripts/install-deps --tests)` : false);

module.exports.FIREFOX = FIREFOX;
module.exports.firefoxSkipReason = firefoxSkipReason;
module.exports.launchFirefox = launchFirefox;
module.exports.openPage = openPage;
module.exports.sampleVideo = sampleVideo;
module.exports.waitConnected = waitConnected;
module.exports.texts = texts;
