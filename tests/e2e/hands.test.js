'use strict';
// What a person's hands do on the page, judged by the simulated Mac's input
// journal: presses that end away from the picture, two buttons at once,
// input methods and symbol pickers, AltGr, a slow trackpad, and on a phone
// the scroll of two fingers and a modifier locked from behind "⋯".

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const L = require('./lib.js');
const J = require('./journal.js');
const H = require('./hands.js');

const PASSWORD = 'hands-e2e-pin';
const DISPLAYS = '640x400';

const skipReason = !L.LAN ? 'needs the test network namespace (run through tests/lib/netns.sh)' : false;

const scrolls = (j) => j.filter((e) => e.type === 'scroll_wheel').map((e) => e.deltas);

describe('hands on a desktop', { skip: skipReason }, () => {
  let stun, host, browser, page, context, cdp;
  before(async () => {
    stun = await L.startStun(L.LAN);
    host = await L.startHost({ password: PASSWORD, stun: [stun.url], env: { VELORIN_SIM_DISPLAYS: DISPLAYS, VELORIN_WIDTH: '960', VELORIN_FPS: '30' } });
    browser = await L.launchBrowser(['--autoplay-policy=no-user-gesture-required']);
    ({ page, context } = await L.openPage(browser, { viewport: { width: 1440, height: 900 }, languages: ['en'], storage: { tl_tip_desktop: '1' } }));
    await J.signIn(page, host, PASSWORD);
    cdp = await context.newCDPSession(page);
  });
  after(async () => {
    await context?.close();
    await browser?.close();
    await host?.stop();
    await stun?.stop();
  });

  for (const name of Object.keys(H.RELEASES)) {
    test(`a held button is let go: ${name}`, { timeout: 30000 }, () => H.release(page, host, name));
  }

  test('two buttons at once: each goes down and up once', { timeout: 30000 }, () => H.chord(page, host));

  test('AltGr types its character; Control-Alt with a letter stays a shortcut', { timeout: 30000 }, () => H.altGr(page, host));

  // Input-method drafts and the text they commit, and a symbol picker's text.
  // "click" starts by clicking the picture as a desktop user does; "field"
  // has the hidden field focused already, as a phone's keyboard button does.
  const IME = [
    ['Japanese', 'click', ['に', 'にほ', 'にほん'], '日本'],
    ['Chinese', 'field', ['n', 'ni', 'ni h', 'ni hao'], '你好'],
    ['Korean', 'field', ['ㅎ', '하', '한'], '한'],
    ['Japanese', 'field', ['に', 'にほ', 'にほん'], '日本'],
    ['emoji picker', 'click', [], '😀'],
  ];
  for (const [lang, how, drafts, commit] of IME) {
    test(`input method, ${lang} (${how}): only the committed text is typed, once`, { timeout: 30000 }, async () => {
      const geo = await J.geometry(page);
      if (how === 'click') {
        // Clicking the picture away from the focus: the field is not focused now.
        await page.evaluate(() => document.getElementById('kbd').blur());
        await page.mouse.click(...J.clientPoint(geo, 0.7, 0.7));
      } else {
        await page.evaluate(() => { resetKbd(); document.getElementById('kbd').focus(); });
      }
      const m = J.mark(host);
      for (const d of drafts) await cdp.send('Input.imeSetComposition', { text: d, selectionStart: d.length, selectionEnd: d.length });
      await cdp.send('Input.insertText', { text: commit });
      // A key afterwards marks the end of what the commit typed.
      await page.keyboard.press('Tab');
      const j = await J.journalAfter(host, m, (e) => J.keys(e).some((k) => k[1] === J.KEY.Tab && k[0] === 'key_up'), 'the commit and the Tab after it');
      assert.deepEqual(J.keys(j), [...J.typed(commit), ...J.chord(J.KEY.Tab)]);
    });
  }

  test('a slow trackpad: fractions add up, no empty scrolls', { timeout: 60000 }, async () => {
    const geo = await J.geometry(page);
    await page.mouse.move(...J.clientPoint(geo, 0.5, 0.5));
    const m = J.mark(host);
    for (let i = 0; i < 60; i++) {
      await cdp.send('Input.dispatchMouseEvent', { type: 'mouseWheel', x: geo.left + geo.w / 2, y: geo.top + geo.h / 2, deltaX: 0, deltaY: 0.4 });
    }
    // A whole step at the end: it arrives after every step before it.
    await page.mouse.wheel(-50, 0);
    const j = await J.journalAfter(host, m, (e) => scrolls(e).some((d) => d[1] === 50), 'the closing step');
    const s = scrolls(j);
    assert.deepEqual(s.filter((d) => d.every((v) => v === 0)), [], 'no empty scrolls');
    const dy = s.reduce((a, d) => a + d[0], 0);
    assert.ok(dy <= -23 && dy >= -24, `the 60 × 0.4 px added up to ${dy}: ${JSON.stringify(s)}`);
  });

  test('screenshot of the desktop at 1440', { timeout: 30000 }, async () => {
    await L.shot(page, 'hands-desktop-1440');
  });
});

