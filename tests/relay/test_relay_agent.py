"""The test relay's side of the host connection: hello, answers, pings, closes, attempts, holds.

A fake agent (fake_agent.py) plays the host's relay client.
"""

import asyncio
import json
import time

import pytest
import websockets

from fake_agent import FakeAgent
from relay import Relay

HELLO = {"type": "hello", "device": "K7MX2P9QAB", "secret": "ab" * 32, "version": "0.1.0", "name": 'Mac "Studio"'}


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, 60))


def identity():
    return dict(device=HELLO["device"], secret=HELLO["secret"], name=HELLO["name"])


async def hello_agent(relay):
    return await FakeAgent.connect(relay.url, **identity())


async def welcomed(relay):
    return await FakeAgent.online(relay, **identity())


async def with_session(relay):
    """A welcomed agent with one session open: (agent, link, session)."""
    agent, link = await welcomed(relay)
    s = await link.open_session()
    await agent.recv()
    return agent, link, s


def test_hello_is_recorded_and_the_default_welcome_goes_online():
    async def body():
        async with Relay() as relay:
            agent = await hello_agent(relay)
            welcome = await agent.recv()
            link = await relay.next_agent()
            assert link.hello == HELLO
            assert link.hello_text == ('{"type":"hello","device":"K7MX2P9QAB","secret":"' + "ab" * 32 +
                                       '","version":"0.1.0","name":"Mac \\"Studio\\""}')
            assert welcome == {"type": "welcome", "code": "K7MX2P9QAB", "claimed": False, "pair_code": "123456"}
            assert link.answered == "welcome" and link.code == "K7MX2P9QAB"
            assert relay.online("k7mx2p9qab") is link
            assert relay.protocol_errors == []
            await agent.close()
            assert await link.wait_closed() == "host closed"
            assert relay.online("K7MX2P9QAB") is None
    run(body())


WELCOMES = [
    # (answer options, exact text the agent must receive)
    ({"welcome": {"code": "ABC123", "claimed": True}, "omit": ["pair_code"]},
     '{"type":"welcome","code":"ABC123","claimed":true}'),
    ({"welcome": {"link_token": "tok/1", "pair_code": None}},
     '{"type":"welcome","code":"K7MX2P9QAB","claimed":false,"pair_code":null,"link_token":"tok/1"}'),
    ({"omit": ["claimed", "pair_code"]}, '{"type":"welcome","code":"K7MX2P9QAB"}'),
    ({"welcome": {"pair_code": "000111", "extra": [1, {"x": None}]}},
     '{"type":"welcome","code":"K7MX2P9QAB","claimed":false,"pair_code":"000111","extra":[1,{"x":null}]}'),
    ({"answer": "raw", "text": '["welcome","K",false,null,"123456"]'}, '["welcome","K",false,null,"123456"]'),
    ({"answer": "raw", "text": '{"type":"welcome"}  '}, '{"type":"welcome"}  '),
    ({"answer": "reject", "reason": "устройство заблокировано"},
     '{"type":"rejected","reason":"устройство заблокировано"}'),
]


@pytest.mark.parametrize("answer,text", WELCOMES)
def test_answers_reach_the_agent_exactly(answer, text):
    async def body():
        async with Relay(answer=answer) as relay:
            agent = await hello_agent(relay)
            assert await agent.recv_text() == text
            link = await relay.next_agent()
            assert link.sent[0][1] == text
    run(body())


def test_silent_relay_sends_nothing_until_the_test_answers():
    async def body():
        async with Relay(answer="silent") as relay:
            agent = await hello_agent(relay)
            link = await relay.next_agent()
            with pytest.raises(asyncio.TimeoutError):
                await agent.recv(timeout=1.0)
            assert link.welcome is None and relay.online("K7MX2P9QAB") is None
            await link.send_welcome({"code": "LATE1"})
            assert await agent.recv() == {"type": "welcome", "code": "LATE1"}
            assert relay.online("late1") is link
    run(body())


def test_a_delayed_answer_comes_after_the_delay():
    async def body():
        async with Relay(answer={"answer": "welcome", "delay": 0.8}) as relay:
            agent = await hello_agent(relay)
            start = time.monotonic()
            await agent.recv()
            assert 0.7 < time.monotonic() - start < 3
    run(body())


