'use strict';
// The page in cloud mode against the built host, through the test relay: the
// page comes from the relay at "/d/CODE", its socket is relayed to the host's
// relay connection, and it signs in and plays the simulated Mac's screen.
// Codes the relay refuses send the page to sign in ("forbidden") or show the
// Mac as offline. Always the built host: the mock host has no relay client.

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const L = require('./lib.js');
const { TestRelay } = require('../relay/relay.js');

const PASSWORD = 'облако-e2e';
const skip = !process.env.VELORIN_BIN ? 'VELORIN_BIN is not set: these tests need the built host'
  : !L.LAN ? 'needs the test network namespace (run through netns-run)' : false;

describe('the page through the relay to the built host', { skip }, () => {
  let stun, relay, host, browser, code;
  before(async () => {
    stun = await L.startStun(L.LAN);
    relay = await TestRelay.start({ ice: [{ urls: [stun.url] }] });
    host = await L.startRealHost({ password: PASSWORD, env: { ...relay.hostEnv(), VELORIN_WIDTH: '960', VELORIN_FPS: '20' } });
    await L.waitUntil(() => /облако: подключено, адрес \S+\/d\/(\w+)/.test(host.log), 15000, 'the welcome');
    code = host.log.match(/облако: подключено, адрес \S+\/d\/(\w+)/)[1];
    browser = await L.launchBrowser(relay.chromiumArgs());
  });
  after(async () => {
    await browser?.close();
    await host?.stop();
    await relay?.stop();
    await stun?.stop();
  });

  test('/d/CODE signs in with the password and plays the Mac\'s screen', { timeout: 60000 }, async () => {
    const { page, context, rec, errors } = await L.openPage(browser, { languages: ['en'] });
    await page.goto(relay.pageUrl(code.toLowerCase()));
    await page.waitForSelector('#pwd:visible');
    await page.fill('#pwd', PASSWORD);
    await page.click('#go');
    await L.waitConnected(page, 30000);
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
