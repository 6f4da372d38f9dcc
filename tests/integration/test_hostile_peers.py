"""The local server against peers that do not play fair, driven from outside
against the built host: pages of other sites, requests framed in doubt,
viewers that never finish a close, crowds of idle connections and offers
built to eat memory."""
import asyncio
import base64
import os
import re
import resource
import socket
import struct
import time

import pytest
from host import SANITIZER, Host
from viewer import Viewer, proof, run, until

PASSWORD = "пароль-1"


@pytest.fixture(scope="module")
def host():
    with Host(env={"VELORIN_PASSWORD": PASSWORD, "VELORIN_STUN": "stun:127.0.0.1:3478"}) as h:
        h.wait_for(r"Открой в браузере")
        yield h


def exchange(port, data, timeout=5, source=None):
    """Sends raw bytes; returns (everything received, whether the host closed)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout,
                                  source_address=(source, 0) if source else None) as s:
        s.sendall(data)
        got = b""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            s.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                return got, False
            except ConnectionResetError:
                return got, True
            if not chunk:
                return got, True
            got += chunk
        return got, False


def upgrade(port, headers):
    key = base64.b64encode(os.urandom(16)).decode()
    lines = ["GET /ws HTTP/1.1", "Upgrade: websocket", "Connection: Upgrade", f"Sec-WebSocket-Key: {key}",
             "Sec-WebSocket-Version: 13"] + headers
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def frame(text):
    """One masked text frame, as a client sends it."""
    payload = text.encode()
    mask = os.urandom(4)
    head = bytes([0x81])
    if len(payload) < 126:
        head += bytes([0x80 | len(payload)])
    else:
        head += bytes([0x80 | 126]) + struct.pack("!H", len(payload))
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


# --- pages of other sites ----------------------------------------------------

@pytest.mark.parametrize("headers,allowed", [
    (["Host: 127.0.0.1:{port}"], True),  # no Origin: not a browser page
    (["Host: 127.0.0.1:{port}", "Origin: http://127.0.0.1:{port}"], True),
    (["Host: 127.0.0.1:{port}", "Origin: HTTP://127.0.0.1:{port}"], True),
    (["Host: Mac.local:{port}", "Origin: http://mac.local:{port}"], True),
    (["Host: mac.local", "Origin: http://mac.local:80"], True),
    (["Host: [::1]:{port}", "Origin: http://[::1]:{port}"], True),
    (["Host: 127.0.0.1:{port}", "Origin: http://evil.example"], False),
    (["Host: 127.0.0.1:{port}", "Origin: https://127.0.0.1:{port}"], False),
    (["Host: 127.0.0.1:{port}", "Origin: http://127.0.0.1:1{port}"], False),
    (["Host: 127.0.0.1:{port}", "Origin: null"], False),
    (["Host: 127.0.0.1:{port}", "Origin: http://127.0.0.1:{port}", "Origin: http://evil.example"], False),
], ids=lambda v: "|".join(v) if isinstance(v, list) else str(v))
def test_only_the_pages_own_origin_may_open_the_socket(host, headers, allowed):
    before = len(host.err)
    request = upgrade(host.port, [h.format(port=host.port) for h in headers])
    got, _ = exchange(host.port, request, timeout=3)
    status = got.split(b"\r\n", 1)[0]
    if allowed:
        assert status == b"HTTP/1.1 101 Switching Protocols", got
        assert b'"challenge"' in got, "the session starts with its challenge"
        return
    assert status == b"HTTP/1.1 403 Forbidden", got
    assert b"challenge" not in got
    time.sleep(0.2)
    refusals = [l for l in host.err[before:] if "со страницы другого сайта" in l]
    assert len(refusals) == 1, host.err[before:]
    assert re.search(r"WARN  velorin\] отклонён вход на /ws со страницы другого сайта: Origin .*, Host .*, "
                     r"адрес 127\.0\.0\.1$", refusals[0])


# --- names that are not this machine's --------------------------------------------

GOOD_HOSTS = ["127.0.0.1:{port}", "127.0.0.1", "10.1.2.3:{port}", "[::1]:{port}", "[::1]", "[::ffff:127.0.0.1]:{port}",
              "localhost:{port}", "LocalHost", "Mac.local:{port}", "mac.local.", "simulated-mac:{port}",
              "Simulated-Mac", "{hostname}:{port}"]
BAD_HOSTS = ["rebind.attacker.example:{port}", "attacker.example", "127.0.0.1.nip.io:{port}", "localhost.example",
             "evil.localhost:{port}", "local", ".local", "mac.local.evil.example", "simulated-mac.example",
             "[not-an-address]:{port}", "[::1", "127.0.0.1:{port}:1", "127.0.0.1:port", "2130706433", "", None,
             "two"]


def host_lines(value, port):
    if value is None:
        return []
    if value == "two":
        return [f"Host: 127.0.0.1:{port}", f"Host: 127.0.0.1:{port}"]
    return ["Host: " + value.format(port=port, hostname=socket.gethostname())]


@pytest.mark.parametrize("path", ["/", "/ws"])
@pytest.mark.parametrize("value", GOOD_HOSTS + BAD_HOSTS, ids=lambda v: repr(v))
def test_only_this_machines_names_get_the_page_and_the_socket(host, path, value):
    """A page of another site whose name resolves to this machine (DNS
    rebinding) sends its own name as Host: neither the page nor the socket
    may answer it."""
    before = len(host.err)
    lines = host_lines(value, host.port)
    if path == "/ws":
        request = upgrade(host.port, lines)
    else:
        request = ("\r\n".join(["GET / HTTP/1.1"] + lines + ["Connection: close"]) + "\r\n\r\n").encode()
    got, _ = exchange(host.port, request, timeout=3)
    status = got.split(b"\r\n", 1)[0]
    if value in GOOD_HOSTS:
        if path == "/ws":
            assert status == b"HTTP/1.1 101 Switching Protocols", got[:300]
            assert b'"challenge"' in got
        else:
            assert status == b"HTTP/1.1 200 OK", got[:300]
        assert not any("по чужому имени" in l for l in host.err[before:])
        return
    assert status == b"HTTP/1.1 403 Forbidden", got[:300]
    assert b"challenge" not in got and b"<html" not in got.lower()
    refusal = rf"WARN  velorin\] отклонён запрос к {re.escape(path)} по чужому имени: Host .*, адрес 127\.0\.0\.1$"
    deadline = time.monotonic() + 10
    while not any(re.search(refusal, l) for l in host.err[before:]) and time.monotonic() < deadline:
        time.sleep(0.02)
    assert sum(bool(re.search(refusal, l)) for l in host.err[before:]) == 1, host.err[before:]


# --- framing -------------------------------------------------------------------

HEALTH = b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n"


@pytest.mark.parametrize("request_bytes,answers", [
    (b"GET /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n" + HEALTH, [400]),
    (b"GET /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n" + HEALTH, [400]),
    (b"GET /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n"
     b"0\r\n\r\n" + HEALTH, [400]),
    (b"GET /health HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + HEALTH,
     [400]),
    (b"GET /health HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab" + HEALTH, [400]),
    (b"NONSENSE\r\n\r\n", [400]),
    (b"GET /health HTTP/1.1\r\nNo colon here\r\n\r\n", [400]),
    (b"GET /health HTTP/1.1\r\nX: " + b"a" * 20000 + b"\r\n\r\n", [400]),
    (b"POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 20000\r\n\r\n" + b"a" * 20000, [400]),
    # What is framed plainly is still served, pipelined requests included.
    (b"GET /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + HEALTH, [200, 200]),
    (b"GET /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked \r\n\r\n0\r\n\r\n" + HEALTH, [200, 200]),
    (HEALTH + HEALTH, [200, 200]),
], ids=["xchunked", "gzip-chunked", "two-encodings", "length-and-chunked", "two-lengths", "request-line",
        "header-line", "header-too-large", "body-too-large", "chunked", "chunked-any-case", "pipelined"])
def test_requests_framed_in_doubt_get_400_and_the_connection_ends(host, request_bytes, answers):
    got, closed = exchange(host.port, request_bytes, timeout=3)
    statuses = [int(m) for m in re.findall(rb"HTTP/1\.1 (\d{3}) ", got)]
    assert statuses == answers, got[:300]
    if answers[-1] == 400:
        assert closed, "a refused request ends its connection"


def test_a_request_header_gets_ten_seconds(host):
    with socket.create_connection(("127.0.0.1", host.port)) as s:
        s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n")  # and never the end of the header
        start = time.monotonic()
        s.settimeout(40)
        assert s.recv(100) == b""
        waited = time.monotonic() - start
    assert 9 <= waited < 13, waited


# --- the close handshake -------------------------------------------------------

def server_frames(data):
    """The (opcode, payload) of each complete unmasked frame in `data`."""
    out, i = [], 0
    while i + 2 <= len(data):
        op, n = data[i] & 0x0F, data[i + 1] & 0x7F
        i += 2
        if n == 126:
            n, i = struct.unpack("!H", data[i:i + 2])[0], i + 2
        elif n == 127:
            n, i = struct.unpack("!Q", data[i:i + 8])[0], i + 8
        if i + n > len(data):
            break
        out.append((op, data[i:i + n]))
        i += n
    return out


def test_a_viewer_that_never_answers_the_close_is_let_go_after_five_seconds(host):
    with socket.create_connection(("127.0.0.1", host.port)) as s:
        s.sendall(upgrade(host.port, [f"Host: 127.0.0.1:{host.port}"]))
        s.settimeout(5)
        got = b""
        while b'"challenge"' not in got:
            got += s.recv(4096)
        s.sendall(frame('{"type":"ping"}'))  # no answer to the challenge: turned away
        s.settimeout(40)
        frames = got.split(b"\r\n\r\n", 1)[1]
        while not any(op == 0x8 for op, _ in server_frames(frames)):
            chunk = s.recv(4096)
            assert chunk, "closed without a close frame"
            frames += chunk
        start = time.monotonic()  # the close frame came; it is never answered
        while s.recv(4096):
            pass
        waited = time.monotonic() - start
    assert waited < 8, waited


# --- crowds of idle connections --------------------------------------------------

def read_limits(pid):
    with open(f"/proc/{pid}/limits") as f:
        for line in f:
            if line.startswith("Max open files"):
                return tuple(int(x) for x in line.split()[3:5])


@pytest.mark.parametrize("soft,hard", [(256, 256), (256, 4096)])
def test_idle_connections_do_not_lock_a_viewer_out(soft, hard):
    with Host(env={"VELORIN_PASSWORD": PASSWORD, "VELORIN_STUN": "stun:127.0.0.1:3478"},
              limits={resource.RLIMIT_NOFILE: (soft, hard)}) as h:
        h.wait_for(r"Открой в браузере")
        assert read_limits(h.proc.pid) == (hard, hard), "the soft limit goes up to the hard one"
        idle = []
        try:
            # 300 connections that start a request and never finish it, from
            # 30 addresses: more than the host has descriptors for at 256.
            for i in range(300):
                s = socket.socket()
                s.bind((f"127.0.1.{i % 30 + 1}", 0))
                s.settimeout(2)
                try:
                    s.connect(("127.0.0.1", h.port))
                    s.sendall(b"GET / HTTP/1.1\r\n")
                except OSError:
                    pass
                idle.append(s)
            time.sleep(0.5)

            async def viewer():
                async with Viewer(h.port) as v:
                    return await v.sign_in(PASSWORD)
            start = time.monotonic()
            assert run(asyncio.wait_for(viewer(), 5))["type"] == "auth_ok"
            assert time.monotonic() - start < 3
        finally:
            for s in idle:
                s.close()


def test_silent_sockets_from_many_addresses_do_not_hold_up_a_viewer():
    """300 signalling sockets from 300 other addresses that never answer their
    challenge, and 16 more that connect again whenever they are let go: a
    viewer who answers still signs in at once."""
    import websockets
    with Host(env={"VELORIN_PASSWORD": PASSWORD, "VELORIN_STUN": "stun:127.0.0.1:3478"}) as h:
        h.wait_for(r"Открой в браузере")
        url = f"ws://127.0.0.1:{h.port}/ws"

        async def go():
            idle = []

            async def open_idle(i):
                ws = await websockets.connect(url, local_addr=(f"127.1.{i // 200}.{i % 200 + 1}", 0),
                                              ping_interval=None, open_timeout=60)
                idle.append(ws)

            connected = set()

            async def reconnecting(i):
                while True:
                    try:
                        async with websockets.connect(url, local_addr=(f"127.2.0.{i + 1}", 0),
                                                      ping_interval=None, open_timeout=60) as ws:
                            connected.add(i)
                            await ws.wait_closed()
                    except (OSError, websockets.WebSocketException, asyncio.TimeoutError):
                        await asyncio.sleep(0.05)  # back off a moment before trying again

            await asyncio.gather(*[open_idle(i) for i in range(300)])
            loops = [asyncio.create_task(reconnecting(i)) for i in range(16)]
            try:
                await until(lambda: len(connected) == 16, "the reconnecting sockets to connect", timeout=60)
                start = time.monotonic()
                try:
                    async with Viewer(h.port) as v:
                        reply = await v.sign_in(PASSWORD)
                except asyncio.TimeoutError:
                    reply = None
                took = time.monotonic() - start
                still_open = sum(ws.open for ws in idle)
            finally:
                for t in loops:
                    t.cancel()
                await asyncio.gather(*loops, return_exceptions=True)
                await asyncio.gather(*[ws.close() for ws in idle], return_exceptions=True)
            return reply, took, still_open

        reply, took, still_open = run(asyncio.wait_for(go(), 120))
        assert reply is not None and reply["type"] == "auth_ok", f"{reply} after {took:.1f} s"
        assert took < 3, f"the viewer signed in after {took:.1f} s"
        assert still_open == 300, "the silent sockets were all still there"


# --- offers built to eat memory ---------------------------------------------------

def greedy_offer(size, repeat_types):
    """An offer of about `size` bytes whose video section lists payload types
    (the same one over and over when `repeat_types`, else every number once)
    and then half the size in wildcard feedback lines."""
    path = os.path.join(os.path.dirname(__file__), "..", "rtc", "fixtures", "aiortc_offer.sdp")
    with open(path, newline="") as f:
        lines = [l for l in f.read().splitlines() if not l.startswith("a=candidate:")]
    video = next(i for i, l in enumerate(lines) if l.startswith("m=video"))
    head = lines[video].split(" ")[:3]
    if repeat_types:
        types = ["96"] * (size // 2 // 3)
        feedback = [f"a=rtcp-fb:* nack" for _ in range(size // 2 // 18)]
    else:
        types = [str(pt) for pt in range(128)]
        feedback = [f"a=rtcp-fb:* x-{n:06d} p" for n in range(size // 24)]
    lines[video] = " ".join(head + types)
    lines[video + 1:video + 1] = feedback
    return "\r\n".join(lines) + "\r\n"


def peak_rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024


@pytest.mark.parametrize("repeat_types", [True, False], ids=["repeated-payload-types", "distinct-feedback"])
def test_an_offer_built_to_eat_memory_is_refused_and_the_session_cleaned_up(repeat_types):
    # A sanitizer reserves terabytes of address space for its shadow memory:
    # no address-space limit then, and no check of the resident size.
    sanitized = bool(SANITIZER)
    limits = {} if sanitized else {resource.RLIMIT_AS: (3 << 30, 3 << 30)}
    with Host(env={"VELORIN_PASSWORD": PASSWORD, "VELORIN_STUN": "stun:127.0.0.1:3478"}, limits=limits) as h:
        h.wait_for(r"Открой в браузере")
        offer = greedy_offer(200_000, repeat_types)
        assert 195_000 <= len(offer) < 215_000, len(offer)

        async def go():
            async with Viewer(h.port) as v:
                assert (await v.sign_in(PASSWORD))["type"] == "auth_ok"
                await v.send({"type": "offer", "sdp": offer})
                reply = await v.recv(timeout=60)
                assert reply is not None and reply["type"] == "error", reply
                await v.closed()
                return reply
        reply = run(go())
        assert "SDP" in reply["text"], reply
        # The session ended as sessions end: the menu no longer shows a viewer.
        h.wait_journal(lambda e: e["args"][-1] == 'display notification "Удалённый доступ отключён" '
                                                  'with title "Velorin"')
        h.wait_for(r"WARN  velorin\] сессия завершилась с ошибкой: ")
        assert h.proc.poll() is None
        if not sanitized:
            assert peak_rss_mb(h.proc.pid) < 400
