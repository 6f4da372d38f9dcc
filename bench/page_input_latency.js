#!/usr/bin/env node
'use strict';
// Input latency from the browser: a mouse move over the picture in headless
// Chromium to its record in the simulated Mac's input journal, through the
// whole road (the page's handler, its one-move-per-frame coalescing, the "mv"
// data channel, the host's input task, the injection). The move is dispatched
// through the DevTools protocol; both its dispatch time (taken here) and the
// journal's stamp read the system's monotonic clock, so they compare directly.
//
//   VELORIN_NETNS_ONE_ADDRESS=1 VELORIN_BIN=build/src/velorin \
//     tests/lib/netns.sh node bench/page_input_latency.js [moves]   (default 2000)
//
// Moves go out one every 25 ms, more than a frame apart, so that none is
// coalesced away; each lands on its own point and is matched by position.
// The same moves also take a second road in the same run, sent on "mv" at
// once by a listener in front of the page's own: the ratio of the two shows
// what the page's one-move-per-frame coalescing adds on this machine.
// Reports p50, p90, p99 and max in ms for each, and moves never arrived.
// Needs tests/e2e's node_modules.

const L = require('../tests/e2e/lib.js');
const J = require('../tests/e2e/journal.js');

const MOVES = Number(process.argv[2] || 2000);
const PASSWORD = 'bench-password';
const BOUND = { x: 0, y: 0, w: 1512, h: 982 };
const GAP_MS = 25;

const pct = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.floor(p / 100 * sorted.length))];

(async () => {
  if (!L.LAN) throw new Error('run me through tests/lib/netns.sh');
  const stun = await L.startStun(L.LAN);
  const host = await L.startHost({ password: PASSWORD, stun: [stun.url], env: { VELORIN_SIM_DISPLAYS: '1512x982', VELORIN_WIDTH: '1512', VELORIN_FPS: '60' } });
  const browser = await L.launchBrowser();
  const { page, context } = await L.openPage(browser, { viewport: { width: 1280, height: 800 }, storage: { tl_tip_desktop: '1' } });
  await J.signIn(page, host, PASSWORD);
  const cdp = await context.newCDPSession(page);
  const geo = await J.geometry(page);
  const [x0, y0] = J.clientPoint(geo, 0.1, 0.1);

  // Two roads, taken in turns of 100 moves so that both see the same load:
  // "page", the page's own handler (one move per animation frame on "mv");
  // "direct", a listener put in front of it that sends each move on "mv" at
  // once, the same browser and transport without the page's coalescing.
  await page.evaluate(() => {
    window.__direct = false;
    window.addEventListener('pointermove', (e) => {
      if (!window.__direct) return;
      e.stopImmediatePropagation();
      const p = toNorm(e.clientX, e.clientY);
      mv.send(JSON.stringify({ t: 'm', x: p.x, y: p.y }));
    }, true);
  });
  // Distinct whole-pixel points: 400 columns by as many rows as needed.
  const sent = [];
  const mark = J.mark(host);
  for (let i = 0; i < 2 * MOVES; i++) {
    const road = Math.floor(i / 100) % 2 ? 'direct' : 'page';
    if (i % 100 === 0) await page.evaluate((d) => { window.__direct = d; }, road === 'direct');
    const x = Math.round(x0) + (i % 400), y = Math.round(y0) + 2 * Math.floor(i / 400);
    const t = process.hrtime.bigint();
    await cdp.send('Input.dispatchMouseEvent', { type: 'mouseMoved', x, y });
    sent.push({ road, t, want: J.displayPoint(BOUND, ...J.fractionAt(geo, x, y)) });
    await L.sleep(GAP_MS);
  }
  await L.sleep(500);
  const moves = host.journal('input.jsonl').slice(mark).filter((e) => e.type === 'mouse_moved');
  await context.close();
  await browser.close();
  await host.stop();
  await stun.stop();

  // Match in order: each sent move to the next journal move at its point.
  const lat = { page: [], direct: [] };
  let k = 0, lost = 0;
  for (const s of sent) {
    let j = k;
    while (j < moves.length && !J.near([moves[j].x, moves[j].y], s.want, 0.3)) j++;
    if (j === moves.length) { lost++; continue; }
    lat[s.road].push(Number(BigInt(moves[j].t_ns) - s.t) / 1e6);
    k = j + 1;
  }
  const r = (v) => Math.round(v * 100) / 100;
  const sum = (xs) => {
    xs.sort((a, b) => a - b);
    return { n: xs.length, p50: r(pct(xs, 50)), p90: r(pct(xs, 90)), p99: r(pct(xs, 99)), max: r(xs.at(-1)) };
  };
  const a = sum(lat.page), b = sum(lat.direct);
  console.log(`mouse move in the page → journal record, ${MOVES} moves per road (${lost} not found), ms:`);
  for (const [name, x] of [['page', a], ['direct', b]]) {
    console.log(`  ${name.padEnd(7)} n ${x.n}  p50 ${x.p50}  p90 ${x.p90}  p99 ${x.p99}  max ${x.max}`);
  }
  console.log(`  page / direct: p50 ${r(a.p50 / b.p50)}  p99 ${r(a.p99 / b.p99)}`);
  console.log(JSON.stringify({ bench: 'page_input_latency', moves: MOVES, lost, page: a, direct: b }));
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
