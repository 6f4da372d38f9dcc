"""The test relay driven from outside its loop: as a subprocess over JSON lines, and from a thread."""

import asyncio
import json
import os
import queue
import subprocess
import threading

import pytest
import websockets

from fake_agent import FakeAgent
from relay import SessionClosed
from relay_thread import RelayThread

RELAY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "relay.py")


class RelayProcess:
    """relay.py as a child, the way a Node test or a C++ bench drives it."""

    def __init__(self, *args):
        self.proc = subprocess.Popen(["/usr/bin/python3", RELAY, *args], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.lines = queue.Queue()
        self.events = []
        self.next_id = 0
        threading.Thread(target=self._read, daemon=True).start()
        self.listening = self.event("listening")

    def _read(self):
        for raw in self.proc.stdout:
            self.lines.put(json.loads(raw))
        self.lines.put(None)

    def _take(self, timeout):
        line = self.lines.get(timeout=timeout)
        if line is None:
            raise AssertionError("relay.py ended: " + self.proc.stderr.read().decode(errors="replace"))
        self.events.append(line)
        return line

    def event(self, name, timeout=10, **match):
        for e in self.events:
            if e["event"] == name and all(e.get(k) == v for k, v in match.items()) and not e.get("_seen"):
                e["_seen"] = True
                return e
        while True:
            e = self._take(timeout)
            if e["event"] == name and all(e.get(k) == v for k, v in match.items()):
                e["_seen"] = True
                return e

    def command(self, cmd, **args):
        self.next_id += 1
        self.proc.stdin.write((json.dumps({"cmd": cmd, "id": self.next_id, **args}) + "\n").encode())
        self.proc.stdin.flush()
        reply = self.event("reply", id=self.next_id)
        return reply

    def ok(self, cmd, **args):
        reply = self.command(cmd, **args)
        assert reply["ok"], reply
        return reply["result"]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


@pytest.fixture
def relay_process():
    procs = []

    def start(*args):
        procs.append(RelayProcess(*args))
        return procs[-1]
    yield start
    for p in procs:
        p.stop()


def in_loop(coro):
    return asyncio.run(asyncio.wait_for(coro, 30))


def test_subprocess_prints_its_addresses_and_is_driven_by_commands(relay_process):
    r = relay_process("--ice", '[{"urls":["stun:127.0.0.1:1"]}]', "--peer", "far away")
    url = r.listening["url"]
    assert url == f"ws://127.0.0.1:{r.listening['port']}" and r.listening["ca"] is None
    r.ok("answers", list=["manual"])
    r.ok("set", codes={"D1": "C0DE"}, owners={"c0de": True})

    async def body():
        agent = await FakeAgent.connect(url, device="D1")
        hello = await asyncio.to_thread(r.event, "hello", conn=1)
        assert json.loads(hello["text"])["device"] == "D1"
        await asyncio.to_thread(r.ok, "welcome", fields={"code": "C0DE", "pair_code": None})
        assert await agent.recv() == {"type": "welcome", "code": "C0DE", "pair_code": None}
        sid = (await asyncio.to_thread(r.ok, "open", owner=True))["sid"]
        assert await agent.recv() == {"type": "open", "sid": sid, "peer": "test viewer",
                                      "ice": [{"urls": ["stun:127.0.0.1:1"]}], "owner": True}
        await asyncio.to_thread(r.ok, "msg", sid=sid, data='{"type":"ping"}')
        assert await agent.recv() == {"type": "msg", "sid": sid, "data": '{"type":"ping"}'}
        await agent.msg(sid, '{"type":"pong"}')
        frame = await asyncio.to_thread(r.event, "agent_frame", conn=1)
        assert json.loads(frame["text"])["data"] == '{"type":"pong"}'
        await asyncio.to_thread(r.ok, "end", sid=sid)
        assert await agent.recv() == {"type": "close", "sid": sid}

        page = await websockets.connect(url + "/ws?d=c0de")
        opened = await agent.recv()
        assert (opened["peer"], opened["owner"]) == ("far away", True)
        await page.close()
        await agent.recv()
        await asyncio.to_thread(r.ok, "code", code="c0de", state="forbidden")
        page = await websockets.connect(url + "/ws?d=C0DE")
        assert await page.recv() == '{"type":"forbidden"}'

        assert (await asyncio.to_thread(r.ok, "ping"))["rtt"] is not None
        await asyncio.to_thread(r.ok, "send", obj=["close", 5])
        assert await agent.recv() == ["close", 5]
        state = await asyncio.to_thread(r.ok, "state")
        assert state["connections"][0]["hello"]["device"] == "D1"
        assert state["connections"][0]["sessions"][0]["from_host"] == ['{"type":"pong"}']
        assert [b["outcome"] for b in state["browsers"]] == ["relayed", "forbidden"]
        assert state["protocol_errors"] == [] and len(state["attempts"]) == 1
        await asyncio.to_thread(r.ok, "close", code=4001)
        with pytest.raises(websockets.ConnectionClosed) as info:
            await agent.recv()
        assert info.value.rcvd.code == 4001
    in_loop(body())


def test_subprocess_reports_bad_commands_and_ends_with_stdin(relay_process):
    r = relay_process("--quiet")
    assert r.command("open")["error"] == "LookupError: no agent connection yet"
    assert "unknown command" in r.command("fly")["error"]
    assert "unknown answer" in r.command("answers", list=["maybe"])["error"]
    assert "needs its" in r.command("set", answer={"answer": "raw"})["error"]
    assert "unknown code state" in r.command("code", code="X", state="gone")["error"]
    assert r.command("state")["result"]["attempts"] == []
    r.proc.stdin.close()
    assert r.proc.wait(10) == 0


def test_subprocess_over_wss_goes_down_and_comes_back_on_its_port(relay_process):
    r = relay_process("--tls", "trusted", "--answer", '"refuse"')
    url, ca = r.listening["url"], r.listening["ca"]
    assert url.startswith("wss://") and os.path.exists(ca) and r.listening["spki"]

    async def body():
        with pytest.raises(websockets.InvalidStatusCode):
            await FakeAgent.connect(url, ca_file=ca)
        await asyncio.to_thread(r.ok, "down")
        with pytest.raises(OSError):
            await FakeAgent.connect(url, ca_file=ca)
        assert (await asyncio.to_thread(r.ok, "up"))["port"] == r.listening["port"]
        await asyncio.to_thread(r.ok, "set", answer="welcome")
        agent = await FakeAgent.connect(url, ca_file=ca)
        assert (await agent.recv())["type"] == "welcome"
        await asyncio.to_thread(r.ok, "hold")
        await agent.send('{"type":"close","sid":3}')
        await asyncio.sleep(0.3)
        assert (await asyncio.to_thread(r.ok, "state"))["connections"][0]["frames"][1:] == []
        await asyncio.to_thread(r.ok, "release")
        await asyncio.to_thread(r.event, "agent_frame", conn=1)
        await agent.close()
    in_loop(body())
    r.ok("stop")
    assert r.proc.wait(10) == 0
    assert not os.path.exists(ca)


def test_the_threaded_relay_blocks_until_each_step_is_done():
    with RelayThread(ice=[]) as relay:
        url = relay.url
        results = queue.Queue()

        async def agent_side():
            agent = await FakeAgent.connect(url, device="T1")
            await agent.recv()
            opened = await agent.recv()
            data = (await agent.recv())["data"]
            await agent.msg(opened["sid"], data.upper())
            await agent.close_session(opened["sid"])
            results.put(opened)
            await agent.close()
        worker = threading.Thread(target=lambda: in_loop(agent_side()))
        worker.start()
        link = relay.next_agent(timeout=10)
        assert link.hello["device"] == "T1" and link.code == "T1"
        s = link.open_session(peer="p")
        s.send("shout")
        assert s.recv(10) == "SHOUT"
        with pytest.raises(SessionClosed):
            s.recv(10)
        assert results.get(10)["peer"] == "p"
        assert relay.links == [link] and link.sessions[s.sid] == s
        relay.next_sid = 100
        assert relay.next_sid == 100
        relay.wait_until(lambda: not link.open, 10, "the agent's end")
        worker.join(10)
