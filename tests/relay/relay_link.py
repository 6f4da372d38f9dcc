"""The host's side of the test relay: one agent connection and the sessions relayed over it.

See relay.py for the whole fixture and README.md for how tests use it.
"""

import asyncio
import json
import time

from websockets.exceptions import ConnectionClosed

from relay_wire import SID_MAX, check_to_server, compact


class SessionClosed(Exception):
    """The host sent "close" for the session being read."""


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

    def close_and_hold(self, code=1000):
        """A close frame written straight to the socket; then nothing more is read,
        so the host's answer stays unread and TCP stays open until the host ends it."""
        self.end = self.end or "relay closed"
        self._raw_and_hold(b"\x88\x02" + code.to_bytes(2, "big"))

    def bad_frame_and_hold(self):
        """A frame with an opcode WebSocket does not have; then as close_and_hold()."""
        self._raw_and_hold(b"\x83\x00")

    def end_stream(self, partial=b""):
        """The end of the stream (TCP closed after what is queued) without a close
        frame; `partial` is written just before it."""
        self.end = self.end or "dropped"
        self.ws.transport.write(partial)
        self.ws.transport.close()

    def cut_mid_frame(self):
        """The header of a 100-byte text frame and 10 bytes of it, then the end of the stream."""
        self.end_stream(b"\x81\x64" + b"x" * 10)

    def _raw_and_hold(self, data):
        # Only the transport pauses: the serving loop stays in its read, so
        # stopping the relay still ends this connection.
        self.ws.transport.write(data)
        self.ws.transport.pause_reading()
        self.relay._emit("hold", conn=self.n)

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
        elif kind in ("close-hold", "bad-frame-hold"):
            self.answered = kind
            (self.close_and_hold if kind == "close-hold" else self.bad_frame_and_hold)()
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
