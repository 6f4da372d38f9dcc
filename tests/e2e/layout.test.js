'use strict';
// How the page looks and fits: the login card in three languages on a phone
// and a desktop, car mode, the remote view, the stage insets beside the
// toolbar and the on-screen keyboard. Screenshots go to the artifacts folder.

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const L = require('./lib.js');

const PHONE = {
  viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true, deviceScaleFactor: 2,
  userAgent: 'Mozilla/5.0 (iPhone; CPU iPhone OS 17_5 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.5 Mobile/15E148 Safari/604.1',
};
const DESKTOP = { viewport: { width: 1440, height: 900 } };
const CAR = { viewport: { width: 1280, height: 720 }, hasTouch: true, userAgent: 'Mozilla/5.0 (X11; Linux) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36 Tesla/2024.20' };

// Everything of the card lies inside the window, and no text is cut.
function assertCardFits(box) {
  assert.ok(box.card.left >= 0 && box.card.top >= 0, 'card inside the window');
  assert.ok(box.card.right <= box.vw && box.card.bottom <= box.vh, `card ${JSON.stringify(box.card)} fits ${box.vw}×${box.vh}`);
  for (const o of box.overflow) assert.fail(`${o} overflows`);
}

const measureCard = (page) => page.evaluate(() => {
  const r = (el) => el.getBoundingClientRect().toJSON();
  const overflow = [];
  for (const el of document.querySelectorAll('#loginForm *')) {
    if (el.offsetParent === null) continue;
    if (el.scrollWidth > el.clientWidth + 1 && getComputedStyle(el).overflow !== 'visible') overflow.push(el.id || el.className || el.tagName);
  }
  return { vw: innerWidth, vh: innerHeight, card: r(document.getElementById('loginForm')), overflow,
    field: r(document.getElementById('pwd')), go: r(document.getElementById('go')) };
});

describe('login card', () => {
  let host, browser;
  L.hostAndBrowser({ password: 'look-at-me' }, (h, b) => { host = h; browser = b; });

  for (const lang of ['en', 'ru', 'ja']) {
    for (const [form, device] of [['phone', PHONE], ['desktop', DESKTOP]]) {
      test(`${lang} on a ${form}`, { timeout: 30000 }, async () => {
        const { page, context, errors } = await L.openPage(browser, { ...device, languages: [lang] });
        await page.goto(host.url());
        await page.waitForSelector('#pwd:visible');
        await page.evaluate(() => document.activeElement.blur());
        const box = await measureCard(page);
        assertCardFits(box);
        assert.equal(Math.round(box.field.height), 56);
        assert.equal(Math.round(box.go.height), 60);
        assert.equal(Math.round(box.card.width), Math.min(420, box.vw - 32));
        await L.shot(page, `login-${lang}-${form}`);
        // The message line in this language, as after a wrong password.
        await page.evaluate(() => { document.getElementById('loginMsg').textContent = tr('wrongPin'); });
        assertCardFits(await measureCard(page));
        await L.shot(page, `login-${lang}-${form}-wrong-password`);
        assert.deepEqual(errors, []);
        await context.close();
      });
    }
  }

  test('car mode: a car browser gets the large card and the full-screen link', { timeout: 30000 }, async () => {
    const { page, context } = await L.openPage(browser, { ...CAR, languages: ['en'] });
    await page.goto(host.url());
    await page.waitForSelector('#pwd:visible');
    const got = await page.evaluate(() => ({
      car: document.body.classList.contains('car'), client: document.body.dataset.client, dock,
      full: !document.getElementById('fullLink').hidden,
    }));
    assert.deepEqual(got, { car: true, client: 'car', dock: 'right', full: true });
    const box = await measureCard(page);
    assertCardFits(box);
    assert.equal(Math.round(box.card.width), 560);
    assert.equal(Math.round(box.field.height), 72);
    assert.equal(Math.round(box.go.height), 76);
    await L.shot(page, 'login-en-car');
    await context.close();
  });

  test('a stored "0" turns car mode off even in a car browser', { timeout: 30000 }, async () => {
    const { page, context } = await L.openPage(browser, { ...CAR, storage: { tl_car: '0' } });
    await page.goto(host.url());
    assert.deepEqual(await page.evaluate(() => [carMode, dock, document.body.classList.contains('car')]), [false, 'bottom', false]);
    await context.close();
  });
});

