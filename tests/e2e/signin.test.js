'use strict';
// Signing in: the password form, proofs instead of passwords (with and without
// WebCrypto), the remembered key, refusals, lock-out and approval at the Mac.

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const L = require('./lib.js');

const PASSWORD = 'correct horse ✓';
const hmacHex = (key, msg) => crypto.createHmac('sha256', Buffer.from(key, 'utf8')).update(Buffer.from(msg, 'utf8')).digest('hex');

// Every frame the host got: auth messages carry a correct-looking proof only,
// and no frame contains a password anywhere.
function assertOnlyProofs(rec, passwords) {
  const auths = rec.sent('auth');
  assert.ok(auths.length > 0, 'the page answered a challenge');
  for (const a of auths) {
    assert.deepEqual(Object.keys(a).sort(), ['proof', 'type'], 'an auth message has a proof and nothing else');
    assert.match(a.proof, /^[0-9a-f]{64}$/);
  }
  const raw = rec.sent().map((m) => JSON.stringify(m)).join('\n');
  for (const pw of passwords) assert.ok(!raw.includes(JSON.stringify(pw).slice(1, -1)), 'a password went out in a frame');
}

// Each proof the page sent is the HMAC of the challenge that preceded it.
function assertProofsMatch(rec, password) {
  const nonces = rec.got('challenge').map((m) => m.nonce);
  const proofs = rec.sent('auth').map((m) => m.proof);
  assert.ok(proofs.length > 0);
  for (const p of proofs) assert.ok(nonces.some((n) => hmacHex(password, n) === p), 'proof matches a challenge');
}

async function typePassword(page, pw) {
  await page.waitForSelector('#pwd:visible');
  await page.fill('#pwd', pw);
  await page.click('#go');
}

