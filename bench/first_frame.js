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
// VELORIN_BIN names the built host (on the simulated Mac). Needs tests/e2e's
// node_modules.
//
// VELORIN_BENCH_AGAINST=path/to/another/velorin starts that
// build as well and alternates the runs between the two, so that both see the
// same load; it prints each one's figures and the ratio of the medians
// (VELORIN_BIN's over the other's).
//
// With the real host the host's own start marks (its debug line
// "начало сессии, мс: ...", milliseconds from the session's first message)
// are placed on the page's clock with the host's answer at the moment the
// page received it (loopback: the two clocks differ by the page's own delay
// in handling the message), and split the time from the DTLS connection to
// the first frame into the host's capture start and the rest.
//
// Each build's report also counts its stalled handshakes: runs whose DTLS
// connection came more than half a second after ICE's, a flight lost and
// sent again by its retransmission timer.

const L = require('../tests/e2e/lib.js');

const RUNS = Number(process.argv[2] || 20);
const PASSWORD = 'bench-password';

// Records, in the page's own clock, when each signalling message type first
// went out or came in, the peer connection's own steps, and when the first
// frame was presented.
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
  const Pc = window.RTCPeerConnection;
  window.RTCPeerConnection = class extends Pc {
    constructor(...a) {
      super(...a);
      mark('pc');
      this.addEventListener('icecandidate', (e) => { if (e.candidate && e.candidate.type) mark('cand:' + e.candidate.type); });
      this.addEventListener('icegatheringstatechange', () => { if (this.iceGatheringState === 'complete') mark('gathered'); });
      this.addEventListener('iceconnectionstatechange', () => {
        if (this.iceConnectionState === 'connected' || this.iceConnectionState === 'completed') mark('ice');
      });
      this.addEventListener('connectionstatechange', () => { if (this.connectionState === 'connected') mark('dtls'); });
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

// The host's start marks of the newest session in `log`, or null.
function hostMarks(log) {
  const lines = log.split('\n').filter((l) => l.includes('начало сессии, мс:'));
  if (!lines.length) return null;
  const out = {};
  for (const [, k, v] of lines[lines.length - 1].matchAll(/(\w+)=(\d+)/g)) out['host:' + k] = Number(v);
  return out;
}

async function rememberedKey(browser, host) {
  // The remembered key, made by the page itself.
  const { page, context } = await L.openPage(browser);
  await page.goto(host.url());
  const k = await page.evaluate((pw) => encodeKey(hmacKeyStates(utf8(pw))), PASSWORD);
  await context.close();
  return k;
}

async function oneRun(browser, host, key) {
  const before = host.log === undefined ? 0 : host.log.length;
  const { page, context } = await L.openPage(browser, { storage: { tl_pwd: key }, init: [instrument] });
  await page.goto(host.url());
  await page.waitForFunction(() => window.__marks && 'frame' in window.__marks, null, { timeout: 20000 });
  const row = await page.evaluate(() => window.__marks);
  await context.close();
  if (host.log !== undefined) {
    // The host writes its line as the first frame goes out: it is there by now.
    const marks = hostMarks(host.log.slice(before));
    const at = row['in:answer'];
    if (marks && marks['host:answer'] !== undefined && at !== undefined) {
      for (const [k, v] of Object.entries(marks)) row[k] = at + v - marks['host:answer'];
    }
  }
  await L.sleep(600); // let the host finish the session before the next one
  return row;
}

const STEPS = [
  ['page parsed', 'dom'], ['socket open', 'open'], ['challenge in', 'in:challenge'], ['auth_ok in', 'in:auth_ok'],
  ['page: host cand', 'cand:host'], ['page: srflx cand', 'cand:srflx'],
  ['page gathered', 'gathered'], ['offer out', 'out:offer'], ['host: offer', 'host:offer'], ['host: answer', 'host:answer'],
  ['answer in', 'in:answer'], ['page: ICE', 'ice'], ['page: DTLS', 'dtls'], ['host: connected', 'host:connected'],
  ['host: capture', 'host:capture'], ['host: 1st RTP', 'host:first_rtp'], ['"connected" in', 'in:status'],
  ['first frame', 'frame'],
];

// Each phase: from one mark to the next one, medians over the runs. The
// page's phases are in the page's clock alone, the host's in the host's.
const PHASES = [
  ['load', null, 'dom'], ['socket', 'dom', 'open'], ['sign-in', 'open', 'in:auth_ok'], ['page offer', 'in:auth_ok', 'out:offer'],
  ['answer', 'out:offer', 'in:answer'], ['ICE', 'in:answer', 'ice'], ['DTLS', 'ice', 'dtls'], ['to frame', 'dtls', 'frame'],
];
const HOST_PHASES = [
  ['admission to offer', 'host:admitted', 'host:offer'], ['answer made', 'host:offer', 'host:answer'],
  ['to connected', 'host:answer', 'host:connected'], ['capture running', 'host:connected', 'host:capture'],
  ['first RTP', 'host:capture', 'host:first_rtp'],
];
// What the host and the page do after the page has loaded: the socket's
// opening to the first frame (the load itself is Chromium's, and the
// noisiest stretch on a busy machine).
const AFTER_LOAD = (r) => r.frame - r.open;

// A handshake that waited for a retransmission: a DTLS flight lost on the
// way takes a second to be sent again, where one that went through takes a
// round trip or two.
const STALL_MS = 500;
const stalls = (rows) => rows.filter((r) => r.ice !== undefined && r.dtls !== undefined && r.dtls - r.ice > STALL_MS).length;

function phaseMedians(rows, phases) {
  const items = [];
  for (const [name, from, to] of phases) {
    const xs = rows.filter((r) => r[to] !== undefined && (from === null || r[from] !== undefined))
      .map((r) => r[to] - (from === null ? 0 : r[from]));
    if (xs.length) items.push(`${name} ${median(xs).toFixed(0)}`);
  }
  return items.join(' · ');
}

function report(label, rows) {
  console.log(`time to first frame, ${label}, ${rows.length} runs (ms from navigation start; median, min, max)`);
  for (const [name, k] of STEPS) {
    const xs = rows.map((r) => r[k]).filter((x) => x !== undefined);
    if (!xs.length) continue;
    console.log(`  ${name.padEnd(16)} ${median(xs).toFixed(0).padStart(6)} ${Math.min(...xs).toFixed(0).padStart(6)} ${Math.max(...xs).toFixed(0).padStart(6)}`);
  }
  console.log(`  phases, page (medians, ms): ${phaseMedians(rows, PHASES)}`);
  const host = phaseMedians(rows, HOST_PHASES);
  if (host) console.log(`  phases, host (medians, ms): ${host}`);
  console.log(`  socket open to first frame (median, ms): ${median(rows.map(AFTER_LOAD)).toFixed(0)}`);
  console.log(`  DTLS stalls (ICE to DTLS over ${STALL_MS} ms): ${stalls(rows)} of ${rows.length}`);
}

(async () => {
  if (!L.LAN) throw new Error('run me through tests/lib/netns.sh');
  const against = process.env.VELORIN_BENCH_AGAINST;
  const stun = await L.startStun(L.LAN);
  const hosts = [{ label: 'host', host: await L.startHost({ password: PASSWORD, stun: [stun.url] }) }];
  if (against) {
    hosts[0].label = process.env.VELORIN_BIN;
    hosts.push({ label: against, host: await L.startHost({ password: PASSWORD, stun: [stun.url], bin: against }) });
  }
  const browser = await L.launchBrowser();
  for (const h of hosts) {
    h.key = await rememberedKey(browser, h.host);
    h.rows = [];
  }
  for (let i = 0; i < RUNS; i++) {
    // Alternating, the first build first on even runs and second on odd ones.
    const order = i % 2 ? [...hosts].reverse() : hosts;
    for (const h of order) h.rows.push(await oneRun(browser, h.host, h.key));
  }
  await browser.close();
  for (const h of hosts) await h.host.stop();
  await stun.stop();

  for (const h of hosts) report(h.label, h.rows);
  // VELORIN_BENCH_ROWS=1: every run's marks as well, one JSON line each, for
  // comparing binaries run by run.
  if (process.env.VELORIN_BENCH_ROWS === '1') {
    for (const h of hosts) {
      for (const r of h.rows) {
        const row = Object.fromEntries(STEPS.filter(([, k]) => r[k] !== undefined).map(([, k]) => [k, Math.round(r[k])]));
        console.log(JSON.stringify({ host: h.label, row }));
      }
    }
  }
  const summary = (h) => {
    const ff = h.rows.map((r) => r.frame);
    return {
      median_ms: Math.round(median(ff)), min_ms: Math.round(Math.min(...ff)), max_ms: Math.round(Math.max(...ff)),
      after_load_median_ms: Math.round(median(h.rows.map(AFTER_LOAD))),
      dtls_stalls: stalls(h.rows),
    };
  };
  const out = { bench: 'first_frame', runs: RUNS, ...summary(hosts[0]) };
  if (against) {
    out.against = { bin: against, ...summary(hosts[1]) };
    out.ratio = Number((out.median_ms / out.against.median_ms).toFixed(2));
    out.after_load_ratio = Number((out.after_load_median_ms / out.against.after_load_median_ms).toFixed(2));
  }
  console.log(JSON.stringify(out));
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
