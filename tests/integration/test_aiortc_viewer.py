"""The built host against aiortc, a WebRTC peer written independently of ours,
playing the browser: it signs in with the proof, offers what the browser
client offers (video and audio receive-only, data channels "ctl" ordered and
"mv" unordered without retransmissions) and then watches what arrives: H.264
frames it decodes, Opus sound it decodes, the answers to control messages,
and its input in the simulated Mac's journal.

aiortc's offer numbers H.264 as payload type 125 (and lists VP8 first), so the
host must send with the number the offer gave, not the one it registered.

Runs only inside a private network namespace (tests/lib/netns.sh).
"""
import asyncio
import copy
import json
import os
import re
import time

import numpy
import pytest
from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription
from aiortc.codecs import CODECS
from host import Host
from viewer import Viewer, until

pytestmark = pytest.mark.skipif(os.environ.get("VELORIN_IN_NETNS") != "1",
                                reason="WebRTC tests run inside tests/lib/netns.sh")

PASSWORD = "секрет-7"
FPS = 20
# Two displays in points; at width 640 they are captured at 640x414 and 640x400.
DISPLAYS = "1512x982,1280x800@1512,0"
SIZES = [(640, 414), (640, 400)]
H264_PT = 125


def h264_as_125():
    """aiortc's own codec list, reduced to VP8 and the constrained-baseline
    H.264 renumbered 125, without RTX."""
    video = CODECS["video"]
    vp8 = next(c for c in video if c.mimeType == "video/VP8")
    h264 = copy.deepcopy(next(c for c in video if c.mimeType == "video/H264"
                              and c.parameters.get("profile-level-id") == "42e01f"))
    h264.payloadType = H264_PT
    video[:] = [vp8, h264]


class Watch:
    """What aiortc receives: RTP packets per kind, decoded frames, data."""

    def __init__(self, pc):
        self.pc = pc
        self.video_frames = []  # (monotonic time, width, height)
        self.audio = []  # decoded stereo samples, one array per frame
        self.audio_rate = set()
        self.rtp = {"video": [], "audio": []}  # (monotonic time, payload type, first payload byte)
        self.tasks = []
        pc.on("track", self.on_track)

    def spy(self):
        """Records every RTP packet before aiortc handles it."""
        for t in self.pc.getTransceivers():
            receiver, kind = t.receiver, t.kind
            handle = receiver._handle_rtp_packet

            async def spy(packet, arrival_time_ms, handle=handle, kind=kind):
                self.rtp[kind].append((time.monotonic(), packet.payload_type, packet.payload[:1]))
                return await handle(packet, arrival_time_ms)

            receiver._handle_rtp_packet = spy

    def on_track(self, track):
        async def pull():
            while True:
                try:
                    frame = await track.recv()
                except Exception:
                    return
                if track.kind == "video":
                    self.video_frames.append((time.monotonic(), frame.width, frame.height))
                else:
                    self.audio_rate.add(frame.sample_rate)
                    self.audio.append(frame.to_ndarray().reshape(-1, 2))

        self.tasks.append(asyncio.ensure_future(pull()))

    def frames_since(self, t):
        return [f for f in self.video_frames if f[0] >= t]

    def key_frames_since(self, t):
        """STAP-A packets: the parameter sets go out only in front of a key frame."""
        return sum(1 for when, _, first in self.rtp["video"] if when >= t and first and first[0] & 0x1F == 24)


async def next_of(viewer, kind, timeout=10):
    """The next message of that type; others are kept in viewer.received."""
    deadline = time.monotonic() + timeout
    while True:
        msg = await viewer.recv(max(0.1, deadline - time.monotonic()))
        assert msg is not None, f"socket closed while waiting for {kind}"
        if msg["type"] == kind:
            return msg


async def sign_in_and_connect(v, pc):
    """Signs in, offers and waits for the host's "connected"."""
    assert (await v.sign_in(PASSWORD))["type"] == "auth_ok"
    await pc.setLocalDescription(await pc.createOffer())
    await v.send({"type": "offer", "sdp": pc.localDescription.sdp})
    answer = await next_of(v, "answer")
    await pc.setRemoteDescription(RTCSessionDescription(sdp=answer["sdp"], type="answer"))
    assert await next_of(v, "status", timeout=15) == {"type": "status", "text": "connected"}


