'use strict';
// Languages and storage: the choice of language from the browser and the
// stored choice, the twelve text tables, tr, and a page whose storage throws.

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const L = require('./lib.js');

const ORDER = ['en', 'ru', 'zh', 'de', 'fr', 'es', 'nl', 'no', 'ko', 'ja', 'it', 'pt'];

// The rows that shape composed texts: permAnd, mainScreen, ms, mbps, permScreen.
const ROWS = {
  en: [' and ', ' (main)', 'ms', 'Mbit/s', '“Screen Recording”'],
  ru: [' и ', ' (основной)', 'мс', 'Мбит/с', '«Запись экрана»'],
  zh: ['和', '（主屏幕）', '毫秒', 'Mbit/s', '“屏幕录制”'],
  de: [' und ', ' (Hauptbildschirm)', 'ms', 'Mbit/s', '„Bildschirmaufnahme“'],
  fr: [' et ', ' (principal)', 'ms', 'Mbit/s', "« Enregistrement de l'écran »"],
  es: [' y ', ' (principal)', 'ms', 'Mbit/s', '«Grabación de pantalla»'],
  nl: [' en ', ' (hoofdscherm)', 'ms', 'Mbit/s', '‘Schermopname’'],
  no: [' og ', ' (hovedskjerm)', 'ms', 'Mbit/s', '«Skjermopptak»'],
  ko: [' 및 ', ' (주 화면)', 'ms', 'Mbit/s', "'화면 기록'"],
  ja: ['と', '（メイン）', 'ミリ秒', 'Mbit/s', '「画面収録」'],
  it: [' e ', ' (principale)', 'ms', 'Mbit/s', '«Registrazione schermo»'],
  pt: [' e ', ' (principal)', 'ms', 'Mbit/s', '«Gravação de ecrã»'],
};

// Each language's own quotation marks around both permission names.
const QUOTES = {
  en: ['“', '”'], ru: ['«', '»'], zh: ['“', '”'], de: ['„', '“'], fr: ['« ', ' »'], es: ['«', '»'],
  nl: ['‘', '’'], no: ['«', '»'], ko: ["'", "'"], ja: ['「', '」'], it: ['«', '»'], pt: ['«', '»'],
};

