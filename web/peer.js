/* ===== Peer connection, statistics, adaptive bitrate ========================= */
function resetAbr() {
  abr.max = 0; abr.bps = 0; abr.sent = 0; abr.minRtt = Infinity; abr.lost = 0; abr.recv = 0; abr.calm = 0;
}

// A server address as candidates name it: lower case, without a query
// ("?transport=udp").
const serverKey = (url) => String(url).toLowerCase().split('?')[0];

// Resolves when gathering is complete, or as soon as every STUN and TURN
// server the page was given has yielded a candidate (the browser names the
// server that gave each one): what may still come then is from addresses
// that do not reach the servers, or TCP candidates, which the host does not
// use, and the offer does not wait out their time-outs. Without servers, or
// where the browser does not name them, only completion counts. At the
// latest after `ms`.
function waitGathering(p, iceServers, ms) {
  if (p.iceGatheringState === 'complete') return Promise.resolve();
  const waiting = new Set();
  for (const server of iceServers || []) {
    for (const url of [].concat((server && server.urls) || [])) {
      if (/^(stuns?|turns?):/i.test(String(url))) waiting.add(serverKey(url));
    }
  }
  return new Promise((resolve) => {
    const done = () => {
      clearTimeout(timer);
      p.removeEventListener('icegatheringstatechange', check);
      p.removeEventListener('icecandidate', seen);
      resolve();
    };
    const check = () => { if (p.iceGatheringState === 'complete') done(); };
    const seen = (e) => {
      const url = e.url || (e.candidate && e.candidate.url);
      if (!url) return;
      waiting.delete(serverKey(url));
      if (waiting.size === 0) done();
    };
    const timer = setTimeout(done, ms);
    p.addEventListener('icegatheringstatechange', check);
    if (waiting.size) p.addEventListener('icecandidate', seen);
  });
}

// The page's side of a session in the making: the peer connection with its
// two receivers and its two data channels.
function newPeer(config) {
  const p = new RTCPeerConnection(config);
  const receivers = [
    p.addTransceiver('video', { direction: 'recvonly' }).receiver,
    p.addTransceiver('audio', { direction: 'recvonly' }).receiver,
  ];
  for (const r of receivers) {
    try { r.playoutDelayHint = 0; } catch (e) { /* not supported */ }
    try { r.jitterBufferTarget = 0; } catch (e) { /* not supported */ }
  }
  return {
    p,
    ctl: p.createDataChannel('ctl', { ordered: true }),
    mv: p.createDataChannel('mv', { ordered: false, maxRetransmits: 0 }),
    offer: null,
  };
}

// A peer connection set up, offer included, while the socket opens and the
// page signs in, so that "auth_ok" only has to give it the ICE servers and
// start its gathering (kept in `spare`). Browsers that cannot change the
// servers of a peer connection make theirs at "auth_ok" as before.

function prepareSpare() {
  dropSpare();
  if (typeof RTCPeerConnection !== 'function' || typeof RTCPeerConnection.prototype.setConfiguration !== 'function') return;
  try {
    const s = newPeer({ bundlePolicy: 'max-bundle' });
    s.offer = s.p.createOffer().catch(() => null);
    spare = s;
  } catch (e) {
    spare = null;
  }
}

function dropSpare() {
  if (!spare) return;
  try { spare.p.close(); } catch (e) { /* already closed */ }
  spare = null;
}

// The spare with the servers set, or null when there is none or it does not
// take them.
function takeSpare(config) {
  const s = spare;
  spare = null;
  if (!s) return null;
  try {
    s.p.setConfiguration(config);
    return s;
  } catch (e) {
    try { s.p.close(); } catch (err) { /* already closed */ }
    return null;
  }
}

// The offer's Opus line with stereo=1 added: without it Chromium mixes the
// Mac's two channels down to one.
function withStereo(sdp) {
  const m = /a=rtpmap:(\d+) opus\/48000/i.exec(sdp || '');
  if (!m) return sdp;
  return sdp.replace(new RegExp('a=fmtp:' + m[1] + ' ([^\r\n]*)'), (line, params) =>
    /(^|;)\s*stereo=/.test(params) ? line : 'a=fmtp:' + m[1] + ' ' + params + ';stereo=1');
}

