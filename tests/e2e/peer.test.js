'use strict';
// The peer connection's side: the offer after gathering (or once every ICE
// server has answered) or 2.5 s, the statistics line, key-frame requests,
// routes, and adaptive bit rate (a table run against the page's own
// adaptBitrate, then a real session).

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const L = require('./lib.js');

const MAX = 8000000;

// Ticks are [rtt or null, cumulative lost, cumulative received].
const ABR_CASES = [
  { name: 'the first step sends the ceiling itself', init: { max: MAX }, ticks: [[20, 0, 100]], sent: [MAX], bps: MAX },
  { name: 'no ceiling: nothing, counters untouched', init: { max: 0 }, ticks: [[20, 5, 100]], sent: [], bps: 0, lost: 0, minRtt: null },
  { name: 'signalling socket not open: nothing', closed: true, init: { max: MAX }, ticks: [[20, 5, 100]], sent: [], bps: 0, lost: 0 },
  { name: 'a loss of exactly 2 % is calm', init: { max: MAX }, ticks: [[20, 0, 100], [20, 2, 198]], sent: [MAX], bps: MAX, calm: 2 },
  { name: 'a loss above 2 % cuts 30 %', init: { max: MAX }, ticks: [[20, 0, 100], [20, 3, 197]], sent: [MAX, 5600000], bps: 5600000, calm: 0 },
  { name: 'rtt of exactly minRtt + 80 ms is calm', init: { max: MAX }, ticks: [[20, 0, 100], [100, 0, 200]], sent: [MAX], calm: 2 },
  { name: 'rtt of minRtt + 81 ms is queueing', init: { max: MAX }, ticks: [[20, 0, 100], [101, 0, 200]], sent: [MAX, 5600000] },
  { name: 'minRtt follows the smallest rtt seen', init: { max: MAX }, ticks: [[50, 0, 100], [30, 0, 200], [111, 0, 300]], sent: [MAX, 5600000], minRtt: 30 },
  { name: 'an unknown rtt neither queues nor sets minRtt', init: { max: MAX }, ticks: [[null, 0, 100], [null, 0, 200]], sent: [MAX], minRtt: null, calm: 2 },
  {
    name: 'three calm ticks raise 10 % a tick up to the ceiling',
    init: { max: 5000000, bps: 4000000, sent: 4000000 },
    ticks: [[20, 0, 100], [20, 0, 200], [20, 0, 300], [20, 0, 400], [20, 0, 500], [20, 0, 600]],
    // The last step to the ceiling is within 5 % of what was sent: not sent.
    sent: [4400000, 4840000], bps: 5000000, calm: 6,
  },
  { name: 'a change of exactly 5 % sends nothing', init: { max: MAX, bps: 1050000, sent: 1000000 }, ticks: [[20, 0, 100]], sent: [] },
  { name: 'a change just over 5 % is sent', init: { max: MAX, bps: 1050001, sent: 1000000 }, ticks: [[20, 0, 100]], sent: [1050001] },
  {
    name: 'a ceiling below ABR_MIN: congestion asks 1 Mbit/s, the third calm tick returns to the ceiling',
    init: { max: 600000 },
    ticks: [[20, 0, 100], [20, 10, 110], [20, 10, 210], [20, 10, 310], [20, 10, 410]],
    sent: [600000, 1000000, 600000], bps: 600000,
  },
  { name: 'counters that go back count no loss', init: { max: MAX, lost: 50, recv: 1000, bps: MAX, sent: MAX }, ticks: [[20, 10, 900]], sent: [], calm: 1, lost: 10 },
];

