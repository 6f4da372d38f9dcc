"""Relayed sessions end to end: the built host, the test relay, and aiortc
as the viewer behind it. The viewer signs in with the proof through the
relay, receives the screen and sends input that lands in the simulated Mac's
journal; owners, "close" from either side, a reused session id, the end of
the relay connection and a session that does not read.

Runs only inside a private network namespace (tests/lib/netns.sh)."""
import asyncio
import contextlib
import functools
import json
import os
import re
import time

import pytest
from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription
from cloud_support import cloud_host, cloud_lines
from relay import Relay, SessionClosed
from viewer import proof, until

pytestmark = pytest.mark.skipif(os.environ.get("VELORIN_IN_NETNS") != "1",
                                reason="WebRTC tests run inside tests/lib/netns.sh")

PASSWORD = "пароль-42"


async def wait_line(host, pattern, timeout=10):
    return await asyncio.to_thread(host.wait_for, pattern, timeout)


def run_async(test):
    """Runs an async test body in an event loop of its own."""
    @functools.wraps(test)
    def run(*args, **kwargs):
        asyncio.run(test(*args, **kwargs))
    return run


def stun_ice():
    """The ICE servers the relay hands out: STUN on the namespace's far end."""
    return [{"urls": [f"stun:{os.environ['NETNS_B']}:3478"]}]


@contextlib.asynccontextmanager
async def relayed_host(env, ice=None):
    """The test relay and the built host connected to it, as (relay, host,
    link); the host stops at the end."""
    async with Relay(ice=ice) as relay:
        host = cloud_host(relay, env={"VELORIN_WIDTH": 640, "VELORIN_FPS": 15, **env})
        host.start()
        try:
            link = await relay.next_agent(timeout=15)
            await link.wait_hello()
            await wait_line(host, r"облако: подключено")
            yield relay, host, link
        finally:
            host.stop()


async def sign_in(s, password=PASSWORD, use_proof=True):
    challenge = await s.recv_json()
    assert challenge["type"] == "challenge", challenge
    auth = {"type": "auth", "proof": proof(password, challenge["nonce"])} if use_proof else \
        {"type": "auth", "password": password}
    await s.send(json.dumps(auth))
    return await s.recv_json()


async def next_of(s, kind, timeout=10):
    deadline = time.monotonic() + timeout
    while True:
        msg = await s.recv_json(max(0.1, deadline - time.monotonic()))
        if msg["type"] == kind:
            return msg


class AiortcViewer:
    """aiortc behind a relayed session: the offer the page makes (video to
    receive, "ctl" and "mv"), decoded frames counted."""

    def __init__(self):
        self.pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
        self.frames = []
        self.pc.addTransceiver("video", direction="recvonly")
        self.ctl = self.pc.createDataChannel("ctl")
        self.mv = self.pc.createDataChannel("mv", ordered=False, maxRetransmits=0)
        self.pc.on("track", self._track)

    def _track(self, track):
        async def pull():
            while True:
                try:
                    f = await track.recv()
                except Exception:
                    return
                self.frames.append((f.width, f.height))
        asyncio.ensure_future(pull())

    async def connect(self, s):
        await self.pc.setLocalDescription(await self.pc.createOffer())
        await s.send(json.dumps({"type": "offer", "sdp": self.pc.localDescription.sdp}))
        answer = await next_of(s, "answer")
        await self.pc.setRemoteDescription(RTCSessionDescription(sdp=answer["sdp"], type="answer"))
        assert await next_of(s, "status", 20) == {"type": "status", "text": "connected"}

    async def __aenter__(self):
        return self

    async def __aexit__(self, *exc):
        await self.pc.close()  # aiortc's decoder threads would keep the process alive


async def until_closed(s, timeout=15):
    """The texts the host still sends for the session, up to its "close"."""
    texts = []
    deadline = time.monotonic() + timeout
    while True:
        kind, data = await s.next(max(0.1, deadline - time.monotonic()))
        if kind == "close":
            return texts
        texts.append(json.loads(data))


