'use strict';
// A page of a foreign site whose name has been made to resolve to the Mac
// (DNS rebinding): Chromium sends that foreign name as Host, and the host
// serves it neither the page nor the signalling socket. The Mac's own names
// still work the same way.

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const L = require('./lib.js');

const FOREIGN = 'rebind.attacker.example';
const OWN = 'simulated-mac';  // the simulated Mac's local host name

// Opens the signalling socket from the page; resolves to 'open' (with the
// first message) or 'refused'. (Socket requests under foreign names, made
// without a browser, are in tests/integration/test_hostile_peers.py.)
const trySocket = (page, url) => page.evaluate((u) => new Promise((resolve) => {
  const ws = new WebSocket(u);
  ws.onmessage = (ev) => { resolve('open: ' + ev.data); ws.close(); };
  ws.onerror = () => resolve('refused');
  ws.onclose = () => resolve('refused');
}), url);

describe('a foreign name that resolves to the Mac', () => {
  let host, browser;
  before(async () => {
    host = await L.startHost({ password: 'secret' });
    const target = L.LAN || '127.0.0.1';
    browser = await L.launchBrowser([
      `--host-resolver-rules=MAP ${FOREIGN} ${target}, MAP ${OWN} ${target}`,
    ]);
  });
  after(async () => {
    await browser?.close();
    await host?.stop();
  });

  test('gets neither the page nor the socket; the Mac\'s own name gets both', { timeout: 60000 }, async () => {
    const { page, context, rec } = await L.openPage(browser);
    const foreign = `${FOREIGN}:${host.port}`;
    const statuses = [];
    page.on('response', (r) => statuses.push(r.status()));
    // Chromium shows its own error page for an empty 403.
    await page.goto(`http://${foreign}/`).catch(() => null);
    assert.deepEqual(statuses, [403]);
    await L.waitUntil(() => /отклонён запрос к \/ по чужому имени: Host rebind\.attacker\.example:\d+, адрес /.test(host.log),
      15000, 'the refusal of the page in the log');
    assert.deepEqual(rec.got('challenge'), [], 'no challenge under the foreign name');

    await context.close();

    const mine = await L.openPage(browser);
    const own = `${OWN}:${host.port}`;
    const ok = await mine.page.goto(`http://${own}/`);
    assert.equal(ok.status(), 200);
    await mine.page.waitForSelector('#pwd:visible');
    assert.match(await trySocket(mine.page, `ws://${own}/ws`), /^open: \{"type":"challenge"/);
    assert.doesNotMatch(host.log, /по чужому имени: Host simulated-mac/);
    await mine.context.close();
  });
});