def peak_hz(samples):
    spectrum = numpy.abs(numpy.fft.rfft(samples * numpy.hanning(len(samples))))
    return numpy.argmax(spectrum) * 48000 / len(samples)


async def log_line(host, pattern):
    """Waits for a host log line without stopping aiortc's event loop."""
    return await asyncio.to_thread(host.wait_for, pattern)


def input_events(host):
    return host.journal("input.jsonl")


def test_aiortc_views_and_controls_the_simulated_mac():
    h264_as_125()
    env = {"VELORIN_PASSWORD": PASSWORD, "VELORIN_SIM_DISPLAYS": DISPLAYS, "VELORIN_FPS": FPS,
           "VELORIN_WIDTH": 640, "VELORIN_BITRATE": "3M", "VELORIN_STUN": f"stun:{os.environ['NETNS_B']}:3478",
           "VELORIN_LOG": "info,velorin::session=debug"}
    with Host(env=env) as host:
        host.wait_for(r"Открой в браузере")
        asyncio.run(session(host))


async def session(host):
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    try:
        await drive(host, pc)
    finally:
        await pc.close()  # aiortc's decoder threads would keep the process alive


async def drive(host, pc):
    watch = Watch(pc)
    pc.addTransceiver("video", direction="recvonly")
    pc.addTransceiver("audio", direction="recvonly")
    ctl = pc.createDataChannel("ctl")
    mv = pc.createDataChannel("mv", ordered=False, maxRetransmits=0)

    async with Viewer(host.port) as v:
        ok = await v.sign_in(PASSWORD)
        assert ok["type"] == "auth_ok", ok
        await pc.setLocalDescription(await pc.createOffer())
        offer = pc.localDescription.sdp
        assert f"a=rtpmap:{H264_PT} H264/90000" in offer and "a=rtpmap:102" not in offer
        await v.send({"type": "offer", "sdp": offer})
        answer = await next_of(v, "answer")
        await log_line(host, r"INFO  velorin::session\] кодек: H264, звук: Opus$")
        assert re.search(rf"a=rtpmap:{H264_PT} H264/90000", answer["sdp"]), answer["sdp"]
        await pc.setRemoteDescription(RTCSessionDescription(sdp=answer["sdp"], type="answer"))
        watch.spy()

        # The connect sequence, in its order.
        assert await next_of(v, "status") == {"type": "status", "text": "connected"}
        assert await v.recv() == {"type": "screens", "current": 0, "list": [
            {"w": 1512, "h": 982, "main": True}, {"w": 1280, "h": 800, "main": False}]}
        assert await v.recv() == {"type": "permissions", "screen": True, "input": True}
        assert await v.recv() == {"type": "video", "native": True, "max_bitrate": 3000000}
        await log_line(host, r"INFO  velorin::session\] WebRTC: connected$")
        await log_line(host, rf"INFO  velorin::native\] нативный захват: экран 1, 640×414, {FPS} fps, 3000 кбит/с$")
        await asyncio.to_thread(host.wait_journal,
                                lambda e: e["program"] == "/usr/bin/caffeinate" and e["args"] == ["-d", "-u"])

        # Video: decoded at the capture size, at about the configured rate,
        # every packet under the offer's payload type.
        await until(lambda: len(watch.video_frames) >= 10, "first decoded frames", timeout=15)
        start = time.monotonic()
        await asyncio.sleep(3)
        frames = watch.frames_since(start)
        rate = len(frames) / 3
        print(f"decoded {len(frames)} frames in 3 s: {rate:.1f} fps (configured {FPS})")
        assert 0.6 * FPS <= rate <= 1.3 * FPS
        assert {(w, h) for _, w, h in watch.video_frames} == {SIZES[0]}
        assert {pt for _, pt, _ in watch.rtp["video"]} == {H264_PT}

        # Sound: Opus decoded by aiortc, the simulated Mac's two tones.
        await until(lambda: len(watch.audio) >= 50, "a second of sound")
        sound = numpy.concatenate(watch.audio[-25:]).astype(float)  # the last half second
        left, right = peak_hz(sound[:, 0]), peak_hz(sound[:, 1])
        print(f"sound: {len(watch.audio)} frames at {watch.audio_rate} Hz, tones {left:.0f} Hz and {right:.0f} Hz")
        assert watch.audio_rate == {48000}
        assert abs(left - 440) <= 4 and abs(right - 660) <= 4
        opus_pt = int(re.search(r"a=rtpmap:(\d+) opus/48000", offer).group(1))
        assert {pt for _, pt, _ in watch.rtp["audio"]} == {opus_pt}

        # "keyframe": a request forces a key frame, four a second at most
        # on the host's clock (moved on here between the requests).
        for _ in range(3):
            asked = time.monotonic()
            await v.send({"type": "keyframe"})
            await until(lambda: watch.key_frames_since(asked) > 0, "a requested key frame")
            await asyncio.to_thread(host.advance_clock, 1)
        # A flood of requests, one per frame, forces no more than that: the
        # stream does not turn into key frames only.
        flood = time.monotonic()
        for _ in range(40):
            seen = len(watch.video_frames)
            await v.send({"type": "keyframe"})
            await until(lambda: len(watch.video_frames) > seen, "the next frame")
        elapsed = time.monotonic() - flood
        forced = watch.key_frames_since(flood)
        print(f"key frames: {forced} of 40 frames in {elapsed:.1f} s, each asked for one")
        # Four a second from the requests, one every two seconds unasked.
        assert forced <= 2 + elapsed * 4 + elapsed / 2, (forced, elapsed)

        # "bitrate" is clamped to 500000..the configured maximum.
        await v.send({"type": "bitrate", "bps": 100})
        await log_line(host, r"DEBUG velorin::session\] битрейт 500 кбит/с$")
        await v.send({"type": "bitrate", "bps": 4294967295})
        await log_line(host, r"DEBUG velorin::session\] битрейт 3000 кбит/с$")

        # Connected before the deadline: 45 s more on the host's clock end nothing.
        await asyncio.to_thread(host.advance_clock, 45)
        await asyncio.sleep(0.3)
        await v.send({"type": "ping"})
        assert await v.recv() == {"type": "pong"}, "no TURN hint for a connected session"

        # The second display: the host switches capture and the picture's size.
        await v.send({"type": "screen", "index": 1})
        assert await next_of(v, "screens") == {"type": "screens", "current": 1, "list": [
            {"w": 1512, "h": 982, "main": True}, {"w": 1280, "h": 800, "main": False}]}
        await log_line(host, r"INFO  velorin::session\] переключаю на экран 1$")
        await log_line(host, rf"INFO  velorin::native\] нативный захват: экран 2, 640×400, {FPS} fps, 3000 кбит/с$")
        await until(lambda: watch.video_frames[-1][1:] == SIZES[1], "frames of the second display")
        switched = time.monotonic()
        await asyncio.sleep(1)
        assert {(w, h) for _, w, h in watch.frames_since(switched)} == {SIZES[1]}
        assert len(watch.frames_since(switched)) >= 0.5 * FPS, "the stream goes on after the switch"

        # Input: the pointer on "mv", text on "ctl", onto the second display.
        await until(lambda: ctl.readyState == "open" and mv.readyState == "open", "data channels open")
        for x in (0.1, 0.3, 0.5):
            mv.send(json.dumps({"t": "m", "x": x, "y": 0.5}))
        ctl.send(json.dumps({"t": "txt", "s": "hé"}))
        moved = await asyncio.to_thread(host.wait_journal, lambda e: e["type"] == "mouse_moved"
                                        and (e["x"], e["y"]) == (1512 + 0.5 * 1279, 0.5 * 799), 10, "input.jsonl")
        assert moved[0]["delivered"]
        typed = await asyncio.to_thread(host.wait_journal, lambda e: e["type"] == "key_down", 10, "input.jsonl")
        assert "".join(e["text"] for e in input_events(host) if e["type"] == "key_down") == "hé", typed

        # aiortc leaves: the connection closes and the session ends as a
        # session does, telling the viewer why.
        caffeinate = next(e["pid"] for e in host.journal()
                          if e["program"] == "/usr/bin/caffeinate" and e["args"] == ["-d", "-u"])
        await pc.close()
        assert await next_of(v, "error", timeout=15) == {"type": "error", "text": "соединение: closed"}
        await v.closed()
    host.wait_for(r"INFO  velorin::session\] WebRTC: closed$")
    host.wait_for(r"WARN  velorin\] сессия завершилась с ошибкой: соединение: closed$")
    host.wait_journal(lambda e: e["args"][-1:] == ['display notification "Удалённый доступ отключён" '
                                                   'with title "Velorin"'])
    assert not os.path.exists(f"/proc/{caffeinate}"), "the display wake-up ended with the session"
    assert sum(l.endswith("WebRTC: closed") for l in host.err) == 1, "one state change, one line"
    complaints = [l for l in host.err if re.match(r"\[\S+ (WARN |ERROR) velorin", l)]
    assert complaints == [l for l in host.err if l.endswith("сессия завершилась с ошибкой: соединение: closed")]
    for t in watch.tasks:
        t.cancel()


