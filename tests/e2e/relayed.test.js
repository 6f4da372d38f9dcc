'use strict';
// The page in cloud mode against the built host, through the test relay: the
// page comes from the relay at "/" or "/d/CODE", its socket is relayed to the
// host's relay connection, and it signs in and plays the simulated Mac's
// screen. The code comes from the address, from the code form or from storage;
// a key remembered for one Mac is never tried on another (a second host on the
// same relay). Codes the relay refuses send the page to sign in ("forbidden")
// or show the Mac as offline.

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const L = require('./lib.js');
const { TestRelay } = require('../relay/relay.js');

const PASSWORD = 'облако-e2e';
const OTHER_PASSWORD = 'другой Mac';
const skip = !process.env.VELORIN_BIN ? 'VELORIN_BIN is not set: these tests need the built host'
  : !L.LAN ? 'needs the test network namespace (run through netns-run)' : false;

const WELCOME = /облако: подключено, адрес \S+\/d\/(\w+)/;

// A host on the relay, once the relay has welcomed it, with its device code.
async function relayedHost(relay, password) {
  const host = await L.startHost({ password, env: { ...relay.hostEnv(), VELORIN_WIDTH: '960', VELORIN_FPS: '20' } });
  await L.waitUntil(() => WELCOME.test(host.log), 15000, 'the welcome');
  return { host, code: host.log.match(WELCOME)[1] };
}

// The signalling sockets a page opens: path and query of each.
function socketPaths(page) {
  const paths = [];
  page.on('websocket', (ws) => { const u = new URL(ws.url()); paths.push(u.pathname + u.search); });
  return paths;
}

