'use strict';
// Cases shared by the chromium and firefox runs of the hands tests: each
// takes a driver (a Playwright or puppeteer page: both have page.mouse and
// page.keyboard with the same calls used here), the host and the picture's
// geometry, does what a person does, and returns what reached the Mac's
// input journal.

const assert = require('node:assert/strict');
const J = require('./journal.js');

// The presses and releases of a journal, in order.
const presses = (events) => J.mouse(events).filter((e) => /_mouse_(down|up)$/.test(e.type)).map((e) => e.type);

// Waits until every button pressed after the mark is released again.
async function settled(host, mark, what) {
  return J.journalAfter(host, mark, (j) => {
    const p = presses(j);
    const downs = p.filter((t) => t.endsWith('_down')).length;
    return downs > 0 && p.filter((t) => t.endsWith('_up')).length === downs && p[p.length - 1].endsWith('_up');
  }, what, 8000);
}

// The centre of an element of the page, in client pixels.
async function centre(page, selector) {
  const r = await page.evaluate((sel) => {
    const b = document.querySelector(sel).getBoundingClientRect();
    return [b.left + b.width / 2, b.top + b.height / 2];
  }, selector);
  return r;
}

// A press on the picture that ends away from it, or is cut off: in every case
// the Mac sees the button go up again. A case that cuts the press off leaves
// the test's mouse pressed: the Mac must see the release before the mouse
// lets go (which then sends nothing more).
const RELEASES = {
  'released over a toolbar button': async (page, at) => {
    await page.mouse.move(...at(0.5, 0.5));
    await page.mouse.down();
    await page.mouse.move(...at(0.55, 0.55), { steps: 3 });
    await page.mouse.move(...(await centre(page, '#bar [data-tb="more"]')), { steps: 5 });
    await page.mouse.up();
  },
  'released outside the window': async (page, at) => {
    await page.mouse.move(...at(0.5, 0.5));
    await page.mouse.down();
    await page.mouse.move(...at(0.3, 0.5), { steps: 3 });
    await page.mouse.move(-40, 200, { steps: 5 });
    await page.mouse.up();
    await page.mouse.move(...at(0.5, 0.5));
  },
  'the window loses the focus while pressed': async (page, at) => {
    await page.mouse.move(...at(0.5, 0.5));
    await page.mouse.down();
    await page.mouse.move(...at(0.6, 0.5), { steps: 3 });
    await page.evaluate(() => window.dispatchEvent(new FocusEvent('blur')));
    return 'still pressed';
  },
  'the tab is hidden while pressed': async (page, at) => {
    await page.mouse.move(...at(0.5, 0.5));
    await page.mouse.down();
    await page.mouse.move(...at(0.6, 0.5), { steps: 3 });
    await page.evaluate(() => {
      Object.defineProperty(document, 'visibilityState', { value: 'hidden', configurable: true });
      document.dispatchEvent(new Event('visibilitychange'));
      delete document.visibilityState;
    });
    return 'still pressed';
  },
  'the browser cancels the pointer': async (page, at) => {
    await page.mouse.move(...at(0.5, 0.5));
    await page.mouse.down();
    await page.mouse.move(...at(0.6, 0.5), { steps: 3 });
    await page.evaluate(() => document.getElementById('touch').dispatchEvent(
      new PointerEvent('pointercancel', { pointerType: 'mouse', pointerId: 1, bubbles: true })));
    return 'still pressed';
  },
};

async function release(page, host, name) {
  const geo = await J.geometry(page);
  const at = (fx, fy) => J.clientPoint(geo, fx, fy);
  const m = J.mark(host);
  const pressed = await RELEASES[name](page, at);
  let j;
  try {
    j = await settled(host, m, `the left button to go up (${name})`);
  } finally {
    if (pressed) await page.mouse.up();
  }
  const after = J.mark(host);
  if (pressed) {
    // The mouse's own release and a move: nothing more than the move.
    await page.mouse.move(...at(0.5, 0.5), { steps: 3 });
    const later = await J.journalAfter(host, after, (e) => e.some((x) => x.type === 'mouse_moved'), 'a free move');
    assert.deepEqual(presses(later), []);
  }
  const p = presses(j);
  assert.deepEqual([...new Set(p)].sort(), ['left_mouse_down', 'left_mouse_up'], p.join());
}

// Left down, right down, left up, right up, then a move: each button goes
// down and up once, in that order, and the move afterwards drags nothing.
async function chord(page, host) {
  const geo = await J.geometry(page);
  const at = (fx, fy) => J.clientPoint(geo, fx, fy);
  await page.mouse.move(...at(0.5, 0.5));
  const m = J.mark(host);
  await page.mouse.down({ button: 'left' });
  await page.mouse.down({ button: 'right' });
  await page.mouse.up({ button: 'left' });
  await page.mouse.up({ button: 'right' });
  await page.mouse.move(...at(0.3, 0.3), { steps: 4 });
  const j = await J.journalAfter(host, m, (e) => presses(e).length >= 4 && e.some((x) => x.type === 'mouse_moved'), 'the chord and a free move');
  assert.deepEqual(presses(j), ['left_mouse_down', 'right_mouse_down', 'left_mouse_up', 'right_mouse_up']);
  const last = j.filter((e) => e.type.includes('mouse'));
  assert.equal(last[last.length - 1].type, 'mouse_moved', JSON.stringify(j.map(J.brief)));
}

// Control and Alt with a character that the key does not make by itself: a
// Windows AltGr. The character goes as typed text; Control-Alt with the
// key's own letter stays a shortcut.
const lastUpPlain = (e) => {
  const k = J.keys(e);
  return k.length >= 2 && k[k.length - 1][0] === 'key_up' && k[k.length - 1][2] === 0;
};

async function altGr(page, host) {
  let m = J.mark(host);
  await page.keyboard.down('Control');
  await page.keyboard.down('Alt');
  await page.keyboard.press('[');
  await page.keyboard.up('Alt');
  await page.keyboard.up('Control');
  let j = await J.journalAfter(host, m, lastUpPlain, 'AltGr+[');
  assert.deepEqual(J.keys(j), J.typed('['));

  m = J.mark(host);
  await page.keyboard.down('Control');
  await page.keyboard.down('Alt');
  await page.keyboard.press('KeyA');
  await page.keyboard.up('Alt');
  await page.keyboard.up('Control');
  j = await J.journalAfter(host, m, lastUpPlain, 'Control-Alt-A');
  assert.deepEqual(J.keys(j), J.chord(0, ['ctrl', 'alt']));
}

module.exports = { presses, settled, centre, RELEASES, release, chord, altGr, lastUpPlain };
