'use strict';
// The exact input messages the page writes for keys, the hidden keyboard
// field, sticky modifiers and the wheel: the page's "ctl" and "mv" channels
// are swapped for recorders once it is connected, so each case reads the
// messages themselves (the input tests read what the Mac made of them).

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const L = require('./lib.js');

const PASSWORD = 'keys-e2e-pin';

describe('input messages', () => {
  let host, browser, page, context;
  before(async () => {
    host = await L.startHost({ password: PASSWORD });
    browser = await L.launchBrowser();
    ({ page, context } = await L.openPage(browser, { languages: ['en'], storage: { tl_tip_desktop: '1' } }));
    await page.goto(host.url());
    await page.waitForSelector('#pwd:visible');
    await page.fill('#pwd', PASSWORD);
    await page.click('#go');
    await L.waitConnected(page, 40000); // the overlay gone: the surface takes the mouse
    await page.evaluate(() => {
      window.sentMsgs = [];
      const rec = (ch) => ({ readyState: 'open', send: (s) => window.sentMsgs.push([ch, s]) });
      // Keep the recorders even if the real channels open later.
      Object.defineProperty(window, '__rec', { value: { ctl: rec('ctl'), mv: rec('mv') } });
      setInterval(() => { ctl = window.__rec.ctl; mv = window.__rec.mv; }, 1);
      ctl = window.__rec.ctl;
      mv = window.__rec.mv;
    });
  });
  after(async () => {
    await context?.close();
    await browser?.close();
    await host?.stop();
  });

  const take = () => page.evaluate(() => window.sentMsgs.splice(0).map(([ch, s]) => ch + ' ' + s));

  test('physical keys: specials, function keys, shortcuts, plain typing', async () => {
    await take();
    // [keys pressed, messages]
    const cases = [
      ['Shift+Tab', ['ctl {"t":"key","k":"Tab","mods":["shift"]}']],
      ['Control+Shift+K', ['ctl {"t":"key","k":"k","mods":["ctrl","shift"]}']],
      ['Shift+F5', ['ctl {"t":"key","k":"F5","mods":[]}']],
      ['Meta+Alt+ArrowLeft', ['ctl {"t":"key","k":"ArrowLeft","mods":["cmd","alt"]}']],
      ['Backspace', ['ctl {"t":"key","k":"Backspace","mods":[]}']],
      ['F11', ['ctl {"t":"key","k":"F11","mods":[]}']],
      // Plain characters with no hidden-field focus go as typed text.
      ['Shift+A', ['ctl {"t":"txt","s":"A"}']],
    ];
    for (const [keys, want] of cases) {
      await page.keyboard.press(keys);
      assert.deepEqual(await take(), want, keys);
    }
  });

  test('the hidden field: text, deletions, line breaks, and one message per key', async () => {
    await take();
    await page.evaluate(() => { resetKbd(); document.getElementById('kbd').focus(); });
    await page.keyboard.insertText('héllo');
    assert.deepEqual(await take(), ['ctl {"t":"txt","s":"héllo"}']);
    // A deletion that arrives only as an input event.
    await page.evaluate(() => {
      const k = document.getElementById('kbd');
      k.value = ' ';
      k.dispatchEvent(new InputEvent('input', { inputType: 'deleteContentBackward' }));
    });
    assert.deepEqual(await take(), ['ctl {"t":"key","k":"Backspace","mods":[]}']);
    // A Backspace key event goes through the page-wide handler only.
    await page.keyboard.press('Backspace');
    assert.deepEqual(await take(), ['ctl {"t":"key","k":"Backspace","mods":[]}']);
    assert.equal(await page.evaluate(() => document.getElementById('kbd').value), '  ');
    // An input event with neither type nor data: the field's length decides.
    const bare = (value) => page.evaluate((v) => {
      const k = document.getElementById('kbd');
      k.value = v;
      k.dispatchEvent(new Event('input'));
      return k.value;
    }, value);
    assert.equal(await bare(' '), '  ');
    assert.equal(await bare('  xy'), '  ');
    assert.equal(await bare('  '), '  ');
    assert.deepEqual(await take(), ['ctl {"t":"key","k":"Backspace"}', 'ctl {"t":"txt","s":"xy"}']);
    await page.evaluate(() => {
      document.getElementById('kbd').dispatchEvent(new InputEvent('input', { inputType: 'insertLineBreak' }));
    });
    assert.deepEqual(await take(), ['ctl {"t":"key","k":"Enter","mods":[]}']);
  });

  test('sticky modifiers: latched once, locked by a double tap, with text of several characters', async () => {
    await take();
    const tap = (name) => page.evaluate((n) => tapMod(n), name);
    const state = () => page.evaluate(() => ({ latched: [...latched], locked: [...locked] }));
    const type = (text) => page.evaluate((t) => {
      document.getElementById('kbd').dispatchEvent(new InputEvent('input', { inputType: 'insertText', data: t }));
    }, text);
    await tap('cmd');
    await type('cv');
    assert.deepEqual(await take(), ['ctl {"t":"key","k":"c","mods":["cmd"]}', 'ctl {"t":"key","k":"v","mods":[]}']);
    await tap('cmd');
    await tap('cmd');
    assert.deepEqual(await state(), { latched: ['cmd'], locked: ['cmd'] });
    await type('C');
    await type('v');
    assert.deepEqual(await take(), ['ctl {"t":"key","k":"c","mods":["cmd"]}', 'ctl {"t":"key","k":"v","mods":["cmd"]}']);
    await tap('cmd');
    assert.deepEqual(await state(), { latched: [], locked: [] });
    // Two taps 500 ms apart latch and unlatch.
    await tap('alt');
    await L.sleep(500);
    await tap('alt');
    assert.deepEqual(await state(), { latched: [], locked: [] });
    // A key button with its own modifiers and a latched one: base first.
    await tap('shift');
    await page.evaluate(() => sendKey('Tab', takeMods(['cmd'])));
    assert.deepEqual(await take(), ['ctl {"t":"key","k":"Tab","mods":["cmd","shift"]}']);
    const painted = await page.evaluate(() => Array.from(document.querySelectorAll('[data-mod]')).map((b) => b.className));
    assert.ok(painted.every((c) => !/\bon\b|\block\b/.test(c)), painted.join());
  });

  test('the wheel and the mouse: integer deltas, negated; moves coalesced per frame', async () => {
    await page.evaluate(() => document.getElementById('kbd').blur());
    await take();
    const r = await page.evaluate(() => document.getElementById('touch').getBoundingClientRect().toJSON());
    await page.mouse.move(r.left + r.width / 2, r.top + r.height / 2);
    await page.mouse.wheel(0, 120);
    await page.mouse.wheel(33.4, 0);
    await L.sleep(100);
    const got = await take();
    assert.ok(got.includes('ctl {"t":"w","dx":0,"dy":-120}'), got.join('\n'));
    assert.ok(got.includes('ctl {"t":"w","dx":-33,"dy":0}'), got.join('\n'));
    // Many moves inside one frame: only the last goes out.
    await page.evaluate(async () => {
      const t = document.getElementById('touch');
      await new Promise((res) => requestAnimationFrame(res));
      for (let i = 0; i < 10; i++) t.dispatchEvent(new PointerEvent('pointermove', { pointerType: 'mouse', clientX: 100 + i, clientY: 100, bubbles: true }));
      await new Promise((res) => requestAnimationFrame(() => requestAnimationFrame(res)));
    });
    const moves = (await take()).filter((m) => m.startsWith('mv '));
    assert.equal(moves.length, 1, moves.join('\n'));
  });
});
