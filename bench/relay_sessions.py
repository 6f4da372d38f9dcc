#!/usr/bin/python3
"""Relayed sessions against local ones, in one run, loopback only.

Starts the built host on a fresh simulated Mac with the test relay
(tests/relay) as its cloud relay, opens N relayed sessions at once over the
host's one relay connection, signs each in with the proof and has each
exchange P pings; then does the same with N local viewers on "/ws". Checks
that every session was served in order (challenge, auth_ok, then one pong per
ping, nothing lost or foreign) and reports the round trip of a ping through
the host (p50, p99) for both roads and their ratio. Both clients run in this
one Python process on one event loop, so their own costs are alike; what
differs is the road through the host.

    /usr/bin/python3 bench/relay_sessions.py [--sessions 200] [--pings 20] [--bin PATH]

The last line of output is a JSON summary; exit status 0 only when every
session of both kinds was served completely.
"""
import argparse
import asyncio
import json
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "lib"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "relay"))
import websockets  # noqa: E402
from host import Host  # noqa: E402
from relay import Relay  # noqa: E402
from viewer import proof  # noqa: E402

PASSWORD = "relay-bench-pw"
PING = '{"type":"ping"}'


def pct(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(round(p / 100 * (len(s) - 1))))]


class Tally:
    def __init__(self):
        self.rtts, self.failures, self.served = [], [], 0


async def exchange(send, recv, pings, tally, name):
    """Sign-in and pings over one session; recv() gives parsed messages."""
    got = []
    challenge = await recv()
    got.append(challenge["type"])
    await send(json.dumps({"type": "auth", "proof": proof(PASSWORD, challenge["nonce"])}))
    ok = await recv()
    got.append(ok["type"])
    # Each admission displaces the one before after a pause of half a
    # second; the pings are timed once that is over.
    await asyncio.sleep(0.7)
    for _ in range(pings):
        t0 = time.perf_counter()
        await send(PING)
        msg = await recv()
        tally.rtts.append(time.perf_counter() - t0)
        got.append(msg["type"])
    if got != ["challenge", "auth_ok"] + ["pong"] * pings:
        tally.failures.append(f"{name}: {got}")
    else:
        tally.served += 1


async def relayed(link, n, pings, everyone):
    tally = Tally()
    sessions = [await link.open_session(peer=f"bench-{i}") for i in range(n)]

    async def one(s):
        await everyone.wait()
        try:
            await asyncio.wait_for(exchange(s.send, lambda: s.recv_json(30), pings, tally, f"sid {s.sid}"), 120)
        except Exception as e:  # noqa: BLE001 - recorded, reported
            tally.failures.append(f"sid {s.sid}: {e!r}")

    tasks = [asyncio.ensure_future(one(s)) for s in sessions]
    everyone.set()
    await asyncio.gather(*tasks)
    for s in sessions:
        await s.close()
    return tally


async def local(port, n, pings):
    tally = Tally()
    everyone = asyncio.Event()

    async def one(i):
        try:
            async with websockets.connect(f"ws://127.0.0.1:{port}/ws", ping_interval=None, max_size=None) as ws:
                await everyone.wait()
                await asyncio.wait_for(exchange(ws.send, lambda: _json(ws), pings, tally, f"viewer {i}"), 120)
        except Exception as e:  # noqa: BLE001
            tally.failures.append(f"viewer {i}: {e!r}")

    tasks = [asyncio.ensure_future(one(i)) for i in range(n)]
    await asyncio.sleep(0.5)
    everyone.set()
    await asyncio.gather(*tasks)
    return tally


async def _json(ws):
    return json.loads(await asyncio.wait_for(ws.recv(), 30))


def summary(kind, tally):
    ms = [r * 1000 for r in tally.rtts]
    return {"kind": kind, "served": tally.served, "failures": len(tally.failures), "pings": len(ms),
            "p50_ms": round(statistics.median(ms), 3) if ms else None, "p99_ms": round(pct(ms, 99), 3) if ms else None}


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sessions", type=int, default=200)
    ap.add_argument("--pings", type=int, default=20)
    ap.add_argument("--bin")
    args = ap.parse_args()
    if args.bin:
        os.environ["VELORIN_BIN"] = args.bin
    async with Relay() as relay:
        # Admitted viewers start ICE gathering: its STUN server stays on loopback.
        env = {"VELORIN_CLOUD_URL": relay.url, "VELORIN_PASSWORD": PASSWORD, "VELORIN_LOG": "warn",
               "VELORIN_STUN": "stun:127.0.0.1:9"}
        host = Host(env=env, stdin=False)
        os.makedirs(os.path.join(host.home, ".velorin"))  # as the installation leaves it
        host.start()
        try:
            link = await relay.next_agent(timeout=20)
            await relay.wait_until(lambda: link.welcome is not None, 10, "the welcome")
            r = await relayed(link, args.sessions, args.pings, asyncio.Event())
            # Let the relayed sessions end before the local ones start.
            await asyncio.sleep(1)
            loc = await local(host.port, args.sessions, args.pings)
        finally:
            host.stop()
        errors = list(relay.protocol_errors)
    a, b = summary("relayed", r), summary("local", loc)
    for s in (a, b):
        print(f"{s['kind']:8} {s['served']}/{args.sessions} served, {s['pings']} pings, "
              f"round trip p50 {s['p50_ms']} ms, p99 {s['p99_ms']} ms")
    for f in (r.failures + loc.failures)[:10]:
        print("  failure:", f)
    ratio = a["p99_ms"] / b["p99_ms"] if a["p99_ms"] and b["p99_ms"] else None
    print(f"p99 relayed / local: {ratio:.2f}" if ratio else "p99 ratio: n/a")
    ok = not r.failures and not loc.failures and a["served"] == b["served"] == args.sessions and not errors
    print(json.dumps({"relayed": a, "local": b, "p99_ratio": ratio and round(ratio, 3), "relay_protocol_errors": errors,
                      "ok": ok}))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
