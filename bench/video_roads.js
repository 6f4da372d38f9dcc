#!/usr/bin/env node
'use strict';
// The three video roads side by side, one session each on the built host and
// the simulated Mac, at 1920 pixels wide (the default display, 1512×982
// points, is 3024×1964 pixels): native H.264, ffmpeg with H.264
// (VELORIN_CAPTURE=ffmpeg) and ffmpeg with VP8 (a VP8-only offer). For each it
// prints the time from "connected" to the first decoded frame, the frames per
// second Chromium decoded over the next seconds, and the CPU the host and its
// ffmpeg child (the stand-in's Debian ffmpeg) used meanwhile, in per cent of
// one core.
//
//   tests/lib/netns.sh env VELORIN_BIN=build/src/velorin node bench/video_roads.js [seconds] [runs]
//   (defaults: 5 s of measuring, 1 run of each road)
//
// Needs tests/e2e's node_modules. The machine's load average is printed with
// the figures: on a shared machine they mean little without it.

const fs = require('node:fs');
const os = require('node:os');
const L = require('../tests/e2e/lib.js');

const SECONDS = Number(process.argv[2] || 5);
const RUNS = Number(process.argv[3] || 1);
const PASSWORD = 'bench-password';
const TICK = 100; // clock ticks per second (Linux)

function client() {
  const T = window.T = { msgs: [], connectedAt: null, firstFrameAt: null };
  const hex = (b) => Array.from(new Uint8Array(b), (x) => x.toString(16).padStart(2, '0')).join('');
  const next = (type, ms = 15000) => new Promise((resolve, reject) => {
    const end = Date.now() + ms;
    const look = () => {
      const m = T.msgs.find((x) => x.type === type);
      if (m) return resolve(m);
      if (Date.now() > end) return reject(new Error('no ' + type));
      setTimeout(look, 20);
    };
    look();
  });
  T.frames = async () => {
    let n = 0;
    (await T.pc.getStats()).forEach((s) => { if (s.type === 'inbound-rtp' && s.kind === 'video') n = s.framesDecoded || 0; });
    return n;
  };
  T.connect = async (url, password, vp8Only) => {
    const ws = T.ws = new WebSocket(url);
    ws.onmessage = (ev) => T.msgs.push(JSON.parse(ev.data));
    const challenge = await next('challenge');
    const key = await crypto.subtle.importKey('raw', new TextEncoder().encode(password), { name: 'HMAC', hash: 'SHA-256' }, false, ['sign']);
    ws.send(JSON.stringify({ type: 'auth', proof: hex(await crypto.subtle.sign('HMAC', key, new TextEncoder().encode(challenge.nonce))) }));
    const ok = await next('auth_ok');
    const pc = T.pc = new RTCPeerConnection({ iceServers: ok.ice, bundlePolicy: 'max-bundle' });
    const video = pc.addTransceiver('video', { direction: 'recvonly' });
    if (vp8Only) video.setCodecPreferences(RTCRtpReceiver.getCapabilities('video').codecs.filter((c) => c.mimeType === 'video/VP8'));
    pc.createDataChannel('ctl', { ordered: true });
    pc.createDataChannel('mv', { ordered: false, maxRetransmits: 0 });
    pc.onconnectionstatechange = () => { if (pc.connectionState === 'connected' && T.connectedAt === null) T.connectedAt = performance.now(); };
    await pc.setLocalDescription(await pc.createOffer());
    await new Promise((r) => { if (pc.iceGatheringState === 'complete') r(); pc.onicegatheringstatechange = () => pc.iceGatheringState === 'complete' && r(); setTimeout(r, 2500); });
    ws.send(JSON.stringify({ type: 'offer', sdp: pc.localDescription.sdp }));
    await pc.setRemoteDescription({ type: 'answer', sdp: (await next('answer')).sdp });
    const watch = setInterval(async () => {
      if (await T.frames() > 0) { T.firstFrameAt = performance.now(); clearInterval(watch); }
    }, 10);
  };
}

// Clock ticks a process and its descendants spent, by pid.
function cpuTicks(pid) {
  try {
    const f = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
    return Number(f[11]) + Number(f[12]);
  } catch (e) {
    return 0;
  }
}

// Children of every thread of a process.
function children(pid) {
  let tasks = [];
  try { tasks = fs.readdirSync(`/proc/${pid}/task`); } catch (e) { return []; }
  return tasks.flatMap((t) => {
    try {
      return fs.readFileSync(`/proc/${pid}/task/${t}/children`, 'utf8').trim().split(/\s+/).filter(Boolean).map(Number);
    } catch (e) {
      return [];
    }
  });
}

const ffmpegOf = (pid) => children(pid).filter((c) => {
  try { return fs.readFileSync(`/proc/${c}/cmdline`, 'utf8').includes('ffmpeg'); } catch (e) { return false; }
});

async function road(browser, stun, name, env, vp8Only) {
  const host = await L.startHost({
    password: PASSWORD, stun: [stun.url],
    env: { VELORIN_WIDTH: '1920', ...env },
  });
  const context = await browser.newContext();
  try {
    const page = await context.newPage();
    await page.goto(host.url() + 'health');
    await page.evaluate(client);
    await page.evaluate(([u, p, v]) => T.connect(u, p, v), [`ws://127.0.0.1:${host.port}/ws`, PASSWORD, vp8Only]);
    await page.waitForFunction(() => T.firstFrameAt !== null, null, { timeout: 30000 });
    const first = await page.evaluate(() => T.firstFrameAt - T.connectedAt);
    const pid = host.proc.pid;
    const ff = ffmpegOf(pid);
    const f0 = await page.evaluate(() => T.frames());
    const h0 = cpuTicks(pid), c0 = ff.map(cpuTicks), t0 = Date.now();
    await L.sleep(SECONDS * 1000);
    const f1 = await page.evaluate(() => T.frames());
    const secs = (Date.now() - t0) / 1000;
    const hostCpu = ((cpuTicks(pid) - h0) / TICK / secs) * 100;
    const ffCpu = ff.reduce((a, c, i) => a + (cpuTicks(c) - c0[i]), 0) / TICK / secs * 100;
    return { name, first, fps: (f1 - f0) / secs, hostCpu, ffCpu };
  } finally {
    await context.close().catch(() => {});
    await host.stop();
  }
}

(async () => {
  const [stun, browser] = await Promise.all([L.startStun(L.LAN), L.launchBrowser()]);
  try {
    for (let run = 0; run < RUNS; ++run) {
      for (const [name, env, vp8] of [
        ['native H.264', {}, false],
        ['ffmpeg H.264', { VELORIN_CAPTURE: 'ffmpeg' }, false],
        ['ffmpeg VP8', {}, true],
      ]) {
        const load = os.loadavg()[0];
        const r = await road(browser, stun, name, env, vp8);
        console.log(`${r.name.padEnd(13)} first frame ${Math.round(r.first)} ms after "connected", ` +
          `${r.fps.toFixed(1)} fps, host ${r.hostCpu.toFixed(0)} % CPU, ffmpeg ${r.ffCpu.toFixed(0)} % CPU, load ${load.toFixed(1)}`);
      }
    }
  } finally {
    await browser.close();
    await stun.stop();
  }
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
