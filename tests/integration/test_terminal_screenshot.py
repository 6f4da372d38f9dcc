"""The first run as a person sees it in a terminal window: the built host in
tmux, a viewer admitted by typing at the approval dialog and in its WebRTC
part, and the window kept as a picture, build/artifacts/terminal/first-run.png
(tmux's capture with its colours, turned into HTML by aha and photographed by
headless Chromium), with the text beside it as first-run.txt."""
import asyncio
import os
import shlex
import subprocess
import tempfile
import time

from host import BIN, clean_env, free_port
from viewer import Viewer, run
from test_server import offer_without_candidates

ARTIFACTS = os.path.join(os.environ.get("VELORIN_BUILD_DIR", "build"), "artifacts", "terminal")
CHROMIUM_ARGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
                 "--disable-component-update", "--no-first-run", "--disable-sync", "--hide-scrollbars"]


class Tmux:
    def __init__(self, tmp):
        self.socket = os.path.join(tmp, "tmux.sock")

    def __call__(self, *args, **kw):
        return subprocess.run(["tmux", "-S", self.socket, "-f", "/dev/null", *args], check=True,
                              capture_output=True, timeout=10, **kw).stdout.decode()

    def screen(self, colours=False):
        return self("capture-pane", "-p", "-t", "first-run", *(["-e"] if colours else []))

    def wait(self, text, timeout=15):
        deadline = time.monotonic() + timeout
        while text not in self.screen():
            if time.monotonic() > deadline:
                raise AssertionError(f"the window never showed {text!r}:\n{self.screen()}")
            time.sleep(0.1)


def picture(ansi, png, tmp):
    """The captured window, colours and all, as a PNG."""
    html = subprocess.run(["aha", "--black", "--title", "Velorin: первый запуск"], input=ansi.encode(),
                          capture_output=True, check=True).stdout.decode()
    style = ("<style>body{margin:12px;font:15px/1.25 'DejaVu Sans Mono','Noto Color Emoji',monospace;}"
             "pre{margin:0;white-space:pre}</style>")
    page = os.path.join(tmp, "first-run.html")
    with open(page, "w", encoding="utf-8") as f:
        f.write(html.replace("</head>", style + "</head>", 1))
    subprocess.run(["chromium", *CHROMIUM_ARGS, f"--user-data-dir={tmp}/chromium", "--window-size=1150,1330",
                    f"--screenshot={png}", "file://" + page], check=True, capture_output=True, timeout=60)


def test_the_terminal_after_start_up_a_dialog_and_a_viewer():
    os.makedirs(ARTIFACTS, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="velorin-tmux-") as tmp:
        home, sim = os.path.join(tmp, "home"), os.path.join(tmp, "sim")
        os.makedirs(home)
        os.makedirs(sim)
        port = free_port()
        env = clean_env(home, sim, VELORIN_PORT=port, VELORIN_BIND="127.0.0.1", VELORIN_STUN="stun:127.0.0.1:3478")
        env.pop("VELORIN_LOG_STYLE")  # colours, as on a person's terminal
        command = "exec env -i " + " ".join(shlex.quote(f"{k}={v}") for k, v in env.items()) + " " + shlex.quote(BIN)
        tmux = Tmux(tmp)
        tmux("new-session", "-d", "-s", "first-run", "-x", "110", "-y", "64", command)
        try:
            tmux.wait(f"http://127.0.0.1:{port}/")
            tmux.wait("[s] Остановить Velorin")

            async def viewer():
                async with Viewer(port) as v:
                    assert await v.recv() == {"type": "status", "text": "approval"}
                    while "Введите номер кнопки" not in tmux.screen():
                        await asyncio.sleep(0.1)
                    tmux("send-keys", "-t", "first-run", "2", "Enter")
                    assert (await v.recv())["type"] == "auth_ok"
                    await v.send({"type": "offer", "sdp": offer_without_candidates()})
                    assert (await v.recv())["type"] == "answer"
                    tmux.wait("🔵 Velorin · подключён: 127.0.0.1")
                    text, ansi = tmux.screen(), tmux.screen(colours=True)
                    with open(os.path.join(ARTIFACTS, "first-run.txt"), "w", encoding="utf-8") as f:
                        f.write(text)
                    picture(ansi, os.path.join(ARTIFACTS, "first-run.png"), tmp)
                    return text
            text = run(viewer())
        finally:
            subprocess.run(["tmux", "-S", tmux.socket, "kill-server"], capture_output=True)
    for shown in ("Откройте страницу в браузере:", "Кто-то хочет подключиться к этому Маку по ссылке (127.0.0.1).",
                  "└─ Ответ: «Разрешить»", "[p] Задать пароль для подключения по ссылке…"):
        assert shown in text, text
    with open(os.path.join(ARTIFACTS, "first-run.png"), "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n" and len(data) > 20_000
