"""The test relay as a subprocess, driven by JSON lines (for Node tests and the C++ benches).

    /usr/bin/python3 tests/relay/relay.py [--port 0] [--tls MODE] [--page FILE] [--ice JSON]
                                          [--owner] [--peer TEXT] [--answer JSON] [--quiet]

stdout: one JSON object per line. The first is
    {"event":"listening","url":"ws://127.0.0.1:PORT","http":"http://127.0.0.1:PORT","port":PORT,
     "ca":CA_FILE_OR_NULL,"spki":SPKI_SHA256_OR_NULL,"t":0.0}
then every event of the relay (Relay.events; --quiet keeps only replies and
"listening"), and one reply per command:
    {"event":"reply","id":ID,"ok":true,"result":...}  or  {"event":"reply","id":ID,"ok":false,"error":"..."}

stdin: one command per line, {"cmd": NAME, "id": ANY, ...}; "conn" picks an
agent connection by number (default: the newest), "sid" a session on it.
The process ends when stdin closes or on {"cmd":"stop"}. Commands:

    set        ice, owner, peer, next_sid, codes {device: code}, owners {CODE: bool}, answer (default answer)
    answers    list: answers for the next connections, in order
    code       code, state ("forbidden", "offline" or null)
    welcome    conn, fields (sent exactly)          reject   conn, reason
    send       conn, text or obj (one raw frame)    ping     conn, timeout -> {"rtt": s or null}
    pings      conn, every (seconds or null)        close    conn, code, reason
    drop       conn                                 hold / release   conn
    open       conn, sid, peer, ice, owner -> {"sid": N}
    msg        conn, sid, data                      end      conn, sid ("close" for the session)
    down / up  stop listening / listen again on the same port
    state      -> a summary: attempts, connections with their hellos, sessions, browsers, protocol errors
    stop
"""

import argparse
import asyncio
import json
import os
import sys

from relay import Relay, normalise_answer


def _out(obj):
    sys.stdout.write(json.dumps(obj, ensure_ascii=False) + "\n")
    sys.stdout.flush()


def summary(relay):
    return {
        "attempts": relay.attempts,
        "connections": [{"conn": link.n, "hello": link.hello, "answered": link.answered, "code": link.code,
                         "open": link.open, "end": link.end, "connected_at": link.connected_at,
                         "hello_at": link.hello_at, "ended_at": link.ended_at,
                         "frames": [text for _, text, _ in link.frames],
                         "sessions": [{"sid": s.sid, "from_host": s.from_host, "host_closes": s.host_closes,
                                       "relay_closed": s.relay_closed,
                                       "browser": s.browser.n if s.browser else None}
                                      for s in link.all_sessions]}
                        for link in relay.links],
        "browsers": [{"browser": b.n, "code": b.code, "outcome": b.outcome, "sid": b.session and b.session.sid,
                      "received": b.received, "sent": b.sent, "closed_by": b.closed_by, "ended": b.ended}
                     for b in relay.browsers],
        "http": [path for _, path in relay.http],
        "protocol_errors": relay.protocol_errors,
    }


