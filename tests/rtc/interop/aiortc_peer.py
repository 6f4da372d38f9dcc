"""Interop with aiortc, an independent WebRTC implementation.

aiortc offers the way the browser client does (video and audio receive-only,
data channels "ctl" ordered and "mv" unordered without retransmissions); our
peer (rtc_peer_tool) answers, sends a recorded H.264 stream and echoes every
data-channel message. Checked: the connection comes up, aiortc decodes frames
of the recorded size, messages cross intact both ways and in order on "ctl",
junk sent to our port is dropped, and a peer that vanishes is reported as
"disconnected" and then "failed".

Run inside a private network namespace: tests/lib/netns.sh python3 aiortc_peer.py
"""
import argparse
import asyncio
import json
import os
import random
import re
import socket
import subprocess
import sys
import tempfile
import time

from aiortc import RTCPeerConnection, RTCSessionDescription

HERE = os.path.dirname(os.path.abspath(__file__))
TIMEOUT = 30


def check(cond, what):
    if not cond:
        print("FAIL:", what, flush=True)
        os._exit(1)
    print("ok:", what, flush=True)


class Tool:
    """rtc_peer_tool as a child with JSON lines in both directions."""

    def __init__(self, proc):
        self.proc = proc
        self.events = []
        self.waiters = []
        asyncio.ensure_future(self._read())

    async def _read(self):
        while True:
            line = await self.proc.stdout.readline()
            if not line:
                break
            event = json.loads(line)
            if event.get("event") != "message":
                print("peer:", line.decode().strip()[:200], flush=True)
            self.events.append(event)

    def send(self, obj):
        self.proc.stdin.write((json.dumps(obj) + "\n").encode())

    async def wait(self, pred, what, timeout=TIMEOUT):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for e in self.events:
                if pred(e):
                    return e
            await asyncio.sleep(0.05)
        check(False, what)


