"""When the built host gathers its ICE candidates: when a viewer's offer has
arrived, never for a viewer that has only signed in. A STUN server of the
test's own records when the host asks it and answers with a public-looking
address, which must then stand in the answer as a server-reflexive
candidate. aiortc plays the browser.

Runs only inside a private network namespace (tests/lib/netns.sh).
"""
import asyncio
import os
import struct
import time
import zlib

import pytest
from aiortc import RTCConfiguration, RTCPeerConnection
from host import Host
from viewer import Viewer, until

pytestmark = pytest.mark.skipif(os.environ.get("VELORIN_IN_NETNS") != "1",
                                reason="WebRTC tests run inside tests/lib/netns.sh")

PASSWORD = "секрет-ice"
COOKIE = 0x2112A442
MAPPED = ("203.0.113.7", 40404)  # what the server reports as the host's outside address


class StunServer(asyncio.DatagramProtocol):
    """Answers Binding requests and notes when each came. libnice asks its
    STUN server in the classic form (RFC 3489: no magic cookie, answered with
    MAPPED-ADDRESS); a request with the cookie (RFC 5389) gets
    XOR-MAPPED-ADDRESS and FINGERPRINT."""

    def __init__(self):
        self.requests = []  # monotonic times
        self.sources = set()  # ports on the first address: one per ICE agent

    def connection_made(self, transport):
        self.transport = transport

    def datagram_received(self, data, addr):
        if len(data) < 20 or struct.unpack("!H", data[:2])[0] != 0x0001:
            return
        self.requests.append(time.monotonic())
        if addr[0] == os.environ["NETNS_A"]:
            self.sources.add(addr[1])
        ip = bytes(int(x) for x in MAPPED[0].split("."))
        if struct.unpack("!I", data[4:8])[0] != COOKIE:
            attr = struct.pack("!HHBBH", 0x0001, 8, 0, 1, MAPPED[1]) + ip
            self.transport.sendto(struct.pack("!HH", 0x0101, len(attr)) + data[4:20] + attr, addr)
            return
        xip = bytes(a ^ b for a, b in zip(ip, struct.pack("!I", COOKIE)))
        attr = struct.pack("!HHBBH", 0x0020, 8, 0, 1, MAPPED[1] ^ (COOKIE >> 16)) + xip
        head = struct.pack("!HH", 0x0101, len(attr) + 8) + data[4:20]
        crc = (zlib.crc32(head + attr) ^ 0x5354554E) & 0xFFFFFFFF
        self.transport.sendto(head + attr + struct.pack("!HHI", 0x8028, 4, crc), addr)


async def offer_of(pc):
    pc.addTransceiver("video", direction="recvonly")
    pc.createDataChannel("ctl")
    await pc.setLocalDescription(await pc.createOffer())
    return pc.localDescription.sdp


async def scenario(host, stun):
    # Six viewers sign in and stay, pinging, without an offer: nothing
    # gathers for them. The one that offers gets an agent of its own, and
    # its answer carries what the STUN server said.
    idle = [Viewer(host.port) for _ in range(6)]
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    try:
        for v in idle:
            await v.__aenter__()
            assert (await v.sign_in(PASSWORD))["type"] == "auth_ok"
        for v in idle:
            await v.send({"type": "ping"})
            while (msg := await v.recv(10))["type"] != "pong":
                assert msg["type"] == "kicked", msg
        offer = await offer_of(pc)
        async with Viewer(host.port) as v:
            assert (await v.sign_in(PASSWORD))["type"] == "auth_ok"
            await v.send({"type": "offer", "sdp": offer})
            while (msg := await v.recv(10))["type"] != "answer":
                assert msg["type"] in ("pong", "status"), msg
            sdp = msg["sdp"]
            assert f"{MAPPED[0]} {MAPPED[1]} typ srflx" in sdp, sdp
            assert "a=end-of-candidates" in sdp, sdp
        assert len(stun.sources) == 1, stun.sources
    finally:
        await pc.close()
        for v in idle:
            await v.__aexit__(None, None, None)


async def with_host(scenario_fn):
    loop = asyncio.get_running_loop()
    transport, stun = await loop.create_datagram_endpoint(StunServer, local_addr=(os.environ["NETNS_A"], 0))
    port = transport.get_extra_info("sockname")[1]
    env = {"VELORIN_PASSWORD": PASSWORD, "VELORIN_STUN": f"stun:{os.environ['NETNS_A']}:{port}",
           "VELORIN_LOG": "info,velorin::session=debug,rtc=debug"}
    try:
        with Host(env=env) as host:
            await asyncio.to_thread(host.wait_for, r"Открой в браузере")
            try:
                await scenario_fn(host, stun)
            finally:
                print("".join(host.err))
    finally:
        transport.close()


def test_gathering_waits_for_the_offer():
    asyncio.run(with_host(scenario))
