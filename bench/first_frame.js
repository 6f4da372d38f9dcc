#!/usr/bin/env node
'use strict';
// Time to first frame: from the page's navigation start to the first video
// frame presented, for a returning viewer whose key is remembered (challenge,
// proof, peer set-up, ICE, DTLS, first key frame). Headless Chromium and the
// host run in a private network namespace with coturn as the STUN server, so
// ICE gathering completes instead of waiting out its 2.5 s bound.
//
//   VELORIN_NETNS_ONE_ADDRESS=1 tests/lib/netns.sh node bench/first_frame.js [runs]   (default 20)
//   (VELORIN_BENCH_ROWS=1 also prints each run's marks)
//
// VELORIN_NETNS_ONE_ADDRESS=1 gives the namespace one address, like a Mac on
// one network: with the usual two, the host's STUN discovery from the second
// address to coturn on the same machine goes unanswered and holds its
// gathering back by about 1.6 s.
//
// Against the mock host by default; VELORIN_E2E_HOST=real VELORIN_BIN=...
// measures the built host on the simulated Mac. Needs tests/e2e's node_modules.

const L = require('../tests/e2e/lib.js');

const RUNS = Number(process.argv[2] || 20);
const PASSWORD = 'bench-password';

// Records, in the page's own clock, when each signalling message type first
// went out or came in, and when the first frame was presented.
function instrument() {
  const marks = {};
  window.__marks = marks;
  const mark = (k) => { if (!(k in marks)) marks[k] = performance.now(); };
  const Base = window.WebSocket;
  window.WebSocket = class extends Base {
    constructor(...a) {
      super(...a);
      mark('ws');
      this.addEventListener('open', () => mark('open'));
      this.addEventListener('message', (e) => { try { mark('in:' + JSON.parse(e.data).type); } catch (err) { /* ignore */ } });
    }
    send(d) {
      try { mark('out:' + JSON.parse(d).type); } catch (err) { /* ignore */ }
      return super.send(d);
    }
  };
  document.addEventListener('DOMContentLoaded', () => {
    mark('dom');
    const v = document.getElementById('v');
    v.requestVideoFrameCallback(() => mark('frame'));
  });
}

function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
}

(async () => {
  if (!L.LAN) throw new Error('run me through tests/lib/netns.sh');
  const stun = await L.startStun(L.LAN);
  const host = await L.startHost({ password: PASSWORD, stun: [stun.url] });
  const browser = await L.launchBrowser();
  const key = await (async () => {
    // The remembered key, made by the page itself.
    const { page, context } = await L.openPage(browser);
    await page.goto(host.url());
    const k = await page.evaluate((pw) => encodeKey(hmacKeyStates(utf8(pw))), PASSWORD);
    await context.close();
    return k;
  })();

  const rows = [];
  for (let i = 0; i < RUNS; i++) {
    const { page, context } = await L.openPage(browser, { storage: { tl_pwd: key }, init: [instrument] });
    await page.goto(host.url());
    await page.waitForFunction(() => window.__marks && 'frame' in window.__marks, null, { timeout: 20000 });
    rows.push(await page.evaluate(() => window.__marks));
    await context.close();
    await L.sleep(600); // let the host finish the session before the next one
  }
  await browser.close();
  await host.stop();
  await stun.stop();

  const steps = [
    ['page parsed', 'dom'], ['socket open', 'open'], ['challenge in', 'in:challenge'], ['auth_ok in', 'in:auth_ok'],
    ['offer out', 'out:offer'], ['answer in', 'in:answer'], ['"connected" in', 'in:status'], ['first frame', 'frame'],
  ];
  console.log(`time to first frame, ${L.HOST_KIND} host, ${RUNS} runs (ms from navigation start; median, min, max)`);
  for (const [label, k] of steps) {
    const xs = rows.map((r) => r[k]).filter((x) => x !== undefined);
    if (!xs.length) continue;
    console.log(`  ${label.padEnd(16)} ${median(xs).toFixed(0).padStart(6)} ${Math.min(...xs).toFixed(0).padStart(6)} ${Math.max(...xs).toFixed(0).padStart(6)}`);
  }
  // VELORIN_BENCH_ROWS=1: every run's marks as well, one JSON line each, for
  // comparing binaries run by run.
  if (process.env.VELORIN_BENCH_ROWS === '1') {
    for (const r of rows) console.log(JSON.stringify({ row: Object.fromEntries(steps.map(([, k]) => [k, r[k] === undefined ? null : Math.round(r[k])])) }));
  }
  const ff = rows.map((r) => r.frame);
  console.log(JSON.stringify({ bench: 'first_frame', host: L.HOST_KIND, runs: RUNS, median_ms: Math.round(median(ff)), min_ms: Math.round(Math.min(...ff)), max_ms: Math.round(Math.max(...ff)) }));
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
