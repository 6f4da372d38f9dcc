'use strict';
// The toolbar fits the window: at phone, tablet and desktop widths, upright
// and sideways, with "⋯" folded and unfolded, every button that shows lies
// inside the window and can be pressed. Each button also says what it does
// (title and aria-label) in the viewer's language.

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const L = require('./lib.js');
const { reach } = require('./reach.js');

const PASSWORD = 'toolbar-fit-pin';
const PHONE = { isMobile: true, hasTouch: true };

// name, viewport, emulation, the profile the page should pick.
const SIZES = [
  ['phone-360', { width: 360, height: 640 }, PHONE, 'phone'],
  ['phone-390', { width: 390, height: 844 }, PHONE, 'phone'],
  ['phone-sideways-844x390', { width: 844, height: 390 }, PHONE, 'phone'],
  ['tablet-768', { width: 768, height: 1024 }, PHONE, 'tablet'],
  ['tablet-1024', { width: 1024, height: 768 }, PHONE, 'tablet'],
  ['desktop-1024', { width: 1024, height: 768 }, {}, 'desktop'],
  ['desktop-1440', { width: 1440, height: 900 }, {}, 'desktop'],
];

describe('the toolbar within the window', () => {
  let host, browser;
  L.hostAndBrowser({ password: PASSWORD }, (h, b) => { host = h; browser = b; });

  for (const [name, viewport, emu, profile] of SIZES) {
    test(`${name}: every button reachable, "⋯" folded and unfolded`, { timeout: 60000 }, async () => {
      const { page, context } = await L.openPage(browser, {
        viewport, ...emu, languages: ['en'], storage: { tl_tip_desktop: '1' },
        // A tablet's screen, not the emulated phone's default, decides the profile.
        init: profile === 'tablet' ? [`Object.defineProperty(screen, 'width', { get: () => ${viewport.width} }); Object.defineProperty(screen, 'height', { get: () => ${viewport.height} });`] : [],
      });
      try {
        await page.goto(host.url());
        await page.waitForSelector('#pwd:visible');
        await page.fill('#pwd', PASSWORD);
        await page.click('#go');
        await L.waitConnected(page, 30000);
        assert.equal(await page.evaluate(() => document.body.dataset.client), profile);
        for (const open of [false, true]) {
          if (open) {
            const more = await page.evaluate(() => {
              const b = document.querySelector('#bar [data-tb="more"]').getBoundingClientRect();
              return [b.left + b.width / 2, b.top + b.height / 2];
            });
            await page.mouse.click(...more);
            await page.waitForFunction(() => document.getElementById('bar').classList.contains('more'), null, { timeout: 5000 });
          }
          await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
          await L.shot(page, `toolbar-${name}-${open ? 'open' : 'folded'}`);
          const r = await reach(page);
          assert.deepEqual(r.unreachable, [], `${name} ${open ? 'open' : 'folded'}`);
          assert.deepEqual([...r.shown].sort(), [...r.expected].sort());
          for (const must of open ? ['quit', 'more', 'hide'] : ['more', 'hide']) assert.ok(r.shown.includes(must), `${must} shows`);
        }
      } finally {
        await context.close();
      }
    });
  }
});

// Every toolbar button carries a title and an accessible name from the
// page's own texts: in Russian a Russian one, never a bare symbol.
describe('toolbar buttons say what they do', () => {
  let host, browser;
  L.hostAndBrowser({ password: PASSWORD }, (h, b) => { host = h; browser = b; });

  for (const [lang, samples] of [
    ['en', { full: 'Open full screen', quit: 'Exit', more: 'More', hide: 'Hide toolbar', zoomin: 'Zoom in', bksp: 'Backspace', mcmd: 'Command', copy: 'Copy (⌘C)' }],
    ['ru', { full: 'Открыть на весь экран', quit: 'Выйти', more: 'Ещё', hide: 'Скрыть панель', zoomin: 'Увеличить', bksp: 'Удалить назад', mcmd: 'Command', copy: 'Копировать (⌘C)' }],
  ]) {
    test(`${lang}: a title and an aria-label on every button`, { timeout: 60000 }, async () => {
      const { page, context } = await L.openPage(browser, { languages: [lang], storage: { tl_tip_desktop: '1' } });
      try {
        await page.goto(host.url());
        await page.waitForSelector('#pwd:visible');
        await page.fill('#pwd', PASSWORD);
        await page.click('#go');
        await page.waitForFunction(() => document.getElementById('remote').classList.contains('on'), null, { timeout: 20000 });
        const names = await page.evaluate(() => Array.from(document.querySelectorAll('#bar > button')).map((b) =>
          [b.dataset.tb, b.title, b.getAttribute('aria-label') || '']));
        const bare = names.filter(([, title, label]) => !/\p{L}/u.test(title) || !/\p{L}/u.test(label));
        assert.deepEqual(bare, [], 'buttons without a name in words');
        const byName = Object.fromEntries(names.map(([n, , label]) => [n, label]));
        for (const [n, want] of Object.entries(samples)) assert.equal(byName[n], want, n);
      } finally {
        await context.close();
      }
    });
  }
});