describe('password sign-in', () => {
  let host, browser;
  L.hostAndBrowser({ password: PASSWORD }, (h, b) => { host = h; browser = b; });

  test('challenge asks for the password; a proof signs in and the remote view shows the Mac', { timeout: 60000 }, async () => {
    const { page, rec, errors, context } = await L.openPage(browser);
    await page.goto(host.url());
    await page.waitForSelector('#pwd:visible');
    let t = await L.texts(page);
    assert.equal(t.card, true);
    assert.equal(t.msg, '');
    assert.equal(t.hint, null, 'no "Connecting…" once the card asks');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'pwd');

    await typePassword(page, PASSWORD);
    await L.waitConnected(page);
    assertOnlyProofs(rec, [PASSWORD]);
    assertProofsMatch(rec, PASSWORD);

    // The status line: round-trip time, frame rate and size.
    await page.waitForFunction(() => /^\d+ ms · [1-9]\d* fps · \d+×\d+/.test(document.getElementById('statsText').textContent), null, { timeout: 10000 });
    t = await L.texts(page);
    const pic = await L.sampleVideo(page);
    assert.ok(t.stats.includes(` · ${pic.w}×${pic.h}`), `the status line names the picture's size: ${t.stats}`);
    assert.ok(pic.mean > 20 && pic.spread > 10, `picture is not black or flat (mean ${pic.mean}, spread ${pic.spread})`);
    await L.shot(page, 'remote-view-desktop');

    // Remembered as key states, never as the password.
    const stored = await page.evaluate(() => localStorage.getItem('tl_pwd'));
    assert.match(stored, /^hmac-sha256:[0-9a-f]{128}$/);
    assert.ok(!stored.includes(PASSWORD));
    assert.deepEqual(errors, []);

    // A reload signs in by itself with the remembered key.
    const before = rec.sent('auth').length;
    await page.reload();
    await L.waitConnected(page);
    assert.equal(rec.sent('auth').length, before + 1);
    assertProofsMatch(rec, PASSWORD);
    assertOnlyProofs(rec, [PASSWORD]);
    await context.close();
  });

  test('a password left in clear by an older page is converted, never sent', { timeout: 30000 }, async () => {
    const { page, rec, context } = await L.openPage(browser, { storage: { tl_pwd: PASSWORD } });
    await page.goto(host.url());
    await L.waitConnected(page);
    assertOnlyProofs(rec, [PASSWORD]);
    assertProofsMatch(rec, PASSWORD);
    assert.match(await page.evaluate(() => localStorage.getItem('tl_pwd')), /^hmac-sha256:/);
    await context.close();
  });

  test('"remember" unticked keeps nothing', { timeout: 30000 }, async () => {
    const { page, context } = await L.openPage(browser);
    await page.goto(host.url());
    await page.waitForSelector('#pwd:visible');
    await page.uncheck('#remember');
    await typePassword(page, PASSWORD);
    await L.waitConnected(page);
    assert.equal(await page.evaluate(() => localStorage.getItem('tl_pwd')), null);
    await context.close();
  });

  test('a wrong password shows wrongPin and forgets the remembered key; five lock sign-in out', { timeout: 90000 }, async () => {
    const { page, rec, context } = await L.openPage(browser);
    await page.goto(host.url());
    await typePassword(page, PASSWORD);
    await L.waitConnected(page);
    assert.ok(await page.evaluate(() => localStorage.getItem('tl_pwd')));

    // The owner changes the password: the remembered key no longer fits.
    const newPassword = 'n3w-passw0rd';
    await host.setPassword(newPassword);
    await page.reload();
    await page.waitForFunction(() => document.getElementById('loginMsg').textContent !== '', null, { timeout: 15000 });
    let t = await L.texts(page);
    const wrongPin = await page.evaluate(() => tr('wrongPin'));
    assert.equal(t.msg, wrongPin);
    assert.equal(t.pwd, true, 'the password form after a wrong password');
    assert.equal(await page.evaluate(() => localStorage.getItem('tl_pwd')), null, 'remembered key forgotten');

    // Four more wrong answers: the fifth failure locks sign-in out.
    for (let i = 0; i < 4; i++) {
      await page.fill('#pwd', 'wrong-' + i);
      await page.click('#go');
      await page.waitForFunction(() => !document.getElementById('go').disabled, null, { timeout: 15000 });
      t = await L.texts(page);
      assert.equal(t.msg, wrongPin);
    }
    await page.fill('#pwd', newPassword);
    await page.click('#go');
    await page.waitForFunction(() => !document.getElementById('go').disabled, null, { timeout: 15000 });
    t = await L.texts(page);
    assert.equal(t.msg, await page.evaluate(() => tr('lockedOut')));
    assert.equal(t.pwd, false, 'status form: no field while locked out');
    assertOnlyProofs(rec, [PASSWORD, newPassword, 'wrong-0', 'wrong-3']);
    await L.shot(page, 'login-locked-out');
    await context.close();
  });

  // Reasons this host never gives (a relay or another host may): the
  // refusal is put in place of the host's first frame on the way to the page.
  for (const [reason, text] of [
    ['no_password', "This Mac has no password for link access. Sign in to its owner's account, or set a password in the Velorin menu on the Mac."],
    ['maintenance <b>now</b>', 'maintenance <b>now</b>'],
  ]) {
    test(`auth_fail "${reason}" is named on the card, as text`, { timeout: 30000 }, async () => {
      const { page, context } = await L.openPage(browser, { languages: ['en'] });
      await page.routeWebSocket(/\/ws$/, (ws) => {
        const server = ws.connectToServer();
        let first = true;
        server.onMessage((m) => {
          ws.send(first ? JSON.stringify({ type: 'auth_fail', reason }) : m);
          first = false;
        });
      });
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
    });
  }
});

