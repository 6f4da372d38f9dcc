"""Shared by the tests of the host's relay client: the built host on the
simulated Mac pointed at the test relay (tests/relay)."""
import os
import re
import stat
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
sys.path.insert(0, os.path.join(HERE, "..", "relay"))

from host import Host  # noqa: E402

ALPHABET = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789"
CLOUD = r"\[\S+ (INFO |WARN |ERROR) velorin::cloud\] "


def cloud_host(relay, env=None, device=None, **kw):
    """A host (not started) that reaches `relay`; `device` (text) is put in
    its device.json first."""
    extra = {"VELORIN_CLOUD_URL": relay.url}
    if relay.tls_mode:
        extra["SSL_CERT_FILE"] = relay.ca_file
    extra.update(env or {})
    host = Host(env=extra, **kw)
    # The data directory exists once the agent is installed; the host never
    # makes it itself.
    os.makedirs(os.path.join(host.home, ".velorin"), exist_ok=True)
    if device is not None:
        write_device(host, device)
    return host


def device_path(host):
    return os.path.join(host.home, ".velorin", "device.json")


def write_device(host, text):
    os.makedirs(os.path.dirname(device_path(host)), exist_ok=True)
    with open(device_path(host), "w", encoding="utf-8") as f:
        f.write(text)


def read_device(host):
    with open(device_path(host), encoding="utf-8") as f:
        return f.read()


def device_mode(host):
    return stat.S_IMODE(os.stat(device_path(host)).st_mode)


def device_text(device, secret, offered):
    """The exact text the host writes."""
    return ('{\n  "id": "%s",\n  "secret": "%s",\n  "link_offered": %s\n}'
            % (device, secret, "true" if offered else "false"))


def cloud_lines(host, level=None):
    """The relay client's log lines, without their prefix."""
    rx = re.compile(CLOUD)
    out = []
    for line in list(host.err):
        m = rx.match(line)
        if m and (level is None or m.group(1).strip() == level):
            out.append(line[m.end():])
    return out


def opened(host):
    """What the simulated `open` was asked to open, in order."""
    return [e["args"][0] for e in host.journal() if e["program"] == "/usr/bin/open"]


def eventually(check, timeout=10, what="a condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.05)
