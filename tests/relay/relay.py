#!/usr/bin/python3
"""A test relay: stands in for the cloud relay service in the host's tests.

It is a fixture of the test suite, not a product: the relay service itself is
outside this program. It speaks only what the host and the browser page must
speak with such a service:

  /agent        WebSocket for the host: "hello" in; "welcome" or "rejected"
                out, then "open", "msg" and "close" both ways per session id.
  /d/CODE, /    the host's page with `window.VELORIN_CLOUD = true` set.
  /ws?d=CODE    WebSocket for the page: "forbidden" or "offline" from the
                relay, or a relayed session to the host under a fresh sid.
  /login, /link/TOKEN, /account
                small placeholder pages, so that redirects land somewhere.

Everything listens on one port, over ws or over wss with throwaway
certificates (relay_certs.py). All state is kept for the test to inspect, and
every step can be driven from the test. See README.md in this folder for the
in-process API, the subprocess control channel and examples.

Run as a program (`relay.py --help`), it is the subprocess form: relay_control.py.
"""

import asyncio
import json
import os
import shutil
import tempfile
import time
import urllib.parse
from http import HTTPStatus

import websockets
from websockets.exceptions import ConnectionClosed
from websockets.server import WebSocketServerProtocol

import relay_certs
from relay_wire import SID_MAX, check_to_server, compact

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_PAGE = os.path.normpath(os.path.join(HERE, "..", "..", "web", "index.html"))
MAX_FRAME = 16 * 1024 * 1024
ANSWERS = ("welcome", "reject", "silent", "close", "drop", "refuse", "raw", "manual")
CODE_STATES = (None, "forbidden", "offline")


class SessionClosed(Exception):
    """The host sent "close" for the session being read."""


def cloud_page(html):
    """The page as the cloud service serves it: the cloud flag set before any of its scripts run."""
    flag = b"<script>window.VELORIN_CLOUD = true;</script>\n"
    at = html.find(b"<script")
    if at < 0:
        at = html.find(b"</head>")
    return html + b"\n" + flag if at < 0 else html[:at] + flag + html[at:]


def normalise_answer(answer):
    """An answer to a "hello": a name, or a dict {"answer": name, ...options}."""
    if isinstance(answer, str):
        answer = {"answer": answer}
    answer = dict(answer)
    answer.setdefault("answer", "welcome")
    if answer["answer"] not in ANSWERS:
        raise ValueError(f"unknown answer {answer['answer']!r}; one of {', '.join(ANSWERS)}")
    if answer["answer"] == "raw" and not isinstance(answer.get("text"), str):
        raise ValueError('a "raw" answer needs its "text"')
    return answer


def _placeholder(title, text):
    return (f'<!doctype html><html><head><meta charset="utf-8"><title>{title}</title></head>'
            f'<body><h1>{title}</h1><p id="info">{text}</p></body></html>').encode()


