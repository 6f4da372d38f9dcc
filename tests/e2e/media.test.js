'use strict';
// The media road end to end, always against the built host on the simulated
// Mac: a small test page of its own (not the product page) signs in over "/ws"
// the way the browser client does, receives the screen and the sound, sends
// input, and reads what Chromium decoded from getStats(). Covers native H.264
// capture with Opus sound, display switches, bit-rate and key-frame requests,
// the end of a session, and the ffmpeg road (VP8, and H.264 when native
// capture is off) with a display switch that the browser must not notice.

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const L = require('./lib.js');

const PASSWORD = 'media-e2e-pin';
const FPS = 30;
const MAX_BITRATE = 4000000;
// Two displays side by side, in points. With the width limit below the first
// is captured at 960×600 (twice 640 is over the limit), the second at twice
// its points, 800×600; its origin is (640, 0).
const DISPLAYS = '640x400, 400x300';
const WIDTH = 960;
const SIZES = [[960, 600], [800, 600]];
const BOUNDS = [{ x: 0, y: 0, w: 640, h: 400 }, { x: 640, y: 0, w: 400, h: 300 }];

const skipReason = !process.env.VELORIN_BIN ? 'VELORIN_BIN is not set: these tests need the built host'
  : !L.LAN ? 'needs the test network namespace (run through tests/lib/netns.sh)' : false;

// ---- The test page's client ---------------------------------------------------

