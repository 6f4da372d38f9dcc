'use strict';
// A second browser engine: Debian's firefox-esr, headless, driven by npm
// puppeteer-core over WebDriver BiDi, against the built host on the simulated
// Mac. Firefox here offers no H.264, so the session takes the ffmpeg road with
// VP8. The same journey as in Chromium: sign in, the picture, input that
// reaches the Mac's journal.

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const L = require('./lib.js');
const J = require('./journal.js');

const PASSWORD = 'firefox-e2e-pin';
const BOUND = { x: 0, y: 0, w: 640, h: 400 };

const skipReason = L.firefoxSkipReason();

describe('firefox-esr', { skip: skipReason }, () => {
  let stun, host, browser, page;
  before(async () => {
    // Firefox gathers no candidates without a default route: the namespace
    // helper gives it one into its own veth pair, so nothing leaves it.
    stun = await L.startStun(L.LAN);
    host = await L.startHost({ password: PASSWORD, stun: [stun.url], env: { VELORIN_SIM_DISPLAYS: '640x400', VELORIN_WIDTH: '960', VELORIN_FPS: '30' } });
    ({ browser, page } = await L.launchFirefox(1280, 800));
  });
  after(async () => {
    await browser?.close();
    await host?.stop();
    await stun?.stop();
  });

  test('signs in, shows the picture over VP8 from ffmpeg, and its input reaches the Mac', { timeout: 90000 }, async () => {
    await page.goto(host.url());
    await page.waitForSelector('#pwd', { visible: true });
    await page.type('#pwd', PASSWORD);
    await page.click('#go');
    await page.waitForFunction(() => {
      const v = document.getElementById('v');
      return document.getElementById('remote').classList.contains('on') && !document.getElementById('overlay').classList.contains('show') &&
        v.readyState >= 2 && v.videoWidth > 0 && document.getElementById('dot').classList.contains('ok') &&
        ctl && ctl.readyState === 'open' && mv && mv.readyState === 'open';
    }, { timeout: 40000 });
    const ff = host.journal('programs.jsonl').filter((e) => e.program === 'ffmpeg');
    assert.ok(ff.length >= 1 && ff.at(-1).args.includes('libvpx'), 'the ffmpeg road with VP8');
    const codec = await page.evaluate(async () => {
      let mime = '';
      (await pc.getStats()).forEach((s) => { if (s.type === 'codec' && /video/.test(s.mimeType)) mime = s.mimeType; });
      return mime;
    });
    assert.match(codec, /VP8/i);
    fs.mkdirSync(L.ARTIFACTS, { recursive: true });
    await page.screenshot({ path: path.join(L.ARTIFACTS, 'firefox-desktop-en.png') });

    // A move to the centre and a click there.
    const geo = await J.geometry(page);
    const [x, y] = J.clientPoint(geo, 0.5, 0.5);
    const want = J.displayPoint(BOUND, 0.5, 0.5);
    let m = J.mark(host);
    await page.mouse.move(x, y);
    await J.journalAfter(host, m, (j) => j.some((e) => e.type === 'mouse_moved' && J.near([e.x, e.y], want)), 'the move');
    m = J.mark(host);
    await page.mouse.click(x, y);
    let j = await J.journalAfter(host, m, (e) => e.some((x) => x.type === 'left_mouse_up'), 'the click');
    const presses = J.mouse(j).filter((e) => e.type !== 'mouse_moved');
    assert.deepEqual(presses.map((e) => e.type), ['left_mouse_down', 'left_mouse_up']);
    assert.ok(presses.every((e) => J.near([e.x, e.y], want)));

    // Typing, a special key and a shortcut.
    m = J.mark(host);
    await page.keyboard.type('ok');
    await page.keyboard.press('Enter');
    await page.keyboard.down('Control');
    await page.keyboard.press('c');
    await page.keyboard.up('Control');
    const keys = [...J.typed('ok'), ...J.chord(J.KEY.Enter), ...J.chord(J.KEY.c, ['ctrl'])];
    j = await J.journalAfter(host, m, (e) => J.keys(e).length >= keys.length, 'the keys');
    assert.deepEqual(J.keys(j), keys);
  });
});