class Session:
    """One relayed session on one agent connection, opened by a browser or by the test."""

    def __init__(self, link, sid, peer, ice, owner, browser=None):
        self.link, self.sid, self.peer, self.ice, self.owner = link, sid, peer, ice, owner
        self.browser = browser           # the BrowserConn behind it, or None when the test opened it
        self.from_host = []              # "data" of each "msg" the host sent for this sid, in order
        self.to_host = []                # "data" of each "msg" the relay sent
        self.host_closes = 0             # how many "close" the host sent for this sid
        self.relay_closed = False        # the relay sent "close"
        self._inbox = asyncio.Queue()

    def __repr__(self):
        return f"<Session sid={self.sid} conn={self.link.n}>"

    def _from_host(self, kind, data):
        if kind == "msg":
            self.from_host.append(data)
        else:
            self.host_closes += 1
        self._inbox.put_nowait((kind, data))

    async def send(self, data):
        """One "msg" to the host; `data` is text (a dict is written as compact JSON first)."""
        if not isinstance(data, str):
            data = compact(data)
        self.to_host.append(data)
        await self.link.send({"type": "msg", "sid": self.sid, "data": data})

    async def next(self, timeout=10):
        """The next thing the host sent for this sid: ("msg", data) or ("close", None)."""
        return await asyncio.wait_for(self._inbox.get(), timeout)

    async def recv(self, timeout=10):
        """The next "msg" data from the host; SessionClosed when the host closed the session instead."""
        kind, data = await self.next(timeout)
        if kind == "close":
            raise SessionClosed(f"the host closed session {self.sid}")
        return data

    async def recv_json(self, timeout=10):
        return json.loads(await self.recv(timeout))

    async def expect_close(self, timeout=10):
        """Waits for the host's "close"; AssertionError when a "msg" comes first."""
        kind, data = await self.next(timeout)
        if kind != "close":
            raise AssertionError(f"session {self.sid}: expected close, got msg {data!r}")

    async def close(self):
        """"close" to the host, as when the viewer goes; a browser behind it is disconnected too."""
        self.relay_closed = True
        await self.link.send({"type": "close", "sid": self.sid})
        if self.browser is not None:
            self.browser.closed_by = self.browser.closed_by or "relay"
            await self.browser.ws.close()


