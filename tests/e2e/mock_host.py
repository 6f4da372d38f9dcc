#!/usr/bin/python3
"""A test double of the Velorin host, for the browser client's end-to-end tests.

It serves the built page (build/web/index.html) at "/" and speaks the signalling protocol on "/ws" as
the browser sees the real host speak it: challenge and proof check with the
lock-out, or the approval step when no password is set; auth_ok with the ICE
servers; the wait for the offer with pings answered; an aiortc answer with a
video track (a test card of a known size) and a silent audio track; on
"connected" the status, screens, permissions and video messages; then screen,
keyframe, bitrate and ping handling, kicks between sessions, and "error" when
the peer connection fails.

It is a double, not the product: no capture, no input injection, no menu.

Protocol with the test (JSON lines):
  stdout  {"event": "listening", "port": N}
          {"event": "open", "sid": N}                     a socket was accepted
          {"event": "recv", "sid": N, "text": "..."}      a frame from the page
          {"event": "send", "sid": N, "text": "..."}      a frame to the page
          {"event": "connected", "sid": N}                peer connection up
          {"event": "end", "sid": N}                      session over
  stdin   {"cmd": "kick"}                                 the newest session is kicked
          {"cmd": "error", "text": T}                     the newest session fails with T
          {"cmd": "close"}                                the newest session's socket closes
          {"cmd": "set", ...}                             change a setting (names as the options)
"""

import argparse
import asyncio
import hashlib
import hmac
import json
import os
import secrets
import sys
import time
from http import HTTPStatus

import numpy as np
import websockets
from websockets.datastructures import Headers
from av import VideoFrame
from aiortc import (RTCConfiguration, RTCIceServer, RTCPeerConnection,
                    RTCSessionDescription, VideoStreamTrack)
from aiortc.mediastreams import AudioStreamTrack

HERE = os.path.dirname(os.path.abspath(__file__))
# The page as the build joins it from web/ (VELORIN_PAGE names another build's).
PAGE = os.environ.get("VELORIN_PAGE") or os.path.join(HERE, "..", "..", "build", "web", "index.html")


def emit(**event):
    sys.stdout.write(json.dumps(event, ensure_ascii=False) + "\n")
    sys.stdout.flush()


