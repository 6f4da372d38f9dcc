"""The local server and the session core against the built binary: routes,
the WebSocket channel, authentication with its lock-out, the approval dialog
and the session driver up to the WebRTC part."""
import asyncio
import http.client
import os
import re
import socket
import time

import pytest
from host import Host, run_once
from viewer import Viewer, proof, run

PASSWORD = "пароль-1"
TURN_HINT = "не удалось установить соединение — скорее всего нужен TURN-сервер (см. README)"


def offer_without_candidates():
    """A real aiortc offer (H.264, Opus, data channels) whose candidates are
    gone: the host answers it, but nothing can ever connect."""
    path = os.path.join(os.path.dirname(__file__), "..", "rtc", "fixtures", "aiortc_offer.sdp")
    with open(path, newline="") as f:
        return "".join(l for l in f.read().splitlines(True) if not l.startswith("a=candidate:"))


def notifications(host, text):
    line = f'display notification "{text}" with title "Velorin"'
    return sum(1 for e in host.journal() if e["program"] == "/usr/bin/osascript" and e["args"][-1] == line)


# The session's debug lines: each wait for the offer (re)starts with the
# first, the control loop arms its connection deadline with the second.
OFFER_WAIT = r"DEBUG velorin::session\] жду предложения 30 с$"
DEADLINE_ARMED = r"DEBUG velorin::session\] жду соединения до 40 с$"
DEBUG_SESSION = "info,rtc=warn,velorin::session=debug"


def request(port, method, path, headers=None):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    c.request(method, path, headers=headers or {})
    r = c.getresponse()
    body = r.read()
    c.close()
    return r.status, dict(r.getheaders()), body


@pytest.fixture(scope="module")
def host():
    with Host(env={"VELORIN_PASSWORD": PASSWORD, "VELORIN_STUN": "stun:127.0.0.1:3478",
                   "VELORIN_LOG": DEBUG_SESSION}) as h:
        h.wait_for(r"Открой в браузере: http://<ip-мака>:\d+$")
        yield h


def test_routes(host):
    status, headers, body = request(host.port, "GET", "/health")
    assert (status, headers["Content-Type"], body) == (200, "text/plain; charset=utf-8", b"ok")

    first = request(host.port, "GET", "/")
    second = request(host.port, "GET", "/?lang=ru")
    assert first[0] == 200 and first[2] == second[2] and first[2].startswith(b"<!doctype html")
    for _, headers, _ in (first, second):
        assert headers["Content-Type"] == "text/html; charset=utf-8"
        assert headers["Cache-Control"] == "no-store"
        assert headers["X-Frame-Options"] == "DENY"

    status, headers, body = request(host.port, "HEAD", "/")
    assert status == 200 and body == b"" and int(headers["Content-Length"]) == len(first[2])

    status, headers, _ = request(host.port, "POST", "/health")
    assert status == 405 and headers["Allow"] == "GET,HEAD"
    assert request(host.port, "DELETE", "/ws")[0] == 405
    assert request(host.port, "GET", "/assets/favicon-32.png")[0] == 404
    assert request(host.port, "GET", "/login")[0] == 404

    status, _, _ = request(host.port, "GET", "/ws")
    assert 400 <= status < 500


def test_ws_without_upgrade_starts_no_session(host):
    with socket.create_connection(("127.0.0.1", host.port)) as s:
        s.sendall(b"GET /ws HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n\r\n")
        reply = s.recv(4096)
        assert reply.startswith(b"HTTP/1.1 4") and b"challenge" not in reply


def test_password_sign_in_and_query_string(host):
    async def go():
        for path in ("/ws", "/ws?x=1&d=abc"):
            async with Viewer(host.port, path) as v:
                challenge = await v.recv()
                assert challenge["type"] == "challenge" and re.fullmatch(r"[0-9a-f]{32}", challenge["nonce"])
                await v.send({"type": "auth", "proof": proof(PASSWORD, challenge["nonce"]), "password": "wrong"})
                ok = await v.recv()
                assert ok == {"type": "auth_ok", "ice": [{"urls": ["stun:127.0.0.1:3478"]}]}
                await v.send({"type": "ping"})
                assert await v.recv() == {"type": "pong"}
        # A local viewer without WebCrypto may send the password itself.
        async with Viewer(host.port) as v:
            assert (await v.sign_in(PASSWORD, use_proof=False))["type"] == "auth_ok"
    run(go())