describe('peer connection, statistics and bit rate', () => {
  let host, browser;
  before(async () => {
    // A password keeps the page quietly on its card: the tables below drive
    // the page's functions with stand-ins for the socket and the connection.
    host = await L.startHost({ password: 'abr-table', maxBitrate: 6000000 });
    browser = await L.launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await host?.stop();
  });

  test('adaptBitrate follows its thresholds', { timeout: 20000 }, async () => {
    const { page, context } = await L.openPage(browser);
    await page.goto(host.url());
    await page.waitForSelector('#pwd:visible');
    const results = await page.evaluate((cases) => cases.map((c) => {
      const sent = [];
      ws = { readyState: c.closed ? WebSocket.CLOSED : WebSocket.OPEN, send: (t) => sent.push(JSON.parse(t)) };
      resetAbr();
      Object.assign(abr, c.init);
      for (const [rtt, lost, recv] of c.ticks) adaptBitrate(rtt, lost, recv);
      ws = null;
      return {
        types: sent.map((m) => m.type), sent: sent.map((m) => m.bps), bps: abr.bps, calm: abr.calm,
        lost: abr.lost, minRtt: abr.minRtt === Infinity ? null : abr.minRtt,
      };
    }), ABR_CASES);
    ABR_CASES.forEach((c, i) => {
      const r = results[i];
      assert.ok(r.types.every((t) => t === 'bitrate'), c.name);
      assert.deepEqual(r.sent, c.sent, c.name + ': bit rates sent');
      assert.ok(r.sent.every(Number.isInteger), c.name + ': integers');
      for (const k of ['bps', 'calm', 'lost', 'minRtt']) {
        if (k in c) assert.ok(Math.abs((r[k] ?? 0) - (c[k] ?? 0)) < 1e-6 && (r[k] === null) === (c[k] === null), `${c.name}: ${k} ${r[k]} ≠ ${c[k]}`);
      }
    });
    await context.close();
  });

  test('routeLabel names relayed, local and direct routes', { timeout: 20000 }, async () => {
    const { page, context } = await L.openPage(browser, { languages: ['en'] });
    await page.goto(host.url());
    const cases = [
      ['relay', 'host', 'via server'], ['host', 'relay', 'via server'], ['relay', 'relay', 'via server'],
      ['host', 'host', 'local network'], ['host', 'srflx', 'direct'], ['prflx', 'host', 'direct'],
      ['srflx', 'srflx', 'direct'], [null, 'host', 'direct'], ['host', null, 'direct'],
    ];
    const got = await page.evaluate((cs) => cs.map(([l, r]) => {
      const report = new Map();
      if (l) report.set('L', { type: 'local-candidate', candidateType: l });
      if (r) report.set('R', { type: 'remote-candidate', candidateType: r });
      return routeLabel(report, { localCandidateId: 'L', remoteCandidateId: 'R' });
    }), cases);
    assert.deepEqual(got, cases.map((c) => c[2]));
    await context.close();
  });

  test('the statistics tick: status line, key-frame requests, state names', { timeout: 20000 }, async () => {
    const { page, context } = await L.openPage(browser, { languages: ['en'] });
    await page.goto(host.url());
    await page.waitForSelector('#pwd:visible');
    const got = await page.evaluate(async () => {
      const sent = [];
      ws = { readyState: WebSocket.OPEN, send: (t) => sent.push(t) };
      const report = (o) => {
        const m = new Map();
        if (o.rtt !== undefined) {
          m.set('cp0', { type: 'candidate-pair', state: 'succeeded', nominated: false, currentRoundTripTime: 0.5, localCandidateId: 'l', remoteCandidateId: 'r' });
          m.set('cp1', { type: 'candidate-pair', state: 'succeeded', nominated: true, currentRoundTripTime: o.rtt, localCandidateId: 'l', remoteCandidateId: 'r' });
        }
        m.set('l', { type: 'local-candidate', candidateType: 'host' });
        m.set('r', { type: 'remote-candidate', candidateType: 'host' });
        m.set('a', { type: 'inbound-rtp', kind: 'audio', framesDecoded: 999, pliCount: 50 });
        m.set('v', { type: 'inbound-rtp', kind: 'video', framesDecoded: o.frames, frameWidth: o.w, frameHeight: o.h, packetsLost: 0, packetsReceived: 100 * o.frames, pliCount: o.pli, firCount: o.fir });
        return m;
      };
      let next;
      const fake = { connectionState: 'connected', getStats: async () => next, close() {} };
      pc = fake;
      lastFrames = 0; lastPli = 0; resetAbr(); abr.max = 8000000;
      const lines = [];
      const tick = async (o) => {
        next = report(o);
        await updateStats();
        lines.push([document.getElementById('statsText').textContent, document.getElementById('dot').classList.contains('ok'), sent.length]);
      };
      await tick({ rtt: 0.0123, frames: 30, w: 1280, h: 800, pli: 0 });
      await tick({ rtt: 0.0124, frames: 58, w: 1280, h: 800, pli: 2 });
      await tick({ rtt: 0.0124, frames: 88, w: 1280, h: 800, pli: 1, fir: 1 });
      await tick({ frames: 88, w: 0, h: 0, pli: 2, fir: 1 });
      fake.connectionState = 'disconnected';
      await tick({ rtt: 0.02, frames: 90, w: 1280, h: 800, pli: 4 });
      pc = null; ws = null;
      return { lines, sent };
    });
    assert.deepEqual(got.lines, [
      ['12 ms · 30 fps · 1280×800 · 8.0 Mbit/s · local network', true, 1],
      ['12 ms · 28 fps · 1280×800 · 8.0 Mbit/s · local network', true, 2],
      ['12 ms · 30 fps · 1280×800 · 8.0 Mbit/s · local network', true, 2],
      ['— · 0 fps · 8.0 Mbit/s', true, 3],
      ['disconnected', false, 4],
    ]);
    assert.deepEqual(got.sent, ['{"type":"bitrate","bps":8000000}', '{"type":"keyframe"}', '{"type":"keyframe"}', '{"type":"keyframe"}']);
    await context.close();
  });
});

