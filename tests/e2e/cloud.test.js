'use strict';
// Cloud mode, where the cloud service serves the page with VELORIN_CLOUD set
// and relays "/ws?d=CODE" to the Mac. The mock host stands in for the service
// (the product's own host never sets the flag), whatever host the other tests
// use; its own refusals ("forbidden", "offline") come from a scripted start.

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const L = require('./lib.js');

const PASSWORD = 'cloudy';

describe('cloud mode', () => {
  let host, browser;
  before(async () => {
    host = await L.MockHost.start({ password: PASSWORD, cloud: true });
    browser = await L.launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await host?.stop();
  });

  // The mock serves the page as the cloud service does: at "/" and "/d/…",
  // with the flag set.
  const cloudPage = (storage) => L.openPage(browser, { storage, languages: ['en'] });

  const state = (page) => page.evaluate(() => ({
    code: !document.getElementById('code').hidden, codeValue: document.getElementById('code').value,
    pwd: !document.getElementById('pwd').hidden, go: !document.getElementById('go').hidden,
    msg: document.getElementById('loginMsg').textContent, device, path: location.pathname,
    stored: localStorage.getItem('tl_device'),
  }));

  test('a code in the address connects with it, upper-cased, and hides the code field', { timeout: 30000 }, async () => {
    const before = host.socketPaths().length;
    const { page, context } = await cloudPage();
    await page.goto(host.url() + 'd/abc123');
    await page.waitForSelector('#pwd:visible');
    assert.deepEqual(host.socketPaths().slice(before), ['/ws?d=ABC123']);
    const s = await state(page);
    assert.equal(s.code, false);
    assert.equal(s.device, 'ABC123');
    await page.fill('#pwd', PASSWORD);
    await page.click('#go');
    await L.waitConnected(page);
    assert.deepEqual(host.socketPaths().slice(before), ['/ws?d=ABC123', '/ws?d=ABC123']);
    await context.close();
  });

  test('no code: the code form; a submit stores the code and moves the address', { timeout: 30000 }, async () => {
    const before = host.socketPaths().length;
    const { page, context } = await cloudPage();
    await page.goto(host.url());
    await page.waitForSelector('#code:visible');
    let s = await state(page);
    assert.deepEqual([s.code, s.go, s.pwd], [true, true, false]);
    await L.sleep(500);
    assert.equal(host.socketPaths().length, before, 'nothing connects without a code');
    await L.shot(page, 'login-cloud-code');

    await page.fill('#code', '  xy9 ');
    await page.click('#go'); // the hidden password field must not block the code form
    await page.waitForSelector('#pwd:visible');
    s = await state(page);
    assert.equal(s.stored, 'XY9');
    assert.equal(s.path, '/d/XY9');
    assert.deepEqual(host.socketPaths().slice(before), ['/ws?d=XY9']);
    await context.close();
  });

  test('a stored code connects at once', { timeout: 30000 }, async () => {
    const before = host.socketPaths().length;
    const { page, context } = await cloudPage({ tl_device: 'QQ7' });
    await page.goto(host.url());
    await page.waitForSelector('#pwd:visible');
    assert.deepEqual(host.socketPaths().slice(before), ['/ws?d=QQ7']);
    assert.equal((await state(page)).codeValue, 'QQ7');
    await context.close();
  });

  test('a key remembered for one Mac is kept for it and never tried on another', { timeout: 40000 }, async () => {
    const { page, context } = await cloudPage();
    await page.goto(host.url() + 'd/mac1');
    await page.waitForSelector('#pwd:visible');
    await page.fill('#pwd', PASSWORD);
    await page.click('#go');
    await L.waitConnected(page);
    const stored = () => page.evaluate(() => Object.keys(localStorage).filter((k) => k.startsWith('tl_pwd')).sort());
    assert.deepEqual(await stored(), ['tl_pwd:MAC1']);

    // Another Mac: no proof goes out with the first Mac's key; its own password is asked for.
    const before = host.received('auth').length;
    await page.goto(host.url() + 'd/mac2');
    await page.waitForSelector('#pwd:visible');
    await L.sleep(300);
    assert.equal(host.received('auth').length, before, 'no answer to the second Mac\'s challenge');
    assert.deepEqual(await stored(), ['tl_pwd:MAC1'], 'the first Mac\'s key stays');

    // Back at the first Mac the remembered key signs in by itself.
    await page.goto(host.url() + 'd/mac1');
    await L.waitConnected(page);
    assert.equal(host.received('auth').length, before + 1);
    await context.close();
  });

  test('"offline" shows macOffline; "forbidden" goes to the sign-in page', { timeout: 30000 }, async () => {
    host.control({ cmd: 'set', first: JSON.stringify([{ type: 'offline' }]) });
    try {
      const first = await cloudPage();
      await first.page.goto(host.url() + 'd/ab1');
      await first.page.waitForFunction(() => document.getElementById('loginMsg').textContent !== '');
      const s = await state(first.page);
      assert.equal(s.msg, "The Mac is offline. Check that it's on and connected to the internet.");
      assert.deepEqual([s.pwd, s.go], [false, false]);
      await first.context.close();

      host.control({ cmd: 'set', first: JSON.stringify([{ type: 'forbidden' }]) });
      const second = await cloudPage();
      await second.page.goto(host.url() + 'd/ab1');
      await second.page.waitForURL((u) => u.pathname === '/login', { timeout: 10000 });
      assert.equal(new URL(second.page.url()).search, '?next=%2Fd%2Fab1');
      await second.context.close();
    } finally {
      host.control({ cmd: 'set', first: null });
    }
  });
});

describe('refusals the page only names', () => {
  let browser;
  before(async () => { browser = await L.launchBrowser(); });
  after(async () => { await browser?.close(); });

  for (const [reason, text] of [
    ['no_password', "This Mac has no password for link access. Sign in to its owner's account, or set a password in the Velorin menu on the Mac."],
    ['maintenance <b>now</b>', 'maintenance <b>now</b>'],
  ]) {
    test(`auth_fail "${reason}"`, { timeout: 30000 }, async () => {
      const host = await L.MockHost.start({ first: [{ type: 'auth_fail', reason }] });
      try {
        const { page, context } = await L.openPage(browser, { languages: ['en'] });
        await page.goto(host.url());
        await page.waitForFunction(() => document.getElementById('loginMsg').textContent !== '');
        const got = await page.evaluate(() => ({
          msg: document.getElementById('loginMsg').textContent,
          html: document.getElementById('loginMsg').innerHTML,
          pwd: !document.getElementById('pwd').hidden,
        }));
        assert.equal(got.msg, text);
        assert.equal(got.pwd, false);
        assert.ok(!got.html.includes('<b>'), 'host text is shown as text, not markup');
        await context.close();
      } finally {
        await host.stop();
      }
    });
  }
});