@pytest.mark.parametrize("answer", [
    lambda nonce: {"type": "auth", "proof": proof(PASSWORD, nonce).upper()},
    lambda nonce: {"type": "auth", "proof": proof(PASSWORD, nonce) + "0"},
    lambda nonce: {"type": "auth", "proof": proof("other", nonce)},
    lambda nonce: {"type": "auth"},
    lambda nonce: {"type": "auth", "password": PASSWORD[:-1]},
], ids=["uppercase", "one-char-more", "other-password", "neither", "wrong-password"])
def test_wrong_answers(host, answer):
    async def go():
        async with Viewer(host.port) as v:
            nonce = (await v.recv())["nonce"]
            start = time.monotonic()
            await v.send(answer(nonce))
            assert await v.recv() == {"type": "auth_fail", "reason": "wrong_password"}
            assert time.monotonic() - start >= 0.9, "wrong answers wait a second"
            await v.closed()
    run(go())
    # Reset the count for the next case with a right answer.
    async def right():
        async with Viewer(host.port) as v:
            assert (await v.sign_in(PASSWORD))["type"] == "auth_ok"
    run(right())


def test_non_answers_are_turned_away_quietly(host):
    before = len(host.err)

    async def go():
        async with Viewer(host.port) as v:  # "ping" instead of "auth"
            await v.recv()
            await v.send({"type": "ping"})
            assert await v.closed()
        async with Viewer(host.port) as v:  # unreadable text
            await v.recv()
            await v.send('{"type":"auth"}x')
            assert await v.closed()
        async with Viewer(host.port) as v:  # silence past 15 s on the host's clock
            await v.recv()  # the limit is fixed when the challenge goes out
            host.advance_clock(16)
            assert await v.closed(timeout=5)
    run(go())
    assert not any("неверный пароль" in l for l in host.err[before:])


def test_binary_frames_are_never_delivered_and_big_messages_end_the_session(host):
    async def go():
        async with Viewer(host.port) as v:
            await v.sign_in(PASSWORD)
            await v.send(b'{"type":"ping"}')
            await v.send({"type": "ping"})
            assert await v.recv() == {"type": "pong"}
            await v.send({"type": "ping"})
            assert await v.recv() == {"type": "pong"}, "the binary ping got no answer"
        async with Viewer(host.port) as v:
            await v.sign_in(PASSWORD)
            await v.send("x" * 300_000)
            assert await v.closed()
        async with Viewer(host.port) as v:  # just under the limit is read (and refused as JSON)
            await v.sign_in(PASSWORD)
            await v.send('{"type":"ping","pad":"' + "x" * 262_000 + '"}')
            assert await v.recv() == {"type": "pong"}
    run(go())


def test_offer_reaches_the_webrtc_part_and_cleans_up(host):
    async def go():
        async with Viewer(host.port) as v:
            await v.sign_in(PASSWORD)
            await v.send({"type": "offer", "sdp": "v=0\r\n"})
            msg = await v.recv()
            assert msg["type"] == "error" and msg["text"]
            await v.closed()
    run(go())
    host.wait_journal(lambda e: e["args"][-1] == 'display notification "Удалённый доступ отключён" with title "Velorin"')
    host.wait_journal(lambda e: e["args"][-1] == 'display notification "Удалённое подключение к экрану (127.0.0.1)" '
                                                 'with title "Velorin"')
    host.wait_for(r"WARN  velorin\] сессия завершилась с ошибкой: ")


