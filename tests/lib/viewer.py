"""A signalling client for tests: speaks the browser's side of "/ws"."""
import asyncio
import hashlib
import hmac
import json
import time

import websockets


def proof(password, nonce):
    return hmac.new(password.encode(), nonce.encode(), hashlib.sha256).hexdigest()


class Viewer:
    def __init__(self, port, path="/ws", host="127.0.0.1", source=None):
        """`source`: the local address to connect from (any 127.x.y.z on
        loopback), so that the host sees viewers at different addresses."""
        self.url = f"ws://{host}:{port}{path}"
        self.source = source
        self.ws = None
        self.received = []

    async def __aenter__(self):
        extra = {"local_addr": (self.source, 0)} if self.source else {}
        self.ws = await websockets.connect(self.url, max_size=None, ping_interval=None, **extra)
        return self

    async def __aexit__(self, *exc):
        await self.ws.close()

    async def send(self, msg):
        await self.ws.send(msg if isinstance(msg, (str, bytes)) else json.dumps(msg))

    async def recv(self, timeout=10):
        """The next message as a dict; None when the socket closed."""
        try:
            text = await asyncio.wait_for(self.ws.recv(), timeout)
        except websockets.ConnectionClosed:
            return None
        msg = json.loads(text)
        self.received.append(msg)
        return msg

    async def closed(self, timeout=10):
        """True once the host closes the socket without sending anything more."""
        try:
            extra = await asyncio.wait_for(self.ws.recv(), timeout)
            raise AssertionError(f"expected the close, got {extra}")
        except websockets.ConnectionClosed:
            return True

    async def sign_in(self, password=None, use_proof=True):
        first = await self.recv()
        if first["type"] != "challenge":
            return first
        if use_proof:
            await self.send({"type": "auth", "proof": proof(password, first["nonce"])})
        else:
            await self.send({"type": "auth", "password": password})
        return await self.recv()


async def until(pred, what, timeout=10):
    """Waits for pred() to hold, polling; fails naming what it waited for."""
    deadline = time.monotonic() + timeout
    while not pred():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out: {what}")
        await asyncio.sleep(0.05)


def run(coro):
    return asyncio.run(coro)
