#!/usr/bin/python3
"""A tiny stand-in for the host's relay client, to test the test relay itself.

In-process (asyncio):

    agent = await FakeAgent.connect(relay.url, device="MAC1", ca_file=relay.ca_file)
    welcome = await agent.recv()              # the relay's answer to the hello
    opened = await agent.recv()               # {"type": "open", "sid": ..., ...}
    await agent.msg(opened["sid"], '{"type":"pong"}')

As a program, for browser tests that need a Mac behind the relay without the
real host: it says hello, prints every frame from the relay as a JSON line on
stdout ({"event": "frame", "obj": ...}), and answers every "open" with the
messages given by --on-open (each sent as a "msg" for that session):

    fake_agent.py ws://127.0.0.1:PORT --device MAC1 --on-open '[{"type":"auth_fail","reason":"declined"}]'
"""

import argparse
import asyncio
import json
import sys

import websockets

from relay_certs import client_context
from relay_wire import compact


class FakeAgent:
    def __init__(self, ws):
        self.ws = ws

    @classmethod
    async def connect(cls, relay_url, device="TESTMAC001", secret="0" * 64, version="0.1.0", name="Test Mac",
                      ca_file=None, hello=True, server_hostname=None):
        ssl = client_context(ca_file) if relay_url.startswith("wss:") else None
        ws = await websockets.connect(relay_url + "/agent", ssl=ssl, server_hostname=server_hostname,
                                      ping_interval=None, compression=None, max_size=None, open_timeout=10)
        agent = cls(ws)
        if hello:
            await agent.send({"type": "hello", "device": device, "secret": secret, "version": version, "name": name})
        return agent

    @classmethod
    async def online(cls, relay, **kw):
        """Connects to an in-process Relay and takes its welcome: (agent, the relay's AgentLink for it)."""
        agent = await cls.connect(relay.url, ca_file=relay.ca_file, **kw)
        welcome = await agent.recv()
        if not isinstance(welcome, dict) or welcome.get("type") != "welcome":
            raise AssertionError(f"expected a welcome, got {welcome!r}")
        return agent, await relay.next_agent()

    async def send(self, obj):
        await self.ws.send(obj if isinstance(obj, str) else compact(obj))

    async def msg(self, sid, data):
        await self.send({"type": "msg", "sid": sid, "data": data if isinstance(data, str) else compact(data)})

    async def close_session(self, sid):
        await self.send({"type": "close", "sid": sid})

    async def recv_text(self, timeout=10):
        return await asyncio.wait_for(self.ws.recv(), timeout)

    async def recv(self, timeout=10):
        return json.loads(await self.recv_text(timeout))

    async def recv_until(self, kind, timeout=10):
        """Frames up to and including the first of this type; the last one is it."""
        seen = []
        while not seen or seen[-1].get("type") != kind:
            seen.append(await self.recv(timeout))
        return seen

    def stop_reading(self):
        """Reads nothing more from the socket (so pings go unanswered), as a host with a full session queue."""
        self.ws.transport.pause_reading()

    def resume_reading(self):
        self.ws.transport.resume_reading()

    async def close(self):
        await self.ws.close()


async def _run(opts):
    agent = await FakeAgent.connect(opts.url, device=opts.device, ca_file=opts.ca, name=opts.name)
    on_open = json.loads(opts.on_open)
    out = lambda obj: (sys.stdout.write(json.dumps(obj) + "\n"), sys.stdout.flush())
    try:
        async for text in agent.ws:
            obj = json.loads(text)
            out({"event": "frame", "obj": obj})
            if obj.get("type") == "open":
                for m in on_open:
                    await agent.msg(obj["sid"], m)
            elif obj.get("type") == "msg" and opts.echo:
                await agent.msg(obj["sid"], obj["data"])
    except websockets.ConnectionClosed:
        pass
    out({"event": "closed"})


def main():
    ap = argparse.ArgumentParser(description="A stand-in for the host's relay client.")
    ap.add_argument("url", help="the relay address, ws://… or wss://…")
    ap.add_argument("--device", default="TESTMAC001")
    ap.add_argument("--name", default="Test Mac")
    ap.add_argument("--ca", default=None, help="CA file to trust for wss")
    ap.add_argument("--on-open", default="[]", help="JSON list of messages sent to each new session")
    ap.add_argument("--echo", action="store_true", help="send every message of a session back to it")
    asyncio.run(_run(ap.parse_args()))


if __name__ == "__main__":
    main()
