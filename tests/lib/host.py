"""Starting the built host on the simulated Mac for tests.

Each Host gets a fresh HOME and VELORIN_SIM_DIR in a temporary directory, a
free port on 127.0.0.1 unless told otherwise, and collects standard output
(the terminal menu) and standard error (the log) in the background.
"""
import json
import os
import re
import signal
import socket
import subprocess
import tempfile
import threading
import time

BIN = os.environ.get("VELORIN_BIN", os.path.join(os.path.dirname(__file__), "../../build/src/velorin"))


def _sanitizer():
    """The sanitizer the host binary was built with: "thread", "address" or ""
    (told by the build through VELORIN_TEST_SANITIZER, else read from BIN)."""
    named = os.environ.get("VELORIN_TEST_SANITIZER")
    if named is not None:
        return named
    try:
        with open(BIN, "rb") as f:
            data = f.read()
    except OSError:
        return ""
    return "thread" if b"__tsan_init" in data else "address" if b"__asan_init" in data else ""


SANITIZER = _sanitizer()
# A sanitized host starts and answers several times more slowly: the waits
# that have no deadline of their own stretch by this factor.
SLOWDOWN = 3 if SANITIZER else 1
# Threads of the sanitizer's own runtime in the host process (ThreadSanitizer
# keeps one in the background).
SANITIZER_THREADS = 1 if SANITIZER == "thread" else 0
DEFAULT_WAIT = 10
LOG_LINE = re.compile(r"^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ (ERROR|WARN |INFO |DEBUG|TRACE) (velorin(::\w+)*|rtc(::\w+)*)\] ")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def clean_env(home, sim_dir, **extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith("VELORIN_")}
    env.update(HOME=home, VELORIN_SIM_DIR=sim_dir, VELORIN_LOG_STYLE="never")
    env.update({k: str(v) for k, v in extra.items()})
    return env


class Host:
    def __init__(self, env=None, args=(), port=None, bind="127.0.0.1", stdin=True, limits=None):
        self.tmp = tempfile.TemporaryDirectory(prefix="velorin-host-")
        self.home = os.path.join(self.tmp.name, "home")
        self.sim_dir = os.path.join(self.tmp.name, "sim")
        os.makedirs(self.home)
        os.makedirs(self.sim_dir)
        self.port = port if port is not None else free_port()
        extra = {"VELORIN_PORT": self.port, "VELORIN_BIND": bind}
        extra.update(env or {})
        self.env = clean_env(self.home, self.sim_dir, **{k: v for k, v in extra.items() if v is not None})
        self.args = list(args)
        self.stdin = stdin
        self.limits = limits or {}  # resource.RLIMIT_*: (soft, hard), set in the child before it runs
        self.out, self.err = [], []
        self._cv = threading.Condition()
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen(
            [BIN] + self.args, env=self.env, cwd=self.tmp.name,
            stdin=subprocess.PIPE if self.stdin else subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True,
            preexec_fn=self._set_limits if self.limits else None)
        self._pumps = [threading.Thread(target=self._pump, args=(stream, sink), daemon=True)
                       for stream, sink in ((self.proc.stdout, self.out), (self.proc.stderr, self.err))]
        for t in self._pumps:
            t.start()
        return self

    def _set_limits(self):
        import resource
        for which, pair in self.limits.items():
            resource.setrlimit(which, pair)

    def _pump(self, stream, sink):
        for raw in iter(stream.readline, b""):
            with self._cv:
                sink.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self._cv.notify_all()

    def wait_for(self, pattern, timeout=None, stream="err", since=0):
        """Waits for a line matching the regular expression, from line `since`
        on; returns the match. Without a timeout it waits DEFAULT_WAIT
        seconds, times SLOWDOWN."""
        if timeout is None:
            timeout = DEFAULT_WAIT * SLOWDOWN
        sink = self.err if stream == "err" else self.out
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self._cv:
            seen = since
            while True:
                for line in sink[seen:]:
                    m = rx.search(line)
                    if m:
                        return m
                seen = len(sink)
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no line matching {pattern!r} within {timeout}s; {stream}:\n" + "\n".join(sink))
                self._cv.wait(left)

    def send_line(self, text):
        self.proc.stdin.write((text + "\n").encode())
        self.proc.stdin.flush()

    def pick(self, title, timeout=10):
        """Picks the terminal menu's item `title` by the key it shows."""
        key = self.wait_for(r"\[(\w)\] " + re.escape(title), timeout, stream="out").group(1)
        self.send_line(key)

    def answer_text_alert(self, text, button=1):
        """Answers an alert with a text field: `text`, then button number `button`."""
        self.wait_for(r"Введите текст поля", stream="out")
        self.send_line(text)
        self.wait_for(r"Введите номер кнопки", stream="out")
        self.send_line(str(button))

    def wait_exit(self, timeout=10):
        return self.proc.wait(timeout)

    def journal(self, name="programs.jsonl"):
        path = os.path.join(self.sim_dir, name)
        if not os.path.exists(path):
            return []
        with open(path, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]

    def wait_journal(self, predicate, timeout=10, name="programs.jsonl"):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            hits = [e for e in self.journal(name) if predicate(e)]
            if hits:
                return hits
            time.sleep(0.05)
        raise AssertionError(f"journal {name} has no matching entry: {self.journal(name)}")

    def set_clock(self, seconds, wait=True):
        """Sets the simulated Mac's monotonic clock `seconds` ahead of real
        time. With `wait`, returns once the host has read the new offset (the
        simulated Mac notes each new value it reads in its clock journal); the
        host reads it whenever something of it looks at the clock, at most
        every 20 ms."""
        path = os.path.join(self.sim_dir, "clock-offset")
        with open(path + ".tmp", "w") as f:
            f.write(repr(float(seconds)))
        os.replace(path + ".tmp", path)
        if wait:
            self.wait_journal(lambda e: abs(e["offset"] - seconds) < 1e-3, name="clock.jsonl")

    def advance_clock(self, seconds, wait=True):
        """Moves the simulated clock `seconds` further on (see set_clock)."""
        path = os.path.join(self.sim_dir, "clock-offset")
        current = float(open(path).read()) if os.path.exists(path) else 0.0
        self.set_clock(current + seconds, wait)

    def kill(self, timeout=10):
        """Ends the host at once and waits until everything it wrote has been
        read into `out` and `err`; its files stay until stop()."""
        if self.proc and self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait(5)
        for t in self._pumps:
            t.join(timeout)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait(5)
        self.tmp.cleanup()

    def __enter__(self):
        return self.start()

    def __exit__(self, kind, value, tb):
        # A failing test shows what the host logged (pytest prints a failed
        # test's output).
        if kind is not None:
            with self._cv:
                tail = self.err[-80:]
            print(f"--- the host's log, last {len(tail)} lines ---", *tail, sep="\n")
        self.stop()


def run_once(args=(), env=None, timeout=10, home=None):
    """Runs the binary to its end; returns (status, stdout, stderr)."""
    with tempfile.TemporaryDirectory(prefix="velorin-run-") as tmp:
        h = home or os.path.join(tmp, "home")
        os.makedirs(h, exist_ok=True)
        sim = os.path.join(tmp, "sim")
        os.makedirs(sim, exist_ok=True)
        p = subprocess.run([BIN] + list(args), env=clean_env(h, sim, **(env or {})), cwd=tmp,
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
        return p.returncode, p.stdout.decode(), p.stderr.decode()
