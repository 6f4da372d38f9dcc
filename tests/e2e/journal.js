'use strict';
// Helpers of the input tests: where a fraction of the Mac's picture lies on
// the page (worked out here from the input surface, the video's size and its
// zoom transform, not taken from the page's own mapping), and what reached
// the simulated Mac's input journal.

const L = require('./lib.js');

const CMD = 0x100000, SHIFT = 0x20000, CTRL = 0x40000, ALT = 0x80000;
const KEY = { Enter: 36, Backspace: 51, Tab: 48, Escape: 53, Space: 49, ArrowLeft: 123, ArrowRight: 124, ArrowDown: 125, ArrowUp: 126, c: 8 };

// The surface, the picture's size and the zoom transform, as laid out now.
function geometry(page) {
  return page.evaluate(() => {
    const s = document.getElementById('touch').getBoundingClientRect();
    const v = document.getElementById('v');
    const t = getComputedStyle(v).transform;
    const m = new DOMMatrix(t === 'none' ? undefined : t);
    return { left: s.left, top: s.top, w: s.width, h: s.height, vw: v.videoWidth, vh: v.videoHeight, s: m.a, tx: m.e, ty: m.f };
  });
}

// The client point that shows the picture's fraction (fx, fy).
function clientPoint(geo, fx, fy) {
  const W = geo.w * geo.s, H = geo.h * geo.s;
  const scale = Math.min(W / geo.vw, H / geo.vh);
  const cw = geo.vw * scale, ch = geo.vh * scale;
  const ox = geo.left + geo.tx + (W - cw) / 2, oy = geo.top + geo.ty + (H - ch) / 2;
  return [ox + fx * cw, oy + fy * ch];
}

// The fraction of the picture under a client point.
function fractionAt(geo, x, y) {
  const W = geo.w * geo.s, H = geo.h * geo.s;
  const scale = Math.min(W / geo.vw, H / geo.vh);
  const cw = geo.vw * scale, ch = geo.vh * scale;
  const ox = geo.left + geo.tx + (W - cw) / 2, oy = geo.top + geo.ty + (H - ch) / 2;
  const c = (v) => Math.min(1, Math.max(0, v));
  return [c((x - ox) / cw), c((y - oy) / ch)];
}

// A display's point for a fraction, as the host maps it (bounds in points).
const displayPoint = (b, fx, fy) => [b.x + fx * (b.w - 1), b.y + fy * (b.h - 1)];

// The journal from a mark on; waits until `done(events)` holds.
async function journalAfter(host, mark, done, what, timeout = 5000) {
  let last = [];
  try {
    return await L.waitUntil(() => {
      last = host.journal('input.jsonl').slice(mark);
      return done(last) ? last : null;
    }, timeout, what);
  } catch (e) {
    e.message += '; journal: ' + JSON.stringify(last.map(brief));
    throw e;
  }
}

const brief = (e) => (e.type.startsWith('key') ? [e.type, e.key, e.flags, e.text] : e.type === 'scroll_wheel' ? [e.type, e.deltas] : [e.type, Math.round(e.x), Math.round(e.y), e.clicks]);
const mark = (host) => host.journal('input.jsonl').length;
const mouse = (events) => events.filter((e) => e.type.includes('mouse'));
const keys = (events) => events.filter((e) => e.type.startsWith('key')).map((e) => [e.type, e.key, e.flags, e.text]);
const near = (a, b, tol = 2) => Math.abs(a[0] - b[0]) <= tol && Math.abs(a[1] - b[1]) <= tol;

// The key events one "key" message makes: modifiers down, the key down and
// up with the flags, modifiers up in reverse.
function chord(code, mods = []) {
  const table = { cmd: [55, CMD], alt: [58, ALT], ctrl: [59, CTRL], shift: [56, SHIFT] };
  const out = [];
  let flags = 0;
  for (const m of mods) {
    flags |= table[m][1];
    out.push(['key_down', table[m][0], flags, '']);
  }
  out.push(['key_down', code, flags, ''], ['key_up', code, flags, '']);
  for (const m of [...mods].reverse()) {
    flags &= ~table[m][1];
    out.push(['key_up', table[m][0], flags, '']);
  }
  return out;
}

// The key events typed text makes: each character down and up, key code 0.
const typed = (text) => Array.from(text).flatMap((ch) => [['key_down', 0, 0, ch], ['key_up', 0, 0, ch]]);

// Waits until the page has laid itself out for a window of width×height: the
// new size has reached it, no transition is running, and the input surface,
// the picture and the toolbar stay where they are over two animation frames.
async function settled(page, width, height) {
  await L.waitUntil(() => page.evaluate(([w, h]) => new Promise((resolve) => {
    if (window.innerWidth !== w || window.innerHeight !== h) return resolve(false);
    if (document.getAnimations().some((a) => a.effect && a.effect.getTiming().iterations !== Infinity)) return resolve(false);
    const boxes = () => ['touch', 'v', 'bar'].map((id) => JSON.stringify(document.getElementById(id).getBoundingClientRect())).join();
    const before = boxes();
    requestAnimationFrame(() => requestAnimationFrame(() => resolve(boxes() === before)));
  }), [width, height]), 10000, `the page laid out for ${width}×${height}`);
}

// Signs in with the password and waits for the picture and both channels.
async function signIn(page, host, password) {
  await page.goto(host.url());
  await page.waitForSelector('#pwd:visible');
  await page.fill('#pwd', password);
  await page.click('#go');
  await L.waitConnected(page, 30000);
  await page.waitForFunction(() => ctl && ctl.readyState === 'open' && mv && mv.readyState === 'open', null, { timeout: 10000 });
}

module.exports = {
  CMD, SHIFT, CTRL, ALT, KEY, geometry, clientPoint, fractionAt, displayPoint, journalAfter, mark, mouse, keys,
  near, chord, typed, brief, signIn, settled,
};