class TestCard(VideoStreamTrack):
    """Eight colour bars over a grey ramp, with a white block that moves."""

    BARS = [(235, 235, 235), (235, 235, 16), (16, 235, 235), (16, 235, 16),
            (235, 16, 235), (235, 16, 16), (16, 16, 235), (16, 16, 16)]

    def __init__(self, width, height):
        super().__init__()
        self.width, self.height = width, height
        img = np.zeros((height, width, 3), np.uint8)
        top = height * 2 // 3
        for i, colour in enumerate(self.BARS):
            img[:top, i * width // 8:(i + 1) * width // 8] = colour
        ramp = np.linspace(0, 255, width, dtype=np.uint8)
        img[top:, :, :] = ramp[None, :, None]
        self.base = img
        self.count = 0

    async def recv(self):
        pts, time_base = await self.next_timestamp()
        img = self.base.copy()
        side = self.height // 8
        x = (self.count * 8) % (self.width - side)
        y = self.height * 2 // 3 + (self.height // 3 - side) // 2
        img[y:y + side, x:x + side] = 255
        self.count += 1
        frame = VideoFrame.from_ndarray(img, format="rgb24")
        frame.pts, frame.time_base = pts, time_base
        return frame


class Host:
    def __init__(self, opts):
        self.opts = opts
        self.sessions = {}
        self.next_sid = 1
        self.current = None       # the newest admitted session
        self.blocked_until = 0.0
        self.attempts = 0
        self.lockouts = 0
        with open(PAGE, "rb") as f:
            self.page = f.read()
        if not self.page.endswith(b"\n"):
            self.page += b"\n"

    def ice(self):
        if self.opts.ice_json:
            return json.loads(self.opts.ice_json)
        return [{"urls": [u]} for u in self.opts.stun] if self.opts.stun else []

    # HTTP: the page, health, and the WebSocket upgrade on /ws.
    async def process_request(self, path, headers):
        route = path.split("?", 1)[0]
        if self.opts.cloud and (route.startswith("/d/") or route == "/login" or route == "/"):
            # Standing in for the cloud service: the same page with its flag set.
            page = self.page.replace(b"<script>", b"<script>window.VELORIN_CLOUD = true;</script>\n<script>", 1)
            return (HTTPStatus.OK, Headers([("Content-Type", "text/html; charset=utf-8"),
                                            ("Cache-Control", "no-store")]), page)
        if route == "/":
            return (HTTPStatus.OK, Headers([("Content-Type", "text/html; charset=utf-8"),
                                            ("Cache-Control", "no-store"), ("X-Frame-Options", "DENY")]), self.page)
        if route == "/health":
            return (HTTPStatus.OK, Headers([("Content-Type", "text/plain; charset=utf-8")]), b"ok")
        if route == "/ws":
            return None
        return (HTTPStatus.NOT_FOUND, Headers(), b"")

    async def control(self):
        loop = asyncio.get_running_loop()
        while True:
            line = await loop.run_in_executor(None, sys.stdin.readline)
            if not line:
                os._exit(0)  # the test runner went away
            try:
                cmd = json.loads(line)
            except ValueError:
                continue
            name = cmd.get("cmd")
            if name == "set":
                for k, v in cmd.items():
                    if k != "cmd":
                        setattr(self.opts, k, v)
                continue
            s = self.current
            if s is not None:
                s.inbox.put_nowait(("control", cmd))


class Session:
    def __init__(self, host, ws):
        self.host, self.ws = host, ws
        self.sid = host.next_sid
        host.next_sid += 1
        self.inbox = asyncio.Queue()
        self.kicked = asyncio.Event()

    async def send(self, obj):
        text = json.dumps(obj, separators=(",", ":"), ensure_ascii=False)
        emit(event="send", sid=self.sid, text=text)
        await self.ws.send(text)

    async def reader(self):
        try:
            async for text in self.ws:
                emit(event="recv", sid=self.sid, text=text)
                self.inbox.put_nowait(("msg", text))
        except websockets.ConnectionClosed:
            pass
        self.inbox.put_nowait(("gone", None))

    async def next(self, timeout):
        """The next thing that happens: ("msg", dict|None), ("gone",), ("control", cmd), ("kick",), ("pc", state)."""
        try:
            kind, value = await asyncio.wait_for(self.inbox.get(), timeout)
        except asyncio.TimeoutError:
            return ("timeout", None)
        if kind == "msg":
            try:
                value = json.loads(value)
                if not isinstance(value, dict) or not isinstance(value.get("type"), str):
                    value = None
            except ValueError:
                value = None
        return (kind, value)

    async def run(self):
        h, o = self.host, self.host.opts
        emit(event="open", sid=self.sid, path=self.ws.path)
        reader = asyncio.ensure_future(self.reader())
        try:
            if o.first is not None:
                # Stand-in for answers that end an attempt before sign-in
                # (a refusal, or the cloud service's own messages).
                for m in json.loads(o.first):
                    await self.send(m)
                return
            if not await self.authenticate():
                return
            previous, h.current = h.current, self
            if previous is not None:
                previous.inbox.put_nowait(("kick", None))
                await asyncio.sleep(0.5)
            if o.close_after_auth:
                return
            sdp = await self.wait_offer()
            if sdp is not None:
                await self.webrtc(sdp)
        except websockets.ConnectionClosed:
            pass
        finally:
            reader.cancel()
            await self.ws.close()
            emit(event="end", sid=self.sid)

    async def authenticate(self):
        h, o = self.host, self.host.opts
        if time.monotonic() < h.blocked_until:
            await self.send({"type": "auth_fail", "reason": "locked_out"})
            return False
        if not o.password:
            await self.send({"type": "status", "text": "approval"})
            await asyncio.sleep(o.dialog_delay)
            if o.dialog == "allow":
                await self.send({"type": "auth_ok", "ice": h.ice()})
                return True
            await self.send({"type": "auth_fail", "reason": "declined"})
            return False
        nonce = secrets.token_hex(16)
        await self.send({"type": "challenge", "nonce": nonce})
        kind, msg = await self.next(15)
        if kind != "msg" or msg is None or msg["type"] != "auth":
            return False
        expected = hmac.new(o.password.encode(), nonce.encode(), hashlib.sha256).hexdigest()
        if isinstance(msg.get("proof"), str):
            right = hmac.compare_digest(msg["proof"].encode(), expected.encode())
        elif isinstance(msg.get("password"), str):
            right = hmac.compare_digest(msg["password"].encode(), o.password.encode())
        else:
            right = False
        if right:
            h.attempts = h.lockouts = 0
            h.blocked_until = 0.0
            await self.send({"type": "auth_ok", "ice": h.ice()})
            return True
        h.attempts += 1
        if h.attempts > 4:
            h.blocked_until = time.monotonic() + 60 * min(2 ** min(h.lockouts, 11), 1440)
            h.lockouts += 1
            h.attempts = 0
        await asyncio.sleep(1)
        await self.send({"type": "auth_fail", "reason": "wrong_password"})
        return False

    async def wait_offer(self):
        while True:
            kind, msg = await self.next(30)
            if kind == "kick":
                self.kicked.set()
                continue
            if kind == "control":
                if await self.misbehave(msg):
                    return None
                continue
            if kind != "msg" or msg is None:
                return None
            if msg["type"] == "offer" and isinstance(msg.get("sdp"), str):
                return msg["sdp"]
            if msg["type"] == "ping":
                await self.send({"type": "pong"})

    async def misbehave(self, cmd):
        """Test-driven faults; True when the session is to end."""
        name = cmd.get("cmd")
        if name == "kick":
            await self.send({"type": "kicked"})
            return True
        if name == "error":
            await self.send({"type": "error", "text": cmd.get("text", "сбой")})
            return True
        if name == "close":
            return True
        return False

    async def webrtc(self, offer_sdp):
        o = self.host.opts
        servers = [RTCIceServer(urls=u) for u in o.stun] if o.stun else []
        pc = RTCPeerConnection(RTCConfiguration(iceServers=servers))
        pc.on("connectionstatechange", lambda: self.inbox.put_nowait(("pc", pc.connectionState)))
        w, hgt = (int(v) for v in o.size.split("x"))
        error = None
        try:
            await pc.setRemoteDescription(RTCSessionDescription(sdp=offer_sdp, type="offer"))
            pc.addTrack(TestCard(w, hgt))
            pc.addTrack(AudioStreamTrack())
            await pc.setLocalDescription(await pc.createAnswer())
            await self.send({"type": "answer", "sdp": pc.localDescription.sdp})
            deadline = time.monotonic() + 40
            connected = False
            if self.kicked.is_set():
                await self.send({"type": "kicked"})
                return
            while True:
                timeout = None if connected else max(0.0, deadline - time.monotonic())
                kind, msg = await self.next(timeout)
                if kind == "timeout":
                    error = "не удалось установить соединение — скорее всего нужен TURN-сервер (см. README)"
                    break
                if kind == "kick":
                    await self.send({"type": "kicked"})
                    break
                if kind == "control":
                    if await self.misbehave(msg):
                        break
                    continue
                if kind == "pc":
                    if msg == "connected" and not connected:
                        connected = True
                        emit(event="connected", sid=self.sid)
                        await self.send({"type": "status", "text": "connected"})
                        await self.send({"type": "screens", "list": o.screens, "current": o.current_screen})
                        await self.send({"type": "permissions", "screen": o.perm_screen, "input": o.perm_input})
                        await self.send({"type": "video", "native": o.native, "max_bitrate": o.max_bitrate})
                    elif msg in ("failed", "closed"):
                        error = "соединение: " + msg
                        break
                    continue
                if kind != "msg" or msg is None:
                    break
                t = msg["type"]
                if t == "ping":
                    await self.send({"type": "pong"})
                elif t == "screen" and isinstance(msg.get("index"), int):
                    if 0 <= msg["index"] < len(o.screens):
                        o.current_screen = msg["index"]
                    await self.send({"type": "screens", "list": o.screens, "current": o.current_screen})
        finally:
            await pc.close()
        if error is not None:
            await self.send({"type": "error", "text": error})


async def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--bind", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--password", default="")
    ap.add_argument("--dialog", default="allow", choices=["allow", "decline", "timeout"])
    ap.add_argument("--dialog-delay", type=float, default=0.0)
    ap.add_argument("--stun", action="append", default=[])
    ap.add_argument("--size", default="1280x800")
    ap.add_argument("--native", type=lambda v: v == "1", default=True)
    ap.add_argument("--max-bitrate", type=int, default=8000000)
    ap.add_argument("--perm-screen", type=lambda v: v == "1", default=True)
    ap.add_argument("--perm-input", type=lambda v: v == "1", default=True)
    ap.add_argument("--close-after-auth", action="store_true")
    ap.add_argument("--ice-json", default=None, help="the ICE list sent in auth_ok, instead of --stun")
    ap.add_argument("--cloud", action="store_true", help="serve the page as the cloud service does")
    ap.add_argument("--first", default=None, help="a JSON list of messages sent instead of the sign-in")
    opts = ap.parse_args()
    opts.screens = [{"w": 1512, "h": 982, "main": True}]
    opts.current_screen = 0

    host = Host(opts)

    async def handler(ws, path=None):
        s = Session(host, ws)
        host.sessions[s.sid] = s
        try:
            await s.run()
        finally:
            host.sessions.pop(s.sid, None)

    server = await websockets.serve(handler, opts.bind, opts.port, process_request=host.process_request,
                                    max_size=262144, ping_interval=None)
    port = server.sockets[0].getsockname()[1]
    emit(event="listening", port=port)
    await host.control()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
