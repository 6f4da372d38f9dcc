"""The built host's relay client against the test relay: the identity in
device.json, the hello, the welcome and what it publishes, refusals and the
waits between attempts, the silence limit on the simulated Mac's clock, and
ws and wss with certificates that do and do not verify."""
import json
import os
import re
import time
import urllib.request

import pytest
from cloud_support import (ALPHABET, cloud_host, cloud_lines, device_mode, device_text, eventually,
                           opened, read_device)
from relay_thread import RelayThread


@pytest.fixture
def relay():
    with RelayThread() as r:
        yield r


def test_new_identity_is_saved_with_mode_0600_and_announced_in_the_hello(relay):
    with cloud_host(relay, env={"VELORIN_SIM_COMPUTER_NAME": 'Кабинет "Север"'}) as host:
        link = relay.next_agent(timeout=15)
        hello = link.hello
        assert list(hello) == ["type", "device", "secret", "version", "name"]
        assert hello["version"] == "0.1.0"
        assert hello["name"] == 'Кабинет "Север"'
        assert len(hello["device"]) == 10 and set(hello["device"]) <= set(ALPHABET)
        assert re.fullmatch(r"[0-9a-f]{64}", hello["secret"])
        assert read_device(host) == device_text(hello["device"], hello["secret"], False)
        assert device_mode(host) == 0o600
        assert relay.protocol_errors == []


def test_an_identity_in_device_json_is_reused_and_not_rewritten(relay):
    text = '{"secret": "s3cr3t", "id": "MACSTUDIO1", "extra": [1, {"x": null}]}\n'
    host = cloud_host(relay, device=text)
    os.chmod(os.path.join(host.home, ".velorin", "device.json"), 0o640)
    with host:
        hello = relay.next_agent(timeout=15).hello
        assert (hello["device"], hello["secret"]) == ("MACSTUDIO1", "s3cr3t")
        host.wait_for(r"облако: подключено")  # past everything the welcome could write
        assert read_device(host) == text
        assert device_mode(host) == 0o640


@pytest.mark.parametrize("text", ["", "{", '{"id": "A"}', '{"id": "A", "secret": "s"} x', "[1, 2, 3, 4]"])
def test_a_damaged_device_json_is_left_alone_and_the_relay_never_tried(relay, text):
    host = cloud_host(relay, device=text)
    with host:
        # The relay client gives up for good with this line: nothing can follow.
        line = host.wait_for(r"ERROR velorin::cloud\] облако: не удалось создать device\.json: .+").group(0)
        host.wait_for(r"Открой в браузере")
        assert relay.attempts == [], line
        assert read_device(host) == text
        # The local server goes on.
        with urllib.request.urlopen(f"http://127.0.0.1:{host.port}/health", timeout=5) as r:
            assert r.status == 200


def test_a_missing_data_directory_is_an_identity_error(relay, tmp_path):
    env_file = tmp_path / "absent" / "velorin.env"
    with cloud_host(relay, env={"VELORIN_CONFIG": str(env_file)}) as host:
        # The relay client gives up for good with this line: nothing can follow.
        host.wait_for(r"ERROR velorin::cloud\] облако: не удалось создать device\.json: .*No such file or directory")
        assert relay.attempts == []
        assert not (tmp_path / "absent").exists()


@pytest.mark.parametrize("name,sent", [("  Студия Маши\t", "Студия Маши"), ("   ", "Mac"), ("", "Mac")])
def test_the_computer_name_is_trimmed_and_mac_when_empty(relay, name, sent):
    with cloud_host(relay, env={"VELORIN_SIM_COMPUTER_NAME": name}) as host:
        if name == "":
            # An empty setting falls back to the stand-in's default; an empty
            # file in the simulation makes the name empty.
            with open(os.path.join(host.sim_dir, "computer-name"), "w") as f:
                f.write("")
        assert relay.next_agent(timeout=15).hello["name"] == sent


