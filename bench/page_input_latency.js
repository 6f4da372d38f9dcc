#!/usr/bin/env node
'use strict';
// Input latency from the browser: a mouse move over the picture in headless
// Chromium to its record in the simulated Mac's input journal, through the
// whole road (the page's handler, its one-move-per-frame coalescing, the "mv"
// data channel, the host's input task, the injection). The move is dispatched
// through the DevTools protocol; both its dispatch time (taken here) and the
// journal's stamp read the system's monotonic clock, so they compare directly.
//
//   VELORIN_NETNS_ONE_ADDRESS=1 VELORIN_E2E_HOST=real VELORIN_BIN=build/src/velorin \
//     tests/e2e/netns-run node bench/page_input_latency.js [moves]   (default 2000)
//
// Moves go out one every 25 ms, more than a frame apart, so that none is
// coalesced away; each lands on its own point and is matched by position.
// Reports p50, p90, p99 and max in ms, and how many moves never arrived.
// Needs tests/e2e's node_modules.

const L = require('../tests/e2e/lib.js');
const J = require('../tests/e2e/journal.js');

const MOVES = Number(process.argv[2] || 2000);
const PASSWORD = 'bench-password';
const BOUND = { x: 0, y: 0, w: 1512, h: 982 };
const GAP_MS = 25;

const pct = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.floor(p / 100 * sorted.length))];

(async () => {
  if (!L.LAN) throw new Error('run me through tests/e2e/netns-run');
  if (L.HOST_KIND !== 'real') throw new Error('needs the built host: VELORIN_E2E_HOST=real VELORIN_BIN=...');
  const stun = await L.startStun(L.LAN);
  const host = await L.startHost({ password: PASSWORD, stun: [stun.url], env: { VELORIN_SIM_DISPLAYS: '1512x982', VELORIN_WIDTH: '1512', VELORIN_FPS: '60' } });
  const browser = await L.launchBrowser();
  const { page, context } = await L.openPage(browser, { viewport: { width: 1280, height: 800 }, storage: { tl_tip_desktop: '1' } });
  await J.signIn(page, host, PASSWORD);
  const cdp = await context.newCDPSession(page);
  const geo = await J.geometry(page);
  const [x0, y0] = J.clientPoint(geo, 0.1, 0.1);

  // Distinct whole-pixel points: 400 columns by as many rows as needed.
  const sent = [];
  const mark = J.mark(host);
  for (let i = 0; i < MOVES; i++) {
    const x = Math.round(x0) + (i % 400), y = Math.round(y0) + 2 * Math.floor(i / 400);
    const t = process.hrtime.bigint();
    await cdp.send('Input.dispatchMouseEvent', { type: 'mouseMoved', x, y });
    sent.push({ x, y, t, want: J.displayPoint(BOUND, ...J.fractionAt(geo, x, y)) });
    await L.sleep(GAP_MS);
  }
  await L.sleep(500);
  const moves = host.journal('input.jsonl').slice(mark).filter((e) => e.type === 'mouse_moved');
  await context.close();
  await browser.close();
  await host.stop();
  await stun.stop();

  // Match in order: each sent move to the next journal move at its point.
  const lat = [];
  let k = 0, lost = 0;
  for (const s of sent) {
    let j = k;
    while (j < moves.length && !J.near([moves[j].x, moves[j].y], s.want, 0.3)) j++;
    if (j === moves.length) { lost++; continue; }
    lat.push(Number(BigInt(moves[j].t_ns) - s.t) / 1e6);
    k = j + 1;
  }
  lat.sort((a, b) => a - b);
  const r = (v) => Math.round(v * 100) / 100;
  console.log(`page move → journal record, ${lat.length} of ${MOVES} moves (${lost} not found), ms:`);
  console.log(`  p50 ${r(pct(lat, 50))}  p90 ${r(pct(lat, 90))}  p99 ${r(pct(lat, 99))}  max ${r(lat.at(-1))}`);
  console.log(JSON.stringify({ bench: 'page_input_latency', moves: MOVES, matched: lat.length, p50_ms: r(pct(lat, 50)), p90_ms: r(pct(lat, 90)), p99_ms: r(pct(lat, 99)), max_ms: r(lat.at(-1)) }));
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
