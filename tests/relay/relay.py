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
import os
import shutil
import tempfile
import time
import urllib.parse
from http import HTTPStatus

import websockets
from websockets.server import WebSocketServerProtocol

import relay_certs
from relay_browser import BrowserConn, cloud_page, placeholder
from relay_link import AgentLink, Session, SessionClosed

__all__ = ["Relay", "AgentLink", "Session", "SessionClosed", "BrowserConn", "cloud_page", "normalise_answer",
           "DEFAULT_PAGE"]

HERE = os.path.dirname(os.path.abspath(__file__))
# The page as the build joins it from web/ (VELORIN_PAGE names another build's).
DEFAULT_PAGE = os.environ.get("VELORIN_PAGE") or os.path.normpath(os.path.join(HERE, "..", "..", "build", "web", "index.html"))
MAX_FRAME = 16 * 1024 * 1024
ANSWERS = ("welcome", "reject", "silent", "close", "close-hold", "bad-frame-hold", "drop", "refuse", "raw", "manual")
CODE_STATES = (None, "forbidden", "offline")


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


class Relay:
    """The test relay. Use `async with Relay(...) as relay:` or start()/stop().

    tls: None (ws) or a mode of relay_certs ("trusted", "other-ca", "wrong-name", "expired").
    page: the HTML document served at "/" and "/d/CODE" (default: the built build/web/index.html).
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
            return HTTPStatus.OK, html, placeholder("Sign in", f"next={urllib.parse.quote(nxt)}")
        if route.startswith("/link/"):
            return HTTPStatus.OK, html, placeholder("Link this Mac", urllib.parse.quote(route[6:]))
        if route == "/account":
            return HTTPStatus.OK, html, placeholder("Account", "")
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