@run_async
async def test_a_viewer_through_the_relay_signs_in_sees_the_screen_and_controls_the_mac():
    ice = stun_ice()
    async with relayed_host({"VELORIN_PASSWORD": PASSWORD}, ice) as (relay, host, link), AiortcViewer() as viewer:
        s = await link.open_session(peer="203.0.113.9")
        assert await sign_in(s) == {"type": "auth_ok", "ice": ice}
        await viewer.connect(s)
        await wait_line(host, r"Удалённое подключение к экрану \(через облако, 203\.0\.113\.9\)")
        await asyncio.to_thread(host.wait_for, "🔵 Velorin · подключён: через облако, 203.0.113.9", 10, "out")
        await until(lambda: len(viewer.frames) >= 5, "decoded frames through the relayed session", 20)
        assert viewer.frames[-1] == (640, 414)

        await until(lambda: viewer.ctl.readyState == "open" and viewer.mv.readyState == "open", "data channels")
        viewer.mv.send(json.dumps({"t": "m", "x": 0.25, "y": 0.5}))
        viewer.ctl.send(json.dumps({"t": "txt", "s": "облако"}))
        await asyncio.to_thread(host.wait_journal, lambda e: e["type"] == "mouse_moved"
                                and (e["x"], e["y"]) == (0.25 * 1511, 0.5 * 981), 10, "input.jsonl")
        typed = lambda: "".join(e["text"] for e in host.journal("input.jsonl") if e["type"] == "key_down")
        await until(lambda: typed() == "облако", "the typed text in the journal")

        # A ping through the relay is answered under the same sid.
        await s.send('{"type":"ping"}')
        assert await next_of(s, "pong") == {"type": "pong"}

        # The viewer goes: "close" from the relay ends the session, and the
        # host answers with "close".
        await s.close()
        await until_closed(s)
        await wait_line(host, r"Удалённый доступ отключён")
        assert relay.protocol_errors == []
        assert cloud_lines(host, "WARN") == []


@run_async
async def test_the_end_of_the_relay_connection_ends_its_sessions():
    async with relayed_host({"VELORIN_PASSWORD": PASSWORD}, stun_ice()) as (relay, host, link), \
            AiortcViewer() as viewer:
        s = await link.open_session(peer="viewer-A")
        assert (await sign_in(s))["type"] == "auth_ok"
        await viewer.connect(s)
        await asyncio.to_thread(host.wait_for, "🔵 Velorin · подключён: через облако, viewer-A", 10, "out")
        # The media could go on, but the session's channel is gone.
        await link.drop()
        await wait_line(host, r"Удалённый доступ отключён")
        await asyncio.to_thread(host.wait_for, "⚪️ Velorin · не в сети", 10, "out")
        second = await relay.next_agent(timeout=15)
        await second.wait_hello()
        await wait_line(host, r"облако: подключено")
        # The new connection starts with no sessions: nothing of the old one
        # arrives there.
        await asyncio.sleep(1)
        assert second.frames[1:] == []
        assert relay.protocol_errors == []


@run_async
async def test_a_plain_password_is_refused_on_a_relayed_session():
    async with relayed_host({"VELORIN_PASSWORD": PASSWORD}) as (relay, host, link):
        s = await link.open_session()
        assert await sign_in(s, use_proof=False) == {"type": "auth_fail", "reason": "wrong_password"}
        await wait_line(host, r"неверный пароль с через облако, test viewer \(попытка 1\)")
        await until_closed(s)
        s2 = await link.open_session()
        assert (await sign_in(s2))["type"] == "auth_ok"


@pytest.mark.parametrize("require_pin,owner,first", [
    (None, True, "auth_ok"),
    ("true", True, "challenge"),
    ("1", True, "challenge"),
    ("yes", True, "auth_ok"),
    (None, False, "challenge"),
])
@run_async
async def test_an_owner_skips_the_password_unless_the_pin_is_required(require_pin, owner, first):
    env = {"VELORIN_PASSWORD": PASSWORD}
    if require_pin is not None:
        env["VELORIN_REQUIRE_PIN"] = require_pin
    async with relayed_host(env) as (relay, host, link):
        s = await link.open_session(owner=owner)
        assert (await s.recv_json())["type"] == first
        if first == "auth_ok":
            await wait_line(host, r"вход владельца аккаунта без PIN \(через облако, test viewer\)")


@run_async
async def test_a_second_open_with_the_same_sid_ends_the_older_session_without_closing_the_newer():
    async with relayed_host({"VELORIN_PASSWORD": PASSWORD}) as (relay, host, link):
        old = await link.open_session(sid=7)
        assert (await old.recv_json())["type"] == "challenge"
        new = await link.open_session(sid=7)
        # The older session ends by itself; nothing of it, its "close" least
        # of all, reaches the relay under the sid it lost.
        ok = await sign_in(new)
        assert ok["type"] == "auth_ok", ok
        await asyncio.sleep(1)
        await new.send('{"type":"ping"}')
        assert await new.recv_json() == {"type": "pong"}
        assert new.host_closes == 0 and old.host_closes == 0
        assert [json.loads(t)["type"] for t in new.from_host] == ["challenge", "auth_ok", "pong"], new.from_host
        await new.close()
        await until_closed(new)
        assert new.host_closes == 1
        assert relay.protocol_errors == []