// Installed into a page without a script of its own: window.T signs in,
// negotiates and reports.
function installClient() {
  // Adds stereo=1 to the offer's Opus parameters, as web/peer.js does.
  const withStereo = (sdp) => {
    const pt = (sdp.match(/a=rtpmap:(\d+) opus\/48000/i) || [])[1];
    if (!pt) return sdp;
    return sdp.replace(new RegExp(`a=fmtp:${pt} ([^\r\n]*)`), (line, params) =>
      /(^|;)\s*stereo=/.test(params) ? line : `a=fmtp:${pt} ${params};stereo=1`);
  };
  const T = window.T = { msgs: [], states: [], connectedAt: null, firstFrameAt: null };
  const hex = (buf) => Array.from(new Uint8Array(buf), (b) => b.toString(16).padStart(2, '0')).join('');
  const enc = new TextEncoder();

  T.next = (type, from = 0, ms = 15000) => new Promise((resolve, reject) => {
    const end = Date.now() + ms;
    const look = () => {
      const m = T.msgs.slice(from).find((x) => x.type === type);
      if (m) return resolve(m);
      if (Date.now() > end) return reject(new Error('no "' + type + '" from the host; got ' + JSON.stringify(T.msgs.map((x) => x.type))));
      setTimeout(look, 20);
    };
    look();
  });
  T.send = (m) => T.ws.send(JSON.stringify(m));

  T.connect = async ({ url, password, vp8Only }) => {
    const ws = T.ws = new WebSocket(url);
    ws.onmessage = (ev) => T.msgs.push({ ...JSON.parse(ev.data), at: performance.now() });
    const challenge = await T.next('challenge');
    const key = await crypto.subtle.importKey('raw', enc.encode(password), { name: 'HMAC', hash: 'SHA-256' }, false, ['sign']);
    T.send({ type: 'auth', proof: hex(await crypto.subtle.sign('HMAC', key, enc.encode(challenge.nonce))) });
    const ok = await T.next('auth_ok');

    const pc = T.pc = new RTCPeerConnection({ iceServers: ok.ice, bundlePolicy: 'max-bundle' });
    const video = pc.addTransceiver('video', { direction: 'recvonly' });
    const audio = pc.addTransceiver('audio', { direction: 'recvonly' });
    // Chromium decodes sound only for a sink that plays it.
    T.sink = new Audio();
    T.sink.srcObject = new MediaStream([audio.receiver.track]);
    T.sink.play().catch(() => {});
    if (vp8Only) {
      video.setCodecPreferences(RTCRtpReceiver.getCapabilities('video').codecs.filter((c) => c.mimeType === 'video/VP8'));
    }
    pc.onconnectionstatechange = () => {
      T.states.push(pc.connectionState);
      if (pc.connectionState === 'connected' && T.connectedAt === null) T.connectedAt = performance.now();
    };
    T.ctl = pc.createDataChannel('ctl', { ordered: true });
    T.mv = pc.createDataChannel('mv', { ordered: false, maxRetransmits: 0 });
    // As the product page does: ask for the sound in stereo.
    const offer = await pc.createOffer();
    offer.sdp = withStereo(offer.sdp);
    await pc.setLocalDescription(offer);
    await new Promise((resolve) => {
      if (pc.iceGatheringState === 'complete') return resolve();
      const timer = setTimeout(resolve, 2500);
      pc.onicegatheringstatechange = () => {
        if (pc.iceGatheringState === 'complete') { clearTimeout(timer); resolve(); }
      };
    });
    const from = T.msgs.length;
    T.offerAt = performance.now();
    T.send({ type: 'offer', sdp: pc.localDescription.sdp });
    const answer = await T.next('answer', from);
    await pc.setRemoteDescription({ type: 'answer', sdp: answer.sdp });
    // The moment the first frame is decoded, to within 50 ms.
    const watch = setInterval(async () => {
      const s = await T.stats();
      if (s.video && s.video.framesDecoded > 0) {
        T.firstFrameAt = performance.now();
        clearInterval(watch);
      }
    }, 50);
    return { offer: pc.localDescription.sdp, answer: answer.sdp };
  };

  T.stats = async () => {
    const report = await T.pc.getStats();
    const out = { at: performance.now() };
    report.forEach((s) => {
      if (s.type !== 'inbound-rtp') return;
      const codec = report.get(s.codecId);
      out[s.kind] = { ...s, mimeType: codec && codec.mimeType };
    });
    return out;
  };

  // Sound levels in dB at `freqs` in each channel of the received track,
  // read by a WebAudio analyser per channel once `ms` have passed.
  T.channelLevels = async (freqs, ms) => {
    if (!T.audioCtx) {
      const ctx = T.audioCtx = new AudioContext({ sampleRate: 48000 });
      await ctx.resume();
      const src = ctx.createMediaStreamSource(new MediaStream([T.pc.getReceivers().find((r) => r.track.kind === 'audio').track]));
      src.channelCountMode = 'explicit';
      src.channelCount = 2;
      const split = ctx.createChannelSplitter(2);
      src.connect(split);
      const mute = ctx.createGain();
      mute.gain.value = 0;
      mute.connect(ctx.destination);
      T.analysers = [0, 1].map((ch) => {
        const a = ctx.createAnalyser();
        a.fftSize = 8192;
        a.smoothingTimeConstant = 0;
        split.connect(a, ch);
        a.connect(mute);
        return a;
      });
    }
    await new Promise((r) => setTimeout(r, ms));
    return T.analysers.map((a) => {
      const bins = new Float32Array(a.frequencyBinCount);
      a.getFloatFrequencyData(bins);
      const hz = T.audioCtx.sampleRate / a.fftSize;
      // The strongest bin next to each frequency.
      return freqs.map((f) => Math.max(...[-1, 0, 1].map((d) => bins[Math.round(f / hz) + d])));
    });
  };

  T.channelsOpen = () => T.ctl.readyState === 'open' && T.mv.readyState === 'open';
}

async function openSession(browser, host, opts = {}) {
  const context = await browser.newContext();
  const page = await context.newPage();
  // The host's own origin: a secure context (loopback) from which "/ws" is
  // reachable; a blank page is neither. "/health" is a page with no script.
  await page.goto(host.url() + 'health');
  await page.evaluate(installClient);
  const sdp = await page.evaluate((o) => T.connect(o), {
    url: `ws://127.0.0.1:${host.port}/ws`, password: PASSWORD, vp8Only: !!opts.vp8Only,
  });
  await page.waitForFunction(() => T.connectedAt !== null, null, { timeout: 15000 });
  return { context, page, sdp };
}

const ends = (host) => host.log.split('Удалённый доступ отключён').length - 1;