@pytest.mark.parametrize("first_left, wait", [
    # Still waiting for its offer, the older session notices the kick only
    # later: the newcomer's offer is read after half a second.
    (False, (0.45, None)),
    # An older session that has ended holds nothing back.
    (True, (0, 0.3)),
])
def test_second_admission_waits_for_the_older_session_at_most_half_a_second(host, first_left, wait):
    async def go():
        async with Viewer(host.port) as first:
            await first.sign_in(PASSWORD)
            if first_left:
                await first.ws.close()
                await asyncio.sleep(0.3)  # its session ends with its channel
            async with Viewer(host.port) as second:
                await second.sign_in(PASSWORD)
                start = time.monotonic()
                await second.send({"type": "ping"})
                assert await second.recv() == {"type": "pong"}
                waited = time.monotonic() - start
                assert waited >= wait[0] and (wait[1] is None or waited < wait[1]), waited
    run(go())


def test_admitting_a_second_viewer_kicks_the_first(host):
    offer = {"type": "offer", "sdp": offer_without_candidates()}
    ended = notifications(host, "Удалённый доступ отключён")
    warnings = sum("сессия завершилась с ошибкой" in l for l in host.err)

    async def connected_first():
        async with Viewer(host.port) as first:
            await first.sign_in(PASSWORD)
            await first.send(offer)
            assert (await first.recv())["type"] == "answer"
            async with Viewer(host.port) as second:
                await second.sign_in(PASSWORD)
                admitted = time.monotonic()
                assert await first.recv() == {"type": "kicked"}
                assert time.monotonic() - admitted < 0.4, "the session in its WebRTC part goes at once"
                await first.closed()
                await second.send({"type": "ping"})
                assert await second.recv() == {"type": "pong"}, "the newcomer stays"

    async def both_before_their_offers():
        async with Viewer(host.port) as first:
            await first.sign_in(PASSWORD)
            async with Viewer(host.port) as second:
                await second.sign_in(PASSWORD)
                await first.send(offer)
                assert (await first.recv())["type"] == "answer"
                assert await first.recv(timeout=2) == {"type": "kicked"}, "kicked as its control loop starts"
                await first.closed()
                await second.send({"type": "ping"})
                assert await second.recv() == {"type": "pong"}

    run(connected_first())
    run(both_before_their_offers())
    # Each kicked session ended as a session does, and without an error.
    host.wait_journal(lambda e: notifications(host, "Удалённый доступ отключён") == ended + 2)
    assert sum("сессия завершилась с ошибкой" in l for l in host.err) == warnings


def test_a_viewer_that_never_connects_gets_the_turn_hint_after_forty_seconds(host):
    ended = notifications(host, "Удалённый доступ отключён")

    async def go():
        async with Viewer(host.port) as v:
            mark = len(host.err)
            await v.sign_in(PASSWORD)
            await v.send({"type": "offer", "sdp": offer_without_candidates()})
            assert (await v.recv())["type"] == "answer"
            host.wait_for(DEADLINE_ARMED, since=mark)
            host.advance_clock(39)
            await v.send({"type": "ping"})
            assert await v.recv() == {"type": "pong"}, "39 s on: still waiting for the connection"
            host.advance_clock(1.5)
            assert await v.recv(timeout=5) == {"type": "error", "text": TURN_HINT}
            await v.closed()
    run(go())
    host.wait_for(r"WARN  velorin\] сессия завершилась с ошибкой: " + re.escape(TURN_HINT) + "$")
    host.wait_journal(lambda e: notifications(host, "Удалённый доступ отключён") == ended + 1)


def test_a_viewer_whose_candidates_cannot_be_reached_gets_the_turn_hint(host):
    """ICE gives up on an unreachable candidate long before the deadline; the
    viewer is told about TURN all the same."""
    unreachable = "a=candidate:1 1 udp 2130706431 192.0.2.1 9 typ host\r\n"
    sdp = offer_without_candidates().replace("a=end-of-candidates\r\n", unreachable + "a=end-of-candidates\r\n")
    assert "192.0.2.1" in sdp

    async def go():
        async with Viewer(host.port) as v:
            await v.sign_in(PASSWORD)
            await v.send({"type": "offer", "sdp": sdp})
            assert (await v.recv())["type"] == "answer"
            assert await v.recv(timeout=30) == {"type": "error", "text": TURN_HINT}
            await v.closed()
    run(go())
    host.wait_for(r"WARN  velorin\] сессия завершилась с ошибкой: " + re.escape(TURN_HINT) + "$")
    assert not any("соединение: failed" in l for l in host.err)