describe('approval at the Mac', () => {
  let browser;
  before(async () => { browser = await L.launchBrowser(); });
  after(async () => { await browser?.close(); });

  test('approvalWait shows while the dialog is open, then the remote view', { timeout: 40000 }, async () => {
    const host = await L.startHost({ dialog: 'allow', dialogDelay: 2.5 });
    try {
      const { page, rec, context } = await L.openPage(browser);
      await page.goto(host.url());
      const wait = await page.evaluate(() => tr('approvalWait'));
      await page.waitForFunction((w) => document.getElementById('connecting').textContent === w, wait, { timeout: 5000 });
      const t = await L.texts(page);
      assert.equal(t.hint, wait);
      assert.equal(t.pwd, false);
      assert.equal(t.go, false);
      await L.shot(page, 'login-approval-wait');
      await L.waitConnected(page);
      assert.equal(rec.sent('auth').length, 0, 'no challenge, no answer');
      await context.close();
    } finally {
      await host.stop();
    }
  });

  test('"declined" shows its text with no field and no button, and forgets the remembered key', { timeout: 40000 }, async () => {
    const host = await L.startHost({ dialog: 'decline', dialogDelay: 0.3 });
    try {
      const { page, context } = await L.openPage(browser, { storage: { tl_pwd: 'hmac-sha256:' + 'ab'.repeat(64) } });
      await page.goto(host.url());
      await page.waitForFunction(() => document.getElementById('loginMsg').textContent !== '', null, { timeout: 10000 });
      const t = await L.texts(page);
      assert.equal(t.msg, 'The connection was declined on the Mac.');
      assert.equal(t.pwd, false);
      assert.equal(t.go, false);
      assert.equal(t.hint, null);
      assert.equal(await page.evaluate(() => localStorage.getItem('tl_pwd')), null);
      await context.close();
    } finally {
      await host.stop();
    }
  });
});

describe('without WebCrypto', () => {
  let host, browser;
  L.hostAndBrowser({ password: PASSWORD }, (h, b) => { host = h; browser = b; });

  test('the page over plain http from another address still answers with a proof', { skip: !L.LAN && 'needs the test network namespace', timeout: 60000 }, async () => {
    const { page, rec, context } = await L.openPage(browser);
    await page.goto(host.url(L.LAN));
    assert.deepEqual(await page.evaluate(() => [window.isSecureContext, !!(window.crypto && window.crypto.subtle)]), [false, false]);
    await typePassword(page, PASSWORD);
    await L.waitConnected(page);
    assertOnlyProofs(rec, [PASSWORD]);
    assertProofsMatch(rec, PASSWORD);
    // ... and with the remembered key after a reload.
    await page.reload();
    await L.waitConnected(page);
    assertProofsMatch(rec, PASSWORD);
    assertOnlyProofs(rec, [PASSWORD]);
    await context.close();
  });

  test('crypto.subtle removed before the script runs: still a proof', { timeout: 40000 }, async () => {
    const { page, rec, context } = await L.openPage(browser, {
      init: [() => { Object.defineProperty(Crypto.prototype, 'subtle', { get: () => undefined, configurable: true }); }],
    });
    await page.goto(host.url());
    assert.equal(await page.evaluate(() => !!crypto.subtle), false);
    await typePassword(page, PASSWORD);
    await L.waitConnected(page);
    assertOnlyProofs(rec, [PASSWORD]);
    assertProofsMatch(rec, PASSWORD);
    await context.close();
  });

  test('the in-page HMAC-SHA256 agrees with a reference implementation', { timeout: 30000 }, async () => {
    const { page, context } = await L.openPage(browser);
    await page.goto(host.url());
    const keys = ['', 'k', PASSWORD, 'x'.repeat(63), 'y'.repeat(64), 'z'.repeat(65), 'пароль-'.repeat(30)];
    const msgs = ['', 'a', '0123456789abcdef0123456789abcdef', 'm'.repeat(55), 'm'.repeat(56), 'm'.repeat(64), 'ü'.repeat(100)];
    const cases = [];
    for (const k of keys) for (const m of msgs) cases.push([k, m]);
    const got = await page.evaluate((cs) => cs.map(([k, m]) => {
      const direct = toHex(hmacWithStates(hmacKeyStates(utf8(k)), utf8(m)));
      const viaStore = toHex(hmacWithStates(decodeKey(encodeKey(hmacKeyStates(utf8(k)))), utf8(m)));
      return [direct, viaStore];
    }), cases);
    cases.forEach(([k, m], i) => {
      const want = hmacHex(k, m);
      assert.equal(got[i][0], want, `key ${k.length} chars, message ${m.length} chars`);
      assert.equal(got[i][1], want, 'through the stored form');
    });
    await context.close();
  });
});
