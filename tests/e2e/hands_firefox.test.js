'use strict';
// The hands cases that Firefox can play through puppeteer-core over WebDriver
// BiDi, judged by the simulated Mac's input journal: held buttons let go,
// two buttons at once, AltGr. BiDi can neither compose with an input method
// nor send a wheel step of less than a pixel, so those stay with chromium
// (hands.test.js); a release outside the window is refused by BiDi as a move
// out of bounds.

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const L = require('./lib.js');
const H = require('./hands.js');
const { reach } = require('./reach.js');

const PASSWORD = 'hands-firefox-pin';

const skipReason = L.firefoxSkipReason();

describe('hands in firefox-esr', { skip: skipReason }, () => {
  let stun, host, browser, page;
  before(async () => {
    stun = await L.startStun(L.LAN);
    host = await L.startHost({ password: PASSWORD, stun: [stun.url], env: { VELORIN_SIM_DISPLAYS: '640x400', VELORIN_WIDTH: '960', VELORIN_FPS: '30' } });
    ({ browser, page } = await L.launchFirefox(1440, 900));
    await page.evaluateOnNewDocument(() => localStorage.setItem('tl_tip_desktop', '1'));
    await page.goto(host.url());
    await page.waitForSelector('#pwd', { visible: true });
    await page.type('#pwd', PASSWORD);
    await page.click('#go');
    await page.waitForFunction(() => {
      const v = document.getElementById('v');
      return document.getElementById('remote').classList.contains('on') && !document.getElementById('overlay').classList.contains('show') &&
        v.readyState >= 2 && v.videoWidth > 0 && ctl && ctl.readyState === 'open' && mv && mv.readyState === 'open';
    }, { timeout: 60000 });
  });
  after(async () => {
    await browser?.close();
    await host?.stop();
    await stun?.stop();
  });

  for (const name of Object.keys(H.RELEASES).filter((n) => !/outside the window/.test(n))) {
    test(`a held button is let go: ${name}`, { timeout: 30000 }, () => H.release(page, host, name));
  }

  test('two buttons at once: each goes down and up once', { timeout: 30000 }, () => H.chord(page, host));

  test('AltGr types its character; Control-Alt with a letter stays a shortcut', { timeout: 30000 }, () => H.altGr(page, host));

  test('the toolbar, unfolded, within the window', { timeout: 30000 }, async () => {
    await page.evaluate(() => document.querySelector('#bar [data-tb="more"]').click());
    await page.waitForFunction(() => document.getElementById('bar').classList.contains('more'));
    fs.mkdirSync(L.ARTIFACTS, { recursive: true });
    await page.screenshot({ path: path.join(L.ARTIFACTS, 'hands-firefox-1440-open.png') });
    const r = await reach(page);
    assert.deepEqual(r.unreachable, []);
    assert.deepEqual([...r.shown].sort(), [...r.expected].sort());
  });
});
