'use strict';
// The page as a remote control on a phone and in a car, against the built host
// on the simulated Mac: touches (several fingers at once through the DevTools
// protocol's touch events), the on-screen keys, sticky modifiers, car mode.
// What each gesture did is read back from the Mac's input journal.

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const L = require('./lib.js');
const J = require('./journal.js');

const PASSWORD = 'touch-e2e-pin';
const DISPLAYS = '640x400';
const BOUND = { x: 0, y: 0, w: 640, h: 400 };
const PHONE_UA = 'Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Mobile Safari/537.36';
// The page's gesture times, in ms: a held finger right-clicks after
// LONG_PRESS; a touch within PAD_DRAG_WINDOW of a pad tap presses; zoomed, a
// two-finger tap waits TWO_TAP_WAIT for a second one.
const LONG_PRESS = 550, PAD_DRAG_WINDOW = 300, TWO_TAP_WAIT = 300;
const CAR_UA = 'Mozilla/5.0 (X11; GNU/Linux) AppleWebKit/537.36 (KHTML, like Gecko) Chromium/120.0 Chrome/120.0 Safari/537.36 Tesla/2024.20';

const skipReason = !L.LAN ? 'needs the test network namespace (run through tests/lib/netns.sh)' : false;

// Touches through the DevTools protocol: several fingers, each with an id.
function fingers(cdp) {
  const send = (type, points) => cdp.send('Input.dispatchTouchEvent', {
    type, touchPoints: points.map(([x, y], id) => ({ x, y, id, radiusX: 1, radiusY: 1, force: 1 })),
  });
  return {
    start: (...pts) => send('touchStart', pts),
    move: (...pts) => send('touchMove', pts),
    end: () => send('touchEnd', []),
    // Moves every finger from `from` by (dx, dy) in `steps` equal steps.
    async slide(from, dx, dy, steps) {
      for (let i = 1; i <= steps; i++) await send('touchMove', from.map(([x, y]) => [x + dx * i / steps, y + dy * i / steps]));
    },
  };
}