def test_after_the_welcome_the_relay_stays_silent_unless_told_to_ping():
    async def body():
        async with Relay() as relay:
            agent, link = await welcomed(relay)
            with pytest.raises(asyncio.TimeoutError):
                await agent.recv(timeout=1.0)
            assert link.pings_sent == 0
            link.ping_every(0.1)
            await relay.wait_until(lambda: link.pongs >= 3, 5, "three pongs")
            link.ping_every(None)
            sent = link.pings_sent
            await asyncio.sleep(0.4)
            assert link.pings_sent == sent
            assert await link.ping(timeout=2) is not None
    run(body())


def test_pings_can_be_part_of_the_answer():
    async def body():
        async with Relay(answer={"answer": "welcome", "ping_every": 0.1}) as relay:
            agent, link = await welcomed(relay)
            await relay.wait_until(lambda: link.pongs >= 2, 5, "two pongs")
    run(body())


@pytest.mark.parametrize("how", ["close", "drop"])
def test_the_relay_can_end_the_connection_after_the_hello(how):
    async def body():
        async with Relay(answer=how) as relay:
            agent = await hello_agent(relay)
            with pytest.raises(websockets.ConnectionClosed) as info:
                await agent.recv()
            if how == "close":
                assert info.value.rcvd is not None and info.value.rcvd.code == 1000
            else:
                assert info.value.rcvd is None  # no close frame: the stream just ended
            link = await relay.next_agent()
            assert await link.wait_closed() == ("relay closed" if how == "close" else "dropped")
    run(body())


def test_close_after_ends_a_welcomed_connection_cleanly():
    async def body():
        async with Relay(answer={"answer": "welcome", "close_after": 0.5}) as relay:
            agent = await hello_agent(relay)
            await agent.recv()
            start = time.monotonic()
            with pytest.raises(websockets.ConnectionClosedOK):
                await agent.recv()
            assert 0.4 < time.monotonic() - start < 3
    run(body())


def test_manual_close_with_a_code_and_drop_of_a_welcomed_connection():
    async def body():
        async with Relay() as relay:
            first = await hello_agent(relay)
            await first.recv()
            await (await relay.next_agent()).close(4000, "bye")
            with pytest.raises(websockets.ConnectionClosed) as info:
                await first.recv()
            assert (info.value.rcvd.code, info.value.rcvd.reason) == (4000, "bye")
            second = await hello_agent(relay)
            await second.recv()
            await (await relay.next_agent()).drop()
            with pytest.raises(websockets.ConnectionClosed) as info:
                await second.recv()
            assert info.value.rcvd is None
    run(body())


def test_answers_for_the_next_connections_then_the_default():
    async def body():
        async with Relay() as relay:
            relay.answer_next({"answer": "reject", "reason": "first"}, "refuse", {"answer": "refuse", "status": 429})
            agent = await hello_agent(relay)
            assert await agent.recv() == {"type": "rejected", "reason": "first"}
            for status in (503, 429):
                with pytest.raises(websockets.InvalidStatusCode) as info:
                    await hello_agent(relay)
                assert info.value.status_code == status
            agent = await hello_agent(relay)
            assert (await agent.recv())["type"] == "welcome"
            assert len(relay.attempts) == 4
            assert [link.answered for link in relay.links] == ["rejected", "welcome"]
    run(body())


def test_attempts_are_counted_and_timed():
    # A client that backs off 0.3, 0.6, 1.2 s between refused attempts.
    async def body():
        async with Relay(answer="refuse") as relay:
            for wait in (0.3, 0.6, 1.2, None):
                with pytest.raises(websockets.InvalidStatusCode):
                    await hello_agent(relay)
                if wait:
                    await asyncio.sleep(wait)
            await relay.wait_attempts(4)
            gaps = relay.attempt_gaps()
            assert len(gaps) == 3
            for gap, want in zip(gaps, (0.3, 0.6, 1.2)):
                assert want - 0.1 <= gap < want + 1.0, gaps
            assert gaps[0] < gaps[1] < gaps[2], gaps
            assert relay.links == []
    run(body())