async function startPeer(iceServers) {
  lastFrames = 0;
  lastPli = 0;
  resetAbr();
  const config = { iceServers, bundlePolicy: 'max-bundle' };
  const made = takeSpare(config) || newPeer(config);
  const p = made.p;
  pc = p;
  $sndBtn.hidden = true;
  $dot.classList.remove('ok');
  $statsText.textContent = tr('connecting');
  p.ontrack = (ev) => {
    if (pc !== p) return;
    const stream = ev.streams && ev.streams[0];
    if (stream) {
      if ($v.srcObject !== stream) $v.srcObject = stream;
    } else {
      const cur = $v.srcObject;
      // A stream left from an earlier connection holds only ended tracks.
      if (!(cur instanceof MediaStream) || cur.getTracks().some((t) => t.readyState === 'ended')) $v.srcObject = new MediaStream();
      $v.srcObject.addTrack(ev.track);
    }
    if (ev.track.kind === 'audio') $sndBtn.hidden = false;
    const play = $v.play();
    if (play) play.catch(() => { /* stays muted until a gesture */ });
  };
  p.onconnectionstatechange = () => {
    if (pc === p && p.connectionState === 'failed') scheduleReconnect(tr('dropped'));
  };
  ctl = made.ctl;
  mv = made.mv;
  const offer = (made.offer && await made.offer) || await p.createOffer();
  if (pc !== p) throw new Error('superseded');
  await p.setLocalDescription({ type: offer.type, sdp: withStereo(offer.sdp) });
  await waitGathering(p, iceServers, 2500);
  if (pc !== p) throw new Error('superseded');
  if (!isOpen(ws)) throw new Error('signalling closed');
  ws.send(JSON.stringify({ type: 'offer', sdp: p.localDescription.sdp }));
  statsTimer = setInterval(updateStats, 1000);
}

function routeLabel(report, pair) {
  const local = report.get(pair.localCandidateId), remote = report.get(pair.remoteCandidateId);
  const lt = local && local.candidateType, rt = remote && remote.candidateType;
  if (lt === 'relay' || rt === 'relay') return tr('routeRelay');
  if (lt === 'host' && rt === 'host') return tr('routeLan');
  return tr('routeDirect');
}

async function updateStats() {
  const p = pc;
  if (!p) return;
  let report;
  try { report = await p.getStats(); } catch (e) { return; }
  if (pc !== p) return;
  let rtt = null, route = null, frames = 0, width = 0, height = 0, lost = 0, received = 0;
  report.forEach((s) => {
    if (s.type === 'candidate-pair') {
      if (s.state === 'succeeded' && s.nominated && typeof s.currentRoundTripTime === 'number') {
        rtt = Math.round(s.currentRoundTripTime * 1000);
        route = routeLabel(report, s);
      }
    } else if (s.type === 'inbound-rtp' && s.kind === 'video') {
      frames = s.framesDecoded || 0;
      width = s.frameWidth || 0;
      height = s.frameHeight || 0;
      lost = s.packetsLost || 0;
      received = s.packetsReceived || 0;
      const requests = (s.pliCount || 0) + (s.firCount || 0);
      if (requests > lastPli && isOpen(ws)) ws.send('{"type":"keyframe"}');
      lastPli = requests;
    }
  });
  const fps = frames - lastFrames;
  lastFrames = frames;
  const connected = p.connectionState === 'connected';
  if (connected) adaptBitrate(rtt, lost, received);
  $dot.classList.toggle('ok', connected);
  if (!connected) {
    $statsText.textContent = p.connectionState;
    return;
  }
  const parts = [rtt === null ? '—' : rtt + ' ' + tr('ms'), fps + ' fps'];
  if (width) parts.push(width + '×' + height);
  if (abr.sent) parts.push((abr.sent / 1e6).toFixed(1) + ' ' + tr('mbps'));
  if (route) parts.push(route);
  $statsText.textContent = parts.join(' · ');
}

// One step of the encoder's target: loss above 2 % or a round-trip time more
// than 80 ms above its minimum (packets queueing) cuts it by 30 %; three calm
// seconds raise it by 10 % a second up to the ceiling.
function adaptBitrate(rtt, lost, recv) {
  if (!abr.max || !isOpen(ws)) return;
  const hasRtt = typeof rtt === 'number' && Number.isFinite(rtt);
  const newLost = Math.max(0, lost - abr.lost), newRecv = Math.max(0, recv - abr.recv);
  abr.lost = lost;
  abr.recv = recv;
  if (hasRtt) abr.minRtt = Math.min(abr.minRtt, rtt);
  const loss = newLost + newRecv > 0 ? newLost / (newLost + newRecv) : 0;
  const queued = hasRtt && rtt > abr.minRtt + 80;
  if (!abr.bps) abr.bps = abr.max;
  if (loss > 0.02 || queued) {
    abr.bps = Math.max(ABR_MIN, abr.bps * 0.7);
    abr.calm = 0;
  } else {
    abr.calm += 1;
    if (abr.calm >= 3) abr.bps = Math.min(abr.max, abr.bps * 1.1);
  }
  if (Math.abs(abr.bps - abr.sent) > abr.sent * 0.05) {
    abr.sent = abr.bps;
    ws.send(JSON.stringify({ type: 'bitrate', bps: Math.round(abr.bps) }));
  }
}

