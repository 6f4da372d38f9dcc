"""The built host's relay client against relays that misbehave below the
messages: a close frame or a broken frame with TCP left open, connections
that never finish their handshakes, a stream cut inside a frame, and a
device.json that cannot be read."""
import os
import socket
import ssl
import threading

import pytest
from cloud_support import cloud_host, cloud_lines, device_path
from relay_thread import RelayThread

import relay_certs


@pytest.fixture
def relay():
    with RelayThread() as r:
        yield r


def warns(host):
    return cloud_lines(host, "WARN")


# How the relay misbehaves, before or after the welcome; what the host must
# log about the attempt (None: nothing, the relay ended it cleanly).
HELD = [
    ("close before the welcome", "close-hold", None, "облако: сервер не ответил на приветствие"),
    ("close after the welcome", "welcome", "close_and_hold", None),
    ("broken frame after the welcome", "welcome", "bad_frame_and_hold", "облако: связь с сервером прервалась: "),
]


@pytest.mark.parametrize("why,answer,after,line", HELD, ids=[c[0] for c in HELD])
def test_a_relay_that_keeps_tcp_open_after_a_close_does_not_hold_the_host(relay, why, answer, after, line):
    relay.answer_next(answer)
    with cloud_host(relay) as host:
        first = relay.next_agent(timeout=15)
        if after:
            host.wait_for("🟢 Velorin · в сети", stream="out")
            getattr(first, after)()
        # The close handshake gives up after its own limit, well before the
        # silence limit; then the next attempt.
        second = relay.next_agent(timeout=30)
        second.wait_hello()
        host.wait_for(r"облако: подключено", timeout=15)
        got = warns(host)
        if line is None:
            assert got == [], got
        else:
            assert len(got) == 1 and got[0].startswith(line), got
        assert relay.protocol_errors == []


@pytest.mark.parametrize("answer,after,clock,line", [
    ("close-hold", None, 11, "облако: сервер не ответил на приветствие"),
    ("welcome", "bad_frame_and_hold", 46, "облако: сервер молчит 45 с, переподключаюсь"),
], ids=["welcome wait", "silence limit"])
def test_the_limits_of_an_attempt_end_it_during_a_held_close(relay, answer, after, clock, line):
    """The welcome wait and the silence limit end the attempt whatever the
    socket is doing; here they come (on the moved clock) while the close
    handshake is still held, long before its own limit."""
    relay.answer_next(answer)
    with cloud_host(relay) as host:
        first = relay.next_agent(timeout=15)
        if after:
            host.wait_for("🟢 Velorin · в сети", stream="out")
            getattr(first, after)()
        host.set_clock(clock)
        host.wait_for(r"WARN  velorin::cloud\] (.+)$", timeout=15)
        assert warns(host) == [line]
        relay.next_agent(timeout=15)


@pytest.mark.parametrize("cut,line", [
    ("end_stream", None),
    ("cut_mid_frame", "облако: связь с сервером прервалась посреди сообщения: "),
])
def test_the_end_of_the_stream_is_clean_only_between_messages(relay, cut, line):
    with cloud_host(relay) as host:
        link = relay.next_agent(timeout=15)
        host.wait_for("🟢 Velorin · в сети", stream="out")
        getattr(link, cut)()
        relay.next_agent(timeout=15).wait_hello()
        host.wait_for(r"облако: подключено", timeout=15)
        got = warns(host)
        if line is None:
            assert got == [], got
        else:
            assert len(got) == 1 and got[0].startswith(line), got


def test_a_device_json_that_cannot_be_read_and_cannot_be_replaced(relay):
    host = cloud_host(relay)
    os.makedirs(device_path(host))
    with host:
        line = host.wait_for(r"(ERROR|WARN ) (velorin\S*)\] (.+)$", timeout=15)
        assert line.group(2, 3)[0] == "velorin::cloud", line.group(0)
        assert line.group(3).startswith("облако: не удалось создать device.json: "), line.group(0)
        assert "Is a directory" in line.group(3), line.group(0)
        assert relay.attempts == []
        assert os.listdir(device_path(host)) == []


class Stall:
    """A server that accepts and then says nothing: "ws" and "wss" leave the
    TCP connection unanswered, "wss-tls" finishes TLS and then says nothing."""

    def __init__(self, directory, mode):
        self.mode = mode
        self.tls = relay_certs.make_tls(str(directory), "trusted") if mode != "ws" else None
        self.tls_mode = self.tls and "trusted"
        self.ca_file = self.tls and self.tls.ca_file
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.url = f"{'wss' if self.tls else 'ws'}://127.0.0.1:{self.listener.getsockname()[1]}"
        self.conns = []
        self.cond = threading.Condition()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
                if self.mode == "wss-tls":
                    conn = self.tls.context.wrap_socket(conn, server_side=True)
            except (OSError, ssl.SSLError):
                if self.listener.fileno() < 0:
                    return
                continue
            with self.cond:
                self.conns.append(conn)
                self.cond.notify_all()

    def wait_connections(self, n, timeout=15):
        with self.cond:
            assert self.cond.wait_for(lambda: len(self.conns) >= n, timeout), f"{len(self.conns)} connections, not {n}"

    def close(self):
        self.listener.close()
        for conn in self.conns:
            conn.close()


@pytest.mark.parametrize("mode", ["ws", "wss", "wss-tls"])
def test_a_server_that_never_finishes_the_handshakes_is_given_up(tmp_path, mode):
    stall = Stall(tmp_path, mode)
    try:
        with cloud_host(stall) as host:
            stall.wait_connections(1)
            host.set_clock(16)
            line = host.wait_for(r"WARN  velorin::cloud\] облако: (.+)$", timeout=15).group(1)
            assert line == f"не удалось подключиться к {stall.url}/agent: нет ответа за 15 с"
            stall.wait_connections(2)
    finally:
        stall.close()