class AgentLink:
    """One WebSocket connection from the host to "/agent"."""

    def __init__(self, relay, n, ws, answer):
        self.relay, self.n, self.ws, self.answer = relay, n, ws, answer
        self.connected_at = relay.now()
        self.hello = None                 # the first frame, parsed
        self.hello_text = None
        self.hello_at = None
        self.answered = None              # "welcome", "rejected", ... what the relay did with the hello
        self.welcome = None               # the welcome object sent, when one was
        self.welcomed_at = None
        self.code = None                  # the "code" of the welcome: browsers reach this link by it
        self.frames = []                  # (t, text, object or None) of every text frame from the host
        self.sent = []                    # (t, text) of every frame the relay sent
        self.sessions = {}                # sid -> newest Session
        self.all_sessions = []
        self.ended_at = None
        self.end = None                   # "host closed", "relay closed", "dropped", "error: ..."
        self.close_code = None
        self.pings_sent = 0               # pings sent by ping_every()
        self.pongs = 0                    # and the pongs that answered them
        self._reading = asyncio.Event()
        self._reading.set()
        self._pinger = None
        self._frame_cursor = 0
        self._ended = asyncio.Event()

    def __repr__(self):
        return f"<AgentLink {self.n} {self.hello and self.hello.get('device')!r} end={self.end!r}>"

    @property
    def open(self):
        return self.ended_at is None

    # --- sending ---------------------------------------------------------
    async def send(self, obj):
        """One text frame: a dict or list is written as compact JSON, a str is sent as it is."""
        text = obj if isinstance(obj, str) else compact(obj)
        self.sent.append((self.relay.now(), text))
        self.relay._emit("agent_send", conn=self.n, text=text)
        await self.ws.send(text)

    async def send_welcome(self, fields):
        """"welcome" with exactly these members (None is written as null); the link goes online under "code"."""
        obj = {"type": "welcome", **fields}
        await self.send(obj)
        self.answered, self.welcome, self.welcomed_at = "welcome", obj, self.relay.now()
        if isinstance(fields.get("code"), str):
            self.code = fields["code"].upper()
        self.relay._changed()

    async def reject(self, reason="refused by the test relay"):
        await self.send({"type": "rejected", "reason": reason})
        self.answered = "rejected"
        self.relay._changed()

    async def open_session(self, sid=None, peer="test viewer", ice=None, owner=False, extra=None):
        """"open" for a session the test drives itself; returns its Session."""
        sid = self.relay._new_sid() if sid is None else sid
        ice = self.relay.ice if ice is None else ice
        return await self._open(Session(self, sid, peer, ice, owner), extra)

    async def _open(self, session, extra=None):
        self.sessions[session.sid] = session
        self.all_sessions.append(session)
        obj = {"type": "open", "sid": session.sid, "peer": session.peer, "ice": session.ice,
               "owner": session.owner, **(extra or {})}
        await self.send(obj)
        return session

    async def ping(self, timeout=2.0, data=None):
        """A WebSocket ping; the round trip in seconds, or None when no pong came in time."""
        start = time.monotonic()
        waiter = await self.ws.ping(data)
        try:
            await asyncio.wait_for(asyncio.shield(waiter), timeout)
        except asyncio.TimeoutError:
            return None
        self.relay._emit("pong", conn=self.n)
        return time.monotonic() - start

    def ping_every(self, interval):
        """Pings every `interval` seconds from now on (None stops them); answers are not awaited."""
        if self._pinger is not None:
            self._pinger.cancel()
            self._pinger = None
        if interval:
            self._pinger = asyncio.ensure_future(self._ping_loop(interval))

    async def _ping_loop(self, interval):
        try:
            while True:
                await asyncio.sleep(interval)
                waiter = await self.ws.ping()
                self.pings_sent += 1
                waiter.add_done_callback(self._ponged)
                self.relay._emit("ping", conn=self.n)
        except (ConnectionClosed, asyncio.CancelledError):
            pass

    def _ponged(self, waiter):
        if not waiter.cancelled() and waiter.exception() is None:
            self.pongs += 1
            self.relay._changed()

    async def close(self, code=1000, reason=""):
        """A clean close handshake started by the relay."""
        self.end = self.end or "relay closed"
        await self.ws.close(code, reason)

    async def drop(self):
        """Cuts the TCP connection without a close frame."""
        self.end = self.end or "dropped"
        self.ws.transport.abort()

    def hold(self):
        """Stops reading from the host: its frames stay in the socket until release()."""
        self._reading.clear()
        self.ws.transport.pause_reading()
        self.relay._emit("hold", conn=self.n)

    def release(self):
        self._reading.set()
        self.ws.transport.resume_reading()
        self.relay._emit("release", conn=self.n)

    # --- waiting -----------------------------------------------------------
    async def next_frame(self, timeout=10):
        """The next frame from the host after the ones already taken, parsed (None if it was not JSON)."""
        await self.relay.wait_until(lambda: len(self.frames) > self._frame_cursor, timeout,
                                    f"a frame from the host on connection {self.n}")
        self._frame_cursor += 1
        return self.frames[self._frame_cursor - 1][2]

    async def wait_hello(self, timeout=10):
        await self.relay.wait_until(lambda: self.hello_text is not None or not self.open, timeout,
                                    f"the hello on connection {self.n}")
        if self.hello_text is None:
            raise AssertionError(f"connection {self.n} ended without a hello ({self.end})")
        return self.hello

    async def wait_closed(self, timeout=10):
        await asyncio.wait_for(self._ended.wait(), timeout)
        return self.end

    # --- serving -------------------------------------------------------------
    async def serve(self):
        try:
            await self._first_frame()
            await self._apply_answer()
            while True:
                await self._reading.wait()
                text = await self.ws.recv()
                if isinstance(text, bytes):
                    self.relay._problem(f"connection {self.n}: binary frame of {len(text)} bytes")
                    continue
                await self._dispatch(text)
        except ConnectionClosed as e:
            self.close_code = e.rcvd.code if e.rcvd else None
            if self.end is None:
                self.end = "host closed" if e.rcvd else "connection lost"
        except Exception as e:  # a fault of the fixture or of the test's answer: loud, never silent
            self.end = f"error: {e!r}"
            self.relay._problem(f"connection {self.n}: the test relay failed: {e!r}")
            raise
        finally:
            self.ping_every(None)
            self.ended_at = self.relay.now()
            self.relay._emit("agent_end", conn=self.n, how=self.end, code=self.close_code)
            for session in list(self.sessions.values()):
                if session.browser is not None:
                    session.browser.closed_by = session.browser.closed_by or "relay"
                    asyncio.ensure_future(session.browser.ws.close(1001, "the Mac went away"))
            self._ended.set()
            self.relay._changed()

    async def _first_frame(self):
        text = await self.ws.recv()
        self.hello_at = self.relay.now()
        if isinstance(text, bytes):
            self.relay._problem(f"connection {self.n}: first frame is binary")
            text = text.decode("utf-8", "replace")
        self.hello_text = text
        obj, problem = check_to_server(text)
        self.frames.append((self.hello_at, text, obj))
        self._frame_cursor = 1
        self.relay._emit("hello", conn=self.n, text=text)
        if problem:
            self.relay._problem(f"connection {self.n}: first frame: {problem}")
        elif obj["type"] != "hello":
            self.relay._problem(f"connection {self.n}: first frame is {obj['type']!r}, not hello")
        self.hello = obj if isinstance(obj, dict) else None
        self.relay._changed()

    async def _apply_answer(self):
        a = self.answer
        if a.get("delay"):
            await asyncio.sleep(a["delay"])
        kind = a["answer"]
        if kind == "welcome":
            fields = {"code": self.relay.code_for(self.hello), "claimed": False, "pair_code": "123456"}
            fields.update(a.get("welcome") or {})
            for name in a.get("omit") or ():
                fields.pop(name, None)
            await self.send_welcome(fields)
            if a.get("ping_every"):
                self.ping_every(a["ping_every"])
            if a.get("close_after") is not None:
                asyncio.get_running_loop().call_later(a["close_after"],
                                                      lambda: asyncio.ensure_future(self._close_quietly()))
        elif kind == "reject":
            await self.reject(a.get("reason", "refused by the test relay"))
        elif kind == "raw":
            await self.send(a["text"])
            self.answered = "raw"
        elif kind == "close":
            self.answered = "closed"
            await self.close(a.get("code", 1000), a.get("reason", ""))
        elif kind == "drop":
            self.answered = "dropped"
            await self.drop()
        else:  # silent, manual: the test decides, or nothing happens
            self.answered = kind

    async def _close_quietly(self):
        try:
            await self.close()
        except ConnectionClosed:
            pass

    async def _dispatch(self, text):
        t = self.relay.now()
        obj, problem = check_to_server(text)
        self.frames.append((t, text, obj))
        self.relay._emit("agent_frame", conn=self.n, text=text)
        if problem:
            self.relay._problem(f"connection {self.n}: {problem}: {text[:200]}")
        self.relay._changed()
        kind = obj.get("type") if isinstance(obj, dict) else None
        if kind == "hello":
            self.relay._problem(f"connection {self.n}: a second hello")
        sid = obj.get("sid") if kind in ("msg", "close") else None
        if type(sid) is not int or not 0 <= sid <= SID_MAX:
            return
        if self.welcome is None:
            self.relay._problem(f"connection {self.n}: {kind} before any welcome")
        session = self.sessions.get(sid)
        if session is None:
            if not any(s.sid == sid for s in self.all_sessions):
                self.relay._problem(f"connection {self.n}: {obj['type']} for sid {sid!r}, never opened")
            return
        if kind == "msg":
            session._from_host("msg", obj.get("data"))
            if session.browser is not None and isinstance(obj.get("data"), str):
                await session.browser.to_browser(obj["data"])
        else:
            session._from_host("close", None)
            if session.browser is not None:
                del self.sessions[sid]
                session.browser.closed_by = session.browser.closed_by or "host"
                asyncio.ensure_future(session.browser.ws.close())
        self.relay._changed()