// Closes the page and waits until the host has ended its session, so that
// nothing of it is left when the host stops.
async function closeSession(host, s) {
  if (!s || s.closed) return;
  s.closed = true;
  const before = ends(host);
  const closed = await s.context.close().then(() => true, () => false);
  if (closed) await L.waitUntil(() => ends(host) > before, 10000, 'the host to end the session');
}

const stats = (page) => page.evaluate(() => T.stats());
const send = (page, m) => page.evaluate((msg) => T.send(msg), m);
const msgs = (page, type) => page.evaluate((t) => T.msgs.filter((m) => m.type === t), type);

// Waits until the page's statistics satisfy `pred`; returns them.
async function waitStats(page, pred, timeout, what) {
  let last;
  try {
    return await L.waitUntil(async () => {
      last = await stats(page);
      return pred(last) ? last : null;
    }, timeout, what);
  } catch (e) {
    e.message += '; last video stats: ' + JSON.stringify(last && last.video && {
      w: last.video.frameWidth, h: last.video.frameHeight, frames: last.video.framesDecoded, codec: last.video.mimeType,
    });
    throw e;
  }
}

// Frames decoded per second and bits received per second over `ms`.
async function measure(page, ms) {
  const a = await stats(page);
  await L.sleep(ms);
  const b = await stats(page);
  const secs = (b.at - a.at) / 1000;
  return {
    fps: (b.video.framesDecoded - a.video.framesDecoded) / secs,
    bps: ((b.video.bytesReceived - a.video.bytesReceived) * 8) / secs,
    keyFrames: b.video.keyFramesDecoded - a.video.keyFramesDecoded,
    a, b,
  };
}

// Watches the video until `frames` more frames are decoded: they must keep
// coming, never more than 3 s apart (rates are for the benchmarks, not for a
// test on a busy machine). Returns the count and the longest gap in ms.
const MAX_GAP = 3000;
async function keepsComing(page, frames) {
  const r = await page.evaluate(async ({ want, maxGap }) => {
    const count = async () => ((await T.stats()).video || { framesDecoded: 0 }).framesDecoded;
    const start = await count();
    let last = start, lastAt = performance.now(), gap = 0;
    for (;;) {
      await new Promise((done) => setTimeout(done, 50));
      const n = await count();
      const now = performance.now();
      if (n > last) {
        gap = Math.max(gap, now - lastAt);
        last = n;
        lastAt = now;
      } else if (now - lastAt > maxGap) {
        return { frames: n - start, gap: now - lastAt };
      }
      if (n - start >= want) return { frames: n - start, gap };
    }
  }, { want: frames, maxGap: MAX_GAP });
  assert.ok(r.frames >= frames && r.gap <= MAX_GAP,
    `${r.frames} of ${frames} frames decoded, longest gap ${Math.round(r.gap)} ms`);
  return r;
}

// The host's log and terminal output, kept for a look after the run.
function keepLog(host, name) {
  if (!host) return;
  fs.mkdirSync(L.ARTIFACTS, { recursive: true });
  fs.writeFileSync(path.join(L.ARTIFACTS, `media-${name}.log`), host.log);
}

function startHost(stun, env) {
  return L.startHost({
    password: PASSWORD, stun: [stun.url], maxBitrate: MAX_BITRATE,
    env: { VELORIN_SIM_DISPLAYS: DISPLAYS, VELORIN_WIDTH: String(WIDTH), VELORIN_FPS: String(FPS), ...env },
  });
}

// The expected global point of fractions (x, y) of a display: 0 is its first
// and 1 its last point column or row.
const point = (d, x, y) => [BOUNDS[d].x + x * (BOUNDS[d].w - 1), BOUNDS[d].y + y * (BOUNDS[d].h - 1)];

const near = (a, b) => Math.abs(a - b) < 1e-6;