class Controller:
    SETTABLE = ("ice", "owner", "peer", "next_sid")

    def __init__(self, relay):
        self.relay = relay

    def link(self, cmd):
        links = self.relay.links
        if not links:
            raise LookupError("no agent connection yet")
        n = cmd.get("conn")
        return links[-1] if n is None else links[n - 1]

    def session(self, cmd):
        link = self.link(cmd)
        sid = cmd["sid"]
        if sid not in link.sessions:
            raise LookupError(f"no session {sid} on connection {link.n}")
        return link.sessions[sid]

    async def run(self, cmd):
        name = cmd.get("cmd")
        handler = getattr(self, "do_" + str(name), None)
        if handler is None:
            raise ValueError(f"unknown command {name!r}")
        return await handler(cmd)

    async def do_set(self, cmd):
        r = self.relay
        for key in self.SETTABLE:
            if key in cmd:
                setattr(r, key, cmd[key])
        r.codes.update(cmd.get("codes") or {})
        r.owners.update({k.upper(): v for k, v in (cmd.get("owners") or {}).items()})
        if "answer" in cmd:
            r.default_answer = normalise_answer(cmd["answer"])

    async def do_answers(self, cmd):
        self.relay.answer_next(*cmd["list"])

    async def do_code(self, cmd):
        self.relay.set_code(cmd["code"], cmd.get("state"))

    async def do_welcome(self, cmd):
        await self.link(cmd).send_welcome(cmd.get("fields") or {})

    async def do_reject(self, cmd):
        await self.link(cmd).reject(cmd.get("reason", "refused by the test relay"))

    async def do_send(self, cmd):
        await self.link(cmd).send(cmd["text"] if "text" in cmd else cmd["obj"])

    async def do_ping(self, cmd):
        return {"rtt": await self.link(cmd).ping(cmd.get("timeout", 2.0))}

    async def do_pings(self, cmd):
        self.link(cmd).ping_every(cmd.get("every"))

    async def do_close(self, cmd):
        await self.link(cmd).close(cmd.get("code", 1000), cmd.get("reason", ""))

    async def do_drop(self, cmd):
        await self.link(cmd).drop()

    async def do_hold(self, cmd):
        self.link(cmd).hold()

    async def do_release(self, cmd):
        self.link(cmd).release()

    async def do_open(self, cmd):
        s = await self.link(cmd).open_session(cmd.get("sid"), cmd.get("peer", "test viewer"), cmd.get("ice"),
                                              cmd.get("owner", False))
        return {"sid": s.sid}

    async def do_msg(self, cmd):
        await self.session(cmd).send(cmd["data"])

    async def do_end(self, cmd):
        await self.session(cmd).close()

    async def do_down(self, cmd):
        await self.relay.go_down()

    async def do_up(self, cmd):
        await self.relay.come_back()
        return {"port": self.relay.port}

    async def do_state(self, cmd):
        return summary(self.relay)


async def serve(opts):
    quiet = opts.quiet

    def on_event(event):
        if not quiet or event["event"] == "listening":
            _out(event)

    relay = Relay(tls=opts.tls, page=opts.page, host=opts.host, port=opts.port,
                  ice=json.loads(opts.ice) if opts.ice else None, owner=opts.owner, peer=opts.peer,
                  answer=json.loads(opts.answer) if opts.answer else "welcome", on_event=on_event)
    await relay.start()
    control = Controller(relay)
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    try:
        while True:
            line = await reader.readline()
            if not line:
                break
            try:
                cmd = json.loads(line)
            except ValueError:
                _out({"event": "reply", "id": None, "ok": False, "error": "not JSON"})
                continue
            if isinstance(cmd, dict) and cmd.get("cmd") == "stop":
                _out({"event": "reply", "id": cmd.get("id"), "ok": True, "result": None})
                break
            # Commands run in the order given; only a ping, which waits for its pong, runs beside the rest.
            if isinstance(cmd, dict) and cmd.get("cmd") == "ping":
                asyncio.ensure_future(_answer(control, cmd))
            else:
                await _answer(control, cmd)
    finally:
        await relay.stop()


async def _answer(control, cmd):
    cid = cmd.get("id") if isinstance(cmd, dict) else None
    try:
        result = await control.run(cmd)
        _out({"event": "reply", "id": cid, "ok": True, "result": result})
    except Exception as e:  # every failure goes back to the test as a reply
        _out({"event": "reply", "id": cid, "ok": False, "error": f"{type(e).__name__}: {e}"})


def main(argv=None):
    ap = argparse.ArgumentParser(description="The test relay as a subprocess, driven by JSON lines on stdin.")
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--tls", default=None, choices=["trusted", "other-ca", "wrong-name", "expired"])
    ap.add_argument("--page", default=None, help="the HTML document served at / and /d/CODE")
    ap.add_argument("--ice", default=None, help='JSON list of ICE servers for "open", e.g. [{"urls":["stun:h:3478"]}]')
    ap.add_argument("--owner", action="store_true", help='browser sessions are opened with "owner": true')
    ap.add_argument("--peer", default=None, help="peer label for browser sessions (default: the browser's address)")
    ap.add_argument("--answer", default=None, help='JSON: the default answer to a hello, e.g. "silent"')
    ap.add_argument("--quiet", action="store_true", help="print only the listening line and replies")
    opts = ap.parse_args(argv)
    try:
        asyncio.run(serve(opts))
    except KeyboardInterrupt:
        pass
    os._exit(0)
