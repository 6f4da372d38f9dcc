'use strict';
// Cards that end a session keep a way back without a reload: after Exit, a
// declined or timed-out approval and the lock-out, the card keeps its text
// and offers the button that tries again.

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const L = require('./lib.js');

const PASSWORD = 'dead-ends-pin';

const card = (page) => page.evaluate(() => {
  const r = document.getElementById('cardRetry');
  return {
    shown: !document.getElementById('login').hidden,
    msg: document.getElementById('loginMsg').textContent,
    retry: r.hidden ? null : r.textContent,
    pwd: !document.getElementById('pwd').hidden,
    remote: document.getElementById('remote').classList.contains('on'),
  };
});

// Waits for the card with the text of `key` and a visible retry button.
async function cardWithRetry(page, key) {
  const want = await page.evaluate((k) => tr(k), key);
  try {
    await page.waitForFunction((w) => !document.getElementById('login').hidden &&
      document.getElementById('loginMsg').textContent === w && !document.getElementById('cardRetry').hidden, want, { timeout: 15000 });
  } catch (e) {
    throw new Error(`no card with "${want}" and a retry button: ${JSON.stringify(await card(page))}`);
  }
  const c = await card(page);
  assert.equal(c.retry, await page.evaluate(() => tr('retry')));
  assert.equal(c.pwd, false);
  return c;
}

describe('after Exit', () => {
  let host, browser;
  L.hostAndBrowser({ password: PASSWORD }, (h, b) => { host = h; browser = b; });

  test('the "Disconnected" card reconnects with the password still known', { timeout: 60000 }, async () => {
    const { page, context } = await L.openPage(browser, { languages: ['ru'], storage: { tl_tip_desktop: '1' } });
    await page.goto(host.url());
    await page.fill('#pwd', PASSWORD);
    await page.click('#remember'); // not remembered: only the page's own memory knows it
    await page.click('#go');
    await page.waitForFunction(() => document.getElementById('remote').classList.contains('on'), null, { timeout: 20000 });
    await page.click('#bar [data-tb="more"]');
    await page.click('#bar [data-tb="quit"]');
    const c = await cardWithRetry(page, 'disconnected');
    assert.equal(c.msg, 'Отключено');
    assert.equal(c.retry, 'Переподключиться');
    await L.shot(page, 'dead-end-exit-ru');
    await page.click('#cardRetry');
    await page.waitForFunction(() => document.getElementById('remote').classList.contains('on'), null, { timeout: 20000 });
    await context.close();
  });
});

for (const dialog of ['decline', 'timeout']) {
  describe(`an approval that ends in "${dialog}"`, () => {
    let host, browser;
    L.hostAndBrowser({ dialog, dialogDelay: 0.2 }, (h, b) => { host = h; browser = b; });

    test('the "declined" card asks again on its button', { timeout: 60000 }, async () => {
      const { page, rec, context } = await L.openPage(browser, { languages: ['en'] });
      await page.goto(host.url());
      const c = await cardWithRetry(page, 'declined');
      assert.equal(c.msg, 'The connection was declined on the Mac.');
      assert.equal(c.retry, 'Reconnect');
      await L.shot(page, `dead-end-${dialog}`);
      const fails = rec.got('auth_fail').length;
      await page.click('#cardRetry');
      await L.waitUntil(() => rec.got('auth_fail').length > fails, 15000, 'a second approval asked');
      await cardWithRetry(page, 'declined');
      await context.close();
    });
  });
}

describe('the lock-out', () => {
  let host, browser;
  L.hostAndBrowser({ password: PASSWORD }, (h, b) => { host = h; browser = b; });

  test('the lock-out card tries again, and never with the refused password', { timeout: 120000 }, async () => {
    const { page, rec, context } = await L.openPage(browser, { languages: ['en'] });
    await page.goto(host.url());
    const locked = await page.evaluate(() => tr('lockedOut'));
    for (let i = 0; i < 8; i++) {
      await page.waitForSelector('#pwd:visible', { timeout: 15000 });
      const fails = rec.got('auth_fail').length;
      await page.fill('#pwd', 'wrong-' + i);
      await page.click('#go');
      await L.waitUntil(() => rec.got('auth_fail').length > fails, 15000, 'the verdict');
      if ((await card(page)).msg === locked) break;
    }
    await cardWithRetry(page, 'lockedOut');
    await L.shot(page, 'dead-end-locked-out');
    // The host forgets the lock-out when it starts again; the page must not
    // spend an attempt on the password that was just refused.
    await host.restart();
    const proofs = rec.sent('auth').length;
    await page.click('#cardRetry');
    await page.waitForFunction((w) => !document.getElementById('pwd').hidden ||
      document.getElementById('loginMsg').textContent === w, locked, { timeout: 15000 });
    assert.equal(rec.sent('auth').length, proofs, 'no answer sent with the refused password');
    await context.close();
  });
});
