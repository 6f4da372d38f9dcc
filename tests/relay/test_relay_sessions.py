"""Relayed sessions through the test relay: opened by the test, and opened by browsers on "/ws?d=CODE"."""

import asyncio
import json

import pytest
import websockets

from fake_agent import FakeAgent
from relay import Relay, SessionClosed

STUN = [{"urls": ["stun:127.0.0.1:3478"]}, {"urls": ["turn:127.0.0.1:3478"], "username": "u", "credential": "p"}]


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, 60))


async def browser(relay, code):
    return await websockets.connect(relay.browser_ws_url(code), ping_interval=None)


async def mac_and_page(relay, code="MAC1"):
    """A welcomed fake Mac and a page relayed to it: (agent, page, the "open" the agent got)."""
    agent, _ = await FakeAgent.online(relay, device=code)
    page = await browser(relay, code)
    return agent, page, await agent.recv()


def test_sessions_the_test_opens_carry_what_it_gives():
    async def body():
        async with Relay(ice=STUN) as relay:
            agent, link = await FakeAgent.online(relay, device="MAC1")
            a = await link.open_session(peer="203.0.113.9", owner=True)
            b = await link.open_session(sid=2 ** 64 - 1, ice=[])
            c = await link.open_session(sid=0, ice=[["stun:x"]], extra={"future": 1})
            assert await agent.recv_text() == ('{"type":"open","sid":1,"peer":"203.0.113.9","ice":' +
                                               json.dumps(STUN, separators=(",", ":")) + ',"owner":true}')
            assert await agent.recv_text() == ('{"type":"open","sid":18446744073709551615,"peer":"test viewer",'
                                               '"ice":[],"owner":false}')
            assert await agent.recv() == {"type": "open", "sid": 0, "peer": "test viewer", "ice": [["stun:x"]],
                                          "owner": False, "future": 1}
            assert [s.sid for s in (a, b, c)] == [1, 2 ** 64 - 1, 0]
    run(body())


def test_two_interleaved_sessions_are_kept_apart_and_in_order():
    async def body():
        async with Relay() as relay:
            agent, link = await FakeAgent.online(relay, device="MAC1")
            one, two = await link.open_session(), await link.open_session()
            await agent.recv_until("open")
            await agent.recv_until("open")
            for i in range(20):
                await one.send(f"to-one-{i}")
                await two.send({"n": i})
            inbound = [await agent.recv() for _ in range(40)]
            assert [m["data"] for m in inbound if m["sid"] == one.sid] == [f"to-one-{i}" for i in range(20)]
            assert [m["data"] for m in inbound if m["sid"] == two.sid] == [f'{{"n":{i}}}' for i in range(20)]
            for i in range(20):
                await agent.msg(two.sid, f"b{i}")
                await agent.msg(one.sid, f"a{i}")
            await agent.close_session(one.sid)
            assert [await one.recv() for _ in range(20)] == [f"a{i}" for i in range(20)]
            with pytest.raises(SessionClosed):
                await one.recv()
            assert [await two.recv() for _ in range(20)] == [f"b{i}" for i in range(20)]
            with pytest.raises(asyncio.TimeoutError):
                await two.next(timeout=0.3)
            await two.close()
            assert await agent.recv() == {"type": "close", "sid": two.sid}
            assert two.relay_closed and one.host_closes == 1 and two.host_closes == 0
            assert relay.protocol_errors == []
    run(body())


def test_a_second_open_with_the_same_sid_takes_over_its_frames():
    async def body():
        async with Relay() as relay:
            agent, link = await FakeAgent.online(relay, device="MAC1")
            old = await link.open_session(sid=5)
            new = await link.open_session(sid=5, peer="second")
            assert [(await agent.recv())["peer"] for _ in range(2)] == ["test viewer", "second"]
            await agent.close_session(5)       # the older session ends under the same sid
            await agent.msg(5, "from the newer")
            assert await new.next() == ("close", None)
            assert await new.recv() == "from the newer"
            assert old.from_host == [] and link.sessions[5] is new
            assert [f[2]["type"] for f in link.frames[1:]] == ["close", "msg"]
    run(body())


def test_expect_close_fails_on_a_message():
    async def body():
        async with Relay() as relay:
            agent, link = await FakeAgent.online(relay, device="MAC1")
            s = await link.open_session()
            await agent.msg(s.sid, "not yet")
            with pytest.raises(AssertionError, match="not yet"):
                await s.expect_close()
    run(body())


def test_a_browser_session_is_relayed_both_ways():
    async def body():
        async with Relay(ice=STUN) as relay:
            agent, link = await FakeAgent.online(relay, device="ab12cd")
            page = await browser(relay, "ab12cd")
            opened = await agent.recv()
            assert opened == {"type": "open", "sid": 1, "peer": "127.0.0.1", "ice": STUN, "owner": False}
            record = await relay.next_browser()
            assert (record.code, record.outcome, record.session.sid) == ("AB12CD", "relayed", 1)
            text = '{"type":"offer","sdp":"v=0\\r\\na=x:\\"q\\"\\r\\n"}'
            await page.send(text)
            got = await agent.recv_text()
            assert json.loads(got) == {"type": "msg", "sid": 1, "data": text}
            assert got == '{"type":"msg","sid":1,"data":' + json.dumps(text, ensure_ascii=False) + "}"
            await agent.msg(1, '{"type":"answer","sdp":"v=0\\r\\n"}')
            assert await page.recv() == '{"type":"answer","sdp":"v=0\\r\\n"}'
            assert record.received == [text] and record.sent == ['{"type":"answer","sdp":"v=0\\r\\n"}']
            await page.close()
            assert await agent.recv() == {"type": "close", "sid": 1}
            await relay.wait_until(lambda: record.ended, 5, "the browser's end")
            assert record.closed_by == "browser" and 1 not in link.sessions
    run(body())