def test_without_scutil_the_name_is_mac(relay, tmp_path):
    programs = tmp_path / "programs"
    programs.mkdir()
    sim = os.path.join(os.environ.get("VELORIN_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "../..")), "sim")
    for name in os.listdir(sim):
        if name != "scutil":
            os.symlink(os.path.abspath(os.path.join(sim, name)), programs / name)
    with cloud_host(relay, env={"VELORIN_SIM_PROGRAMS": str(programs)}):
        assert relay.next_agent(timeout=15).hello["name"] == "Mac"


def test_welcome_publishes_the_link_and_opens_the_link_page_once(relay):
    relay.default_answer = {"answer": "welcome", "welcome": {"link_token": "tok-1", "pair_code": "654321"}}
    with cloud_host(relay, env={"VELORIN_LOG": "info,rtc=warn,velorin::cloud=debug"}) as host:
        link = relay.next_agent(timeout=15)
        code, base = link.code, relay.http_url
        host.wait_for(rf"облако: подключено, адрес {re.escape(base)}/d/{code}$")
        host.wait_for(rf"облако: Мак не привязан к аккаунту, код для привязки 654321, ссылка: "
                      rf"{re.escape(base)}/link/tok-1$")
        eventually(lambda: opened(host) == [f"{base}/link/tok-1"], what="the link page opened")
        eventually(lambda: '"link_offered": true' in read_device(host), what="link_offered saved")
        assert read_device(host) == device_text(link.hello["device"], link.hello["secret"], True)
        assert device_mode(host) == 0o600
        # The menu: online, the code with its space, and the pairing window.
        host.wait_for("🟢 Velorin · в сети", stream="out")
        host.wait_for("Код для привязки: 654 321", stream="out")
        host.wait_for(r"window-\d+\.png", stream="out")

        # The relay ends the connection: the next attempt a second later, and
        # its welcome only repeats the line.
        link.close()
        second = relay.next_agent(timeout=15)
        gap = second.connected_at - link.ended_at
        assert 0.9 <= gap, (link.ended_at, second.connected_at)
        host.wait_for(r"DEBUG velorin::cloud\] облако: следующая попытка через 1000 мс$")
        second.wait_hello()
        eventually(lambda: len([l for l in cloud_lines(host) if "не привязан" in l]) == 2, what="the repeated line")
        time.sleep(0.5)
        assert opened(host) == [f"{base}/link/tok-1"]
        assert relay.protocol_errors == []


def test_a_restart_with_link_offered_does_not_open_the_page_again(relay):
    relay.default_answer = {"answer": "welcome", "welcome": {"link_token": "tok-2"}}
    with cloud_host(relay, device=device_text("MACSTUDIO2", "ab" * 32, True)) as host:
        host.wait_for(r"облако: Мак не привязан к аккаунту, код для привязки 123456, ссылка: .*/link/tok-2$")
        time.sleep(0.5)
        assert opened(host) == []


@pytest.mark.parametrize("welcome", [{"claimed": True, "link_token": "t"}, {"claimed": False}])
def test_claimed_or_tokenless_welcomes_offer_nothing(relay, welcome):
    relay.default_answer = {"answer": "welcome", "welcome": welcome}
    with cloud_host(relay) as host:
        host.wait_for(r"облако: подключено, адрес ")
        host.wait_for("🟢 Velorin · в сети", stream="out")
        time.sleep(1)
        assert [l for l in cloud_lines(host) if "не привязан" in l] == []
        assert opened(host) == []
        assert '"link_offered": false' in read_device(host)


def test_a_welcome_without_a_pair_code_clears_the_code_in_the_menu(relay):
    relay.answer_next({"answer": "welcome", "welcome": {"pair_code": "111222"}})
    relay.default_answer = {"answer": "welcome", "omit": ["pair_code"]}
    with cloud_host(relay) as host:
        link = relay.next_agent(timeout=15)
        host.wait_for("Код для привязки: 111 222", stream="out")
        link.close()
        relay.next_agent(timeout=15)
        host.wait_for(r"облако: подключено", timeout=5)
        # The menu is printed again without the code line.
        def menu_without_code():
            text = "\n".join(host.out)
            last = text.rsplit("── Строка меню Velorin ──", 1)[-1]
            return "в сети" in last and "Код для привязки" not in last
        eventually(menu_without_code, what="a menu without the code")


def test_refusals_are_retried_after_1_2_4_and_8_seconds(relay):
    relay.default_answer = {"answer": "reject", "reason": "устройство неизвестно"}
    with cloud_host(relay, env={"VELORIN_LOG": "info,rtc=warn,velorin::cloud=debug"}) as host:
        relay.wait_attempts(5, timeout=60)
        # The delays the host chose, and (never less than these) the gaps the
        # relay saw; how much longer a gap is depends on the machine's load.
        delays = [int(m) for l in host.err for m in re.findall(r"DEBUG velorin::cloud\] облако: следующая попытка "
                                                               r"через (\d+) мс$", l)]
        assert delays[:4] == [1000, 2000, 4000, 8000], delays
        gaps = relay.attempt_gaps()[:4]
        for gap, want in zip(gaps, [1, 2, 4, 8]):
            assert want <= gap, gaps
        warns = cloud_lines(host, "WARN")
        assert warns[:4] == ["облако: сервер отказал: устройство неизвестно"] * 4
        assert relay.protocol_errors == []


def test_an_unreachable_relay_is_tried_again_with_the_warn_line(relay):
    relay.go_down()
    with cloud_host(relay) as host:
        host.wait_for(r"WARN  velorin::cloud\] облако: не удалось подключиться к ws://127\.0\.0\.1:\d+/agent: "
                      r"Connection refused")
        relay.come_back()
        relay.next_agent(timeout=15)
        host.wait_for(r"облако: подключено")


@pytest.mark.parametrize("answer,why", [
    ("silent", "nothing within 10 s"),
    ("close", "a close frame"),
    ("drop", "the end of the stream"),
    ({"answer": "raw", "text": '{"type":"open","sid":1,"peer":"p","ice":[]}'}, "a session message"),
    ({"answer": "raw", "text": '{"type":"welcome"}'}, "a welcome without code"),
])
def test_no_welcome_fails_the_attempt(relay, answer, why):
    relay.answer_next(answer)
    with cloud_host(relay, env={"VELORIN_LOG": "info,rtc=warn,velorin::cloud=debug"}) as host:
        relay.next_agent(timeout=15)
        if answer == "silent":
            host.wait_for(r"DEBUG velorin::cloud\] облако: жду приветствия 10 с$")
            host.set_clock(11)
        line = host.wait_for(r"WARN  velorin::cloud\] облако: (.+)$").group(1)
        expected = {
            "a session message": "неожиданный ответ сервера",
        }.get(why, "сервер не ответил на приветствие")
        if why == "a welcome without code":
            assert line != "сервер не ответил на приветствие" and "code" in line, line
        else:
            assert line == expected, why
        # The next attempt is welcomed.
        relay.next_agent(timeout=15)
        host.wait_for(r"облако: подключено")


def test_a_ping_before_the_welcome_is_no_welcome(relay):
    relay.answer_next("manual")
    with cloud_host(relay) as host:
        link = relay.next_agent(timeout=15)
        link.ping(2)
        host.wait_for(r"WARN  velorin::cloud\] облако: сервер не ответил на приветствие$")


def test_silence_after_the_welcome_ends_the_connection_on_the_moved_clock(relay):
    with cloud_host(relay) as host:
        link = relay.next_agent(timeout=15)
        host.wait_for("🟢 Velorin · в сети", stream="out")
        # Pings keep it alive while the clock runs ahead 10 s at a time: each
        # step waits for pongs to pings sent after the host took the jump.
        link.ping_every(0.05)
        for step in range(1, 7):
            host.set_clock(step * 10)
            pongs = link.pongs
            eventually(lambda: link.pongs >= pongs + 2, what="pongs after the jump")
        assert link.open and not [l for l in cloud_lines(host) if "молчит" in l]
        # Without them, the limit. One last ping answered: every ping sent
        # before it has reached the host.
        link.ping_every(None)
        assert link.ping(5) is not None
        host.set_clock(60 + 46)
        host.wait_for(r"WARN  velorin::cloud\] облако: сервер молчит 45 с, переподключаюсь$")
        assert link.wait_closed(5) in ("host closed", "connection lost")
        host.wait_for("⚪️ Velorin · не в сети", stream="out")
        relay.next_agent(timeout=15)


def test_frames_that_do_not_read_after_the_welcome_are_ignored(relay):
    with cloud_host(relay) as host:
        link = relay.next_agent(timeout=15)
        host.wait_for(r"облако: подключено")
        for text in ["not json", '{"type":"ping"}', '{"type":"welcome","code":"X"}', '{"type":"rejected","reason":"r"}',
                     '{"type":"msg","sid":99,"data":"x"}', '{"type":"close","sid":98}']:
            link.send(text)
        s = link.open_session(owner=True)
        assert s.recv_json(10)["type"] == "auth_ok"
        assert link.open
        assert relay.protocol_errors == []


def test_port_taken_the_host_works_through_the_relay_only(relay):
    import socket
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        with cloud_host(relay, port=taken.getsockname()[1]) as host:
            host.wait_for(r"локальная сеть недоступна: порт \d+ занят \(.+\); работаю только через облако")
            link = relay.next_agent(timeout=15)
            s = link.open_session(owner=True)
            assert s.recv_json(10)["type"] == "auth_ok"


@pytest.mark.parametrize("mode", ["trusted"])
def test_wss_with_a_trusted_certificate(mode):
    with RelayThread(tls=mode) as relay:
        assert relay.url.startswith("wss://")
        relay.default_answer = {"answer": "welcome", "welcome": {"link_token": "tls"}}
        with cloud_host(relay) as host:
            link = relay.next_agent(timeout=15)
            host.wait_for(rf"облако: подключено, адрес https://127\.0\.0\.1:{relay.port}/d/{link.code}$")
            host.wait_for(rf"ссылка: https://127\.0\.0\.1:{relay.port}/link/tls$")
            s = link.open_session(owner=True)
            assert s.recv_json(10)["type"] == "auth_ok"
            assert relay.protocol_errors == []


@pytest.mark.parametrize("mode,reason", [
    ("other-ca", "self-signed certificate in certificate chain"),
    ("wrong-name", "IP address mismatch"),
    ("expired", "certificate has expired"),
    (None, "unable to get local issuer certificate"),
])
def test_wss_refuses_a_certificate_that_does_not_verify(mode, reason):
    with RelayThread(tls=mode or "trusted") as relay:
        env = {} if mode else {"SSL_CERT_FILE": "/nonexistent", "SSL_CERT_DIR": "/nonexistent"}
        with cloud_host(relay, env=env) as host:
            line = host.wait_for(r"WARN  velorin::cloud\] облако: (TLS .+)$", timeout=15).group(1)
            assert reason in line, line
            time.sleep(1.5)
            assert all(l.hello is None for l in relay.links)
            assert not [l for l in cloud_lines(host) if "подключено" in l]


def test_wss_by_host_name_checks_the_dns_name():
    with RelayThread(tls="trusted") as relay:
        url = relay.url.replace("127.0.0.1", "localhost")
        with cloud_host(relay, env={"VELORIN_CLOUD_URL": url}) as host:
            relay.next_agent(timeout=15)
            host.wait_for(rf"облако: подключено, адрес https://localhost:{relay.port}/d/")
    with RelayThread(tls="wrong-name") as relay:
        url = relay.url.replace("127.0.0.1", "localhost")
        with cloud_host(relay, env={"VELORIN_CLOUD_URL": url}) as host:
            line = host.wait_for(r"WARN  velorin::cloud\] облако: (TLS .+)$", timeout=15).group(1)
            assert "hostname mismatch" in line, line


def test_an_address_that_is_not_ws_fails_every_attempt(relay):
    with cloud_host(relay, env={"VELORIN_CLOUD_URL": "/"}) as host:
        host.wait_for(r"WARN  velorin::cloud\] облако: адрес сервера должен начинаться с ws:// или wss://: \"/agent\"")
        host.wait_for(r"Открой в браузере")


def test_the_menu_fed_by_the_relay(relay):
    import subprocess
    relay.default_answer = {"answer": "welcome", "welcome": {"link_token": "menu-1", "pair_code": "ABC123"}}
    with cloud_host(relay) as host:
        before_open = opened(host)
        assert before_open == []
        link = relay.next_agent(timeout=15)
        base, code = relay.http_url, link.code
        # Status and pairing code.
        host.wait_for("🟢 Velorin · в сети", stream="out")
        host.wait_for("Код для привязки: ABC 123", stream="out")
        # The pairing window the welcome asked for: its QR code holds the
        # account page with the code as the relay sent it.
        png = host.wait_for(r"\[окно\] Привязать этот Мак → (\S+\.png)", stream="out").group(1)
        qr = subprocess.run(["zbarimg", "-q", "--raw", png], capture_output=True, text=True, timeout=20)
        assert qr.stdout.strip() == f"{base}/account?pair=ABC123", qr
        # "Copy link" puts the device address on the pasteboard.
        host.pick("Скопировать ссылку на этот Мак")
        board = os.path.join(host.sim_dir, "pasteboard.txt")
        eventually(lambda: os.path.exists(board) and open(board).read() == f"{base}/d/{code}", what="the pasteboard")
        # "Open account" opens the account address from the welcome.
        host.pick("Открыть кабинет")
        eventually(lambda: opened(host)[-1:] == [f"{base}/account"], what="the account page opened")
        assert opened(host)[0] == f"{base}/link/menu-1"