describe('media from the built host', { skip: skipReason }, () => {
  let stun, browser;
  before(async () => {
    [stun, browser] = await Promise.all([L.startStun(L.LAN), L.launchBrowser(['--autoplay-policy=no-user-gesture-required'])]);
  });
  after(async () => {
    await browser?.close();
    await stun?.stop();
  });

  describe('native capture: H.264 and Opus', () => {
    let host, s;
    before(async () => {
      host = await startHost(stun, {});
      s = await openSession(browser, host);
    });
    after(async () => {
      await closeSession(host, s).catch(() => {});
      await host?.stop();
      keepLog(host, 'native');
    });

    test('H.264 frames at the capture size keep coming', { timeout: 20000 }, async () => {
      const { page } = s;
      assert.match(s.sdp.offer, /H264\/90000/);
      await page.waitForFunction(() => T.firstFrameAt !== null, null, { timeout: 5000 });
      const delay = await page.evaluate(() => T.firstFrameAt - T.connectedAt);
      assert.ok(delay < 2000, `first frame ${Math.round(delay)} ms after "connected"`);
      const flow = await keepsComing(page, 2 * FPS);
      const b = await stats(page);
      assert.equal(b.video.mimeType, 'video/H264');
      assert.deepEqual([b.video.frameWidth, b.video.frameHeight], SIZES[0]);
      // What the host told the page on "connected", in its order.
      const told = (await page.evaluate(() => T.msgs)).filter((x) => !['challenge', 'auth_ok', 'answer'].includes(x.type));
      assert.deepEqual(told.map(({ at, ...m }) => m), [
        { type: 'status', text: 'connected' },
        { type: 'screens', list: [{ w: 640, h: 400, main: true }, { w: 400, h: 300, main: false }], current: 0 },
        { type: 'permissions', screen: true, input: true },
        { type: 'video', native: true, max_bitrate: MAX_BITRATE },
      ]);
      assert.match(host.log, new RegExp(`нативный захват: экран 1, ${SIZES[0][0]}×${SIZES[0][1]}, ${FPS} fps`));
      assert.match(host.log, /кодек: H264, звук: Opus/);
      console.log(`H.264: ${SIZES[0].join('×')}, longest gap ${Math.round(flow.gap)} ms, first frame ${Math.round(delay)} ms after connected`);
    });

    test('Opus sound arrives and is decoded', { timeout: 20000 }, async () => {
      const { page } = s;
      const a = await waitStats(page, (x) => x.audio && x.audio.packetsReceived > 0, 5000, 'audio packets');
      await L.sleep(1000);
      const b = await stats(page);
      assert.equal(b.audio.mimeType, 'audio/opus');
      const packets = b.audio.packetsReceived - a.audio.packetsReceived;
      const samples = b.audio.totalSamplesReceived - a.audio.totalSamplesReceived;
      const secs = (b.at - a.at) / 1000;
      // 20 ms packets: 50 a second; 48000 samples a second per channel.
      assert.ok(packets / secs > 35 && packets / secs < 65, `${packets} packets in ${secs.toFixed(2)} s`);
      assert.ok(samples / secs > 35000, `${samples} samples in ${secs.toFixed(2)} s`);
      assert.ok(b.audio.concealedSamples < b.audio.totalSamplesReceived / 4, `concealed ${b.audio.concealedSamples} of ${b.audio.totalSamplesReceived}`);
      console.log(`Opus: ${(packets / secs).toFixed(1)} packets/s, ${Math.round(samples / secs)} samples/s`);
    });

    test('the sound stays stereo: 440 Hz on the left, 660 Hz on the right', { timeout: 20000 }, async () => {
      const { page } = s;
      let last;
      try {
        await L.waitUntil(async () => {
          last = await page.evaluate(() => T.channelLevels([440, 660], 200));
          const [[l440, l660], [r440, r660]] = last;
          return l440 > l660 + 20 && r660 > r440 + 20;
        }, 10000, 'each tone in its own channel');
      } finally {
        console.log(`stereo (dB at 440/660 Hz): left ${last && last[0].map((x) => x.toFixed(1))}, right ${last && last[1].map((x) => x.toFixed(1))}`);
      }
      assert.match(s.sdp.answer, /a=fmtp:111 [^\r\n]*stereo=1;sprop-stereo=1/);
    });

    test('"keyframe" brings key frames at once', { timeout: 20000 }, async () => {
      const { page } = s;
      // The encoder's own interval is 2 s: at most one key frame in 1.5 s
      // (after the last ones asked for before have come in).
      await L.sleep(300);
      const quiet = await measure(page, 1500);
      const a = await stats(page);
      for (let i = 0; i < 5; i++) {
        await send(page, { type: 'keyframe' });
        await L.sleep(300);
      }
      const b = await stats(page);
      const asked = b.video.keyFramesDecoded - a.video.keyFramesDecoded;
      assert.ok(quiet.keyFrames <= 1, `${quiet.keyFrames} key frames in 1.5 s unasked`);
      assert.ok(asked >= 4, `${asked} key frames after 5 requests`);
    });

    test('input on "ctl" and "mv" lands at the shared display\'s points', { timeout: 20000 }, async () => {
      const { page } = s;
      await page.waitForFunction(() => T.channelsOpen(), null, { timeout: 5000 });
      const before = host.journal('input.jsonl').length;
      // The moves land before the buttons go down: a move that "mv" (a channel
      // of its own) delivers while a button is held is posted as a drag.
      await page.evaluate(() => {
        T.mv.send(JSON.stringify({ t: 'm', x: 0.5, y: 0.5 }));
        T.mv.send(JSON.stringify({ t: 'm', x: 1, y: 1 }));
      });
      await L.waitUntil(() => host.journal('input.jsonl').slice(before).length >= 2 || null, 5000, 'the two moves');
      await page.evaluate(() => {
        T.ctl.send(JSON.stringify({ t: 'd', b: 0, x: 0.25, y: 0.75 }));
        T.ctl.send(JSON.stringify({ t: 'u', b: 0, x: 0.25, y: 0.75 }));
        T.ctl.send(JSON.stringify({ t: 'd', b: 1, x: -3, y: 2 })); // clamped to the corner
        T.ctl.send(JSON.stringify({ t: 'u', b: 1, x: -3, y: 2 }));
        T.ctl.send(JSON.stringify({ t: 'key', k: 'c', mods: ['cmd'] }));
        T.ctl.send(JSON.stringify({ t: 'txt', s: 'hé\n' }));
      });
      // 2 moves, 4 buttons, cmd+c (4 key events), "hé" (4) and Enter (2).
      const events = await L.waitUntil(() => {
        const j = host.journal('input.jsonl').slice(before);
        return j.length >= 16 ? j : null;
      }, 5000, 'the input events in the journal');
      const mouse = events.filter((e) => e.type.includes('mouse'));
      const moves = mouse.filter((e) => e.type === 'mouse_moved').map((e) => [e.x, e.y]);
      // "mv" is unordered: the two moves may land either way round.
      const want = [point(0, 0.5, 0.5), point(0, 1, 1)];
      assert.equal(moves.length, 2, JSON.stringify(events));
      assert.ok(want.every((w) => moves.some((m) => near(m[0], w[0]) && near(m[1], w[1]))), JSON.stringify(moves));
      const clicks = mouse.filter((e) => e.type !== 'mouse_moved').map((e) => [e.type, e.x, e.y]);
      assert.deepEqual(clicks, [
        ['left_mouse_down', ...point(0, 0.25, 0.75)], ['left_mouse_up', ...point(0, 0.25, 0.75)],
        ['right_mouse_down', ...point(0, 0, 1)], ['right_mouse_up', ...point(0, 0, 1)],
      ]);
      const keys = events.filter((e) => e.type.startsWith('key')).map((e) => [e.type, e.key, e.flags, e.text]);
      const CMD = 0x100000;
      assert.deepEqual(keys, [
        ['key_down', 55, CMD, ''], ['key_down', 8, CMD, ''], ['key_up', 8, CMD, ''], ['key_up', 55, 0, ''],
        ['key_down', 0, 0, 'h'], ['key_up', 0, 0, 'h'], ['key_down', 0, 0, 'é'], ['key_up', 0, 0, 'é'],
        ['key_down', 36, 0, ''], ['key_up', 36, 0, ''],
      ]);
      assert.ok(events.every((e) => e.delivered), 'every event delivered (accessibility granted)');
    });

    test('"screen" restarts capture on the second display at its size', { timeout: 20000 }, async () => {
      const { page } = s;
      const before = (await stats(page)).video;
      const from = await page.evaluate(() => T.msgs.length);
      await send(page, { type: 'screen', index: 1 });
      const screens = await page.evaluate((f) => T.next('screens', f), from);
      assert.deepEqual(screens.list, [{ w: 640, h: 400, main: true }, { w: 400, h: 300, main: false }]);
      assert.equal(screens.current, 1);
      const after = await waitStats(page, (x) => x.video.frameWidth === SIZES[1][0] && x.video.frameHeight === SIZES[1][1],
        5000, 'frames of the second display');
      const later = await waitStats(page, (x) => x.video.framesDecoded > after.video.framesDecoded + FPS, 5000, 'frames to go on');
      assert.deepEqual([later.video.frameWidth, later.video.frameHeight], SIZES[1]);
      // The same stream goes on: one SSRC, nothing lost on the way.
      assert.equal(later.video.ssrc, before.ssrc);
      assert.ok(later.video.packetsLost - before.packetsLost <= 5, `${later.video.packetsLost - before.packetsLost} packets lost`);
      assert.match(host.log, /переключаю на экран 1/);
      assert.match(host.log, new RegExp(`нативный захват: экран 2, ${SIZES[1][0]}×${SIZES[1][1]}`));
      // Input now lands on the second display, right of the first.
      const n = host.journal('input.jsonl').length;
      await page.evaluate(() => T.mv.send(JSON.stringify({ t: 'm', x: 1, y: 1 })));
      const [move] = await L.waitUntil(() => {
        const j = host.journal('input.jsonl').slice(n);
        return j.length ? j : null;
      }, 5000, 'the move on the second display');
      assert.deepEqual([move.type, move.x, move.y], ['mouse_moved', ...point(1, 1, 1)]);
    });

    test('closing the page ends the session', { timeout: 20000 }, async () => {
      assert.match(host.out, /подключён: 127\.0\.0\.1/, 'the menu shows the connected peer while the session runs');
      const awake = host.journal('programs.jsonl').filter((e) => e.program === '/usr/bin/caffeinate' && e.args.join(' ') === '-d -u');
      assert.equal(awake.length, 1);
      const outBefore = host.out.length;
      await closeSession(host, s);
      const notes = host.journal('programs.jsonl').filter((e) => e.program === '/usr/bin/osascript')
        .map((e) => e.args.join(' ')).filter((a) => a.includes('display notification'));
      await L.waitUntil(() => host.journal('programs.jsonl').some((e) => e.program === '/usr/bin/osascript' &&
        e.args.join(' ').includes('display notification "Удалённый доступ отключён"')), 5000, 'the notification');
      const all = host.journal('programs.jsonl').filter((e) => e.program === '/usr/bin/osascript').map((e) => e.args.join(' '));
      const start = all.findIndex((n) => n.includes('display notification "Удалённое подключение к экрану (127.0.0.1'));
      const end = all.findIndex((n) => n.includes('display notification "Удалённый доступ отключён"'));
      assert.ok(start >= 0 && end > start, JSON.stringify(notes));
      // The menu is drawn again without the peer (it refreshes every second).
      const menu = await L.waitUntil(() => {
        const later = host.out.slice(outBefore);
        return later.includes('── Строка меню Velorin ──') ? later : null;
      }, 5000, 'the menu drawn again');
      const last = menu.slice(menu.lastIndexOf('── Строка меню Velorin ──'));
      assert.doesNotMatch(last, /подключён/);
      assert.match(last, /Velorin · (в сети|не в сети)/);
      // The display's keep-awake child went with the session.
      assert.ok(!fs.existsSync(`/proc/${awake[0].pid}`), `caffeinate ${awake[0].pid} still there`);
      assert.doesNotMatch(host.log, /сессия завершилась с ошибкой/);
    });

    test('a VP8-only offer is served through ffmpeg with libvpx', { timeout: 45000 }, async () => {
      const v = await openSession(browser, host, { vp8Only: true });
      try {
        assert.doesNotMatch(v.sdp.offer, /H264/i);
        // libvpx in software is the slow road: on a busy machine its first
        // frames can take seconds, so this asks for a few frames, not a rate.
        const got = await waitStats(v.page, (x) => x.video && x.video.framesDecoded > 5, 25000, 'VP8 frames');
        assert.equal(got.video.mimeType, 'video/VP8');
        const flow = await keepsComing(v.page, 2 * FPS);
        console.log(`VP8: first frame ${Math.round(await v.page.evaluate(() => T.firstFrameAt - T.connectedAt))} ms after "connected", longest gap ${Math.round(flow.gap)} ms`);
        assert.deepEqual([got.video.frameWidth, got.video.frameHeight], SIZES[1]); // the second display is still shared
        const [video] = await msgs(v.page, 'video');
        assert.equal(video.native, false);
        assert.match(host.log, /кодек: Vp8, звук: Opus/);
        const ff = host.journal('programs.jsonl').filter((e) => e.program === 'ffmpeg');
        assert.equal(ff.length, 1);
        assert.ok(ff[0].args.includes('libvpx') && ff[0].args.includes('Capture screen 1:none'), ff[0].args.join(' '));
        assert.doesNotMatch(host.log, /нативный захват не запустился/);
      } finally {
        await closeSession(host, v);
      }
    });
  });

  describe('the encoder\'s bit rate (a large screen)', () => {
    let host, s;
    before(async () => {
      // Captured at 1920×1200: key frames large enough to need more than the
      // lowest rate allowed.
      host = await startHost(stun, { VELORIN_SIM_DISPLAYS: '960x600', VELORIN_WIDTH: '1920' });
      s = await openSession(browser, host);
    });
    after(async () => {
      await closeSession(host, s).catch(() => {});
      await host?.stop();
      keepLog(host, 'bitrate');
    });

    test('"bitrate" changes the rate the encoder works to', { timeout: 30000 }, async () => {
      const { page } = s;
      // The test card alone needs less than the lowest rate allowed, so the
      // picture asks for key frames as often as the host grants them (four a
      // second) on a large screen, to need more: then the encoder's quantiser
      // (the mean QP the browser decodes) and the bytes show the rate it was
      // given.
      const told = () => [...host.log.matchAll(/битрейт \d+ кбит\/с/g)].length;
      const rate = async (bps) => {
        const before = told();
        await send(page, { type: 'bitrate', bps });
        await L.waitUntil(() => told() > before, 10000, 'the host to take the bit rate');
        await page.evaluate(() => { T.kf = setInterval(() => T.send({ type: 'keyframe' }), 120); });
        try {
          // Key frames asked for after the change: encoded at the new rate.
          const k = (await stats(page)).video.keyFramesDecoded;
          await waitStats(page, (x) => x.video.keyFramesDecoded >= k + 3, 10000, 'key frames at the new rate');
          const m = await measure(page, 3000);
          m.qp = (m.b.video.qpSum - m.a.video.qpSum) / (m.b.video.framesDecoded - m.a.video.framesDecoded);
          m.keys = m.b.video.keyFramesDecoded - m.a.video.keyFramesDecoded;
          m.frames = m.b.video.framesDecoded - m.a.video.framesDecoded;
          return m;
        } finally {
          await page.evaluate(() => clearInterval(T.kf));
        }
      };
      // Requests beyond the limits are clamped to 500 kbit/s and the ceiling.
      const low = await rate(100);
      const high = await rate(MAX_BITRATE * 10);
      const logged = [...host.log.matchAll(/битрейт (\d+) кбит\/с/g)].map((x) => Number(x[1]));
      assert.deepEqual(logged.slice(-2), [500, MAX_BITRATE / 1000]);
      console.log(`bit rate: ${Math.round(low.bps / 1000)} kbit/s, mean QP ${low.qp.toFixed(1)} at 500 kbit/s ` +
        `(${low.keys} key frames of ${low.frames}); ${Math.round(high.bps / 1000)} kbit/s, mean QP ${high.qp.toFixed(1)} ` +
        `at ${MAX_BITRATE / 1000} kbit/s (${high.keys} key frames of ${high.frames})`);
      assert.ok(low.qp > high.qp + 2, `mean QP ${low.qp.toFixed(1)} at the floor against ${high.qp.toFixed(1)} at the ceiling`);
      // At the floor the bytes keep to it (with a key frame's overshoot);
      // the test card does not need the ceiling's rate, so only its
      // quantiser shows the ceiling.
      assert.ok(low.bps < 1.5 * 500000, `${Math.round(low.bps)} bit/s at the 500 kbit/s floor`);
      await keepsComing(page, FPS);
    });
  });

  describe('ffmpeg capture (VELORIN_CAPTURE=ffmpeg)', () => {
    let host, s;
    before(async () => {
      host = await startHost(stun, { VELORIN_CAPTURE: 'ffmpeg' });
      s = await openSession(browser, host);
    });
    after(async () => {
      await closeSession(host, s).catch(() => {});
      await host?.stop();
      keepLog(host, 'ffmpeg');
    });

    test('an H.264 session is served by ffmpeg', { timeout: 20000 }, async () => {
      const { page } = s;
      const got = await waitStats(page, (x) => x.video && x.video.framesDecoded > 5, 10000, 'H.264 frames from ffmpeg');
      assert.equal(got.video.mimeType, 'video/H264');
      assert.deepEqual([got.video.frameWidth, got.video.frameHeight], SIZES[0]);
      const flow = await keepsComing(page, 2 * FPS);
      const [video] = await msgs(page, 'video');
      assert.equal(video.native, false);
      assert.match(host.log, /кодек: H264, звук: нет/);
      const ff = host.journal('programs.jsonl').filter((e) => e.program === 'ffmpeg');
      assert.equal(ff.length, 1);
      assert.ok(ff[0].args.includes('h264_videotoolbox') && ff[0].args.includes('Capture screen 0:none'), ff[0].args.join(' '));
      console.log(`ffmpeg H.264: ${got.video.frameWidth}×${got.video.frameHeight}, longest gap ${Math.round(flow.gap)} ms`);
    });

    test('a display switch keeps the browser\'s stream going', { timeout: 20000 }, async () => {
      const { page } = s;
      const a = (await stats(page)).video;
      await send(page, { type: 'screen', index: 1 });
      const b = (await waitStats(page, (x) => x.video.frameWidth === SIZES[1][0] && x.video.frameHeight === SIZES[1][1],
        8000, 'frames of the second display')).video;
      const c = (await waitStats(page, (x) => x.video.framesDecoded > b.framesDecoded + FPS, 5000, 'frames to go on')).video;
      // One stream: the same SSRC and track, sequence numbers and timestamps
      // spliced (a jump would count as loss or stall the decoder).
      assert.equal(c.ssrc, a.ssrc);
      assert.equal(c.trackIdentifier, a.trackIdentifier);
      assert.ok(c.packetsLost <= 5, `${c.packetsLost} packets lost`);
      assert.ok(c.framesDecoded > a.framesDecoded + FPS, `${a.framesDecoded} → ${c.framesDecoded} frames`);
      assert.equal(await page.evaluate(() => T.pc.getReceivers().filter((r) => r.track.kind === 'video').length), 1);
      const ff = host.journal('programs.jsonl').filter((e) => e.program === 'ffmpeg');
      assert.equal(ff.length, 2);
      assert.ok(ff[1].args.includes('Capture screen 1:none'), ff[1].args.join(' '));
      assert.doesNotMatch(host.log, /ffmpeg завершился/);
      console.log(`ffmpeg switch: ${a.frameWidth}×${a.frameHeight} → ${c.frameWidth}×${c.frameHeight}, ` +
        `frames ${a.framesDecoded} → ${c.framesDecoded}, lost ${c.packetsLost}, freezes ${c.freezeCount}`);
    });
  });
});