def test_browser_sessions_get_fresh_sids_and_the_configured_peer_and_owner():
    async def body():
        async with Relay(peer="viewer in Lisbon", owner=False) as relay:
            relay.owners["MAC1"] = True
            relay.next_sid = 41
            agent, link = await FakeAgent.online(relay, device="MAC1")
            await FakeAgent.online(relay, device="MAC2")
            pages = [await browser(relay, "MAC1"), await browser(relay, "mac2"), await browser(relay, "MAC1")]
            opens = [await agent.recv(), await agent.recv()]
            assert [(o["sid"], o["peer"], o["owner"]) for o in opens] == [(41, "viewer in Lisbon", True),
                                                                         (43, "viewer in Lisbon", True)]
            other = relay.links[1]
            await relay.wait_until(lambda: 42 in other.sessions, 5, "the second Mac's session")
            assert other.sessions[42].owner is False
            for p in pages:
                await p.close()
    run(body())


def test_two_browsers_interleaved_reach_their_own_sessions():
    async def body():
        async with Relay() as relay:
            agent, link = await FakeAgent.online(relay, device="MAC1")
            first, second = await browser(relay, "MAC1"), await browser(relay, "MAC1")
            sids = [(await agent.recv())["sid"], (await agent.recv())["sid"]]
            for i in range(10):
                await first.send(f"1-{i}")
                await second.send(f"2-{i}")
            got = [await agent.recv() for _ in range(20)]
            assert [m["data"] for m in got if m["sid"] == sids[0]] == [f"1-{i}" for i in range(10)]
            assert [m["data"] for m in got if m["sid"] == sids[1]] == [f"2-{i}" for i in range(10)]
            for i in range(10):
                await agent.msg(sids[1], f"to 2: {i}")
                await agent.msg(sids[0], f"to 1: {i}")
            assert [await first.recv() for _ in range(10)] == [f"to 1: {i}" for i in range(10)]
            assert [await second.recv() for _ in range(10)] == [f"to 2: {i}" for i in range(10)]
    run(body())


def test_the_hosts_close_closes_the_browser_and_nothing_goes_back():
    async def body():
        async with Relay() as relay:
            agent, page, opened = await mac_and_page(relay)
            sid = opened["sid"]
            await agent.msg(sid, '{"type":"kicked"}')
            await agent.close_session(sid)
            assert await page.recv() == '{"type":"kicked"}'
            with pytest.raises(websockets.ConnectionClosedOK):
                await page.recv()
            record = relay.browsers[0]
            await relay.wait_until(lambda: record.ended, 5, "the browser's end")
            assert record.closed_by == "host"
            with pytest.raises(asyncio.TimeoutError):
                await agent.recv(timeout=0.5)   # no "close" back for a session the host ended
    run(body())


def test_the_end_of_the_agent_connection_closes_its_browsers():
    async def body():
        async with Relay() as relay:
            agent, page, _ = await mac_and_page(relay)
            await agent.close()
            with pytest.raises(websockets.ConnectionClosed) as info:
                await page.recv()
            assert info.value.rcvd.code == 1001
            late = await browser(relay, "MAC1")
            assert await late.recv() == '{"type":"offline"}'
    run(body())


CODE_CASES = [
    # (code the page asks for, state set by the test, outcome)
    ("MAC1", None, "relayed"),
    ("mac1", None, "relayed"),
    ("NOPE", None, "offline"),
    ("", None, "offline"),
    ("MAC1", "offline", "offline"),
    ("MAC1", "forbidden", "forbidden"),
    ("NOPE", "forbidden", "forbidden"),
]


@pytest.mark.parametrize("code,state,outcome", CODE_CASES)
def test_forbidden_and_offline_codes(code, state, outcome):
    async def body():
        async with Relay() as relay:
            agent, link = await FakeAgent.online(relay, device="MAC1")
            if state:
                relay.set_code(code or "X", state)
            page = await browser(relay, code)
            record = await relay.next_browser()
            assert record.outcome == outcome
            if outcome == "relayed":
                assert (await agent.recv())["type"] == "open"
                return
            assert await page.recv() == '{"type":"' + outcome + '"}'
            with pytest.raises(websockets.ConnectionClosedOK):
                await page.recv()
            with pytest.raises(asyncio.TimeoutError):
                await agent.recv(timeout=0.3)
    run(body())


def test_a_code_is_online_only_while_its_welcomed_connection_lasts():
    async def body():
        async with Relay() as relay:
            relay.answer_next({"answer": "reject", "reason": "no"}, "silent")
            for _ in range(2):
                await FakeAgent.connect(relay.url, device="MAC1")
                await relay.next_agent()
                page = await browser(relay, "MAC1")
                assert await page.recv() == '{"type":"offline"}'
            relay.set_code("MAC1", "forbidden")
            relay.set_code("MAC1", None)
            agent, link = await FakeAgent.online(relay, device="MAC1")
            page = await browser(relay, "MAC1")
            assert (await agent.recv())["type"] == "open"
            await page.close()
    run(body())