@run_async
async def test_65_unread_messages_hold_the_relay_connection():
    # No password: the session waits for the approval dialog and reads
    # nothing meanwhile.
    async with relayed_host({"VELORIN_SIM_DIALOG": "allow", "VELORIN_SIM_DIALOG_DELAY": "4"}) as (relay, host, link):
        s = await link.open_session()
        assert await s.recv_json() == {"type": "status", "text": "approval"}
        for i in range(64):
            await s.send('{"type":"ping"}')
        assert await link.ping(2) is not None, "64 queued texts do not hold the connection"
        await s.send('{"type":"ping"}')
        assert await link.ping(1.5) is None, "the 65th holds it: no pong"
        # The dialog answers; the session takes its texts and the connection
        # moves again: 65 pongs in order after auth_ok.
        assert (await s.recv_json(10))["type"] == "auth_ok"
        for i in range(65):
            assert await s.recv_json(10) == {"type": "pong"}, i
        assert await link.ping(2) is not None
        assert relay.protocol_errors == []


@run_async
async def test_a_failed_session_logs_its_error():
    async with relayed_host({"VELORIN_PASSWORD": PASSWORD}) as (relay, host, link):
        s = await link.open_session(owner=True)
        assert (await s.recv_json())["type"] == "auth_ok"
        await s.send(json.dumps({"type": "offer", "sdp": "v=0\r\nnot an offer\r\n"}))
        texts = await until_closed(s)
        err = texts[-1]
        assert err["type"] == "error", texts
        line = await wait_line(host, r"WARN  velorin::cloud\] сессия завершилась с ошибкой: (.+)$")
        assert line.group(1) == err["text"]


def memory_mb(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024


@run_async
async def test_a_flood_of_opens_is_bounded_and_local_viewers_still_get_their_challenge():
    """20,000 "open" frames that never sign in: the host keeps the newest 128
    waiting, tells the relay "close" for every one it lets go, stays small,
    and a viewer on the local network is still challenged at once."""
    from host import SANITIZER
    from viewer import Viewer
    async with relayed_host({"VELORIN_PASSWORD": PASSWORD}) as (relay, host, link):
        first = await link.open_session(peer="first")
        assert (await first.recv_json())["type"] == "challenge"
        peak_before = memory_mb(host.proc.pid, "VmHWM")
        sessions = [await link.open_session(peer=f"flood {i}") for i in range(20000)]
        # Beast answers a ping only while reading, and the host reads the next
        # frame once it has handled the one before: the pong says that every
        # "open" has been handled.
        assert await link.ping(timeout=180) is not None
        grown = memory_mb(host.proc.pid, "VmHWM") - peak_before
        print(f"peak resident size grew by {grown:.1f} MB")
        if not SANITIZER:
            assert grown < 30, f"the host grew by {grown:.0f} MB"
        await until(lambda: sum(s.host_closes for s in [first] + sessions) >= 20001 - 128,
                    "the closes of the sessions let go", timeout=60)
        async with Viewer(host.port) as v:
            start = time.monotonic()
            assert (await v.recv(timeout=10))["type"] == "challenge"
            waited = time.monotonic() - start
        newest = sessions[-128:]
        await until(lambda: all(s.from_host for s in newest), "the challenges of the newest sessions", timeout=30)
        assert [json.loads(s.from_host[0])["type"] for s in newest] == ["challenge"] * 128
        assert all(s.host_closes == 1 for s in [first] + sessions[:-128])
        assert relay.protocol_errors == []
        print(f"the local viewer waited {waited:.2f} s for its challenge")
        assert waited < 3, f"the local viewer waited {waited:.1f} s for its challenge"


@run_async
async def test_a_relayed_label_shows_as_one_clean_line():
    peer = 'Иван\nПетров\r\n\u2028"второй"\tряд\x07\u202e' + "я" * 100
    env = {"VELORIN_SIM_DIALOG": "decline", "VELORIN_SIM_DIALOG_DELAY": "0.1"}
    async with relayed_host(env) as (relay, host, link):
        s = await link.open_session(peer=peer)
        assert await s.recv_json() == {"type": "status", "text": "approval"}
        assert await s.recv_json(40) == {"type": "auth_fail", "reason": "declined"}
        full = 'через облако, Иван Петров "второй" ряд ' + "я" * 100
        label = full[:63] + "…"
        shown = label.replace('"', "'")
        dialogs = [e["args"][-1] for e in host.journal()
                   if e["program"] == "/usr/bin/osascript" and "display dialog" in e["args"][-1]]
        assert len(dialogs) == 1
        assert f"по ссылке ({shown}).\n\nРазрешить" in dialogs[0], dialogs[0]
        await asyncio.to_thread(host.wait_for, rf"^│ Кто-то хочет подключиться к этому Маку по ссылке "
                                               rf"\({re.escape(shown)}\)\.$", 10, "out")