async def main(args):
    workdir = tempfile.mkdtemp()
    h264 = os.path.join(workdir, "stream.h264")
    subprocess.run([os.path.join(HERE, "make_h264.sh"), h264, "1280x720", "60"], check=True)

    pc = RTCPeerConnection()
    pc.addTransceiver("video", direction="recvonly")
    pc.addTransceiver("audio", direction="recvonly")
    ctl = pc.createDataChannel("ctl")
    mv = pc.createDataChannel("mv", ordered=False, maxRetransmits=0)
    received = {"ctl": [], "mv": []}
    for ch in (ctl, mv):
        ch.on("message", lambda m, label=ch.label: received[label].append(m))
    frames = []

    @pc.on("track")
    def on_track(track):
        if track.kind != "video":
            return

        async def pull():
            while True:
                try:
                    frame = await track.recv()
                except Exception:
                    return
                frames.append((frame.width, frame.height))

        asyncio.ensure_future(pull())

    await pc.setLocalDescription(await pc.createOffer())
    cmd = [os.environ["RTC_PEER_TOOL"], "--h264", h264, "--seconds", "4"]
    if args.audio:
        cmd.append("--audio")
    proc = await asyncio.create_subprocess_exec(*cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    tool = Tool(proc)
    tool.send({"sdp": pc.localDescription.sdp})
    answer = await tool.wait(lambda e: e["event"] in ("answer", "error"), "answer")
    check(answer["event"] == "answer", "our peer answers aiortc's offer")
    sdp = answer["sdp"]
    offered_h264 = re.findall(r"a=rtpmap:(\d+) H264/90000", pc.localDescription.sdp)
    check(str(answer["video_pt"]) in offered_h264, "negotiated video payload type is one of the offer's H.264 numbers")
    if args.audio:
        check(answer.get("audio_pt") is not None and "opus/48000/2" in sdp, "audio answered with Opus")
    else:
        check(re.search(r"m=audio[^\n]*\r?\n(?:(?!m=).*\n)*a=inactive", sdp) is not None,
              "audio section answered without host audio")
    await pc.setRemoteDescription(RTCSessionDescription(sdp=sdp, type="answer"))

    await tool.wait(lambda e: e.get("state") == "connected", "connection reaches connected")
    # Watch the RTP packets aiortc's video receiver gets, to see NACK answers.
    receiver = pc.getTransceivers()[0].receiver
    seen = []
    handle_rtp = receiver._handle_rtp_packet

    async def spy(packet, arrival_time_ms):
        seen.append(packet.sequence_number)
        return await handle_rtp(packet, arrival_time_ms)

    receiver._handle_rtp_packet = spy
    # Lose three video packets on the way in (before SRTP): aiortc NACKs them
    # and our history must send them again.
    first_seq = 0x12345678 >> 16
    drop = {first_seq + 300, first_seq + 301, first_seq + 305}
    dropped = set(drop)
    ice_transport = receiver.transport.transport
    ice_recv = ice_transport._recv

    async def lossy_recv():
        while True:
            data = await ice_recv()
            if 127 < data[0] < 192 and not 192 <= data[1] <= 223:
                seq = int.from_bytes(data[2:4], "big")
                if seq in drop:
                    drop.discard(seq)
                    continue
            return data

    ice_transport._recv = lossy_recv
    deadline = time.monotonic() + TIMEOUT
    while (ctl.readyState != "open" or mv.readyState != "open") and time.monotonic() < deadline:
        await asyncio.sleep(0.05)
    check(ctl.readyState == "open" and mv.readyState == "open", "both data channels open")
    # Our peer reports each channel on its own output, which can trail
    # aiortc's "open" a little on a busy machine.
    def channels():
        return {e["label"]: e for e in tool.events if e["event"] == "channel"}
    while len(channels()) < 2 and time.monotonic() < deadline:
        await asyncio.sleep(0.05)
    chans = channels()
    check(chans.get("ctl", {}).get("ordered") is True and chans.get("ctl", {}).get("max_retransmits") is None,
          "ctl arrives ordered and reliable")
    check(chans.get("mv", {}).get("ordered") is False and chans.get("mv", {}).get("max_retransmits") == 0,
          "mv arrives unordered with maxRetransmits 0")

    texts = ["c%03d-%s" % (i, "é" * (i % 7)) for i in range(200)]
    for t in texts:
        ctl.send(t)
    for i in range(50):
        mv.send("m%d" % i)
    ctl.send(bytes(range(256)))
    ctl.send("x" * 60000)
    await tool.wait(lambda e: sum(1 for x in tool.events if x["event"] == "message" and x["label"] == "ctl") >= 202,
                    "all ctl messages reach our peer")
    got = [e["data"] for e in tool.events if e["event"] == "message" and e["label"] == "ctl"]
    check(got[:200] == texts, "ctl messages arrive intact and in order")
    check(got[201] == "x" * 60000, "a 60000-byte message arrives whole")
    binary = [e for e in tool.events if e["event"] == "message" and e["label"] == "ctl" and e["binary"]]
    check(len(binary) == 1 and binary[0]["data"] == bytes(range(256)).hex(), "binary message arrives as binary")
    await asyncio.sleep(1)
    mv_got = [e["data"] for e in tool.events if e["event"] == "message" and e["label"] == "mv"]
    check(len(mv_got) >= 45 and set(mv_got) <= {"m%d" % i for i in range(50)}, "mv messages arrive intact")
    t0 = time.monotonic()
    while len(received["ctl"]) < 202 and time.monotonic() - t0 < 10:
        await asyncio.sleep(0.05)
    check(received["ctl"][:200] == ["echo:" + t for t in texts], "our messages reach aiortc in order on ctl")
    check(received["ctl"][200] == b"echo:" + bytes(range(256)), "our binary message reaches aiortc as binary")

    tool.send({"cmd": "send", "label": "ctl", "data": "from-host"})
    t0 = time.monotonic()
    while "from-host" not in received["ctl"] and time.monotonic() - t0 < 10:
        await asyncio.sleep(0.05)
    check("from-host" in received["ctl"], "a message sent by our side arrives")

    await tool.wait(lambda e: e["event"] == "video_done", "video sent", timeout=40)
    await asyncio.sleep(1.5)
    check(len(frames) >= 60, "aiortc decoded %d frames" % len(frames))
    check(all(f == (1280, 720) for f in frames), "every decoded frame is 1280x720")

    check(not drop and all(seen.count(q) == 1 for q in dropped),
          "lost packets are recovered: aiortc's NACKs are answered from our history")
    ssrc = 0x12345678
    sent = next(e for e in tool.events if e["event"] == "video_done")["packets"]
    reports = [s for s in (await receiver.getStats()).values() if s.type == "remote-outbound-rtp" and s.ssrc == ssrc]
    check(reports and sent - 400 <= reports[0].packetsSent <= sent,
          "sender reports count what was sent (%s of %d)" % (reports and reports[0].packetsSent, sent))
    await receiver._send_rtcp_pli(ssrc)
    await tool.wait(lambda e: e["event"] == "keyframe" and e["kind"] == "pli" and e["ssrc"] == ssrc,
                    "a PLI is reported as a keyframe request")

    # Junk aimed at our port: random datagrams, a truncated DTLS record,
    # garbage RTCP. The connection must carry on.
    cand = re.search(r"a=candidate:\S+ 1 udp \d+ (\S+) (\d+) typ host", sdp, re.I)
    host, port = cand.group(1), int(cand.group(2))
    junk = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    rnd = random.Random(7)
    for i in range(300):
        junk.sendto(bytes(rnd.getrandbits(8) for _ in range(rnd.randint(1, 1400))), (host, port))
    junk.sendto(bytes([23, 0xfe, 0xfd, 0, 1, 0, 0, 0, 0, 0, 5, 0x40, 0]), (host, port))
    junk.sendto(bytes([22, 0xfe, 0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x00, 1]), (host, port))
    junk.sendto(bytes([0x80, 200, 0, 6]) + bytes(rnd.getrandbits(8) for _ in range(40)), (host, port))
    junk.sendto(bytes([0x81, 205, 0, 3, 1, 2, 3, 4, 0x12, 0x34, 0x56, 0x78, 0, 1]), (host, port))
    await asyncio.sleep(0.5)
    ctl.send("after-junk")
    await tool.wait(lambda e: e["event"] == "message" and e["data"] == "after-junk", "messages pass after junk")
    check(not any(e.get("state") in ("failed", "closed") for e in tool.events), "junk did not break the connection")

    # Vanish: close aiortc's sockets without a word.
    ice = pc.sctp.transport.transport
    for protocol in ice._connection._protocols:
        protocol.transport.close()
    t0 = time.monotonic()
    await tool.wait(lambda e: e.get("state") == "disconnected", "vanished peer: disconnected", timeout=20)
    await tool.wait(lambda e: e.get("state") == "failed", "vanished peer: then failed", timeout=30)
    print("disconnected/failed after %.1f s" % (time.monotonic() - t0), flush=True)
    tool.send({"cmd": "close"})
    await tool.wait(lambda e: e["event"] == "exit", "our peer exits cleanly")
    rc = await proc.wait()
    check(rc == 0, "our peer exit code 0")
    print("1 passed, 0 failed", flush=True)
    os._exit(0)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--audio", action="store_true")
    asyncio.run(main(parser.parse_args()))
