// Browser side of the WebRTC interop tests: the page script that makes an
// offer shaped like the browser client's (video and audio receive-only, data
// channels "ctl" ordered and "mv" unordered without retransmissions), takes
// the answer and gathers what arrives. Loaded into the page by chromium_peer.js.
window.rtcTest = {
  received: { ctl: [], mv: [] },
  frames: 0,
  async offer(relayOnly, iceServers) {
    const pc = new RTCPeerConnection({
      iceServers, bundlePolicy: 'max-bundle', iceTransportPolicy: relayOnly ? 'relay' : 'all' });
    this.pc = pc;
    pc.addTransceiver('video', { direction: 'recvonly' });
    pc.addTransceiver('audio', { direction: 'recvonly' });
    this.ctl = pc.createDataChannel('ctl', { ordered: true });
    this.mv = pc.createDataChannel('mv', { ordered: false, maxRetransmits: 0 });
    for (const ch of [this.ctl, this.mv]) ch.onmessage = (e) => this.received[ch.label].push(e.data);
    pc.ontrack = (e) => {
      if (e.track.kind !== 'video') return;
      const v = document.createElement('video');
      v.muted = true;
      v.autoplay = true;
      v.srcObject = new MediaStream([e.track]);
      document.body.appendChild(v);
    };
    await pc.setLocalDescription(await pc.createOffer());
    await new Promise((resolve) => {
      if (pc.iceGatheringState === 'complete') return resolve();
      pc.onicegatheringstatechange = () => pc.iceGatheringState === 'complete' && resolve();
      setTimeout(resolve, 5000);
    });
    return pc.localDescription.sdp;
  },
  async answer(sdp) {
    await this.pc.setRemoteDescription({ type: 'answer', sdp });
  },
  state() {
    return {
      connection: this.pc.connectionState,
      ctl: this.ctl.readyState,
      mv: this.mv.readyState,
    };
  },
  send(label, text) {
    this[label].send(text);
  },
  async stats() {
    const out = { video: null, pair: null };
    const report = await this.pc.getStats();
    report.forEach((s) => {
      if (s.type === 'inbound-rtp' && s.kind === 'video') {
        out.video = { framesDecoded: s.framesDecoded || 0, width: s.frameWidth || 0, height: s.frameHeight || 0,
                      codecId: s.codecId || '', packetsReceived: s.packetsReceived || 0 };
      }
    });
    // The pair in use is the one the transport names.
    report.forEach((s) => {
      if (s.type !== 'transport') return;
      out.srtpCipher = s.srtpCipher;
      const pair = s.selectedCandidatePairId && report.get(s.selectedCandidatePairId);
      if (pair) {
        const local = report.get(pair.localCandidateId), remote = report.get(pair.remoteCandidateId);
        out.pair = { local: local && local.candidateType, remote: remote && remote.candidateType };
      }
    });
    return out;
  },
};
