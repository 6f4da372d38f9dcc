"""The ffmpeg road against aiortc: a viewer that offers only VP8 is served by
an ffmpeg child (on the simulated Mac the sim/ffmpeg stand-in running
Debian's ffmpeg), whose RTP the host forwards onto the video track. The
picture is the simulated Mac's own screen, as the native road shows it, typed
text and pointer included; frames keep coming once they have started.

Runs only inside a private network namespace (tests/lib/netns.sh).
"""
import asyncio
import json
import multiprocessing
import os
import socket
import struct
import time

import numpy
import pytest
from aiortc import RTCConfiguration, RTCPeerConnection, RTCRtpSender, RTCSessionDescription
from host import Host
from viewer import Viewer, until

pytestmark = pytest.mark.skipif(os.environ.get("VELORIN_IN_NETNS") != "1",
                                reason="WebRTC tests run inside tests/lib/netns.sh")

SOURCE = os.environ.get("VELORIN_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
PASSWORD = "дорога-9"
FPS = 20
WIDTH = 640  # the default display, 1512x982 points, is captured at 640x414
SIZE = (640, 414)
SPRAY = b"SPRAYED!"


def host_env(**extra):
    env = {"VELORIN_PASSWORD": PASSWORD, "VELORIN_FPS": FPS, "VELORIN_WIDTH": WIDTH, "VELORIN_BITRATE": "3M",
           "VELORIN_STUN": f"stun:{os.environ['NETNS_B']}:3478",
           "VELORIN_FFMPEG": os.path.join(SOURCE, "sim", "ffmpeg")}
    env.update(extra)
    return env


class Session:
    """One aiortc viewer offering only `mime` for video; keeps every decoded
    frame's luma with the time it came."""

    def __init__(self, host, mime, spy=False):
        self.host, self.mime, self.spy = host, mime, spy
        self.frames = []  # (monotonic time, luma as a 2-D array)
        self.payloads = []  # with spy: every video RTP payload received
        self.pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
        self.tasks = []

    async def __aenter__(self):
        pc = self.pc
        video = pc.addTransceiver("video", direction="recvonly")
        video.setCodecPreferences([c for c in RTCRtpSender.getCapabilities("video").codecs if c.mimeType == self.mime])
        self.ctl = pc.createDataChannel("ctl")
        self.mv = pc.createDataChannel("mv", ordered=False, maxRetransmits=0)
        pc.on("track", self.on_track)
        self.viewer = Viewer(self.host.port)
        v = await self.viewer.__aenter__()
        assert (await v.sign_in(PASSWORD))["type"] == "auth_ok"
        await pc.setLocalDescription(await pc.createOffer())
        await v.send({"type": "offer", "sdp": pc.localDescription.sdp})
        answer = await self.next("answer")
        await pc.setRemoteDescription(RTCSessionDescription(sdp=answer["sdp"], type="answer"))
        if self.spy:
            receiver = video.receiver
            handle = receiver._handle_rtp_packet

            async def spy(packet, arrival_time_ms):
                self.payloads.append(bytes(packet.payload))
                return await handle(packet, arrival_time_ms)

            receiver._handle_rtp_packet = spy
        assert await self.next("status", 20) == {"type": "status", "text": "connected"}
        self.connected = time.monotonic()
        return self

    async def __aexit__(self, *exc):
        await self.viewer.__aexit__(*exc)
        await self.pc.close()

    async def next(self, kind, timeout=15):
        deadline = time.monotonic() + timeout
        while True:
            msg = await self.viewer.recv(max(0.1, deadline - time.monotonic()))
            assert msg is not None, f"socket closed while waiting for {kind}"
            if msg["type"] == kind:
                return msg

    def on_track(self, track):
        async def pull():
            while True:
                try:
                    frame = await track.recv()
                except Exception:
                    return
                self.frames.append((time.monotonic(), frame.to_ndarray(format="gray").astype(numpy.int16)))

        self.tasks.append(asyncio.ensure_future(pull()))

    async def frame_after(self, t, timeout=20):
        """The first frame decoded after monotonic time `t`."""
        await until(lambda: any(at > t for at, _ in self.frames), f"a frame after {t:.1f}", timeout)
        return next(f for at, f in self.frames if at > t)

    async def type_and_point(self, text, x, y):
        """Text on "ctl", the pointer on "mv"; returns once both are in the
        simulated Mac's input journal, and a frame drawn after that must show
        them."""
        await until(lambda: self.ctl.readyState == "open" and self.mv.readyState == "open", "data channels open")
        before = len(self.host.journal("input.jsonl"))
        self.mv.send(json.dumps({"t": "m", "x": x, "y": y}))
        self.ctl.send(json.dumps({"t": "txt", "s": text}))
        await asyncio.to_thread(self.host.wait_journal,
                                lambda e: sum(1 for e in self.host.journal("input.jsonl")[before:]
                                              if e["type"] in ("key_down", "mouse_moved")) >= len(text) + 1,
                                10, "input.jsonl")
        # The card shows them from its next frame on; frames encoded before
        # may still be on their way.
        return time.monotonic() + 1.0


def block_means(a, block=8):
    h, w = (a.shape[0] // block) * block, (a.shape[1] // block) * block
    return a[:h, :w].reshape(h // block, block, w // block, block).mean(axis=(1, 3))


def matching(a, b, where=None, tolerance=12):
    """The share of 8×8 squares (of those in `where`) whose mean luma differs
    by less than `tolerance` between two pictures of one size."""
    same = numpy.abs(block_means(a) - block_means(b)) < tolerance
    return float(same[where].mean() if where is not None else same.mean())


def test_the_ffmpeg_road_shows_the_simulated_screen_with_input():
    with Host(env=host_env()) as host:
        host.wait_for(r"Открой в браузере")

        async def go():
            # The native road's picture of the same screen, before and after
            # the input.
            async with Session(host, "video/H264") as native:
                # Past the first second: the encoder has settled on the picture.
                # Two frames half a second apart, before the input and after:
                # what differs between them (the moving square, the counter,
                # the clock) is left out of the comparison below.
                plain = await native.frame_after(native.connected + 1.0)
                plain2 = await native.frame_after(time.monotonic() + 0.5)
                after = await native.type_and_point("THE QUICK BROWN FOX JUMPS OVER", 0.4, 0.6)
                typed = await native.frame_after(after)
                typed2 = await native.frame_after(time.monotonic() + 0.5)
            await asyncio.to_thread(host.wait_journal, lambda e: e["args"][-1:] == [
                'display notification "Удалённый доступ отключён" with title "Velorin"'])
            async with Session(host, "video/VP8") as road:
                await host_log(host, r"запускаю ffmpeg: .*libvpx")
                first = await road.frame_after(road.connected, timeout=30)
                assert first.shape == (SIZE[1], SIZE[0])
                start = road.frames[0][0]
                seen = await road.frame_after(start + 1.0)
            return plain, plain2, typed, typed2, seen

        plain, plain2, typed, typed2, seen = asyncio.run(go())
        assert plain.shape == typed.shape == seen.shape == (SIZE[1], SIZE[0])
        # Where the input changed the native picture (the text, the pointer),
        # among the blocks that stand still while nobody types.
        differ = lambda a, b: numpy.abs(block_means(a) - block_means(b)) >= 12
        changed = differ(typed, plain) & ~differ(plain, plain2) & ~differ(typed, typed2)
        overall = matching(seen, typed)
        with_input, without = matching(seen, typed, changed), matching(seen, plain, changed)
        print(f"ffmpeg road against the native road: {overall:.3f} of the picture's blocks match; of the "
              f"{int(changed.sum())} blocks the input changed, {with_input:.3f} match the picture with input, "
              f"{without:.3f} the one before")
        assert overall > 0.95  # the same screen
        assert with_input > 0.5 and with_input > without + 0.2  # with the text and the pointer on it


async def host_log(host, pattern):
    return await asyncio.to_thread(host.wait_for, pattern)


def spray(journal, stop, sprayed):
    """Another local process: waits for the ffmpeg stand-in's entry in the
    simulated Mac's journal (it journals its command line first thing), then
    floods the forwarder's port named there with RTP until `stop` is set;
    `sprayed` gets the number of packets sent."""
    port = None
    while port is None and not stop.is_set():
        try:
            with open(journal, encoding="utf-8") as f:
                lines = [line for line in f if line.endswith("\n")]
        except FileNotFoundError:
            lines = []
        for line in lines:
            e = json.loads(line)
            if e["program"] == "ffmpeg":
                port = int(e["args"][-1].split(":")[2].split("?")[0])
                break
        else:
            time.sleep(0.002)
    n = 0
    if port is not None:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            while not stop.is_set():
                header = struct.pack("!BBHII", 0x80, 102, n & 0xFFFF, n * 3000, 0xBAD5EED)
                try:
                    s.sendto(header + b"\x10" + SPRAY * 40, ("127.0.0.1", port))
                except OSError:
                    pass
                n += 1
                if n % 64 == 0:
                    time.sleep(0.001)
    sprayed.value = n


def test_a_local_sprayer_cannot_take_over_the_picture():
    """Another local process learns the forwarder's port from the ffmpeg
    command line and floods it with RTP from the moment the child is started,
    racing the child: the viewer gets ffmpeg's frames and none of its packets.
    The sprayer is a process of its own, as it would be: a thread of the test
    would take the viewer's interpreter lock, and on a busy machine starve
    the viewer until its connection fails."""
    with Host(env=host_env()) as host:
        host.wait_for(r"Открой в браузере")
        ctx = multiprocessing.get_context("fork")
        stop, sprayed = ctx.Event(), ctx.Value("q", 0)
        sprayer = ctx.Process(target=spray, args=(os.path.join(host.sim_dir, "programs.jsonl"), stop, sprayed),
                              daemon=True)
        sprayer.start()

        async def go():
            async with Session(host, "video/VP8", spy=True) as road:
                try:
                    await road.frame_after(road.connected, timeout=30)
                    # Frames keep coming while the flood goes on (however
                    # slowly a busy machine decodes them).
                    await until(lambda: len(road.frames) > FPS, f"more than {FPS} frames during the flood", 60)
                except AssertionError as e:
                    print(e)
                return road

        try:
            road = asyncio.run(go())
        finally:
            stop.set()
            sprayer.join(10)
        foreign = sum(1 for p in road.payloads if SPRAY in p)
        print(f"sprayed {sprayed.value} packets; the viewer got {len(road.payloads)} video packets, {foreign} of them "
              f"sprayed, and decoded {len(road.frames)} frames")
        assert sprayed.value > 1000
        assert foreign == 0
        assert len(road.frames) > FPS