describe('languages', () => {
  let host, browser;
  L.hostAndBrowser({ password: 'pw-1234' }, (h, b) => { host = h; browser = b; });

  const CHOICES = [
    // browser languages, stored vl_lang, chosen table, root language tag
    { langs: ['nn-NO', 'en'], stored: 'xx', lang: 'no', tag: 'nb' },
    { langs: ['nb'], lang: 'no', tag: 'nb' },
    { langs: ['pt-BR'], lang: 'pt', tag: 'pt' },
    { langs: ['zh-TW', 'en'], lang: 'zh', tag: 'zh-CN' },
    { langs: ['ja'], lang: 'ja', tag: 'ja' },
    { langs: ['de'], lang: 'de', tag: 'de' },
    { langs: ['sv-SE', 'fr-CA'], lang: 'fr', tag: 'fr' },
    { langs: ['sv-SE'], lang: 'en', tag: 'en' },
    { langs: ['de-AT'], stored: 'ru', lang: 'ru', tag: 'ru' },
  ];
  for (const c of CHOICES) {
    test(`browser ${c.langs.join(',')}${c.stored ? `, stored ${c.stored}` : ''} → ${c.lang} (${c.tag})`, { timeout: 20000 }, async () => {
      const { page, context, errors } = await L.openPage(browser, {
        languages: c.langs, storage: c.stored ? { vl_lang: c.stored } : undefined,
      });
      await page.goto(host.url());
      await page.waitForSelector('#pwd:visible');
      const got = await page.evaluate(() => ({
        LANG, tag: document.documentElement.lang,
        sub: document.querySelector('.sub').textContent,
        ph: document.getElementById('pwd').placeholder,
        label: document.getElementById('handle').getAttribute('aria-label'),
        title: document.querySelector('[data-tb=kbd]').title,
        want: I18N[LANG],
      }));
      assert.equal(got.LANG, c.lang);
      assert.equal(got.tag, c.tag);
      assert.equal(got.sub, got.want.sub);
      assert.equal(got.ph, got.want.pwdPh);
      assert.equal(got.label, got.want.showBar);
      assert.equal(got.title, got.want.kbdTitle);
      assert.deepEqual(errors, []);
      await context.close();
    });
  }

  test('Playwright\'s own locale emulation (de-DE) chooses German', { timeout: 20000 }, async () => {
    const { page, context } = await L.openPage(browser, { locale: 'de-DE' });
    await page.goto(host.url());
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'de');
    assert.equal(await page.textContent('#go'), 'Verbinden');
    await context.close();
  });

  test('twelve complete tables with the composed rows of each language', { timeout: 20000 }, async () => {
    const { page, context } = await L.openPage(browser);
    await page.goto(host.url());
    const I18N = await page.evaluate(() => I18N);
    assert.deepEqual(Object.keys(I18N), ORDER);
    const keys = Object.keys(I18N.en);
    assert.equal(keys.length, 105);
    const placeholders = (s) => (s.match(/\{\d\}/g) || []).sort().join();
    for (const code of ORDER) {
      const t = I18N[code];
      assert.deepEqual(Object.keys(t).sort(), [...keys].sort(), `${code}: the same 105 keys`);
      for (const k of keys) {
        assert.equal(typeof t[k], 'string');
        assert.ok(t[k].length > 0, `${code}.${k} is not empty`);
        assert.equal(placeholders(t[k]), placeholders(I18N.en[k]), `${code}.${k} keeps its placeholders`);
      }
      assert.deepEqual([t.permAnd, t.mainScreen, t.ms, t.mbps, t.permScreen], ROWS[code], `${code}: composed rows`);
      for (const k of ['permMsg', 'wrongPin', 'noPassword', 'pwdWhy']) assert.ok(t[k].includes('Velorin'), `${code}.${k} names Velorin`);
      assert.match(t.wrongPin, /\bV\b/, `${code}.wrongPin names the V icon`);
      const [open, close] = QUOTES[code];
      for (const k of ['permScreen', 'permInput']) {
        assert.ok(t[k].startsWith(open) && t[k].endsWith(close), `${code}.${k} in the language's quotation marks`);
      }
      if (code !== 'en') {
        const same = keys.filter((k) => t[k] === I18N.en[k] && !/^(kSpotlight|kMission|kHome|kEnd|mbps|ms|modePad|carBtn|routeRelay|routeDirect|grpNav|grpSystem|keysTitle|tipClose|modeMouse|pwdPh|screenN|keyEsc|keyTab|keyBksp|keyEnter)$/.test(k));
        assert.ok(same.length <= 2, `${code}: untranslated keys ${same.join(', ')}`);
      }
    }
    // Ellipses and full stops of particular languages.
    assert.equal(I18N.de.reconnecting, '{0} Verbinde neu …');
    assert.equal(I18N.no.reconnecting, '{0} Kobler til på nytt …');
    assert.equal(I18N.zh.webrtcError, 'WebRTC 错误：{0}。');
    assert.equal(I18N.ja.webrtcError, 'WebRTC エラー：{0}。');
    // The settings path as macOS names it in German.
    assert.ok(I18N.de.permMsg.includes('Systemeinstellungen → Datenschutz & Sicherheit'));
    assert.ok(I18N.de.permInput === '„Bedienungshilfen“');
    await context.close();
  });

  test('tr fills placeholders and falls back', { timeout: 20000 }, async () => {
    const { page, context } = await L.openPage(browser, { languages: ['en'] });
    await page.goto(host.url());
    const got = await page.evaluate(() => [
      tr('screenN', 2, 3),
      tr('reconnecting'),
      tr('reconnecting', null),
      tr('webrtcError', 'x', 'extra'),
      tr('no such key {0} {1} {10}', 'a'),
      tr('permMsg', tr('permScreen') + tr('permAnd') + tr('permInput')),
    ]);
    assert.deepEqual(got, [
      'Screen 2/3',
      ' Reconnecting…',
      ' Reconnecting…',
      'WebRTC error: x.',
      'no such key a  {10}',
      'Velorin on the Mac doesn\'t have the “Screen Recording” and “Accessibility” permission. Turn it on in System Settings → Privacy & Security: the agent restarts by itself, then tap “Reconnect”.',
    ]);
    await context.close();
  });

  test('Japanese and Chinese compose without spaces', { timeout: 20000 }, async () => {
    for (const [lang, screenTitle] of [['ja', '1512×982（メイン）'], ['zh', '1512×982（主屏幕）']]) {
      const { page, context } = await L.openPage(browser, { languages: [lang] });
      await page.goto(host.url());
      const got = await page.evaluate(() => {
        screens = { list: [{ w: 1512, h: 982, main: true }, { w: 800, h: 600, main: false }], current: 0 };
        applyScreenLabel();
        return [document.getElementById('scrBtn').title, tr('permMsg', [tr('permScreen'), tr('permInput')].join(tr('permAnd')))];
      });
      assert.equal(got[0], screenTitle);
      assert.ok(!/ (と|和) /.test(got[1]), got[1]);
      await context.close();
    }
  });
});

describe('storage', () => {
  let host, browser;
  L.hostAndBrowser({ password: 'pw-5678' }, (h, b) => { host = h; browser = b; });

  test('stored settings: anything but "1" is off, unknown modes are touch', { timeout: 20000 }, async () => {
    const { page, context } = await L.openPage(browser, {
      storage: { tl_invert: 'yes', tl_sound: '1', tl_mode: 'pad', tl_car: '0', tl_dock: 'left' },
    });
    await page.goto(host.url());
    assert.deepEqual(await page.evaluate(() => [invertScroll, soundOn, mode, carMode, dock]), [false, true, 'pad', false, 'left']);
    await context.close();
    const second = await L.openPage(browser, { storage: { tl_invert: '1', tl_mode: 'mouse' } });
    await second.page.goto(host.url());
    assert.deepEqual(await second.page.evaluate(() => [invertScroll, soundOn, mode, dock]), [true, false, 'touch', 'bottom']);
    await second.context.close();
  });

  test('a page whose storage throws starts with defaults and still signs in', { timeout: 40000 }, async () => {
    const { page, rec, context, errors } = await L.openPage(browser, {
      languages: ['ru'],
      init: [() => {
        Object.defineProperty(window, 'localStorage', { get() { throw new DOMException('denied', 'SecurityError'); }, configurable: true });
      }],
    });
    await page.goto(host.url());
    await page.waitForSelector('#pwd:visible');
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'ru');
    await page.fill('#pwd', 'pw-5678');
    await page.click('#go');
    await L.waitConnected(page);
    assert.equal(rec.sent('auth').length, 1);
    assert.deepEqual(await page.evaluate(() => [mode, invertScroll, soundOn, carMode, dock, savedKey !== null]), ['touch', false, false, false, 'bottom', true]);
    assert.deepEqual(errors, []);
    await context.close();
  });
});