def test_lockout_doubles_and_resets():
    with Host(env={"VELORIN_PASSWORD": PASSWORD}) as h:
        h.wait_for(r"Открой в браузере")

        async def wrong_round():
            async def one():
                async with Viewer(h.port) as v:
                    nonce = (await v.recv())["nonce"]
                    await v.send({"type": "auth", "proof": "0" * 64})
                    return (await v.recv())["reason"]
            return await asyncio.gather(*[one() for _ in range(5)])

        async def attempt():
            async with Viewer(h.port) as v:
                return await v.recv()

        minutes = []
        for expected in [1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 1440, 1440]:
            assert run(wrong_round()) == ["wrong_password"] * 5
            m = h.wait_for(rf"WARN  velorin::session\] вход заблокирован на {expected} мин$")
            assert run(attempt()) == {"type": "auth_fail", "reason": "locked_out"}
            h.advance_clock(expected * 60 + 1)
            minutes.append(expected)
        assert any(re.search(r"неверный пароль с 127\.0\.0\.1 \(попытка 5\)$", l) for l in h.err)

        # A right answer resets the lengths: the next lock-out is 1 minute again.
        async def right():
            async with Viewer(h.port) as v:
                return (await v.sign_in(PASSWORD))["type"]
        assert run(right()) == "auth_ok"
        run(wrong_round())
        h.wait_for(r"вход заблокирован на 1 мин$")
        assert run(attempt())["reason"] == "locked_out"

        # A new password from the menu lifts the lock-out at once.
        h.pick("Сменить пароль для подключения по ссылке…")
        h.answer_text_alert("новый-пароль")
        h.wait_for(r"пароль изменён из меню")

        async def new_password():
            async with Viewer(h.port) as v:
                return await v.sign_in("новый-пароль")
        assert run(new_password())["type"] == "auth_ok"


def test_parallel_answers_cannot_outrun_the_lockout():
    """Twelve viewers at once, from twelve addresses: wrong answers until the fifth locks logins out,
    then the right proof from every viewer still holding a challenge. Nothing
    may be judged once the lock stands: five wrong answers, one lock-out, and
    everyone else refused as locked out."""
    with Host(env={"VELORIN_PASSWORD": PASSWORD}) as h:
        h.wait_for(r"Открой в браузере")
        wrong_sent = 0
        challenged = 0

        async def locked():
            while not any("вход заблокирован" in l for l in h.err):
                await asyncio.sleep(0.02)

        async def one(i):
            nonlocal wrong_sent, challenged
            async with Viewer(h.port, source=f"127.0.3.{i + 1}") as v:
                first = await v.recv(timeout=30)
                if first["type"] != "challenge":
                    return first["reason"]
                challenged += 1
                if wrong_sent < 5:
                    wrong_sent += 1
                    await v.send({"type": "auth", "proof": "0" * 64})
                else:
                    await asyncio.wait_for(locked(), 10)
                    await v.send({"type": "auth", "proof": proof(PASSWORD, first["nonce"])})
                reply = await v.recv(timeout=30)
                return reply.get("reason", reply["type"])

        async def go():
            return await asyncio.gather(*[one(i) for i in range(12)])
        replies = run(go())
        assert sorted(replies) == ["locked_out"] * 7 + ["wrong_password"] * 5, replies
        assert sum("вход заблокирован" in l for l in h.err) == 1
        assert sum("неверный пароль" in l for l in h.err) == 5
        assert challenged <= 12


