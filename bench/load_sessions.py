#!/usr/bin/env python3
"""Load on the session door, loopback only: N viewers sign in with the proof at
once and ping, while M connections send garbage. Reports the time from "auth"
sent to "auth_ok" received (p50, p99) and the host's memory per idle session.

    /usr/bin/python3 bench/load_sessions.py [--viewers 200] [--garbage 50]
"""
import argparse
import asyncio
import json
import os
import random
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "lib"))
import websockets  # noqa: E402
from host import Host  # noqa: E402
from viewer import proof  # noqa: E402

PASSWORD = "load-test-pw"


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


async def viewer(port, latencies, ready, hold, turn, challenged, everyone):
    async with websockets.connect(f"ws://127.0.0.1:{port}/ws", ping_interval=None, max_size=None) as ws:
        challenge = json.loads(await ws.recv())
        answer = json.dumps({"type": "auth", "proof": proof(PASSWORD, challenge["nonce"])})
        challenged.release()
        await everyone.wait()
        # Every session is open and challenged; the answers go a few at a
        # time, so the figure is the host's latency, not this client's queue.
        async with turn:
            t0 = time.perf_counter()
            await ws.send(answer)
            ok = json.loads(await ws.recv())
            latencies.append(time.perf_counter() - t0)
        assert ok["type"] == "auth_ok", ok
        await ws.send('{"type":"ping"}')
        assert json.loads(await ws.recv()) == {"type": "pong"}
        ready.release()
        await hold.wait()


async def garbage(port):
    kinds = [
        lambda: b"\x00\xff" * random.randint(1, 500),
        lambda: b"GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n" + b"X: " + b"a" * 20000 + b"\r\n\r\n",
        lambda: b"POST / HTTP/1.1\r\nContent-Length: 100000000\r\n\r\n" + b"z" * 65536,
    ]
    try:
        r, w = await asyncio.open_connection("127.0.0.1", port)
        w.write(random.choice(kinds)())
        await w.drain()
        await asyncio.wait_for(r.read(4096), 5)
        w.close()
    except (OSError, asyncio.TimeoutError):
        pass
    try:  # a WebSocket that speaks nonsense after the challenge
        async with websockets.connect(f"ws://127.0.0.1:{port}/ws", ping_interval=None) as ws:
            await ws.recv()
            await ws.send('{"type":"auth","proof":' + "[" * 200 + "]" * 200 + "}")
            await ws.send(os.urandom(1000))
    except Exception:
        pass


async def main(args):
    with Host(env={"VELORIN_PASSWORD": PASSWORD, "VELORIN_LOG": "error"}) as h:
        time.sleep(0.5)  # the listener is up well within this
        pid = h.proc.pid
        base = rss_kib(pid)
        latencies, hold = [], asyncio.Event()
        ready = asyncio.Semaphore(0)
        t0 = time.perf_counter()
        turn, challenged, everyone = asyncio.Semaphore(4), asyncio.Semaphore(0), asyncio.Event()
        tasks = [asyncio.create_task(viewer(h.port, latencies, ready, hold, turn, challenged, everyone))
                 for _ in range(args.viewers)]
        for _ in range(args.viewers):
            await asyncio.wait_for(challenged.acquire(), 30)
        # The garbage comes from another thread, while the answers go in.
        async def all_garbage():
            await asyncio.gather(*(garbage(h.port) for _ in range(args.garbage)))
        noise = threading.Thread(target=lambda: asyncio.run(all_garbage()))
        noise.start()
        everyone.set()
        for _ in range(args.viewers):
            try:
                await asyncio.wait_for(ready.acquire(), 30)
            except asyncio.TimeoutError:
                break
        elapsed = time.perf_counter() - t0
        await asyncio.sleep(0.5)
        per_session = (rss_kib(pid) - base) / args.viewers
        alive = h.proc.poll() is None
        hold.set()
        results = await asyncio.gather(*tasks, return_exceptions=True)
        noise.join()
        errors = [r for r in results[:args.viewers] if isinstance(r, BaseException)]
        if errors:
            print(f"{len(errors)} viewers failed, first: {errors[0]!r}")
        lat = sorted(latencies) or [0.0]
        p = lambda q: lat[min(len(lat) - 1, int(q * len(lat)))] * 1000
        print(f"viewers answered: {len(lat)}/{args.viewers}  garbage connections: {args.garbage}  host alive: {alive}")
        print(f"auth -> auth_ok: p50 {p(0.5):.2f} ms, p99 {p(0.99):.2f} ms, max {lat[-1] * 1000:.2f} ms")
        print(f"all signed in after {elapsed:.2f} s; memory per idle session: {per_session:.1f} KiB")
        if not alive:
            print("host ended with", h.proc.returncode, "\n" + "\n".join(h.err[-20:]))
        return 0 if alive and len(lat) == args.viewers else 1


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--viewers", type=int, default=200)
    ap.add_argument("--garbage", type=int, default=50)
    sys.exit(asyncio.run(main(ap.parse_args())))