def test_an_ffmpeg_that_ends_by_itself_ends_the_session(tmp_path):
    """The fallback pipeline's child dies under a connected viewer: the
    session ends with the child's exit status and the permission hint."""
    h264_as_125()
    dying = tmp_path / "ffmpeg"
    dying.write_text("#!/bin/sh\necho 'avfoundation: capture stopped' >&2\nsleep 1\nexit 3\n")
    dying.chmod(0o755)
    env = {"VELORIN_PASSWORD": PASSWORD, "VELORIN_CAPTURE": "ffmpeg", "VELORIN_FFMPEG": str(dying),
           "VELORIN_STUN": f"stun:{os.environ['NETNS_B']}:3478"}
    with Host(env=env) as host:
        host.wait_for(r"Открой в браузере")

        async def go():
            pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
            try:
                pc.addTransceiver("video", direction="recvonly")
                pc.createDataChannel("ctl")
                async with Viewer(host.port) as v:
                    await sign_in_and_connect(v, pc)
                    err = await next_of(v, "error", timeout=15)
                    assert err["text"] == "ffmpeg завершился (exit status: 3). Проверь разрешение «Запись экрана»", err
                    await v.closed()
            finally:
                await pc.close()

        asyncio.run(go())
        host.wait_for(r"WARN  velorin\] сессия завершилась с ошибкой: ffmpeg завершился \(exit status: 3\)")
        host.wait_journal(lambda e: e["args"][-1] == 'display notification "Удалённый доступ отключён" with title "Velorin"')