def test_one_challenge_per_address_at_a_time(host):
    """Connections from one address get their challenges one after another,
    each waiting its turn for a bounded time; other addresses never wait for
    them."""
    async def first_message(v, timeout):
        try:
            return await v.recv(timeout=timeout)
        except asyncio.TimeoutError:
            return "nothing yet"

    async def go():
        same = [Viewer(host.port, source="127.0.4.1") for _ in range(4)]
        others = [Viewer(host.port, source=f"127.0.4.{i}") for i in range(2, 5)]
        for v in same + others:
            await v.__aenter__()
        try:
            firsts = await asyncio.gather(*[first_message(v, 1.5) for v in same + others])
            kinds = [m["type"] if isinstance(m, dict) else m for m in firsts]
            assert kinds[4:] == ["challenge"] * 3, kinds
            assert sorted(kinds[:4]) == ["challenge"] + ["nothing yet"] * 3, kinds
            got = [m for m in firsts[:4] if m != "nothing yet"]
            # The one that holds the address's turn goes: the next in line gets it.
            holder = firsts.index(got[0])
            waiting = [v for i, v in enumerate(same) if i != holder]
            await same[holder].ws.close()
            pending = [asyncio.create_task(v.recv(timeout=20)) for v in waiting]
            done, rest = await asyncio.wait(pending, timeout=3, return_when=asyncio.FIRST_COMPLETED)
            assert [t.result()["type"] for t in done] == ["challenge"]
            # The two still in line get no turn within the bound (the new
            # holder is silent): they are let go without a word.
            assert await asyncio.gather(*rest) == [None, None]
        finally:
            for v in same + others:
                await v.ws.close()
    run(go())


@pytest.mark.parametrize("answer,reply,outcome", [
    ("allow", {"type": "auth_ok", "ice": [{"urls": ["stun:stun.l.google.com:19302"]}]}, "«Разрешить»"),
    ("decline", {"type": "auth_fail", "reason": "declined"}, "«Отклонить»"),
    ("timeout", {"type": "auth_fail", "reason": "declined"}, "время вышло, ответа нет"),
])
def test_approval_dialog(answer, reply, outcome):
    with Host(env={"VELORIN_SIM_DIALOG": answer, "VELORIN_SIM_DIALOG_DELAY": "0.3"}) as h:
        h.wait_for(r"Открой в браузере")

        async def go():
            async with Viewer(h.port) as v:
                assert await v.recv() == {"type": "status", "text": "approval"}
                assert await v.recv() == reply
        run(go())
        dialog = [e for e in h.journal() if e["program"] == "/usr/bin/osascript"][0]
        assert dialog["args"] == ["-e", 'display dialog "Кто-то хочет подключиться к этому Маку по ссылке (127.0.0.1).'
                                        '\n\nРазрешить доступ к экрану и управлению?" with title "Velorin" buttons '
                                        '{"Отклонить", "Разрешить"} default button "Отклонить" cancel button '
                                        '"Отклонить" with icon caution giving up after 30']
        # The host's standard output shows the request and how it was answered.
        h.wait_for(r"^│ Кто-то хочет подключиться к этому Маку по ссылке \(127\.0\.0\.1\)\.$", stream="out")
        h.wait_for(rf"^└─ отвечает настройка VELORIN_SIM_DIALOG: {outcome}$", stream="out")
        h.wait_for(rf"^Диалог «Velorin» закрыт: {outcome}$", stream="out")


def dialogs_started(host):
    return sum(1 for e in host.journal() if e["program"] == "/usr/bin/osascript" and "display dialog" in e["args"][-1])


def test_approval_dialogs_are_shown_one_at_a_time():
    """Six viewers at once with a slow dialog: one dialog is open at a time,
    the others wait their turn in order, and each is answered."""
    with Host(env={"VELORIN_SIM_DIALOG": "allow", "VELORIN_SIM_DIALOG_DELAY": "0.7"}) as h:
        h.wait_for(r"Открой в браузере")
        seen = []

        async def one():
            async with Viewer(h.port) as v:
                assert await v.recv() == {"type": "status", "text": "approval"}
                reply = await v.recv(timeout=30)
                seen.append((time.monotonic(), dialogs_started(h)))
                return reply["type"]

        async def go():
            return await asyncio.gather(*[one() for _ in range(6)])
        start = time.monotonic()
        assert run(go()) == ["auth_ok"] * 6
        seen.sort()
        # When the k-th answer arrives, at most the next dialog has started.
        assert [started <= k + 2 for k, (_, started) in enumerate(seen)] == [True] * 6, seen
        assert seen[-1][0] - start >= 6 * 0.7 - 0.2, seen


