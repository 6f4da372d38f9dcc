"""The simulated Mac's ffmpeg stand-in (sim/ffmpeg): it takes the host's Mac
command line and really streams RTP, which Debian's ffmpeg depacketises and
decodes from an SDP description; wrong displays and a missing permission end
it the way the real program ends."""
import json
import os
import socket
import subprocess
import tempfile
import threading
import time

import pytest

SOURCE = os.environ.get("VELORIN_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
STANDIN = os.path.join(SOURCE, "sim", "ffmpeg")


def mac_command(codec, port, screen=0, fps=10, width=320, bitrate="1M"):
    """The host's ffmpeg arguments (after the program) for these settings."""
    rate = min(max(fps, 10), 120)
    pix = "nv12" if codec == "h264" else "yuv420p"
    vf = f"scale=w=min({width}\\,iw):h=-2:flags=fast_bilinear,format={pix}" if width else f"format={pix}"
    head = ["-hide_banner", "-loglevel", "warning", "-nostdin", "-f", "avfoundation", "-capture_cursor", "1",
            "-capture_mouse_clicks", "0", "-framerate", str(rate), "-fflags", "nobuffer", "-probesize", "32",
            "-analyzeduration", "0", "-i", f"Capture screen {screen}:none", "-vf", vf, "-g", str(2 * rate)]
    if codec == "h264":
        enc = ["-c:v", "h264_videotoolbox", "-realtime", "1", "-prio_speed", "1", "-profile:v", "baseline",
               "-b:v", bitrate, "-bf", "0", "-bsf:v", "dump_extra=freq=keyframe"]
    else:
        enc = ["-c:v", "libvpx", "-deadline", "realtime", "-cpu-used", "8", "-lag-in-frames", "0",
               "-error-resilient", "1", "-static-thresh", "0", "-undershoot-pct", "95", "-b:v", bitrate,
               "-threads", "2", "-auto-alt-ref", "0"]
    tail = ["-flags", "low_delay", "-flush_packets", "1", "-an", "-f", "rtp", "-payload_type", "102",
            f"rtp://127.0.0.1:{port}?pkt_size=1200"]
    return head + enc + tail


def free_udp_pair():
    """An even UDP port whose successor is free too (RTP and RTCP)."""
    for _ in range(50):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1] & ~1
        try:
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as a, \
                    socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as b:
                a.bind(("127.0.0.1", port))
                b.bind(("127.0.0.1", port + 1))
            return port
        except OSError:
            continue
    raise RuntimeError("no free UDP port pair")


def standin_env(sim_dir, **extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith("VELORIN_")}
    env["VELORIN_SIM_DIR"] = sim_dir
    env.update(extra)
    return env


def udp_bound(port):
    """Whether a UDP socket in this network namespace is bound to `port`."""
    for table in ("/proc/net/udp", "/proc/net/udp6"):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except FileNotFoundError:
            continue
        if any(int(row.split()[1].rsplit(":", 1)[1], 16) == port for row in rows):
            return True
    return False