def test_nothing_runs_for_a_viewer_before_its_offer_and_leaving_is_no_error():
    """Two viewers sign in and only ping: nothing is captured for them. A
    third offers, watches and leaves as the page's Exit does (the peer
    connection closed, then the socket): a normal end, no error."""
    h264_as_125()
    env = {"VELORIN_PASSWORD": PASSWORD, "VELORIN_FPS": FPS, "VELORIN_WIDTH": 640,
           "VELORIN_STUN": f"stun:{os.environ['NETNS_B']}:3478"}
    with Host(env=env) as host:
        host.wait_for(r"Открой в браузере")

        async def go():
            idle = [Viewer(host.port) for _ in range(2)]
            for v in idle:
                await v.__aenter__()
                assert (await v.sign_in(PASSWORD))["type"] == "auth_ok"
            for _ in range(3):
                for v in idle:
                    await v.send({"type": "ping"})
                    assert await next_of(v, "pong") == {"type": "pong"}
            pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
            watch = Watch(pc)
            try:
                pc.addTransceiver("video", direction="recvonly")
                pc.createDataChannel("ctl")
                async with Viewer(host.port) as v:
                    await sign_in_and_connect(v, pc)
                    await until(lambda: len(watch.video_frames) >= 3, "first decoded frames", timeout=15)
                    # Exit: the page closes its peer connection, then its socket.
                    await pc.close()
                    await log_line(host, r"INFO  velorin::session\] WebRTC: closed$")
            finally:
                await pc.close()
                for t in watch.tasks:
                    t.cancel()
            for v in idle:
                await v.send({"type": "ping"})
                assert await next_of(v, "pong") == {"type": "pong"}
                await v.__aexit__()

        asyncio.run(go())
        host.wait_journal(lambda e: e["args"][-1:] == ['display notification "Удалённый доступ отключён" '
                                                       'with title "Velorin"'])
        host.kill()
        # One capture, the watching viewer's; no complaint about its exit.
        captures = [l for l in host.err if "нативный захват" in l]
        complaints = [l for l in host.err if re.match(r"\[\S+ (WARN |ERROR) velorin", l)]
        assert (len(captures), complaints) == (1, []), captures