describe('a real session', () => {
  let browser;
  before(async () => { browser = await L.launchBrowser(); });
  after(async () => { await browser?.close(); });

  async function session(hostOpts, fn, pageOpts = {}) {
    const host = await L.startHost({ dialog: 'allow', ...hostOpts });
    const { page, rec, context } = await L.openPage(browser, { languages: ['en'], ...pageOpts });
    try {
      await fn(host, page, rec);
    } finally {
      await context.close();
      await host.stop();
    }
  }

  test('a "video" ceiling leads to "bitrate" messages at the host', { timeout: 40000 }, async () => {
    await session({ maxBitrate: 6000000 }, async (host, page, rec) => {
      await page.goto(host.url());
      await L.waitConnected(page);
      await L.waitUntil(() => rec.sent('bitrate').length > 0, 10000, 'a bitrate message');
      assert.deepEqual(rec.sent('bitrate')[0], { type: 'bitrate', bps: 6000000 });
      await page.waitForFunction(() => /· 6\.0 Mbit\/s/.test(document.getElementById('statsText').textContent), null, { timeout: 5000 });
    });
  });

  test('an encoder that cannot adapt gets no "bitrate" and shows no Mbit/s', { timeout: 40000 }, async () => {
    await session({ native: false }, async (host, page, rec) => {
      await page.goto(host.url());
      await L.waitConnected(page);
      await L.sleep(3500);
      assert.equal(rec.sent('bitrate').length, 0);
      const stats = await page.textContent('#statsText');
      assert.match(stats, /^\d+ ms · \d+ fps · \d+×\d+/);
      assert.ok(!stats.includes('Mbit/s'), stats);
    });
  });

  test('receivers ask for no playout delay and no jitter buffer', { timeout: 40000 }, async () => {
    await session({}, async (host, page) => {
      await page.goto(host.url());
      await L.waitConnected(page);
      const got = await page.evaluate(() => pc.getReceivers().map((r) => [r.track.kind, r.jitterBufferTarget, r.playoutDelayHint]));
      assert.deepEqual(got, [['video', 0, 0], ['audio', 0, 0]]);
    });
  });

  test('a missing permission is named over the picture, with the Reconnect button', { timeout: 40000 }, async () => {
    await session({ permInput: false }, async (host, page) => {
      await page.goto(host.url());
      const want = await page.evaluate(() => tr('permMsg', tr('permInput')));
      await page.waitForFunction((w) => document.getElementById('overlayText').textContent === w &&
        document.getElementById('overlay').classList.contains('show'), want, { timeout: 20000 });
      assert.equal((await L.texts(page)).retry, true);
      await L.shot(page, 'remote-permissions');
    });
  });

  test('both permissions missing: both names, joined', { timeout: 40000 }, async () => {
    await session({ permInput: false, permScreen: false }, async (host, page) => {
      await page.goto(host.url());
      const want = 'Velorin on the Mac doesn\'t have the “Screen Recording” and “Accessibility” permission. Turn it on in System Settings → Privacy & Security: the agent restarts by itself, then tap “Reconnect”.';
      await page.waitForFunction((w) => document.getElementById('overlayText').textContent === w, want, { timeout: 20000 });
    });
  });

  const offerDelay = (rec) => {
    const ok = rec.frames.find((f) => f.dir === 'in' && f.text.includes('"auth_ok"'));
    const offer = rec.frames.find((f) => f.dir === 'out' && f.text.includes('"offer"'));
    return { delay: offer.at - ok.at, sdp: JSON.parse(offer.text).sdp };
  };

  // Chromium in the namespace gathers no host candidates of its own, only
  // server-reflexive ones through a STUN server: coturn on the veth address.
  describe('ICE gathering', { skip: !L.LAN && 'needs the test network namespace' }, () => {
    let stun;
    before(async () => { stun = await L.startStun(L.LAN); });
    after(async () => { await stun?.stop(); });

    test('gathering that completes sends the offer at once, with its candidates', { timeout: 40000 }, async () => {
      await session({ stun: [stun.url] }, async (host, page, rec) => {
        await page.goto(host.url());
        await L.waitConnected(page);
        const { delay, sdp } = offerDelay(rec);
        assert.ok(delay < 1500, `offer ${delay} ms after auth_ok`);
        assert.match(sdp, /a=candidate:\S+ 1 udp \d+ \S+ \d+ typ srflx/);
        assert.match(sdp, /a=group:BUNDLE/);
        // Receive-only video, then audio, then the data channels.
        assert.deepEqual(sdp.match(/^m=\w+/gm), ['m=video', 'm=audio', 'm=application']);
        assert.equal((sdp.match(/^a=recvonly/gm) || []).length, 2);
      });
    });

    // In the page's clock: when gathering started (the local description was
    // set), when it completed and when the offer went.
    function markGathering() {
      const marks = (window.__gathering = {});
      const Pc = window.RTCPeerConnection;
      window.RTCPeerConnection = class extends Pc {
        constructor(...a) {
          super(...a);
          this.addEventListener('icegatheringstatechange', () => {
            if (this.iceGatheringState === 'complete' && !('complete' in marks)) marks.complete = performance.now();
          });
        }

        async setLocalDescription(...a) {
          const r = await super.setLocalDescription(...a);
          if (!('local' in marks)) marks.local = performance.now();
          return r;
        }
      };
      const send = WebSocket.prototype.send;
      WebSocket.prototype.send = function (d) {
        if (!('offer' in marks) && String(d).includes('"offer"')) marks.offer = performance.now();
        return send.call(this, d);
      };
    }

    test('every server has answered: the offer goes without waiting for the end of gathering', { timeout: 40000 }, async () => {
      await session({ stun: [stun.url] }, async (host, page, rec) => {
        await page.goto(host.url());
        await L.waitConnected(page);
        assert.match(offerDelay(rec).sdp, /typ srflx/);
        await L.waitUntil(() => page.evaluate(() => 'complete' in window.__gathering), 5000, 'the end of gathering');
        const marks = await page.evaluate(() => window.__gathering);
        assert.ok(marks.offer < marks.complete, `offer at ${marks.offer} ms, gathering complete at ${marks.complete} ms`);
      }, { init: [markGathering] });
    });

    test('gathering that never completes: the offer goes after 2.5 s with what was gathered', { timeout: 40000 }, async () => {
      // The second STUN server sits on the namespace's subnet with nobody there.
      await session({ stun: [stun.url, 'stun:10.77.0.9:3478'] }, async (host, page, rec) => {
        await page.goto(host.url());
        await L.waitConnected(page);
        const { delay, sdp } = offerDelay(rec);
        assert.ok(delay < 5000, `offer ${delay} ms after auth_ok`);
        // Measured in the page: the test's own record of the socket sees
        // auth_ok late on a busy machine.
        const marks = await page.evaluate(() => window.__gathering);
        const waited = marks.offer - marks.local;
        assert.ok(waited >= 2400 && waited < 5000, `offer ${Math.round(waited)} ms after gathering started`);
        assert.match(sdp, /typ srflx/);
      }, { init: [markGathering] });
    });
  });
});