class BrowserConn:
    """One page's WebSocket on "/ws?d=CODE"."""

    def __init__(self, relay, n, ws, code):
        self.relay, self.n, self.ws, self.code = relay, n, ws, code
        self.path = ws.path
        self.address = ws.remote_address[0] if ws.remote_address else ""
        self.outcome = None       # "forbidden", "offline" or "relayed"
        self.session = None
        self.received = []        # frames from the page
        self.sent = []            # frames to the page
        self.closed_by = None     # "browser", "host", "relay"
        self.ended = False

    def __repr__(self):
        return f"<BrowserConn {self.n} {self.code!r} {self.outcome}>"

    async def to_browser(self, text):
        self.sent.append(text)
        self.relay._emit("browser_send", browser=self.n, text=text)
        try:
            await self.ws.send(text)
        except ConnectionClosed:
            pass

    async def serve(self):
        r = self.relay
        state = r.code_states.get(self.code)
        link = r.online(self.code)
        if state == "forbidden" or state != "offline" and link is None:
            self.outcome = "forbidden" if state == "forbidden" else "offline"
        elif state == "offline":
            self.outcome = "offline"
        else:
            self.outcome = "relayed"
        r._emit("browser_open", browser=self.n, code=self.code, path=self.path, outcome=self.outcome)
        r._changed()
        try:
            if self.outcome != "relayed":
                await self.to_browser(compact({"type": self.outcome}))
                self.closed_by = "relay"
                await self.ws.close()
                return
            await self._relay(link)
        finally:
            self.ended = True
            r._emit("browser_end", browser=self.n, by=self.closed_by)
            r._changed()

    async def _relay(self, link):
        r = self.relay
        peer = r.peer if r.peer is not None else self.address
        owner = r.owners.get(self.code, r.owner)
        self.session = Session(link, r._new_sid(), peer, r.ice, owner, browser=self)
        r._emit("browser_session", browser=self.n, conn=link.n, sid=self.session.sid)
        try:
            await link._open(self.session)
        except ConnectionClosed:
            self.closed_by = "relay"  # the Mac went away at this very moment
            await self.ws.close(1001, "the Mac went away")
            return
        try:
            async for text in self.ws:
                if isinstance(text, bytes):
                    continue  # the page sends text only; a relay has nothing to carry binary in
                self.received.append(text)
                r._emit("browser_frame", browser=self.n, text=text)
                r._changed()
                await self.session.send(text)
            self.closed_by = self.closed_by or "browser"
        except ConnectionClosed:
            self.closed_by = self.closed_by or "browser"
        if self.closed_by == "browser" and link.open and link.sessions.get(self.session.sid) is self.session:
            del link.sessions[self.session.sid]
            try:
                await self.session.close()
            except ConnectionClosed:
                pass


