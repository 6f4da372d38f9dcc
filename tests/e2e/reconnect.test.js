'use strict';
// Losing the session and getting it back: host errors, a lost socket, a
// failed peer set-up, being taken over by another viewer, and a host that is
// gone for good.

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const L = require('./lib.js');

const PASSWORD = 'open sesame';

// Counts the signalling sockets the page opens, with the time of each.
function socketLog(page) {
  const opened = [];
  page.on('websocket', () => opened.push(Date.now()));
  return opened;
}

async function signIn(page, host) {
  await page.goto(host.url());
  await page.waitForSelector('#pwd:visible');
  await page.fill('#pwd', PASSWORD);
  await page.click('#go');
  await L.waitConnected(page);
}

const overlayIs = (page, text) => page.waitForFunction(
  (t) => document.getElementById('overlay').classList.contains('show') && document.getElementById('overlayText').textContent === t,
  text, { timeout: 15000 });

// Pretends the tab went to the background and came back.
const hideAndShow = (page) => page.evaluate(() => {
  for (const state of ['hidden', 'visible']) {
    Object.defineProperty(document, 'visibilityState', { value: state, configurable: true });
    document.dispatchEvent(new Event('visibilitychange'));
  }
});

describe('reconnection', () => {
  let host, browser;
  L.hostAndBrowser({ password: PASSWORD }, (h, b) => { host = h; browser = b; });

  test('a host "error" shows the reason and connects again after 2.5 s', { timeout: 60000 }, async () => {
    // On the ffmpeg road, taking the screen-recording permission away ends
    // ffmpeg's input, and the host reports ffmpeg's end to the page.
    const own = await L.startHost({ password: PASSWORD, native: false });
    try {
      const { page, rec, context } = await L.openPage(browser);
      const opened = socketLog(page);
      await signIn(page, own);
      const base = opened.length;
      own.setPermissions(false, true);
      await L.waitUntil(() => rec.got('error').length > 0, 20000, 'the host\'s error');
      own.setPermissions(true, true);
      const text = rec.got('error')[0].text;
      assert.match(text, /^ffmpeg завершился .+ Проверь разрешение «Запись экрана»$/);
      const expected = await page.evaluate((t) => tr('reconnecting', t + '.'), text);
      assert.equal(expected, text + '. Reconnecting…');
      await overlayIs(page, expected);
      const shownAt = Date.now();
      assert.equal((await L.texts(page)).retry, true, 'the Reconnect button is offered');
      await L.shot(page, 'remote-reconnecting');
      await L.waitUntil(() => opened.length === base + 1, 10000, 'a new socket');
      const delay = opened[base] - shownAt;
      assert.ok(delay > 2000 && delay < 5000, `reconnected after ${delay} ms`);
      await L.waitConnected(page, 30000);
      // The known password answered the new challenge by itself.
      assert.equal(rec.sent('auth').length, 2);
      await context.close();
    } finally {
      await own.stop();
    }
  });

  test('a socket closed after sign-in shows "lost" and reconnects', { timeout: 60000 }, async () => {
    const { page, context } = await L.openPage(browser);
    const opened = socketLog(page);
    await signIn(page, host);
    const base = opened.length;
    // The host is restarted: back well within the 2.5 s before the page tries again.
    await host.restart();
    await overlayIs(page, await page.evaluate(() => tr('reconnecting', tr('lost'))));
    await L.waitConnected(page, 30000);
    assert.equal(opened.length, base + 1);
    await context.close();
  });

  test('a failed peer set-up shows webrtcError and keeps trying', { timeout: 90000 }, async () => {
    // A host whose STUN setting is no ICE address passes it on to the page,
    // whose peer connection then cannot be made.
    host.opts.stun = ['nonsense:1.2.3.4'];
    await host.restart();
    const { page, context } = await L.openPage(browser);
    const opened = socketLog(page);
    try {
      await page.goto(host.url());
      await page.waitForSelector('#pwd:visible');
      await page.fill('#pwd', PASSWORD);
      await page.click('#go');
      await page.waitForFunction(() => /^WebRTC error: .+\. Reconnecting…$/.test(document.getElementById('overlayText').textContent), null, { timeout: 15000 });
    } finally {
      delete host.opts.stun;
      await host.restart();
    }
    await L.waitConnected(page, 30000);
    assert.ok(opened.length >= 2);
    await context.close();
  });

  test('"kicked" shows its overlay; only the button reconnects', { timeout: 60000 }, async () => {
    const first = await L.openPage(browser);
    const opened = socketLog(first.page);
    await signIn(first.page, host);
    const base = opened.length;
    // Another viewer takes over.
    const second = await L.openPage(browser);
    await signIn(second.page, host);
    const kicked = await first.page.evaluate(() => tr('kicked'));
    await overlayIs(first.page, kicked);
    assert.equal((await L.texts(first.page)).retry, true);
    await L.shot(first.page, 'remote-kicked');

    // Coming back to the tab does not reconnect; neither does waiting.
    await hideAndShow(first.page);
    await L.sleep(3500);
    assert.equal(opened.length, base, 'no new socket after a kick');
    assert.equal((await L.texts(first.page)).overlay, kicked);

    await first.page.click('#retry');
    await L.waitConnected(first.page);
    assert.equal(opened.length, base + 1);
    await overlayIs(second.page, kicked);
    await first.context.close();
    await second.context.close();
  });

  test('the visibility rule leaves a healthy connection alone', { timeout: 40000 }, async () => {
    const { page, context } = await L.openPage(browser);
    const opened = socketLog(page);
    await signIn(page, host);
    const base = opened.length;
    await hideAndShow(page);
    await L.sleep(1000);
    assert.equal(opened.length, base);
    await context.close();
  });

  test('a host gone for longer ends on cantConnect with a Reconnect button, and no attempt by itself', { timeout: 60000 }, async () => {
    const { page, context } = await L.openPage(browser);
    const opened = socketLog(page);
    await signIn(page, host);
    await host.stop();
    await overlayIs(page, await page.evaluate(() => tr('reconnecting', tr('lost'))));
    const cant = await page.evaluate(() => tr('cantConnect'));
    await page.waitForFunction((t) => document.getElementById('loginMsg').textContent === t, cant, { timeout: 10000 });
    const t = await L.texts(page);
    assert.equal(t.card, true);
    assert.equal(t.remote, false);
    assert.equal(t.pwd, false, 'status form');
    assert.equal(t.go, false);
    assert.equal(t.hint, null);
    await L.shot(page, 'login-cant-connect');
    const attempts = opened.length;
    await host.startAgain();
    await hideAndShow(page);
    await L.sleep(4000);
    assert.equal(opened.length, attempts, 'nothing reconnects by itself');
    // The agent may only have been restarting: the card offers Reconnect, and
    // with the host back it signs in again with the known password.
    assert.equal(await page.isVisible('#cardRetry'), true, 'the card offers Reconnect');
    assert.equal(await page.textContent('#cardRetry'), await page.evaluate(() => tr('retry')));
    await page.click('#cardRetry');
    await L.waitConnected(page, 30000);
    assert.equal(opened.length, attempts + 1);
    assert.equal(await page.isVisible('#cardRetry'), false);
    await context.close();
  });

  test('a page whose agent is not there shows cantConnect', { timeout: 30000 }, async () => {
    // The page from a plain web server that upgrades nothing: its socket fails.
    const html = await (await fetch(host.url())).text();
    const server = http.createServer((req, res) => res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' }).end(html));
    server.on('upgrade', (req, socket) => socket.destroy());
    await new Promise((r) => server.listen(0, '127.0.0.1', r));
    try {
      const { page, context } = await L.openPage(browser);
      const opened = socketLog(page);
      await page.goto(`http://127.0.0.1:${server.address().port}/`);
      const cant = await page.evaluate(() => tr('cantConnect'));
      await page.waitForFunction((t) => document.getElementById('loginMsg').textContent === t, cant, { timeout: 10000 });
      const t = await L.texts(page);
      assert.equal(t.pwd, false);
      assert.equal(t.hint, null);
      assert.equal(opened.length, 1);
      await context.close();
    } finally {
      server.close();
    }
  });
});