describe('the page through the relay to the built host', { skip }, () => {
  let stun, relay, host, other, browser, code, otherCode;
  before(async () => {
    stun = await L.startStun(L.LAN);
    relay = await TestRelay.start({ ice: [{ urls: [stun.url] }] });
    ({ host, code } = await relayedHost(relay, PASSWORD));
    ({ host: other, code: otherCode } = await relayedHost(relay, OTHER_PASSWORD));
    browser = await L.launchBrowser(relay.chromiumArgs());
  });
  after(async () => {
    await browser?.close();
    await host?.stop();
    await other?.stop();
    await relay?.stop();
    await stun?.stop();
  });

  const loginState = (page) => page.evaluate(() => ({
    code: !document.getElementById('code').hidden, codeValue: document.getElementById('code').value,
    pwd: !document.getElementById('pwd').hidden, go: !document.getElementById('go').hidden,
    device, path: location.pathname, stored: localStorage.getItem('tl_device'),
  }));

  test('/d/code, upper-cased, signs in with the password and plays the Mac\'s screen', { timeout: 60000 }, async () => {
    const { page, context, rec, errors } = await L.openPage(browser, { languages: ['en'] });
    const paths = socketPaths(page);
    await page.goto(relay.pageUrl(code.toLowerCase()));
    await page.waitForSelector('#pwd:visible');
    assert.deepEqual(paths, [`/ws?d=${code}`]);
    const s = await loginState(page);
    assert.equal(s.code, false, 'a code in the address hides the code field');
    assert.equal(s.device, code);
    await page.fill('#pwd', PASSWORD);
    await page.click('#go');
    await L.waitConnected(page, 30000);
    assert.deepEqual(paths, [`/ws?d=${code}`, `/ws?d=${code}`], 'the code is kept through sign-in');
    const first = await L.sampleVideo(page);
    await L.sleep(1500);
    const later = await L.sampleVideo(page);
    await L.shot(page, 'relayed-playing');
    assert.equal(first.w, 960);
    assert.ok(Math.abs(first.h - 623) <= 3, String(first.h));
    assert.ok(first.spread > 20, 'a picture, not a flat colour');
    assert.notDeepEqual(first.bars.concat(first.mean), later.bars.concat(later.mean + 1e-9), 'frames move');
    // The proof went through the relay; no password left the browser.
    const auth = rec.sent('auth');
    assert.ok(auth.length >= 1 && auth.every((a) => /^[0-9a-f]{64}$/.test(a.proof) && a.password === undefined), JSON.stringify(auth));
    assert.match(host.out, /🔵 Velorin · подключён: через облако, 127\.0\.0\.1/);
    const state = await relay.state();
    assert.deepEqual(state.protocol_errors, []);
    assert.ok(state.browsers.some((b) => b.code === code && b.outcome === 'relayed'));
    assert.deepEqual(errors, []);
    await context.close();
    // The page leaving ends the session on the Mac.
    await L.waitUntil(() => /Удалённый доступ отключён/.test(host.log), 15000, 'the end of the session');
  });

  test('no code: the code form; a submit stores the code and moves the address', { timeout: 30000 }, async () => {
    const { page, context } = await L.openPage(browser, { languages: ['en'] });
    const paths = socketPaths(page);
    await page.goto(relay.pageUrl());
    await page.waitForSelector('#code:visible');
    let s = await loginState(page);
    assert.deepEqual([s.code, s.go, s.pwd], [true, true, false]);
    await L.sleep(500);
    assert.deepEqual(paths, [], 'nothing connects without a code');
    await L.shot(page, 'login-cloud-code');

    await page.fill('#code', `  ${code.toLowerCase()} `);
    await page.click('#go'); // the hidden password field must not block the code form
    await page.waitForSelector('#pwd:visible');
    s = await loginState(page);
    assert.equal(s.stored, code);
    assert.equal(s.path, `/d/${code}`);
    assert.deepEqual(paths, [`/ws?d=${code}`]);
    await context.close();
  });

  test('a stored code connects at once', { timeout: 30000 }, async () => {
    const { page, context } = await L.openPage(browser, { storage: { tl_device: code }, languages: ['en'] });
    const paths = socketPaths(page);
    await page.goto(relay.pageUrl());
    await page.waitForSelector('#pwd:visible');
    assert.deepEqual(paths, [`/ws?d=${code}`]);
    assert.equal((await loginState(page)).codeValue, code);
    await context.close();
  });

  test('a key remembered for one Mac is kept for it and never tried on another', { timeout: 90000 }, async () => {
    const { page, context, rec } = await L.openPage(browser, { languages: ['en'] });
    await page.goto(relay.pageUrl(code));
    await page.waitForSelector('#pwd:visible');
    await page.fill('#pwd', PASSWORD);
    await page.click('#go');
    await L.waitConnected(page, 30000);
    const stored = () => page.evaluate(() => Object.keys(localStorage).filter((k) => k.startsWith('tl_pwd')).sort());
    assert.deepEqual(await stored(), [`tl_pwd:${code}`]);

    // The other Mac: its challenge gets no answer with the first Mac's key;
    // its own password is asked for.
    const before = rec.sent('auth').length;
    const challenges = rec.got('challenge').length;
    await page.goto(relay.pageUrl(otherCode));
    await page.waitForSelector('#pwd:visible');
    await L.waitUntil(() => rec.got('challenge').length > challenges, 10000, 'the other Mac\'s challenge');
    await L.sleep(300);
    assert.equal(rec.sent('auth').length, before, 'no answer to the other Mac\'s challenge');
    assert.deepEqual(await stored(), [`tl_pwd:${code}`], 'the first Mac\'s key stays');

    // Back at the first Mac the remembered key signs in by itself.
    await page.goto(relay.pageUrl(code));
    await L.waitConnected(page, 30000);
    assert.equal(rec.sent('auth').length, before + 1);
    await context.close();
  });

  test('"forbidden" sends the page to the sign-in address', { timeout: 30000 }, async () => {
    await relay.command('code', { code, state: 'forbidden' });
    try {
      const { page, context } = await L.openPage(browser, { languages: ['en'] });
      await page.goto(relay.pageUrl(code));
      await page.waitForURL((u) => u.pathname === '/login', { timeout: 10000 });
      assert.equal(new URL(page.url()).search, `?next=%2Fd%2F${code}`);
      await L.shot(page, 'relayed-forbidden');
      await context.close();
    } finally {
      await relay.command('code', { code, state: null });
    }
  });

  test('"offline" shows the Mac as offline', { timeout: 30000 }, async () => {
    await relay.command('code', { code, state: 'offline' });
    try {
      const { page, context } = await L.openPage(browser, { languages: ['en'] });
      await page.goto(relay.pageUrl(code));
      await page.waitForFunction(() => document.getElementById('loginMsg').textContent !== '');
      assert.equal(await page.textContent('#loginMsg'), "The Mac is offline. Check that it's on and connected to the internet.");
      await L.shot(page, 'relayed-offline');
      await context.close();
    } finally {
      await relay.command('code', { code, state: null });
    }
  });
});