class Relay:
    """The test relay. Use `async with Relay(...) as relay:` or start()/stop().

    tls: None (ws) or a mode of relay_certs ("trusted", "other-ca", "wrong-name", "expired").
    page: the HTML document served at "/" and "/d/CODE" (default: web/index.html).
    ice, owner, peer: what "open" carries for browser sessions (peer None: the browser's address).
    answer: the default answer to a hello (see normalise_answer and README.md).
    """

    def __init__(self, tls=None, page=None, host="127.0.0.1", port=0, ice=None, owner=False, peer=None,
                 answer="welcome", on_event=None):
        self.tls_mode, self.page_path, self.host, self.port = tls, page or DEFAULT_PAGE, host, port
        self.ice = [] if ice is None else ice
        self.owner, self.peer = owner, peer
        self.owners = {}                  # CODE -> owner flag for browser sessions to that code
        self.codes = {}                   # device id -> code the default welcome gives it
        self.code_states = {}             # CODE -> "forbidden" | "offline"
        self.default_answer = normalise_answer(answer)
        self.answers = []                 # answers for the next connections, then the default
        self.next_sid = 1
        self.links, self.browsers = [], []
        self.attempts = []                # times of every request on /agent, refused ones too
        self.http = []                    # (t, path) of every plain HTTP request
        self.events = []                  # everything that happened, in order
        self.protocol_errors = []         # frames from the host that are not as it must write them
        self.on_event = on_event
        self.tls = None
        self.dir = None
        self._server = None
        self._change = asyncio.Event()
        self._link_cursor = 0
        self._browser_cursor = 0
        self._t0 = time.monotonic()

    # --- life ------------------------------------------------------------
    async def __aenter__(self):
        return await self.start()

    async def __aexit__(self, *exc):
        await self.stop()

    async def start(self):
        with open(self.page_path, "rb") as f:
            self.page = cloud_page(f.read())
        self.dir = tempfile.mkdtemp(prefix="velorin-relay-")
        try:
            if self.tls_mode:
                self.tls = relay_certs.make_tls(self.dir, self.tls_mode)
            await self._listen()
        except BaseException:
            await self.stop()
            raise
        self._emit("listening", url=self.url, http=self.http_url, port=self.port,
                   ca=self.ca_file, spki=self.tls.spki_sha256 if self.tls else None)
        return self

    async def _listen(self):
        relay = self
        protocol = type("RelayProtocol", (_Protocol,), {"relay": relay})
        self._server = await websockets.serve(
            self._handler, self.host, self.port, create_protocol=protocol,
            ssl=self.tls.context if self.tls else None, ping_interval=None, compression=None,
            max_size=MAX_FRAME, close_timeout=2)
        self.port = self._server.sockets[0].getsockname()[1]

    async def stop(self):
        if self._server is not None:
            self._server.close()
            await self._server.wait_closed()
            self._server = None
        if self.dir:
            shutil.rmtree(self.dir, ignore_errors=True)
            self.dir = None

    async def go_down(self):
        """Stops listening and closes every connection: the relay is unreachable until come_back()."""
        self._server.close()
        await self._server.wait_closed()
        self._server = None
        self._emit("down")

    async def come_back(self):
        await self._listen()
        self._emit("up", port=self.port)

    # --- addresses ---------------------------------------------------------
    @property
    def url(self):
        """The relay address for the host (VELORIN_CLOUD_URL), without a trailing "/"."""
        return f"{'wss' if self.tls else 'ws'}://{self._netloc()}"

    @property
    def http_url(self):
        return f"{'https' if self.tls else 'http'}://{self._netloc()}"

    def _netloc(self, host=None):
        host = host or self.host
        return f"[{host}]:{self.port}" if ":" in host else f"{host}:{self.port}"

    def page_url(self, code=""):
        return f"{self.http_url}/d/{code}" if code else f"{self.http_url}/"

    def browser_ws_url(self, code):
        return f"{self.url}/ws?d={urllib.parse.quote(code)}"

    @property
    def ca_file(self):
        """The CA file to trust (SSL_CERT_FILE for the host), or None over ws."""
        return self.tls.ca_file if self.tls else None

    # --- configuration ---------------------------------------------------------
    def answer_next(self, *answers):
        """Answers for the next connections, one each, in order; after them the default applies."""
        self.answers.extend(normalise_answer(a) for a in answers)

    def set_code(self, code, state):
        """Marks a device code "forbidden" or "offline" for browsers, or clears it (None)."""
        if state not in CODE_STATES:
            raise ValueError(f"unknown code state {state!r}")
        if state is None:
            self.code_states.pop(code.upper(), None)
        else:
            self.code_states[code.upper()] = state

    def code_for(self, hello):
        device = hello.get("device") if isinstance(hello, dict) else None
        if not isinstance(device, str):
            return "UNKNOWN"
        return self.codes.get(device, device.upper())

    def _take_answer(self):
        return self.answers.pop(0) if self.answers else dict(self.default_answer)

    def _new_sid(self):
        sid = self.next_sid
        self.next_sid += 1
        return sid

    # --- looking ---------------------------------------------------------------
    def now(self):
        return round(time.monotonic() - self._t0, 6)

    def online(self, code):
        """The newest open, welcomed agent connection under this code, or None."""
        code = code.upper()
        for link in reversed(self.links):
            if link.open and link.welcome is not None and link.code == code:
                return link
        return None

    async def wait_until(self, predicate, timeout=10, what="a condition"):
        async def wait():
            while not predicate():
                await self._change.wait()
        try:
            await asyncio.wait_for(wait(), timeout)
        except asyncio.TimeoutError:
            raise AssertionError(f"test relay: timed out after {timeout} s waiting for {what}") from None

    async def next_agent(self, timeout=10, hello=True):
        """The next agent connection not returned before (by default once its hello is in)."""
        n = self._link_cursor
        await self.wait_until(lambda: len(self.links) > n and (not hello or self.links[n].hello_text is not None
                                                              or not self.links[n].open),
                              timeout, f"agent connection {n + 1}")
        self._link_cursor += 1
        return self.links[n]

    async def next_browser(self, timeout=10):
        """The next browser connection not returned before, once the relay has decided its outcome."""
        n = self._browser_cursor
        await self.wait_until(lambda: len(self.browsers) > n and self.browsers[n].outcome is not None,
                              timeout, f"browser connection {n + 1}")
        self._browser_cursor += 1
        return self.browsers[n]

    async def wait_attempts(self, count, timeout=60):
        await self.wait_until(lambda: len(self.attempts) >= count, timeout, f"{count} connection attempts")
        return list(self.attempts)

    def attempt_gaps(self):
        """Seconds between consecutive connection attempts."""
        return [round(b - a, 3) for a, b in zip(self.attempts, self.attempts[1:])]

    # --- inner ------------------------------------------------------------------
    def _emit(self, event, **fields):
        record = {"event": event, "t": self.now(), **fields}
        self.events.append(record)
        if self.on_event is not None:
            self.on_event(record)

    def _problem(self, text):
        self.protocol_errors.append(text)
        self._emit("protocol_error", text=text)

    def _changed(self):
        """Wakes every wait_until() to look at its predicate again."""
        event, self._change = self._change, asyncio.Event()
        event.set()

    async def _handler(self, ws):
        route = urllib.parse.urlsplit(ws.path).path
        if route == "/agent":
            link = AgentLink(self, len(self.links) + 1, ws, ws.answer)
            self.links.append(link)
            self._emit("agent_connect", conn=link.n, answer=link.answer["answer"])
            self._changed()
            await link.serve()
        else:
            query = urllib.parse.parse_qs(urllib.parse.urlsplit(ws.path).query)
            code = (query.get("d") or [""])[0].upper()
            browser = BrowserConn(self, len(self.browsers) + 1, ws, code)
            self.browsers.append(browser)
            await browser.serve()

    def _http(self, protocol, path, headers):
        parts = urllib.parse.urlsplit(path)
        route = parts.path
        if route == "/agent":
            self.attempts.append(self.now())
            answer = self._take_answer()
            self._emit("agent_attempt", n=len(self.attempts), answer=answer["answer"])
            self._changed()
            if answer["answer"] == "refuse":
                status = HTTPStatus(answer.get("status", 503))
                return status, [("Content-Type", "text/plain")], b"the test relay refuses\n"
            protocol.answer = answer
            return None
        if route == "/ws":
            return None
        self.http.append((self.now(), path))
        self._emit("http", path=path)
        html = [("Content-Type", "text/html; charset=utf-8"), ("Cache-Control", "no-store")]
        if route == "/" or route.startswith("/d/"):
            return HTTPStatus.OK, html, self.page
        if route == "/login":
            nxt = urllib.parse.parse_qs(parts.query).get("next", [""])[0]
            return HTTPStatus.OK, html, _placeholder("Sign in", f"next={urllib.parse.quote(nxt)}")
        if route.startswith("/link/"):
            return HTTPStatus.OK, html, _placeholder("Link this Mac", urllib.parse.quote(route[6:]))
        if route == "/account":
            return HTTPStatus.OK, html, _placeholder("Account", "")
        if route == "/health":
            return HTTPStatus.OK, [("Content-Type", "text/plain")], b"ok\n"
        return HTTPStatus.NOT_FOUND, [("Content-Type", "text/plain")], b"not found\n"


class _Protocol(WebSocketServerProtocol):
    relay = None
    answer = None

    async def process_request(self, path, request_headers):
        return self.relay._http(self, path, request_headers)


if __name__ == "__main__":
    import relay_control
    relay_control.main()