@pytest.mark.parametrize("codec,rtpmap,size", [("h264", "H264/90000", "320x208"), ("vp8", "VP8/90000", "320x208")])
def test_stand_in_streams_rtp_that_decodes(codec, rtpmap, size):
    with tempfile.TemporaryDirectory(prefix="velorin-ffmpeg-") as tmp:
        relay_port = free_udp_pair()
        sdp = os.path.join(tmp, "in.sdp")
        with open(sdp, "w") as f:
            f.write("v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=velorin\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                    f"m=video {relay_port} RTP/AVP 102\r\na=rtpmap:102 {rtpmap}\r\n"
                    + ("a=fmtp:102 packetization-mode=1\r\n" if codec == "h264" else ""))
        # The stand-in streams to `sink`; the relay holds its packets until
        # the decoder listens, then passes them on in order. The decoder
        # starts once packets flow: it gives up after 10 s without any, and
        # the stand-in can take longer than that to start on a busy machine.
        sink = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sink.bind(("127.0.0.1", 0))
        sink.settimeout(0.2)
        seen = []
        stop = threading.Event()
        listening = threading.Event()

        def relay():
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as out:
                sent = 0
                while not stop.is_set():
                    try:
                        seen.append(sink.recv(2048))
                    except socket.timeout:
                        pass
                    if listening.is_set():
                        for packet in seen[sent:]:
                            out.sendto(packet, ("127.0.0.1", relay_port))
                        sent = len(seen)

        relay_thread = threading.Thread(target=relay, daemon=True)
        relay_thread.start()
        child = subprocess.Popen([STANDIN] + mac_command(codec, sink.getsockname()[1]),
                                 env=standin_env(tmp), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.PIPE)
        decoder = None
        try:
            # The stand-in became the real ffmpeg: the journal's pid runs
            # /usr/bin/ffmpeg. Its first line, once whole.
            journal = os.path.join(tmp, "programs.jsonl")
            deadline = time.monotonic() + 60
            while not (os.path.exists(journal) and "\n" in open(journal).read()):
                assert child.poll() is None and time.monotonic() < deadline, "the stand-in never journalled"
                time.sleep(0.05)
            with open(journal) as f:
                record = json.loads(f.readline())
            assert record["program"] == "ffmpeg"
            assert record["args"] == mac_command(codec, sink.getsockname()[1])
            assert record["pid"] == child.pid
            # The stand-in execs ffmpeg once it has journalled; on a busy machine that can take a while.
            deadline = time.monotonic() + 60
            while os.readlink(f"/proc/{child.pid}/exe") != "/usr/bin/ffmpeg" and time.monotonic() < deadline:
                time.sleep(0.05)
            assert os.readlink(f"/proc/{child.pid}/exe") == "/usr/bin/ffmpeg"
            deadline = time.monotonic() + 60
            while not seen:
                assert child.poll() is None and time.monotonic() < deadline, "the stand-in sent nothing"
                time.sleep(0.02)

            decoder = subprocess.Popen(
                ["/usr/bin/ffmpeg", "-hide_banner", "-v", "error", "-protocol_whitelist", "file,udp,rtp", "-i", sdp,
                 "-frames:v", "15", "-f", "framecrc", "-"],
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
            deadline = time.monotonic() + 60
            while not udp_bound(relay_port):
                assert decoder.poll() is None and time.monotonic() < deadline, "the decoder never bound its port"
                time.sleep(0.02)
            listening.set()
            out, err = decoder.communicate(timeout=60)
        finally:
            stop.set()
            relay_thread.join()
            child.kill()
            child.wait()
            if decoder is not None and decoder.poll() is None:
                decoder.kill()
                decoder.wait()
            sink.close()

        assert decoder.returncode == 0, err.decode()
        frames = [line for line in out.decode().splitlines() if line and not line.startswith("#")]
        assert len(frames) == 15
        assert f"#dimensions 0: {size}" in out.decode()
        assert seen and all(p[0] >> 6 == 2 and p[1] & 0x7F == 102 for p in seen)
        assert len({p[8:12] for p in seen}) == 1, "one SSRC"
        assert max(len(p) for p in seen) <= 1200


@pytest.mark.parametrize("extra,screen,message", [
    ({"VELORIN_SIM_DISPLAYS": "1512x982,1920x1080@1512,0"}, 2, "Invalid device index"),
    ({"VELORIN_SIM_PERMISSIONS": "0 1"}, 0, "Screen recording is not permitted"),
])
def test_stand_in_fails_like_the_real_one(extra, screen, message):
    with tempfile.TemporaryDirectory(prefix="velorin-ffmpeg-") as tmp:
        p = subprocess.run([STANDIN] + mac_command("h264", 9, screen=screen), env=standin_env(tmp, **extra),
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
        assert p.returncode == 1
        err = p.stderr.decode()
        assert message in err
        assert f"Capture screen {screen}:none: Input/output error" in err


def test_display_sizes_follow_the_simulation_file():
    with tempfile.TemporaryDirectory(prefix="velorin-ffmpeg-") as tmp:
        with open(os.path.join(tmp, "displays"), "w") as f:
            f.write("800x600@-800,0,1024.6x768@0,0\n")
        p = subprocess.run(
            [STANDIN, "-hide_banner", "-f", "avfoundation", "-framerate", "10", "-i", "Capture screen 1:none",
             "-frames:v", "1", "-f", "framecrc", "-"],
            env=standin_env(tmp, VELORIN_SIM_DISPLAYS="1x1"), stdin=subprocess.DEVNULL, capture_output=True,
            timeout=30)
        assert p.returncode == 0, p.stderr.decode()
        assert "#dimensions 0: 2048x1536" in p.stdout.decode()
