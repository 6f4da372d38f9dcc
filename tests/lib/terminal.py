"""The built host in a terminal, as ./scripts/run starts it in a terminal
window: standard input, output and error on one pseudo-terminal that is the
host's controlling terminal (so Ctrl+C reaches it as it would a person's).
"""
import fcntl
import os
import re
import signal
import struct
import subprocess
import termios
import threading
import time

from host import BIN, Host


class PtyHost(Host):
    def __init__(self, **kw):
        super().__init__(**kw)
        self.text = ""  # everything the terminal showed, line ends as "\n"
        self.master = self.slave = None

    def start(self):
        self.master, self.slave = os.openpty()
        fcntl.ioctl(self.slave, termios.TIOCSWINSZ, struct.pack("HHHH", 50, 120, 0, 0))

        # setsid --ctty: a session of its own whose controlling terminal is
        # the pseudo-terminal; it execs the host in place (same process id).
        self.proc = subprocess.Popen(
            ["setsid", "--ctty", BIN] + self.args, env=self.env, cwd=self.tmp.name, stdin=self.slave,
            stdout=self.slave, stderr=self.slave)
        threading.Thread(target=self._read, daemon=True).start()
        return self

    def _read(self):
        while True:
            try:
                chunk = os.read(self.master, 4096)
            except OSError:
                return
            if not chunk:
                return
            with self._cv:
                self.text += chunk.decode("utf-8", "replace").replace("\r\n", "\n")
                self._cv.notify_all()

    def mark(self):
        with self._cv:
            return len(self.text)

    def wait_text(self, pattern, since=0, timeout=10):
        """Waits until the terminal shows the regular expression after
        position `since`; returns the match."""
        rx = re.compile(pattern, re.M)
        deadline = time.monotonic() + timeout
        with self._cv:
            while True:
                m = rx.search(self.text, since)
                if m:
                    return m
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"the terminal never showed {pattern!r}; it shows:\n{self.text[since:]}")
                self._cv.wait(left)

    def type(self, text):
        """Types the text and Enter."""
        os.write(self.master, text.encode() + b"\r")

    def echo_on(self):
        return bool(termios.tcgetattr(self.slave)[3] & termios.ECHO)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait(5)
        for fd in (self.master, self.slave):
            if fd is not None:
                os.close(fd)
        self.master = self.slave = None
        self.tmp.cleanup()
