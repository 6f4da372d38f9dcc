'use strict';
// The remote view as people see it, against the built host on the simulated
// Mac: a desktop, a phone upright and sideways, and a car, each in English,
// German, Russian and Japanese. Each view is saved as a screenshot
// (build/artifacts/e2e-real/view-<form>-<lang>.png) and checked for what a
// look would catch: script errors, a toolbar out of the window, button labels
// cut, the tip over the status line, the picture under the toolbar.

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const L = require('./lib.js');
const J = require('./journal.js');

const PASSWORD = 'gallery-pin';
const PHONE_UA = 'Mozilla/5.0 (iPhone; CPU iPhone OS 17_5 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.5 Mobile/15E148 Safari/604.1';
const CAR_UA = 'Mozilla/5.0 (X11; GNU/Linux) AppleWebKit/537.36 (KHTML, like Gecko) Chromium/120.0 Chrome/120.0 Safari/537.36 Tesla/2024.20';
const FORMS = {
  desktop: { viewport: { width: 1280, height: 800 } },
  phone: { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true, userAgent: PHONE_UA },
  sideways: { viewport: { width: 844, height: 390 }, isMobile: true, hasTouch: true, userAgent: PHONE_UA },
  car: { viewport: { width: 1280, height: 720 }, hasTouch: true, userAgent: CAR_UA },
};

const skipReason = !L.LAN ? 'needs the test network namespace' : false;

describe('the remote view in four forms and four languages', { skip: skipReason }, () => {
  let stun, host, browser;
  before(async () => {
    stun = await L.startStun(L.LAN);
    host = await L.startHost({ password: PASSWORD, stun: [stun.url], env: { VELORIN_SIM_DISPLAYS: '1512x982', VELORIN_WIDTH: '960', VELORIN_FPS: '30' } });
    browser = await L.launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await host?.stop();
    await stun?.stop();
  });

  for (const lang of ['en', 'de', 'ru', 'ja']) {
    test(lang, { timeout: 120000 }, async () => {
      for (const [form, opts] of Object.entries(FORMS)) {
        const { page, context, errors } = await L.openPage(browser, { ...opts, languages: [lang] });
        await J.signIn(page, host, PASSWORD);
        await page.waitForFunction(() => / · .+ · /.test(document.getElementById('statsText').textContent), null, { timeout: 10000 });
        await L.sleep(300);
        await L.shot(page, `view-${form}-${lang}`);
        const look = await page.evaluate(() => {
          const r = (el) => el.getBoundingClientRect();
          const shown = (el) => el.offsetParent !== null && getComputedStyle(el).display !== 'none';
          const cut = Array.from(document.querySelectorAll('#bar button, #tip button')).filter(shown)
            .filter((b) => b.scrollWidth > b.clientWidth + 1).map((b) => b.dataset.tb || b.id);
          const bar = r(document.getElementById('bar')), tip = document.getElementById('tip');
          const stats = r(document.getElementById('stats')), v = r(document.getElementById('v'));
          const t = r(tip);
          const tipOver = tip.classList.contains('show') && t.left < stats.right && stats.left < t.right && t.top < stats.bottom && stats.top < t.bottom;
          return {
            lang: document.documentElement.lang, client: document.body.dataset.client, cut, tipOver,
            barInside: bar.left >= 0 && bar.top >= 0 && bar.right <= innerWidth + 0.5 && bar.bottom <= innerHeight + 0.5,
            clear: v.right <= bar.left + 0.5 || v.bottom <= bar.top + 0.5,
          };
        });
        const where = `${form}, ${lang}`;
        assert.deepEqual(errors, [], where);
        assert.equal(look.lang, lang, where);
        assert.equal(look.client, { desktop: 'desktop', phone: 'phone', sideways: 'phone', car: 'car' }[form], where);
        assert.deepEqual(look.cut, [], `${where}: labels cut`);
        assert.equal(look.tipOver, false, `${where}: the tip covers the status line`);
        assert.equal(look.barInside, true, `${where}: toolbar inside the window`);
        assert.equal(look.clear, true, `${where}: the picture keeps clear of the toolbar`);
        await context.close();
      }
    });
  }
});
