"""The test relay over wss: a throwaway CA trusted through SSL_CERT_FILE, and certificates a client must refuse."""

import asyncio
import os
import ssl
import subprocess

import pytest
import websockets

from fake_agent import FakeAgent
from relay import Relay
from relay_certs import client_context


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, 60))


def openssl_verify(relay, host_name, env_ca=True):
    """Connects with the openssl command line, trusting nothing but what SSL_CERT_FILE names; its exit status."""
    env = {k: v for k, v in os.environ.items() if k not in ("SSL_CERT_FILE", "SSL_CERT_DIR")}
    if env_ca:
        env["SSL_CERT_FILE"] = relay.ca_file
    env["SSL_CERT_DIR"] = "/nonexistent"  # the machine's own CAs must not make anything pass
    check = ["-verify_ip", host_name] if host_name[0].isdigit() else ["-verify_hostname", host_name]
    r = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{relay.port}", "-verify_return_error",
                        *check, "-brief"], input=b"", env=env, capture_output=True, timeout=20)
    return r.returncode, r.stderr.decode(errors="replace")


def test_wss_with_the_trusted_ca_serves_the_agent_the_browser_and_the_page():
    async def body():
        async with Relay(tls="trusted") as relay:
            assert relay.url.startswith("wss://127.0.0.1:") and relay.http_url.startswith("https://127.0.0.1:")
            with open(relay.ca_file) as f:
                assert f.read().startswith("-----BEGIN CERTIFICATE-----")
            agent = await FakeAgent.connect(relay.url, device="MAC1", ca_file=relay.ca_file)
            assert (await agent.recv())["code"] == "MAC1"
            for host in ("localhost", "127.0.0.1"):
                ctx = client_context(relay.ca_file)
                url = relay.browser_ws_url("MAC1").replace("127.0.0.1", host)
                async with websockets.connect(url, ssl=ctx) as page:
                    opened = await agent.recv()
                    await agent.msg(opened["sid"], "hi")
                    assert await page.recv() == "hi"
                assert await agent.recv() == {"type": "close", "sid": opened["sid"]}
            ctx = client_context(relay.ca_file)
            reader, writer = await asyncio.open_connection("127.0.0.1", relay.port, ssl=ctx,
                                                           server_hostname="localhost")
            writer.write(b"GET /d/MAC1 HTTP/1.1\r\nHost: localhost\r\n\r\n")
            head = await reader.readline()
            assert head.startswith(b"HTTP/1.1 200")
            writer.close()
            assert len(relay.tls.spki_sha256) == 44  # base64 of a SHA-256, for Chromium's SPKI list
    run(body())


def test_the_trusted_ca_is_taken_from_ssl_cert_file_by_openssl():
    async def body():
        async with Relay(tls="trusted") as relay:
            for name in ("localhost", "127.0.0.1"):
                code, err = await asyncio.to_thread(openssl_verify, relay, name)
                assert code == 0, err
            code, err = await asyncio.to_thread(openssl_verify, relay, "localhost", env_ca=False)
            assert code != 0
    run(body())


@pytest.mark.parametrize("mode,why", [
    ("other-ca", "unable to get local issuer certificate|self.signed certificate in certificate chain"),
    ("wrong-name", "mismatch|doesn't match|does not match"),
    ("expired", "certificate has expired"),
])
def test_untrusted_certificates_are_refused_and_reach_no_endpoint(mode, why):
    async def body():
        async with Relay(tls=mode) as relay:
            with pytest.raises(ssl.SSLCertVerificationError, match=why):
                await FakeAgent.connect(relay.url, ca_file=relay.ca_file)
            with pytest.raises(ssl.SSLCertVerificationError, match=why):
                await FakeAgent.connect(relay.url.replace("127.0.0.1", "localhost"), ca_file=relay.ca_file)
            assert relay.attempts == [] and relay.links == []
            code, err = await asyncio.to_thread(openssl_verify, relay, "localhost")
            assert code != 0
            # The same relay without the check still works: only trust is missing.
            loose = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            loose.check_hostname, loose.verify_mode = False, ssl.CERT_NONE
            async with websockets.connect(relay.url + "/agent", ssl=loose) as ws:
                await ws.send('{"type":"hello","device":"D","secret":"s","version":"0.1.0","name":"n"}')
                assert '"welcome"' in await ws.recv()
    run(body())


def test_each_relay_makes_its_own_ca_and_removes_it_at_stop():
    async def body():
        async with Relay(tls="trusted") as first, Relay(tls="trusted") as second:
            files = (first.ca_file, second.ca_file)
            assert open(files[0]).read() != open(files[1]).read()
            with pytest.raises(ssl.SSLCertVerificationError):
                await FakeAgent.connect(first.url, ca_file=second.ca_file)
        assert not any(os.path.exists(f) for f in files)
    run(body())


def test_plain_ws_has_no_ca():
    async def body():
        async with Relay() as relay:
            assert relay.ca_file is None and relay.url.startswith("ws://") and relay.tls is None
    run(body())
