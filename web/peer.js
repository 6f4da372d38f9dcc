/* ===== Peer connection, statistics, adaptive bitrate ========================= */
function resetAbr() {
  abr.max = 0; abr.bps = 0; abr.sent = 0; abr.minRtt = Infinity; abr.lost = 0; abr.recv = 0; abr.calm = 0;
}

function waitGathering(p, ms) {
  if (p.iceGatheringState === 'complete') return Promise.resolve();
  return new Promise((resolve) => {
    const done = () => {
      clearTimeout(timer);
      p.removeEventListener('icegatheringstatechange', check);
      resolve();
    };
    const check = () => { if (p.iceGatheringState === 'complete') done(); };
    const timer = setTimeout(done, ms);
    p.addEventListener('icegatheringstatechange', check);
  });
}

async function startPeer(iceServers) {
  lastFrames = 0;
  lastPli = 0;
  resetAbr();
  const p = new RTCPeerConnection({ iceServers, bundlePolicy: 'max-bundle' });
  pc = p;
  const receivers = [
    p.addTransceiver('video', { direction: 'recvonly' }).receiver,
    p.addTransceiver('audio', { direction: 'recvonly' }).receiver,
  ];
  for (const r of receivers) {
    try { r.playoutDelayHint = 0; } catch (e) { /* not supported */ }
    try { r.jitterBufferTarget = 0; } catch (e) { /* not supported */ }
  }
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
  ctl = p.createDataChannel('ctl', { ordered: true });
  mv = p.createDataChannel('mv', { ordered: false, maxRetransmits: 0 });
  await p.setLocalDescription(await p.createOffer());
  await waitGathering(p, 2500);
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

