'use strict';
// The page as a remote control on a desktop, against the built host on the
// simulated Mac: what the mouse, the wheel, the keyboard and the toolbar do
// is read back from the Mac's input journal, not from the page's variables.

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const L = require('./lib.js');
const J = require('./journal.js');

const PASSWORD = 'input-e2e-pin';
// Two displays of different shapes: 16:10 captured at 960×600, 4:3 at 800×600.
const DISPLAYS = '640x400, 400x300';
const BOUNDS = [{ x: 0, y: 0, w: 640, h: 400 }, { x: 640, y: 0, w: 400, h: 300 }];
// The Mac's double-click time: a press within it of the last one adds a click.
const MULTI_CLICK_MS = 450;

const skipReason = !L.LAN ? 'needs the test network namespace (run through tests/lib/netns.sh)' : false;

describe('desktop input reaches the Mac', { skip: skipReason }, () => {
  let stun, host, browser, page, context;
  before(async () => {
    stun = await L.startStun(L.LAN);
    host = await L.startHost({ password: PASSWORD, stun: [stun.url], env: { VELORIN_SIM_DISPLAYS: DISPLAYS, VELORIN_WIDTH: '960', VELORIN_FPS: '30' } });
    browser = await L.launchBrowser(['--autoplay-policy=no-user-gesture-required']);
    ({ page, context } = await L.openPage(browser, { languages: ['en'], storage: { tl_tip_desktop: '1' } }));
    await J.signIn(page, host, PASSWORD);
  });
  after(async () => {
    await context?.close();
    await browser?.close();
    await host?.stop();
    await stun?.stop();
  });

  // Moves the mouse over the picture's fraction and returns the journal's move.
  async function moveTo(fx, fy, display = 0) {
    const geo = await J.geometry(page);
    const [x, y] = J.clientPoint(geo, fx, fy);
    const want = J.displayPoint(BOUNDS[display], fx, fy);
    const m = J.mark(host);
    await page.mouse.move(x, y);
    const ev = await J.journalAfter(host, m, (j) => j.some((e) => e.type === 'mouse_moved' && J.near([e.x, e.y], want)),
      `a move to ${want}`);
    return ev;
  }

  test('a mouse move lands at the matching display point: letterboxed either way, zoomed', { timeout: 60000 }, async () => {
    // 1280×800 leaves bars left and right of the 16:10 picture.
    const geo = await J.geometry(page);
    assert.ok(J.clientPoint(geo, 0, 0)[0] > geo.left + 20, 'bars at the sides');
    for (const [fx, fy] of [[0.5, 0.5], [0.1, 0.2], [0.9, 0.85]]) await moveTo(fx, fy);
    // A point on a bar maps to the nearest edge.
    let m = J.mark(host);
    await page.mouse.move(geo.left + 3, geo.top + geo.h / 2);
    await J.journalAfter(host, m, (j) => j.some((e) => e.type === 'mouse_moved' && e.x === 0), 'a move to the left edge');

    // A tall window puts the bars above and below.
    await page.setViewportSize({ width: 700, height: 1000 });
    await J.settled(page, 700, 1000);
    const tall = await J.geometry(page);
    assert.ok(J.clientPoint(tall, 0, 0)[1] > tall.top + 20, 'bars above and below');
    for (const [fx, fy] of [[0.5, 0.5], [0.25, 0.75]]) await moveTo(fx, fy);
    await page.setViewportSize({ width: 1280, height: 800 });
    await J.settled(page, 1280, 800);

    // Zoomed in twice about the centre: the centre stays, the corners move out.
    await page.click('[data-tb="zoomin"]');
    await page.click('[data-tb="zoomin"]');
    const zoomed = await J.geometry(page);
    assert.ok(Math.abs(zoomed.s - 2.25) < 1e-6, `zoom ${zoomed.s}`);
    assert.equal(await page.isVisible('#zoomBtn'), true, 'the 1:1 button shows while zoomed');
    await moveTo(0.5, 0.5);
    await moveTo(0.4, 0.6);
    // The surface's top-left corner shows the picture well inside its corner.
    const [fx, fy] = J.fractionAt(zoomed, zoomed.left + 5, zoomed.top + 5);
    assert.ok(fx > 0.2 && fy > 0.2, `corner shows ${fx}, ${fy}`);
    m = J.mark(host);
    await page.mouse.move(zoomed.left + 5, zoomed.top + 5);
    const want = J.displayPoint(BOUNDS[0], fx, fy);
    await J.journalAfter(host, m, (j) => j.some((e) => e.type === 'mouse_moved' && J.near([e.x, e.y], want)), 'the zoomed corner');
    await page.click('#zoomBtn');
    assert.equal((await J.geometry(page)).s, 1);
    assert.equal(await page.isVisible('#zoomBtn'), false);
    await L.shot(page, 'desktop-en');
  });

  test('click, double click, right click, drag and wheel', { timeout: 30000 }, async () => {
    const geo = await J.geometry(page);
    const at = (fx, fy) => J.clientPoint(geo, fx, fy);
    const p = J.displayPoint(BOUNDS[0], 0.5, 0.5);
    let m = J.mark(host);
    // Apart by more than the Mac's double-click time, so that each counts
    // alone. That time runs on the Mac's clock from the press it logged: once
    // the journal holds the release, waiting it out from then on puts the next
    // press beyond it however late the page's messages arrive.
    const pastDoubleClick = async (ups, what) => {
      await J.journalAfter(host, m, (e) => J.mouse(e).filter((x) => x.type.endsWith('_up')).length >= ups, what);
      await L.sleep(MULTI_CLICK_MS + 100);
    };
    await page.mouse.click(...at(0.5, 0.5));
    await pastDoubleClick(1, 'the click');
    await page.mouse.dblclick(...at(0.5, 0.5));
    await pastDoubleClick(3, 'the double click');
    await page.mouse.click(...at(0.5, 0.5), { button: 'right' });
    let j = await J.journalAfter(host, m, (e) => J.mouse(e).filter((x) => x.type.endsWith('_up')).length >= 4, 'the clicks');
    const buttons = J.mouse(j).filter((e) => e.type !== 'mouse_moved');
    assert.deepEqual(buttons.map((e) => [e.type, e.clicks]), [
      ['left_mouse_down', 1], ['left_mouse_up', 1], ['left_mouse_down', 1], ['left_mouse_up', 1],
      ['left_mouse_down', 2], ['left_mouse_up', 2], ['right_mouse_down', 1], ['right_mouse_up', 1],
    ]);
    assert.ok(buttons.every((e) => J.near([e.x, e.y], p)), 'every press at the centre');
    // No context menu of the browser's own.
    const prevented = await page.evaluate(() => {
      const e = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
      return !document.getElementById('touch').dispatchEvent(e);
    });
    assert.equal(prevented, true);

    m = J.mark(host);
    await page.mouse.move(...at(0.2, 0.2));
    await page.mouse.down();
    await page.mouse.move(...at(0.4, 0.3), { steps: 5 });
    // Moves go out once a frame and a release drops one still waiting: the
    // button is let go once the Mac has seen it dragged.
    await J.journalAfter(host, m, (e) => e.some((x) => x.type === 'left_mouse_dragged'), 'the drag\'s moves');
    await page.mouse.up();
    j = await J.journalAfter(host, m, (e) => e.some((x) => x.type === 'left_mouse_up'), 'the drag');
    const drag = J.mouse(j).map((e) => e.type);
    assert.ok(drag.includes('left_mouse_dragged'), drag.join());
    const upEv = j.find((e) => e.type === 'left_mouse_up');
    assert.ok(J.near([upEv.x, upEv.y], J.displayPoint(BOUNDS[0], 0.4, 0.3)), 'released where the drag ended');

    m = J.mark(host);
    await page.mouse.move(...at(0.5, 0.5));
    await page.mouse.wheel(0, 120);
    await page.mouse.wheel(-40, 0);
    j = await J.journalAfter(host, m, (e) => e.filter((x) => x.type === 'scroll_wheel').length >= 2, 'the wheel');
    assert.deepEqual(j.filter((e) => e.type === 'scroll_wheel').map((e) => e.deltas), [[-120, 0, 0], [0, 40, 0]]);
  });

  test('typing, Enter, Backspace, arrows and shortcuts with their modifiers', { timeout: 30000 }, async () => {
    await page.mouse.move(10, 10);
    let m = J.mark(host);
    await page.keyboard.type('Hi!');
    for (const k of ['Enter', 'Backspace', 'ArrowLeft', 'ArrowUp', 'Tab']) await page.keyboard.press(k);
    await page.keyboard.press('Shift+Tab');
    await page.keyboard.press('Meta+c');
    await page.keyboard.press('Control+Shift+ArrowDown');
    await page.keyboard.press('Shift+A');
    const want = [
      ...J.typed('Hi!'),
      ...J.chord(J.KEY.Enter), ...J.chord(J.KEY.Backspace), ...J.chord(J.KEY.ArrowLeft), ...J.chord(J.KEY.ArrowUp),
      ...J.chord(J.KEY.Tab), ...J.chord(J.KEY.Tab, ['shift']), ...J.chord(J.KEY.c, ['cmd']),
      ...J.chord(J.KEY.ArrowDown, ['ctrl', 'shift']), ...J.typed('A'),
    ];
    let j = await J.journalAfter(host, m, (e) => J.keys(e).length >= want.length, 'the keys');
    assert.deepEqual(J.keys(j), want);

    // The toolbar's shortcut buttons: ⌘Tab, Spotlight (⌘Space), Mission Control (⌃↑).
    m = J.mark(host);
    for (const name of ['apps', 'search', 'windows']) await page.click(`[data-tb="${name}"]`);
    const shortcuts = [...J.chord(J.KEY.Tab, ['cmd']), ...J.chord(J.KEY.Space, ['cmd']), ...J.chord(J.KEY.ArrowUp, ['ctrl'])];
    j = await J.journalAfter(host, m, (e) => J.keys(e).length >= shortcuts.length, 'the shortcut buttons');
    assert.deepEqual(J.keys(j), shortcuts);
  });

  test('the toolbar: sound, hide, dock, screen switch and quit', { timeout: 60000 }, async () => {
    // Sound: hidden until the audio track came; then it unmutes and mutes again.
    await page.waitForSelector('#sndBtn:visible');
    const sound = () => page.evaluate(() => ({ muted: document.getElementById('v').muted, label: document.getElementById('sndBtn').textContent }));
    assert.deepEqual(await sound(), { muted: true, label: '🔇' });
    await page.click('#sndBtn');
    assert.deepEqual(await sound(), { muted: false, label: '🔊' });
    assert.equal(await page.evaluate(() => localStorage.getItem('tl_sound')), '1');
    await page.click('#sndBtn');
    assert.deepEqual(await sound(), { muted: true, label: '🔇' });

    // Hide and the handle: the picture takes the toolbar's room and gives it back.
    const bottom = async () => (await J.geometry(page)).h;
    const h0 = await bottom();
    await page.click('[data-tb="hide"]');
    await page.waitForSelector('#handle:visible');
    assert.ok(await bottom() > h0 + 40, 'the picture grows when the toolbar hides');
    await page.click('#handle');
    await page.waitForSelector('#handle', { state: 'hidden' });
    assert.equal(await bottom(), h0);

    // Dock, from behind "⋯": right, and the row folds again.
    await page.click('[data-tb="more"]');
    await page.click('[data-tb="dock"]');
    const docked = await page.evaluate(() => ({ right: document.getElementById('bar').classList.contains('dock-right'), more: document.getElementById('bar').classList.contains('more') }));
    assert.deepEqual(docked, { right: true, more: false });
    // The bar slides into place: until its transition has ended.
    await page.waitForFunction(() => document.getElementById('bar').getAnimations({ subtree: true }).length === 0);
    const side = await page.evaluate(() => ({ v: document.getElementById('v').getBoundingClientRect().right, bar: document.getElementById('bar').getBoundingClientRect().left }));
    assert.ok(side.v <= side.bar, `the picture (to ${side.v}) keeps clear of the side bar (from ${side.bar})`);
    await L.shot(page, 'desktop-dock-right');
    for (let i = 0; i < 2; i++) {
      await page.click('[data-tb="more"]');
      await page.click('[data-tb="dock"]');
    }
    assert.equal(await page.evaluate(() => localStorage.getItem('tl_dock')), 'bottom');

    // Screen switch: "2/2", the 4:3 display, input lands there.
    assert.equal(await page.textContent('#scrBtn'), 'Screen 1/2');
    await page.click('#scrBtn');
    await page.waitForFunction(() => document.getElementById('scrBtn').textContent === 'Screen 2/2', null, { timeout: 10000 });
    // The picture of the 4:3 display has come and the page has taken in its size.
    await page.waitForFunction(() => document.getElementById('v').videoWidth === 800 && videoSize === '800x600', null, { timeout: 15000 });
    await moveTo(0.5, 0.5, 1);
    await moveTo(0.9, 0.1, 1);
    await page.click('#scrBtn');
    await page.waitForFunction(() => document.getElementById('scrBtn').textContent === 'Screen 1/2', null, { timeout: 10000 });

    // Quit: the card says "Disconnected", offers Reconnect, and nothing reconnects by itself.
    const sockets = [];
    page.on('websocket', () => sockets.push(Date.now()));
    await page.click('[data-tb="more"]');
    await page.click('[data-tb="quit"]');
    const t = await L.texts(page);
    assert.deepEqual([t.card, t.remote, t.msg, t.pwd, t.go, t.overlay], [true, false, 'Disconnected', false, false, null]);
    assert.equal(await page.isVisible('#cardRetry'), true);
    // Checks that something does not happen: only a wait can show it. The
    // page's reconnecting would open a socket 2.5 s after losing one.
    await L.sleep(3000);
    assert.equal(sockets.length, 0);
  });
});
