"""Start-up of the built binary on the simulated Mac: the permission form,
settings errors, the env file, the banner, the log format and exits."""
import os
import subprocess
import time

import pytest
from host import BIN, LOG_LINE, Host, clean_env, run_once


@pytest.mark.parametrize("perms,printed", [(None, "1 1\n"), ("0 1", "0 1\n"), ("1 0", "1 0\n"), ("0 0", "0 0\n")])
def test_check_permissions_prints_states_and_creates_nothing(tmp_path, perms, printed):
    home = tmp_path / "home"
    home.mkdir()
    env = clean_env(str(home), str(tmp_path / "sim-unused"))
    if perms:
        env["VELORIN_SIM_PERMISSIONS"] = perms
    env["VELORIN_PORT"] = "abc"  # settings are never read in this form
    for args in (["--check-permissions"], ["--check-permissions", "x", "--y"]):
        p = subprocess.run([BIN] + args, env=env, cwd=tmp_path, capture_output=True, timeout=10)
        assert (p.returncode, p.stdout.decode(), p.stderr.decode()) == (0, printed, "")
    assert sorted(os.listdir(tmp_path)) == ["home"] and os.listdir(home) == []


@pytest.mark.parametrize("env,message", [
    ({"VELORIN_PORT": "abc"}, "неверное значение VELORIN_PORT=abc"),
    ({"VELORIN_PORT": "65536", "VELORIN_FPS": "x"}, "неверное значение VELORIN_PORT=65536"),
    ({"VELORIN_FPS": "x", "VELORIN_WIDTH": "y"}, "неверное значение VELORIN_FPS=x"),
    ({"VELORIN_PASSWORD": "abc", "VELORIN_PORT": "x"}, "VELORIN_PASSWORD слишком короткий: нужно минимум 4 символа"),
    ({"VELORIN_SCREEN": "Capture screen"}, "неверное значение VELORIN_SCREEN=Capture screen: нужно «Capture screen N» или N"),
])
def test_bad_setting_ends_start_up_before_any_thread(env, message):
    status, out, err = run_once(env=env)
    assert status == 1
    assert err == f"Error: {message}\n"
    assert out == "", "the menu bar never appeared"


def test_other_first_argument_starts_normally():
    with Host(args=["--verbose", "--check-permissions"]) as h:
        h.wait_for(r"Velorin 0\.1\.0: порт")


def test_env_file_sets_the_port_in_the_banner():
    h = Host(env={"VELORIN_PORT": None})
    os.makedirs(os.path.join(h.home, ".velorin"))
    with open(os.path.join(h.home, ".velorin", "velorin.env"), "w") as f:
        f.write('# settings\nVELORIN_PORT = "9091"\nVELORIN_BITRATE=12M\nVELORIN_SCREEN=Capture screen 0\n')
    with h:
        h.wait_for(r"настройки загружены из .*/\.velorin/velorin\.env$")
        h.wait_for(r"Velorin 0\.1\.0: порт 9091, экран 0, 60 fps, ширина 1920, битрейт 12M$")


def test_log_lines_and_start_sequence():
    with Host() as h:
        h.wait_for(r"INFO  velorin\] caffeinate: сон системы отключён, пока работает агент$")
        lines = list(h.err)
        assert all(LOG_LINE.match(l) for l in lines), lines
        texts = [l.split("] ", 1)[1] for l in lines]
        assert texts[0].startswith("Velorin 0.1.0: порт ")
        assert texts[1] == "разрешения: запись экрана=да, универсальный доступ=да"
        h.wait_journal(lambda e: e["program"] == "/usr/bin/caffeinate")
        progs = [(e["program"], e["args"]) for e in h.journal()]
        assert progs[0] == ("/usr/bin/pkill", ["-9", "-P", "1", "-f", r"ffmpeg.*rtp://127\.0\.0\.1:"])
        assert progs[1] == ("/usr/bin/caffeinate", ["-i", "-s", "-w", str(h.proc.pid)])
        # No permission prompt and no watcher when both are granted.
        assert h.journal("requests.jsonl") == []


def test_runtime_thread_is_named():
    with Host() as h:
        h.wait_for(r"caffeinate")
        names = set()
        for tid in os.listdir(f"/proc/{h.proc.pid}/task"):
            with open(f"/proc/{h.proc.pid}/task/{tid}/comm") as f:
                names.add(f.read().strip())
        assert "velorin-runtime" in names


def test_an_idle_host_has_few_threads():
    """One worker per core and a handful of others: no pool of dozens of
    threads waiting for blocking work that an idle host does not have."""
    with Host(env={"VELORIN_PASSWORD": "пароль-1"}) as h:
        h.wait_for(r"Открой в браузере")
        # The fewest seen over a few moments: a child's short-lived reaper
        # thread (a notification, the keep-awake helper) is no idle thread.
        counts = []
        for _ in range(6):
            time.sleep(0.5)
            counts.append(len(os.listdir(f"/proc/{h.proc.pid}/task")))
        assert min(counts) <= os.cpu_count() + 8, counts


def test_menu_appears_and_stop_unloads_the_agent():
    with Host() as h:
        h.wait_for(r"Остановить Velorin", stream="out")
        menu = "\n".join(h.out)
        assert "⚪️ Velorin · не в сети" in menu
        assert "Задать пароль для подключения по ссылке…" in menu
        assert "Выключить вход по паролю" not in menu
        key = h.wait_for(r"^ \[(\w)\] Остановить Velorin$", stream="out").group(1)
        h.send_line(key)
        assert h.wait_exit() == 0
        boot = [e["args"] for e in h.journal() if e["program"] == "/bin/launchctl"]
        assert boot == [["bootout", f"gui/{os.getuid()}/com.velorin.agent"]]


def test_stop_exits_zero_even_when_launchctl_fails():
    with Host(env={"VELORIN_SIM_LAUNCHCTL_EXIT": "5"}) as h:
        key = h.wait_for(r"^ \[(\w)\] Остановить Velorin$", stream="out").group(1)
        h.send_line(key)
        assert h.wait_exit() == 0


def test_password_from_menu_reaches_the_env_file():
    with Host() as h:
        key = h.wait_for(r"^ \[(\w)\] Задать пароль для подключения по ссылке…$", stream="out").group(1)
        h.send_line(key)
        h.wait_for(r"Введите текст поля", stream="out")
        h.send_line("секрет1")
        h.wait_for(r"Введите номер кнопки", stream="out")
        h.send_line("1")
        h.wait_for(r"INFO  velorin::ui::mac\] пароль изменён из меню$")
        h.wait_for(r"Сменить пароль для подключения по ссылке…", stream="out")
        h.wait_for(r"Выключить вход по паролю", stream="out")
        with open(os.path.join(h.home, ".velorin", "velorin.env"), encoding="utf-8") as f:
            assert f.read() == "VELORIN_PASSWORD=секрет1\n"
        assert os.stat(os.path.join(h.home, ".velorin", "velorin.env")).st_mode & 0o777 == 0o600