describe('hands on a phone', { skip: skipReason }, () => {
  let stun, host, browser, page, context, cdp;
  before(async () => {
    stun = await L.startStun(L.LAN);
    host = await L.startHost({ password: PASSWORD, stun: [stun.url], env: { VELORIN_SIM_DISPLAYS: DISPLAYS, VELORIN_WIDTH: '960', VELORIN_FPS: '30' } });
    browser = await L.launchBrowser(['--autoplay-policy=no-user-gesture-required']);
    ({ page, context } = await L.openPage(browser, { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true, languages: ['en'] }));
    await J.signIn(page, host, PASSWORD);
    cdp = await context.newCDPSession(page);
  });
  after(async () => {
    await context?.close();
    await browser?.close();
    await host?.stop();
    await stun?.stop();
  });

  const tapOn = async (sel) => {
    const box = await page.locator(sel).boundingBox();
    assert.ok(box, `${sel} is on screen`);
    await page.touchscreen.tap(box.x + box.width / 2, box.y + box.height / 2);
  };

  test('a modifier chosen behind "⋯" locks with two taps', { timeout: 30000 }, async () => {
    assert.equal(await page.evaluate(() => document.body.dataset.client), 'phone');
    const cmdState = () => page.evaluate(() => {
      const b = document.querySelector('#bar [data-tb="mcmd"]');
      return b.classList.contains('lock') ? 'lock' : b.classList.contains('on') ? 'on' : 'off';
    });
    // Two taps at the spot where ⌘ showed when the row opened. A loaded
    // machine can space them wider than the double-tap time: then ⌘ is only
    // latched, and the pair is tried again.
    for (let i = 0; i < 4 && (await cmdState()) !== 'lock'; i++) {
      await page.evaluate(() => { unlatch('cmd'); paintMods(); });
      if (!(await page.evaluate(() => document.getElementById('bar').classList.contains('more')))) await tapOn('#bar [data-tb="more"]');
      await page.waitForFunction(() => document.getElementById('bar').classList.contains('more'));
      const box = await page.locator('#bar [data-tb="mcmd"]').boundingBox();
      const [x, y] = [box.x + box.width / 2, box.y + box.height / 2];
      await page.touchscreen.tap(x, y);
      await page.touchscreen.tap(x, y);
    }
    assert.equal(await cmdState(), 'lock');
    const m = J.mark(host);
    await tapOn('#bar [data-tb="esc"]');
    await tapOn('#bar [data-tb="esc"]');
    const j = await J.journalAfter(host, m, (e) => J.keys(e).filter((k) => k[0] === 'key_up' && k[1] === J.KEY.Escape).length >= 2, 'two Escapes');
    assert.deepEqual(J.keys(j), [...J.chord(J.KEY.Escape, ['cmd']), ...J.chord(J.KEY.Escape, ['cmd'])]);
    await tapOn('#bar [data-tb="mcmd"]');
    await page.waitForFunction(() => !document.querySelector('#bar [data-tb="mcmd"]').className.match(/\b(on|lock)\b/));
  });

  test('a slow two-finger scroll adds up, no empty scrolls', { timeout: 60000 }, async () => {
    const geo = await J.geometry(page);
    const cx = geo.left + geo.w / 2, cy = geo.top + geo.h / 2;
    const pts = (y) => [{ x: cx - 40, y, id: 1 }, { x: cx + 40, y, id: 2 }];
    const m = J.mark(host);
    await cdp.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: pts(cy) });
    // Past the slop first, then 0.2 px a step: 0.4 px of scroll each.
    let y = cy + 12;
    await cdp.send('Input.dispatchTouchEvent', { type: 'touchMove', touchPoints: pts(y) });
    for (let i = 0; i < 60; i++) {
      y += 0.2;
      await cdp.send('Input.dispatchTouchEvent', { type: 'touchMove', touchPoints: pts(y) });
    }
    y += 25;
    await cdp.send('Input.dispatchTouchEvent', { type: 'touchMove', touchPoints: pts(y) });
    await cdp.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
    const j = await J.journalAfter(host, m, (e) => scrolls(e).some((d) => Math.abs(d[0]) >= 50), 'the closing step');
    const s = scrolls(j);
    assert.deepEqual(s.filter((d) => d.every((v) => v === 0)), [], 'no empty scrolls');
    const dy = s.reduce((a, d) => a + d[0], 0);
    // 12 + 60 × 0.2 + 25 px of finger travel, twice over.
    assert.ok(Math.abs(dy) >= 97 && Math.abs(dy) <= 98, `the scroll added up to ${dy}: ${JSON.stringify(s)}`);
  });

  test('screenshot of the phone at 390', { timeout: 30000 }, async () => {
    await L.shot(page, 'hands-phone-390');
  });
});