BAD_FRAMES = [
    ('{"type":"msg", "sid":1,"data":"x"}', "written form"),
    ('{"sid":1,"type":"msg","data":"x"}', "written form"),
    ('{"type":"msg","sid":1,"sid":1,"data":"x"}', "written form"),
    ('{"type":"close","sid":-1}', "unsigned"),
    ('{"type":"close","sid":1.0}', "unsigned"),
    ('{"type":"close","sid":18446744073709551616}', "unsigned"),
    ('{"type":"msg","sid":1}', 'without "data"'),
    ('{"type":"msg","sid":1,"data":7}', "not a string"),
    ('{"type":"close","sid":1,"reason":"x"}', "members it does not have"),
    ('{"type":"pong"}', "unknown type"),
    ('{"type":"hello","device":"a","secret":"b","version":"0.1.0","name":"c"}', "second hello"),
    ('{"type":"msg","sid":99,"data":"x"}', "never opened"),
    ('{"type":"msg","sid":1,"data":"\\u00e9"}', "written form"),
    ("not json", "not JSON"),
]


@pytest.mark.parametrize("text,problem", BAD_FRAMES)
def test_frames_not_as_the_host_must_write_them_are_reported(text, problem):
    async def body():
        async with Relay() as relay:
            agent, link = await welcomed(relay)
            await link.open_session(sid=1)
            await agent.send(text)
            await relay.wait_until(lambda: relay.protocol_errors, 5, "a protocol error")
            assert len(relay.protocol_errors) == 1 and problem in relay.protocol_errors[0], relay.protocol_errors
    run(body())


def test_frames_in_the_written_form_pass():
    async def body():
        async with Relay() as relay:
            agent, link = await welcomed(relay)
            await link.open_session(sid=0)
            await link.open_session(sid=2 ** 64 - 1)
            for text in ('{"type":"msg","sid":0,"data":"{\\"type\\":\\"pong\\"}"}',
                         '{"type":"msg","sid":18446744073709551615,"data":"é/\\n\\u001f"}',
                         '{"type":"close","sid":0}'):
                await agent.send(text)
            await relay.wait_until(lambda: len(link.frames) == 4, 5, "three frames")
            assert relay.protocol_errors == []
    run(body())


def test_frames_before_the_welcome_and_binary_frames_are_reported():
    async def body():
        async with Relay(answer="silent") as relay:
            agent = await hello_agent(relay)
            link = await relay.next_agent()
            await link.open_session(sid=4)
            await agent.send('{"type":"close","sid":4}')
            await agent.ws.send(b"\x00\x01")
            await relay.wait_until(lambda: len(relay.protocol_errors) == 2, 5, "two protocol errors")
            assert "before any welcome" in relay.protocol_errors[0]
            assert "binary" in relay.protocol_errors[1]
    run(body())


def test_hold_keeps_the_hosts_frames_in_the_socket_until_release():
    async def body():
        async with Relay() as relay:
            agent, link, s = await with_session(relay)
            link.hold()
            for i in range(5):
                await agent.msg(s.sid, f"m{i}")
            pong = await agent.ws.ping()
            with pytest.raises(asyncio.TimeoutError):
                await asyncio.wait_for(asyncio.shield(pong), 0.8)
            assert s.from_host == []
            link.release()
            await asyncio.wait_for(pong, 5)
            assert [await s.recv() for _ in range(5)] == ["m0", "m1", "m2", "m3", "m4"]
    run(body())


def test_a_host_that_stops_reading_is_seen_by_unanswered_pings():
    # The probe for the host's back-pressure: with a session queue full, the
    # host reads nothing, so neither the 65th message nor a ping gets through.
    async def body():
        async with Relay() as relay:
            agent, link, s = await with_session(relay)
            assert await link.ping(timeout=2) is not None
            agent.stop_reading()
            for i in range(65):
                await s.send(f'{{"type":"ping","n":{i}}}')
            assert await link.ping(timeout=0.8) is None
            agent.resume_reading()
            got = [await agent.recv() for _ in range(65)]
            assert [json.loads(m["data"])["n"] for m in got] == list(range(65))
            assert await link.ping(timeout=2) is not None
    run(body())
