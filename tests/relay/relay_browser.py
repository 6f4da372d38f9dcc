"""The browsers' side of the test relay: the page in cloud mode and one page's relayed socket.

See relay.py for the whole fixture and README.md for how tests use it.
"""

from websockets.exceptions import ConnectionClosed

from relay_link import Session
from relay_wire import compact


def cloud_page(html):
    """The page as the cloud service serves it: the cloud flag set before any of its scripts run."""
    flag = b"<script>window.VELORIN_CLOUD = true;</script>\n"
    at = html.find(b"<script")
    if at < 0:
        at = html.find(b"</head>")
    return html + b"\n" + flag if at < 0 else html[:at] + flag + html[at:]


def placeholder(title, text):
    return (f'<!doctype html><html><head><meta charset="utf-8"><title>{title}</title></head>'
            f'<body><h1>{title}</h1><p id="info">{text}</p></body></html>').encode()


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
        if state == "forbidden":
            self.outcome = "forbidden"      # whether or not the Mac is online
        elif state == "offline" or link is None:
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