describe('remote view', () => {
  let host, browser;
  L.hostAndBrowser({ dialog: 'allow' }, (h, b) => { host = h; browser = b; });

  const stage = (page) => page.evaluate(() => {
    const r = (el) => el.getBoundingClientRect().toJSON();
    const st = getComputedStyle(document.getElementById('remote'));
    const px = (n) => parseFloat(st.getPropertyValue(n));
    return { vw: innerWidth, vh: innerHeight, v: r(document.getElementById('v')), touch: r(document.getElementById('touch')),
      bar: r(document.getElementById('bar')), l: px('--l'), r: px('--r'), b: px('--b'), kb: px('--kb'), kbdHeight };
  });

  test('on a phone: the picture keeps clear of the toolbar; the phone row', { timeout: 40000 }, async () => {
    const { page, context } = await L.openPage(browser, { ...PHONE, languages: ['en'] });
    await page.goto(host.url());
    await L.waitConnected(page);
    await page.waitForFunction(() => !document.getElementById('sndBtn').hidden);
    const s = await stage(page);
    assert.ok(Math.abs(s.b - (s.bar.height + 24)) < 0.01, `--b ${s.b} for a bar of ${s.bar.height}`);
    assert.ok(s.v.bottom <= s.bar.top, 'the picture ends above the toolbar');
    assert.deepEqual(s.touch, s.v, 'the input surface covers the picture exactly');
    // The phone's main row, in order, then nothing else.
    const row = await page.evaluate(() => Array.from(document.getElementById('bar').children)
      .filter((el) => getComputedStyle(el).display !== 'none')
      .sort((a, b) => Number(a.style.order) - Number(b.style.order))
      .map((el) => el.dataset.tb));
    assert.deepEqual(row, ['kbd', 'mode', 'zoomin', 'zoomout', 'sound', 'sep1', 'keys', 'esc', 'apps', 'search', 'more', 'hide']);
    await L.shot(page, 'remote-view-phone');
    await context.close();
  });

  test('docked right: the space moves from the bottom to the right', { timeout: 40000 }, async () => {
    const { page, context } = await L.openPage(browser, { ...DESKTOP, languages: ['en'], storage: { tl_dock: 'right' } });
    await page.goto(host.url());
    await L.waitConnected(page);
    const s = await stage(page);
    assert.equal(s.b, 0);
    assert.equal(s.l, 0);
    assert.ok(Math.abs(s.r - (s.bar.width + 24)) < 0.01);
    assert.ok(s.v.right <= s.bar.left, 'the picture ends left of the toolbar');
    await L.shot(page, 'remote-view-dock-right');

    // A hidden toolbar gives its space back; only the keyboard's stays.
    const hidden = await page.evaluate(() => {
      document.getElementById('bar').classList.add('hidden');
      kbdHeight = 120;
      layoutStage();
      const st = getComputedStyle(document.getElementById('remote'));
      return ['--l', '--r', '--b', '--kb'].map((n) => st.getPropertyValue(n).trim());
    });
    assert.deepEqual(hidden, ['0px', '0px', '120px', '120px']);
    await context.close();
  });

  test('car mode: large toolbar on the right', { timeout: 40000 }, async () => {
    const { page, context } = await L.openPage(browser, { ...CAR, languages: ['en'] });
    await page.goto(host.url());
    await L.waitConnected(page);
    const s = await stage(page);
    assert.ok(s.r > 0 && s.b === 0);
    assert.equal(await page.evaluate(() => Math.round(document.querySelector('[data-tb=mode]').getBoundingClientRect().height)), 68);
    await L.shot(page, 'remote-view-car');
    await context.close();
  });

  // [language, the desktop tip must leave the status line readable]
  for (const lang of ['de', 'ru', 'en']) {
    test(`${lang}: the desktop tip leaves the whole status line in view`, { timeout: 40000 }, async () => {
      const { page, context } = await L.openPage(browser, { viewport: { width: 1280, height: 800 }, languages: [lang] });
      await page.goto(host.url());
      await L.waitConnected(page);
      await page.waitForFunction(() => / · .+ · /.test(document.getElementById('statsText').textContent), null, { timeout: 10000 });
      const r = await page.evaluate(() => ['tip', 'stats'].map((id) => document.getElementById(id).getBoundingClientRect().toJSON()));
      const [tip, stats] = r;
      assert.ok(tip.width > 0, 'the tip shows');
      const overlap = tip.left < stats.right && stats.left < tip.right && tip.top < stats.bottom && stats.top < tip.bottom;
      assert.equal(overlap, false, `tip ${JSON.stringify(tip)} over the status line ${JSON.stringify(stats)}`);
      await L.shot(page, `remote-tip-${lang}`);
      await context.close();
    });
  }

  test('a phone held sideways gives the picture most of the width', { timeout: 40000 }, async () => {
    const { page, context } = await L.openPage(browser, { ...PHONE, viewport: { width: 844, height: 390 }, languages: ['en'] });
    await page.goto(host.url());
    await L.waitConnected(page);
    await L.sleep(300);
    const s = await stage(page);
    // The picture is fitted inside the video box: its shown width.
    const shown = await page.evaluate(() => {
      const v = document.getElementById('v'), r = v.getBoundingClientRect();
      return Math.min(r.width, r.height * v.videoWidth / v.videoHeight);
    });
    assert.ok(shown / s.vw > 0.7, `picture ${Math.round(shown)} px wide of ${s.vw}`);
    assert.ok(s.v.right <= s.bar.left || s.v.bottom <= s.bar.top, 'and keeps clear of the toolbar');
    await L.shot(page, 'remote-view-phone-sideways');
    // Turned upright again, the toolbar goes back to the bottom.
    await page.setViewportSize({ width: 390, height: 844 });
    await L.sleep(300);
    assert.equal(await page.evaluate(() => dock), 'bottom');
    await context.close();
  });

  test('a tablet lays itself out as a desktop once a hardware keyboard types', { timeout: 40000 }, async () => {
    const { page, context } = await L.openPage(browser, {
      viewport: { width: 1024, height: 1366 }, isMobile: true, hasTouch: true, languages: ['en'],
      userAgent: 'Mozilla/5.0 (iPad; CPU OS 17_5 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.5 Mobile/15E148 Safari/604.1',
    });
    await page.goto(host.url());
    await L.waitConnected(page);
    const shown = () => page.evaluate(() => ({
      client: document.body.dataset.client,
      row: Array.from(document.getElementById('bar').children).filter((el) => getComputedStyle(el).display !== 'none')
        .sort((a, b) => Number(a.style.order) - Number(b.style.order)).map((el) => el.dataset.tb),
    }));
    const tablet = await shown();
    assert.equal(tablet.client, 'tablet');
    assert.deepEqual(tablet.row.slice(0, 2), ['kbd', 'mode']);
    assert.ok(tablet.row.includes('mcmd') && tablet.row.includes('left'), tablet.row.join());
    await page.keyboard.press('x');
    const desk = await shown();
    assert.equal(desk.client, 'desktop');
    assert.ok(!desk.row.includes('kbd') && !desk.row.includes('esc') && !desk.row.includes('left'), desk.row.join());
    await context.close();
  });

  test('on-screen keyboard height', { timeout: 40000 }, async () => {
    const { page, context } = await L.openPage(browser, { ...PHONE, languages: ['en'] });
    await page.goto(host.url());
    await L.waitConnected(page);
    // [car mode, overlap reported by the visual viewport, page shrank by, expected height]
    const cases = [
      [false, 80, 0, 0], [false, 81, 0, 81], [false, 300.4, 0, 300],
      [true, 0, 0, Math.round(844 * 0.42)], [true, 80, 0, Math.round(844 * 0.42)], [true, 0, 81, 0], [true, 120, 100, 120],
      [false, 0, 0, 0],
    ];
    const got = await page.evaluate((cs) => {
      const kbd = document.getElementById('kbd');
      kbd.focus();
      const out = [];
      for (const [car, overlap, shrink] of cs) {
        carMode = car;
        window.visualViewport = { height: innerHeight - overlap, offsetTop: 0, addEventListener() {} };
        heightBeforeKbd = innerHeight + shrink;
        updateKeyboard();
        out.push(kbdHeight);
      }
      kbd.blur();
      updateKeyboard();
      out.push(kbdHeight);
      return out;
    }, cases);
    assert.deepEqual(got, [...cases.map((c) => c[3]), 0]);
    await context.close();
  });
});