def test_an_admitted_viewer_is_set_up_while_other_dialogs_are_open():
    """Peer-connection set-up does not wait behind open approval dialogs."""
    with Host(env={"VELORIN_SIM_DIALOG": "allow", "VELORIN_STUN": "stun:127.0.0.1:3478"}) as h:
        h.wait_for(r"Открой в браузере")

        async def go():
            async with Viewer(h.port) as admitted:
                assert (await admitted.recv())["text"] == "approval"
                assert (await admitted.recv())["type"] == "auth_ok"
                with open(os.path.join(h.sim_dir, "dialog-delay"), "w") as f:
                    f.write("8")
                others = [Viewer(h.port) for _ in range(5)]
                for v in others:
                    await v.__aenter__()
                try:
                    for v in others:
                        assert (await v.recv())["text"] == "approval"
                    h.wait_journal(lambda e: dialogs_started(h) == 2)  # the admitted one's, and one now open
                    await admitted.send({"type": "offer", "sdp": offer_without_candidates()})
                    assert (await admitted.recv(timeout=6))["type"] == "answer"
                finally:
                    for v in others:
                        await v.ws.close()
        run(go())


def test_a_viewer_whose_turn_does_not_come_in_time_is_declined():
    with Host(env={"VELORIN_SIM_DIALOG": "allow", "VELORIN_SIM_DIALOG_DELAY": "4"}) as h:
        h.wait_for(r"Открой в браузере")

        async def go():
            async with Viewer(h.port) as a, Viewer(h.port) as b:
                # Each turn's limit is fixed when its "approval" goes out.
                assert (await a.recv())["text"] == (await b.recv())["text"] == "approval"
                h.advance_clock(31)  # one has waited longer than its dialog would stay open
                jumped = time.monotonic()

                async def reply(v):
                    msg = await v.recv(timeout=10)
                    return msg.get("reason", msg["type"]), time.monotonic() - jumped
                (ra, ta), (rb, tb) = await asyncio.gather(reply(a), reply(b))
                outcomes = sorted([(ta, ra), (tb, rb)])
                assert [r for _, r in outcomes] == ["declined", "auth_ok"], outcomes
                assert outcomes[0][0] < 1.5, outcomes
        run(go())
        assert dialogs_started(h) == 1


@pytest.mark.parametrize("bind,env", [
    ("localhost", {}),
    ("localhost", {"VELORIN_CLOUD_URL": "ws://127.0.0.1:9"}),
    ("::1", {}),
    ("bogus", {}),
])
def test_bad_bind_address(bind, env):
    """The error names the setting, its value and the address made of it."""
    with Host(bind=bind, env=env) as h:
        assert h.wait_exit() == 1
        h.wait_for(rf"ERROR velorin\] неверное значение VELORIN_BIND={re.escape(bind)}: "
                   rf"адрес {re.escape(bind)}:{h.port}: invalid socket address syntax$")


def test_ipv6_bind_in_brackets():
    with Host(bind="[::1]") as h:
        h.wait_for(r"Открой в браузере")
        c = http.client.HTTPConnection("::1", h.port, timeout=5)
        c.request("GET", "/health")
        assert c.getresponse().read() == b"ok"


def test_port_taken():
    with socket.socket() as blocker:
        blocker.bind(("127.0.0.1", 0))
        blocker.listen()
        port = blocker.getsockname()[1]
        with Host(port=port) as h:
            assert h.wait_exit() == 1
            h.wait_for(rf"ERROR velorin\] не удалось открыть адрес 127\.0\.0\.1:{port} \(VELORIN_BIND и VELORIN_PORT\): "
                       r"Address already in use$")
        with Host(port=port, env={"VELORIN_CLOUD_URL": "ws://127.0.0.1:9/"}) as h:
            h.wait_for(rf"WARN  velorin\] локальная сеть недоступна: порт {port} занят \(Address already in use\); "
                       r"работаю только через облако$")
            time.sleep(0.5)
            assert h.proc.poll() is None
            assert sum("локальная сеть недоступна" in l for l in h.err) == 1


