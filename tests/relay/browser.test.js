'use strict';
// The host's page in headless Chromium through the test relay, with the fake
// agent as the Mac: the cloud flag, the code from the address, sessions
// relayed both ways, "offline", "forbidden", and the page over https and wss.

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const L = require('../e2e/lib.js');
const { TestRelay, FakeAgent } = require('./relay.js');

const ICE = [{ urls: ['stun:127.0.0.1:3478'] }];
const NONCE = '0123456789abcdef0123456789abcdef';

const loginMessage = (page) => page.waitForFunction(() => document.getElementById('loginMsg').textContent !== '')
  .then(() => page.evaluate(() => document.getElementById('loginMsg').textContent));

describe('the page through the test relay', () => {
  let relay, browser;
  const agents = [];
  before(async () => {
    relay = await TestRelay.start({ ice: ICE });
    browser = await L.launchBrowser();
  });
  after(async () => {
    await browser?.close();
    for (const a of agents) await a.stop();
    await relay?.stop();
  });

  const agent = async (device, onOpen) => {
    const a = FakeAgent.start(relay, { device, onOpen });
    agents.push(a);
    await a.waitFrame('welcome');
    return a;
  };

  test('the page at /d/code runs in cloud mode and its session reaches the Mac', { timeout: 30000 }, async () => {
    const mac = await agent('MAC1', [{ type: 'auth_fail', reason: 'declined' }]);
    const { page, context } = await L.openPage(browser, { languages: ['en'] });
    await page.goto(relay.pageUrl('mac1'));
    assert.equal(await loginMessage(page), 'The connection was declined on the Mac.');
    assert.deepEqual(await page.evaluate(() => [window.VELORIN_CLOUD, CLOUD, device]), [true, true, 'MAC1']);
    const opened = await mac.waitFrame('open');
    assert.deepEqual(opened, { type: 'open', sid: opened.sid, peer: '127.0.0.1', ice: ICE, owner: false });
    // The page closes its socket after the verdict; the relay tells the Mac.
    await mac.waitFrame('close', { sid: opened.sid });
    const s = await relay.state();
    assert.deepEqual(s.browsers.map((b) => [b.code, b.outcome, b.closed_by]), [['MAC1', 'relayed', 'browser']]);
    assert.deepEqual(s.protocol_errors, []);
    await context.close();
  });

  test('the page answers a relayed challenge with a proof that reaches the Mac', { timeout: 30000 }, async () => {
    const mac = await agent('MAC2', [{ type: 'challenge', nonce: NONCE }]);
    const { page, context } = await L.openPage(browser, { languages: ['en'] });
    await page.goto(relay.pageUrl('MAC2'));
    await page.waitForSelector('#pwd:visible');
    await page.fill('#pwd', 'secret words');
    await page.click('#go');
    const msg = await mac.waitFrame('msg');
    const proof = crypto.createHmac('sha256', 'secret words').update(NONCE).digest('hex');
    assert.deepEqual(JSON.parse(msg.data), { type: 'auth', proof });
    assert.equal(mac.frames('open').length, 2, 'one session for the first challenge, one after the submit');
    await context.close();
  });

  test('"offline" for a code with no Mac, "forbidden" sends the page to sign in', { timeout: 30000 }, async () => {
    const { page, context } = await L.openPage(browser, { languages: ['en'] });
    await page.goto(relay.pageUrl('NOBODY9'));
    assert.equal(await loginMessage(page), "The Mac is offline. Check that it's on and connected to the internet.");
    await relay.command('code', { code: 'ab1', state: 'forbidden' });
    await page.goto(relay.pageUrl('ab1'));
    await page.waitForURL((u) => u.pathname === '/login', { timeout: 10000 });
    assert.equal(new URL(page.url()).search, '?next=%2Fd%2Fab1');
    assert.equal(await page.textContent('#info'), 'next=/d/ab1');
    await context.close();
  });
});

describe('the page over https and wss', () => {
  let relay, browser;
  before(async () => {
    relay = await TestRelay.start({ tls: 'trusted' });
    browser = await L.launchBrowser(relay.chromiumArgs());
  });
  after(async () => {
    await browser?.close();
    await relay?.stop();
  });

  test('Chromium trusts the throwaway certificate by its key and the page signs in over wss', { timeout: 30000 }, async () => {
    const mac = FakeAgent.start(relay, { device: 'SECURE1', onOpen: [{ type: 'auth_fail', reason: 'declined' }] });
    try {
      await mac.waitFrame('welcome');
      const { page, context } = await L.openPage(browser, { languages: ['en'] });
      await page.goto(relay.pageUrl('secure1'));
      assert.equal(await loginMessage(page), 'The connection was declined on the Mac.');
      assert.equal(await page.evaluate(() => location.protocol + window.isSecureContext), 'https:true');
      assert.equal((await relay.state()).browsers[0].outcome, 'relayed');
      await context.close();
    } finally {
      await mac.stop();
    }
  });
});