describe('touch input reaches the Mac', { skip: skipReason }, () => {
  let stun, host, browser;
  before(async () => {
    stun = await L.startStun(L.LAN);
    host = await L.startHost({ password: PASSWORD, stun: [stun.url], env: { VELORIN_SIM_DISPLAYS: DISPLAYS, VELORIN_WIDTH: '960', VELORIN_FPS: '30' } });
    browser = await L.launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await host?.stop();
    await stun?.stop();
  });

  describe('on a phone', () => {
    let page, context, f, geo;
    before(async () => {
      ({ page, context } = await L.openPage(browser, {
        viewport: { width: 412, height: 860 }, isMobile: true, hasTouch: true, userAgent: PHONE_UA, languages: ['en'],
      }));
      // The page keeps time by Playwright's clock, which runs with the real
      // one until a gesture test stops it (see gestures()).
      await page.clock.install();
      await J.signIn(page, host, PASSWORD);
      f = fingers(await context.newCDPSession(page));
      geo = await J.geometry(page);
    });
    after(() => context?.close());

    const at = (fx, fy) => J.clientPoint(geo, fx, fy);
    const pt = (fx, fy) => J.displayPoint(BOUND, fx, fy);
    const buttons = (j) => J.mouse(j).filter((e) => e.type !== 'mouse_moved').map((e) => e.type);

    // Runs `body` with the page's clock stopped: a gesture then lasts no time
    // on the page however slowly its touches come, and the page's timers
    // (long press, pad drag, two-finger double tap, a move's animation frame)
    // fire only when the test moves the clock on. The clock runs again after.
    async function gestures(body) {
      for (let ahead = 100; ; ahead *= 2) {
        const now = await page.evaluate(() => Date.now());
        try {
          await page.clock.pauseAt(now + ahead);
          break;
        } catch (e) {
          if (!/past/.test(e.message)) throw e; // the page's time went by meanwhile: further ahead
        }
      }
      try {
        await body();
      } finally {
        await page.clock.resume();
      }
    }
    // Lets the move waiting for its animation frame go out.
    const nextFrame = () => page.clock.runFor(20);

    test('the phone profile: its row in order, the rest behind "⋯"', async () => {
      assert.equal(await page.evaluate(() => document.body.dataset.client), 'phone');
      const row = await page.evaluate(() => Array.from(document.querySelectorAll('#bar [data-tb]'))
        .filter((el) => getComputedStyle(el).display !== 'none')
        .sort((a, b) => Number(a.style.order) - Number(b.style.order)).map((el) => el.dataset.tb));
      assert.deepEqual(row, ['kbd', 'mode', 'zoomin', 'zoomout', 'sound', 'sep1', 'keys', 'esc', 'apps', 'search', 'more', 'hide']);
      await L.shot(page, 'phone-upright-en');
    });

    test('tap, long press and a drag in touch mode', { timeout: 30000 }, () => gestures(async () => {
      let m = J.mark(host);
      await f.start(at(0.5, 0.5));
      await f.end();
      let j = await J.journalAfter(host, m, (e) => buttons(e).length >= 2, 'the tap');
      assert.deepEqual(J.mouse(j).map((e) => e.type), ['mouse_moved', 'left_mouse_down', 'left_mouse_up']);
      assert.ok(J.mouse(j).every((e) => J.near([e.x, e.y], pt(0.5, 0.5))));

      m = J.mark(host);
      const held = m;
      await f.start(at(0.3, 0.3));
      await page.clock.runFor(LONG_PRESS - 1);
      assert.equal(await page.evaluate(() => g !== null && !g.done), true, 'not yet a long press');
      assert.equal(buttons(host.journal('input.jsonl').slice(m)).length, 0, 'not yet a long press');
      await page.clock.runFor(1);
      j = await J.journalAfter(host, m, (e) => buttons(e).length >= 2, 'the long press, the finger still down');
      await f.end();
      assert.deepEqual(J.mouse(j).map((e) => e.type), ['mouse_moved', 'right_mouse_down', 'right_mouse_up']);
      assert.ok(J.mouse(j).every((e) => J.near([e.x, e.y], pt(0.3, 0.3))));

      m = J.mark(host);
      const [x0, y0] = at(0.2, 0.5);
      await f.start([x0, y0]);
      await f.slide([[x0, y0]], 100, 0, 10);
      await nextFrame();
      await J.journalAfter(host, m, (e) => e.some((x) => x.type === 'left_mouse_dragged'), 'the drag\'s moves');
      await f.end();
      j = await J.journalAfter(host, m, (e) => e.some((x) => x.type === 'left_mouse_up'), 'the drag');
      const types = J.mouse(j).map((e) => e.type);
      assert.deepEqual(types.slice(0, 2), ['mouse_moved', 'left_mouse_down']);
      assert.ok(J.near([j[1].x, j[1].y], pt(0.2, 0.5)), 'pressed at the start');
      assert.ok(types.includes('left_mouse_dragged'));
      const upEv = j.find((e) => e.type === 'left_mouse_up');
      assert.ok(J.near([upEv.x, upEv.y], J.displayPoint(BOUND, ...J.fractionAt(geo, x0 + 100, y0))), 'released at the end');
      // Lifting the long-pressed finger sent nothing: on the ordered channel
      // the drag's press comes right after the right click.
      assert.deepEqual(J.mouse(host.journal('input.jsonl').slice(held)).slice(0, 5).map((e) => e.type),
        ['mouse_moved', 'right_mouse_down', 'right_mouse_up', 'mouse_moved', 'left_mouse_down'], 'nothing more on lifting');
    }));

    test('pad mode moves a local pointer relatively; a tap clicks there', { timeout: 30000 }, async () => {
      await page.tap('#modeBtn');
      assert.equal(await page.evaluate(() => document.getElementById('lcursor').classList.contains('on')), true);
      await gestures(async () => {
        // The last tap put the pointer at the centre.
        await f.start(at(0.5, 0.5));
        await f.end();
        await page.clock.runFor(PAD_DRAG_WINDOW); // beyond the pad-drag window
        const m = J.mark(host);
        const [x0, y0] = at(0.3, 0.7);
        await f.start([x0, y0]);
        await f.move([x0 + 12, y0]); // passes the slop; not applied
        await f.slide([[x0 + 12, y0]], 50, -20, 5);
        await nextFrame();
        await f.end();
        const cw = (geo.w / geo.vw < geo.h / geo.vh ? geo.w : geo.vw * geo.h / geo.vh);
        const ch = cw * geo.vh / geo.vw;
        const want = [0.5 + 50 * 1.6 / cw, 0.5 - 20 * 1.6 / ch];
        await J.journalAfter(host, m, (e) => e.some((x) => x.type === 'mouse_moved' && J.near([x.x, x.y], pt(...want))), 'the pad move');
        // The local pointer is drawn there.
        const drawn = await page.evaluate(() => document.getElementById('lcursor').getBoundingClientRect());
        const [cx, cy] = at(...want);
        assert.ok(Math.abs(drawn.left - cx) < 2 && Math.abs(drawn.top - cy) < 2, `pointer at ${drawn.left},${drawn.top}, want ${cx},${cy}`);
        await L.shot(page, 'phone-pad-pointer');
        const m2 = J.mark(host);
        await f.start(at(0.9, 0.1)); // where the finger is does not matter
        await f.end();
        const j = await J.journalAfter(host, m2, (e) => buttons(e).length >= 2, 'the pad tap');
        assert.deepEqual(buttons(j), ['left_mouse_down', 'left_mouse_up']);
        const press = j.find((e) => e.type === 'left_mouse_down');
        assert.ok(J.near([press.x, press.y], pt(...want)));
      });
      await page.tap('#modeBtn');
    });

    test('two fingers: scroll, tap for a right click, pinch zoom and pan, double tap resets', { timeout: 30000 }, () => gestures(async () => {
      let m = J.mark(host);
      const a = at(0.4, 0.5), b = at(0.6, 0.5);
      await f.start(a, b);
      await f.slide([a, b], 0, -36, 6); // 6 px a step: the first passes no slop
      await f.end();
      let j = await J.journalAfter(host, m, (e) => e.filter((x) => x.type === 'scroll_wheel').length >= 5, 'the scroll');
      const dy = j.filter((e) => e.type === 'scroll_wheel').reduce((s, e) => s + e.deltas[0], 0);
      assert.equal(dy, -2 * 30);

      m = J.mark(host);
      await f.start(a, b);
      await f.end();
      j = await J.journalAfter(host, m, (e) => buttons(e).length >= 2, 'the two-finger tap');
      assert.deepEqual(J.mouse(j).map((e) => e.type), ['mouse_moved', 'right_mouse_down', 'right_mouse_up']);
      assert.ok(J.near([j[0].x, j[0].y], pt(0.5, 0.5)), 'at the midpoint');

      // Pinch: fingers from 80 px to 240 px apart about (0.3, 0.4).
      const [mx, my] = at(0.3, 0.4);
      await f.start([mx - 40, my], [mx + 40, my]);
      for (let i = 1; i <= 8; i++) await f.move([mx - 40 - 10 * i, my], [mx + 40 + 10 * i, my]);
      await f.end();
      let z = await J.geometry(page);
      assert.ok(z.s > 1.5 && z.s <= 3, `zoom ${z.s}`);
      const under = J.fractionAt(z, mx, my);
      assert.ok(Math.abs(under[0] - 0.3) < 0.02 && Math.abs(under[1] - 0.4) < 0.02, `the pinched point stays: ${under}`);
      // Pan: both fingers 30 px to the right in 5 px steps move the picture
      // with them, less the first 10 px that only passed the slop.
      await f.start([mx - 40, my], [mx + 40, my]);
      await f.slide([[mx - 40, my], [mx + 40, my]], 30, 0, 6);
      await f.end();
      const panned = await J.geometry(page);
      assert.ok(Math.abs(panned.tx - z.tx - 20) < 1, `panned by ${panned.tx - z.tx}`);
      await L.shot(page, 'phone-zoomed');

      // Zoomed, a single two-finger tap right-clicks after 300 ms; two reset the zoom, no click.
      const zoomedTaps = J.mark(host);
      await f.start(a, b);
      await f.end();
      assert.equal(await page.evaluate(() => twoTapTimer !== null), true, 'the click waits');
      await page.clock.runFor(TWO_TAP_WAIT - 1);
      assert.equal(await page.evaluate(() => twoTapTimer !== null), true, 'the click still waits');
      assert.equal(buttons(host.journal('input.jsonl').slice(zoomedTaps)).length, 0, 'the click waits');
      await page.clock.runFor(1);
      j = await J.journalAfter(host, zoomedTaps, (e) => buttons(e).length >= 2, 'the delayed right click');
      const tapAt = j.find((e) => e.type === 'right_mouse_down');
      await f.start(a, b);
      await f.end();
      await f.start(a, b);
      await f.end();
      await page.clock.runFor(2 * TWO_TAP_WAIT);
      z = await J.geometry(page);
      assert.equal(z.s, 1);
      // Unzoomed, a two-finger tap elsewhere clicks at once; on the ordered
      // channel it follows whatever the double tap sent: nothing.
      const [c, d] = [at(0.15, 0.8), at(0.35, 0.8)];
      await f.start(c, d);
      await f.end();
      j = await J.journalAfter(host, zoomedTaps, (e) => e.some((x) => x.type === 'right_mouse_down' && J.near([x.x, x.y], pt(0.25, 0.8))), 'the last tap\'s click');
      assert.deepEqual(J.mouse(j).map((e) => [e.type, J.near([e.x, e.y], [tapAt.x, tapAt.y]), J.near([e.x, e.y], pt(0.25, 0.8))]), [
        ['mouse_moved', true, false], ['right_mouse_down', true, false], ['right_mouse_up', true, false],
        ['mouse_moved', false, true], ['right_mouse_down', false, true], ['right_mouse_up', false, true],
      ]);
    }));

    test('the keys sheet, sticky modifiers and the on-screen keyboard', { timeout: 30000 }, async () => {
      let m = J.mark(host);
      await page.tap('[data-tb="keys"]');
      await page.waitForSelector('#keys.show');
      await L.shot(page, 'phone-keys-sheet');
      await page.tap('#keysBody [data-sc="copy"]');
      await page.waitForSelector('#keys', { state: 'hidden' });
      let j = await J.journalAfter(host, m, (e) => J.keys(e).length >= 4, 'copy from the sheet');
      assert.deepEqual(J.keys(j), J.chord(J.KEY.c, ['cmd']));

      // ⌘ tapped once: the next key goes with it, then it is released. The
      // modifiers sit behind "⋯", whose row stays open after a modifier tap.
      const openRow = async () => {
        if (!(await page.evaluate(() => document.getElementById('bar').classList.contains('more')))) await page.tap('[data-tb="more"]');
      };
      const tapCmd = async () => {
        await openRow();
        await page.tap('[data-tb="mcmd"]');
      };
      m = J.mark(host);
      await tapCmd();
      await page.tap('[data-tb="esc"]');
      await page.tap('[data-tb="esc"]');
      const once = [...J.chord(J.KEY.Escape, ['cmd']), ...J.chord(J.KEY.Escape)];
      j = await J.journalAfter(host, m, (e) => J.keys(e).length >= once.length, 'a latched ⌘');
      assert.deepEqual(J.keys(j), once);

      // Tapped twice within 450 ms: locked for every key until tapped again.
      // (Clicked from inside the page: four taps driven from here can take
      // longer than that on a loaded machine.)
      m = J.mark(host);
      await openRow();
      const apart = await page.evaluate(() => {
        const b = (n) => document.querySelector(`[data-tb="${n}"]`);
        const t0 = performance.now();
        for (const n of ['mcmd', 'mcmd']) b(n).click();
        return performance.now() - t0;
      });
      assert.ok(apart < 450, `taps ${apart} ms apart`);
      assert.deepEqual(await page.evaluate(() => [document.querySelector('[data-tb="mcmd"]').classList.contains('lock'),
        document.getElementById('bar').classList.contains('more')]), [true, true]);
      await page.tap('[data-tb="esc"]');
      await page.tap('[data-tb="esc"]');
      await tapCmd();
      await page.tap('[data-tb="esc"]');
      const lockedKeys = [...J.chord(J.KEY.Escape, ['cmd']), ...J.chord(J.KEY.Escape, ['cmd']), ...J.chord(J.KEY.Escape)];
      j = await J.journalAfter(host, m, (e) => J.keys(e).length >= lockedKeys.length, 'a locked ⌘');
      assert.deepEqual(J.keys(j), lockedKeys);

      // The on-screen keyboard: text, a deletion, and a letter with ⌘ latched.
      m = J.mark(host);
      await page.tap('[data-tb="kbd"]');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'kbd');
      await page.keyboard.insertText('ok');
      await page.keyboard.press('Backspace');
      await tapCmd();
      assert.equal(await page.evaluate(() => document.activeElement.id), 'kbd', 'the toolbar keeps the focus');
      await page.keyboard.insertText('v');
      const kb = [...J.typed('ok'), ...J.chord(J.KEY.Backspace), ...J.chord(9, ['cmd'])];
      j = await J.journalAfter(host, m, (e) => J.keys(e).length >= kb.length, 'the on-screen keyboard');
      assert.deepEqual(J.keys(j), kb);
      await page.tap('[data-tb="kbd"]');
      // The row opened for the modifiers folds again on "⋯".
      await page.tap('[data-tb="more"]');
      await page.waitForFunction(() => !document.getElementById('bar').classList.contains('more'));
    });

    test('held sideways the picture fills the width it can', { timeout: 20000 }, async () => {
      await page.setViewportSize({ width: 860, height: 412 });
      await J.settled(page, 860, 412);
      const g2 = await J.geometry(page);
      const [x0] = J.clientPoint(g2, 0, 0), [x1] = J.clientPoint(g2, 1, 1);
      await L.shot(page, 'phone-sideways-en');
      // The 16:10 picture is as tall as the window allows: it takes the full height.
      const [, y0] = J.clientPoint(g2, 0, 0), [, y1] = J.clientPoint(g2, 1, 1);
      assert.ok(y1 - y0 > 412 - 10, `picture ${x1 - x0}×${y1 - y0} of 860×412`);
      await page.setViewportSize({ width: 412, height: 860 });
    });
  });

  describe('in a car', () => {
    let page, context, f;
    before(async () => {
      ({ page, context } = await L.openPage(browser, {
        viewport: { width: 1200, height: 760 }, hasTouch: true, userAgent: CAR_UA, languages: ['en'],
      }));
      // No page of the video site is ever loaded: the redirect is caught here.
      await context.route('https://www.youtube.com/**', (route) => route.fulfill({ status: 200, contentType: 'text/html', body: 'redirect' }));
      f = fingers(await context.newCDPSession(page));
    });
    after(() => context?.close());

    test('the car\'s browser gets the car profile, its dock and the full-screen link', { timeout: 40000 }, async () => {
      await page.goto(host.url());
      await page.waitForSelector('#pwd:visible');
      const card = await page.evaluate(() => ({
        car: document.body.classList.contains('car'), client: document.body.dataset.client,
        link: !document.getElementById('fullLink').hidden,
      }));
      assert.deepEqual(card, { car: true, client: 'car', link: true });
      await L.shot(page, 'car-card-en');
      await J.signIn(page, host, PASSWORD);
      const bar = await page.evaluate(() => ({
        right: document.getElementById('bar').classList.contains('dock-right'),
        carLit: document.getElementById('carBtn').classList.contains('on'),
        height: document.querySelector('[data-tb="mode"]').getBoundingClientRect().height,
      }));
      assert.deepEqual(bar, { right: true, carLit: true, height: 68 });
      await L.shot(page, 'car-en');

      // Guards: several fingers moving anywhere and a double click do nothing.
      await page.evaluate(() => {
        window.seen = [];
        window.addEventListener('touchmove', (e) => window.seen.push(['touchmove', e.touches.length, e.defaultPrevented]));
        window.addEventListener('dblclick', (e) => window.seen.push(['dblclick', 0, e.defaultPrevented]));
      });
      // Two fingers on the toolbar, away from the input surface's own handling.
      const r = await page.evaluate(() => document.getElementById('bar').getBoundingClientRect().toJSON());
      const cx = r.left + r.width / 2, cy = r.top + r.height / 2;
      await f.start([cx, cy - 40], [cx, cy + 40]);
      await f.move([cx, cy - 10], [cx, cy + 10]);
      await f.end();
      await page.mouse.dblclick(300, 300);
      const seen = await page.evaluate(() => window.seen);
      const moves = seen.filter((e) => e[0] === 'touchmove');
      assert.ok(moves.length >= 1 && moves.every((e) => e[1] === 2 && e[2]), JSON.stringify(seen));
      assert.deepEqual(seen.filter((e) => e[0] === 'dblclick'), [['dblclick', 0, true]]);

      // "⛶" goes to the redirect with this page's address.
      const here = page.url();
      await page.tap('[data-tb="more"]');
      await Promise.all([page.waitForURL(/youtube/), page.tap('[data-tb="full"]')]);
      const u = new URL(page.url());
      assert.deepEqual([u.protocol, u.pathname, u.searchParams.get('q')], ['https:', '/redirect', here]);
    });
  });
});