def test_offer_wait_is_thirty_seconds_of_silence_restarted_by_any_message(host):
    async def go():
        async with Viewer(host.port) as v:
            mark = len(host.err)
            await v.sign_in(PASSWORD)
            host.wait_for(OFFER_WAIT, since=mark)
            host.advance_clock(25)
            mark = len(host.err)
            await v.send({"type": "bitrate", "bps": 1000000})  # ignored, but restarts the wait
            host.wait_for(OFFER_WAIT, since=mark)
            host.advance_clock(25)
            await v.send({"type": "ping"})
            assert await v.recv() == {"type": "pong"}
            host.advance_clock(31)
            assert await v.closed(timeout=5)
    run(go())


@pytest.mark.parametrize("env,skipped", [
    ({"VELORIN_STUN": "stun:[::1]:3478"}, []),
    ({"VELORIN_STUN": "stun:[::1]"}, []),
    ({"VELORIN_STUN": "stun:[::1"}, ['ICE: bad server URL "stun:[::1"; skipped']),
    ({"VELORIN_STUN": "telnet:127.0.0.1"}, ['ICE: unsupported server URL "telnet:127.0.0.1"; skipped']),
    ({"VELORIN_TURN_URL": "turn:[2001:db8::1]:3478?transport=udp, turn:[::1]:x", "VELORIN_TURN_USER": "u",
      "VELORIN_TURN_PASS": "p"}, ['ICE: bad port in server URL "turn:[::1]:x"; skipped']),
], ids=["ipv6", "ipv6-default-port", "ipv6-unclosed", "other-scheme", "turn-ipv6"])
def test_ice_servers_that_the_host_cannot_use_never_fail_the_session(env, skipped):
    # A literal STUN address unless the case names one: the default one's name
    # does not resolve in the test's network namespace.
    with Host(env=dict({"VELORIN_STUN": "stun:127.0.0.1:3478"}, **env, VELORIN_PASSWORD=PASSWORD)) as h:
        h.wait_for(r"Открой в браузере")

        async def go():
            async with Viewer(h.port) as v:
                ok = await v.sign_in(PASSWORD)
                assert ok["type"] == "auth_ok"
                await v.send({"type": "offer", "sdp": offer_without_candidates()})
                return await v.recv(timeout=10), ok["ice"]
        reply, ice = run(go())
        assert reply["type"] == "answer", reply
        if "VELORIN_STUN" in env:  # the browser gets the URL as written
            assert ice[0]["urls"] == [env["VELORIN_STUN"]]
        for text in skipped:
            h.wait_for(r"WARN  rtc::ice\] " + re.escape(text) + "$")
        warnings = [l for l in h.err if "WARN  rtc::ice]" in l]
        assert len(warnings) == len(skipped), warnings


def test_a_host_without_its_ice_library_turns_viewers_away_before_any_dialog(tmp_path):
    """libnice cannot be loaded: each viewer hears why at once and goes; no
    approval dialog, no capture, and the failure is in the log once."""
    broken = tmp_path / "lib"
    broken.mkdir()
    (broken / "libnice.so.10").write_text("not a shared object\n")
    env = {"VELORIN_SIM_DIALOG": "allow", "LD_LIBRARY_PATH": str(broken)}
    with Host(env=env) as h:
        h.wait_for(r"Открой в браузере")

        async def one():
            async with Viewer(h.port) as v:
                first = await v.recv()
                assert first["type"] == "error", first
                assert first["text"].startswith("ICE: cannot load libnice.so.10: "), first
                await v.closed()

        for _ in range(3):
            run(one())
        request(h.port, "GET", "/")  # the page's own request tries nothing again
        h.wait_for(r"WARN  velorin\] сессия завершилась с ошибкой: ICE: cannot load libnice\.so\.10: ")
        h.kill()
        assert dialogs_started(h) == 0
        assert [l for l in h.err if "нативный захват" in l] == []
        assert sum("ICE: cannot load" in l for l in h.err) == 1, [l for l in h.err if "ICE" in l]
