"""Start-up of the built binary on the simulated Mac: the permission form,
settings errors, the env file, the banner, the log format and exits."""
import http.client
import json
import os
import re
import subprocess
import sys
import tempfile
import time

import pytest
from host import BIN, LOG_LINE, SANITIZER_THREADS, Host, clean_env, free_port, run_once
from viewer import Viewer, run

REPO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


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


# A setting the host cannot use as written is named once, with its value and
# what the host does instead.
SETTING_WARNINGS = [
    ({"VELORIN_BITRATE": "fast"}, r"WARN  velorin::config\] VELORIN_BITRATE=fast — не число \(нужно, например, "
     r"8M, 2\.5M или 800k\): видео пойдёт с битрейтом 8000 кбит/с$"),
    ({"VELORIN_BITRATE": "2.5M"}, None),
    ({"VELORIN_LOG": "verbose"}, r"WARN  velorin\] VELORIN_LOG=verbose: «verbose» — не уровень \(trace, debug, info, "
     r"warn, error, off\) и не цель журнала \(velorin, velorin::session и другие, rtc\); такое слово ничего не включает$"),
    ({"VELORIN_LOG": "info,velorin=loud,rtc=warn,cloud"},
     r"WARN  velorin\] VELORIN_LOG=info,velorin=loud,rtc=warn,cloud: «velorin=loud», «cloud» — не уровень "),
    ({"VELORIN_LOG": "debug,rtc=warn,velorin::session=trace"}, None),
]


@pytest.mark.parametrize("env,warning", SETTING_WARNINGS)
def test_a_setting_that_is_not_understood_is_named_once(env, warning):
    with Host(env=env) as h:
        if warning:
            h.wait_for(warning)
        # Started: the keep-awake program runs (whatever the log shows).
        h.wait_journal(lambda e: e["program"] == "/usr/bin/caffeinate")
        warns = [l for l in h.err if "WARN " in l]
        assert len(warns) == (1 if warning else 0), warns
        if "VELORIN_BITRATE" in env:
            h.wait_for(rf"Velorin 0\.1\.0: порт \d+, экран 0, 60 fps, ширина 1920, битрейт {env['VELORIN_BITRATE']}$")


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


def test_process_and_runtime_thread_are_named():
    """The process keeps its program's name (what ps and the activity monitor
    show), also after it has restarted itself with its allocator settings."""
    with Host() as h:
        h.wait_for(r"caffeinate")
        names = set()
        for tid in os.listdir(f"/proc/{h.proc.pid}/task"):
            with open(f"/proc/{h.proc.pid}/task/{tid}/comm") as f:
                names.add(f.read().strip())
        assert "velorin-runtime" in names
        with open(f"/proc/{h.proc.pid}/comm") as f:
            assert f.read().strip() == "velorin"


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
        assert min(counts) <= os.cpu_count() + 8 + SANITIZER_THREADS, counts


def mapped_libraries(pid):
    with open(f"/proc/{pid}/maps") as f:
        return {os.path.basename(fields[5]) for fields in map(str.split, f) if len(fields) > 5}


ICE_LIBRARIES = ("libnice.so", "libglib-2.0.so", "libgobject-2.0.so", "libgio-2.0.so")


def test_ice_libraries_are_loaded_when_a_viewer_asks_for_the_page():
    """An idle host maps neither libnice nor GLib (nor the forty-odd libraries
    Debian's libnice brings along); the first request for the page loads them
    in the background, before the viewer has signed in."""
    with Host(env={"VELORIN_PASSWORD": "пароль-1"}) as h:
        h.wait_for(r"Открой в браузере")
        time.sleep(0.5)
        early = sorted(l for l in mapped_libraries(h.proc.pid) if l.startswith(ICE_LIBRARIES))
        assert early == []
        c = http.client.HTTPConnection("127.0.0.1", h.port, timeout=5)
        c.request("GET", "/")
        assert c.getresponse().status == 200
        c.close()
        deadline = time.monotonic() + 10
        while not all(any(l.startswith(name) for l in mapped_libraries(h.proc.pid)) for name in ICE_LIBRARIES):
            assert time.monotonic() < deadline, sorted(mapped_libraries(h.proc.pid))
            time.sleep(0.1)


def test_menu_appears_and_stop_unloads_the_agent():
    with Host() as h:
        h.wait_for(r"Остановить Velorin", stream="out")
        menu = "\n".join(h.out)
        assert "⚪️ Velorin · не в сети" in menu
        assert "Задать пароль для подключения по ссылке…" in menu
        assert "Выключить вход по паролю" not in menu
        h.pick("Остановить Velorin")
        assert h.wait_exit() == 0
        boot = [e["args"] for e in h.journal() if e["program"] == "/bin/launchctl"]
        assert boot == [["bootout", f"gui/{os.getuid()}/com.velorin.agent"]]


def test_stop_exits_zero_even_when_launchctl_fails():
    with Host(env={"VELORIN_SIM_LAUNCHCTL_EXIT": "5"}) as h:
        h.pick("Остановить Velorin")
        assert h.wait_exit() == 0


def test_password_from_menu_reaches_the_env_file():
    with Host() as h:
        h.pick("Задать пароль для подключения по ссылке…")
        h.answer_text_alert("секрет1")
        h.wait_for(r"INFO  velorin::ui::mac\] пароль изменён из меню$")
        h.wait_for(r"Сменить пароль для подключения по ссылке…", stream="out")
        h.wait_for(r"Выключить вход по паролю", stream="out")
        with open(os.path.join(h.home, ".velorin", "velorin.env"), encoding="utf-8") as f:
            assert f.read() == "VELORIN_PASSWORD=секрет1\n"
        assert os.stat(os.path.join(h.home, ".velorin", "velorin.env")).st_mode & 0o777 == 0o600



@pytest.mark.parametrize("closed", [("err",), ("out",), ("out", "err")], ids=["log", "menu", "both"])
def test_a_reader_that_goes_away_does_not_end_the_host(closed):
    """Log lines and menu lines written after the reader of standard error or
    standard output has closed its end of the pipe: the host goes on."""
    with tempfile.TemporaryDirectory(prefix="velorin-pipe-") as tmp:
        os.makedirs(os.path.join(tmp, "home"))
        os.makedirs(os.path.join(tmp, "sim"))
        port = free_port()
        env = clean_env(os.path.join(tmp, "home"), os.path.join(tmp, "sim"), VELORIN_PORT=port,
                        VELORIN_BIND="127.0.0.1", VELORIN_SIM_DIALOG="allow")
        proc = subprocess.Popen([BIN], env=env, cwd=tmp, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, start_new_session=True)
        try:
            while "Открой в браузере".encode() not in proc.stderr.readline():
                assert proc.poll() is None
            for name in closed:
                (proc.stderr if name == "err" else proc.stdout).close()

            async def ask():  # the approval dialog writes to the menu, the session's end to the log
                async with Viewer(port) as v:
                    assert await v.recv() == {"type": "status", "text": "approval"}
                    assert (await v.recv())["type"] == "auth_ok"
                    await v.send({"type": "offer", "sdp": "v=0\r\n"})
                    assert (await v.recv())["type"] == "error"
            for _ in range(3):
                run(ask())
            time.sleep(0.3)
            assert proc.poll() is None, f"the host ended with status {proc.returncode}"
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
            c.request("GET", "/health")
            assert c.getresponse().read() == b"ok"
        finally:
            os.killpg(proc.pid, 9)
            proc.wait(5)


def _orphan(command, env):
    """Starts a command whose parent then exits, so that it is re-parented to
    process 1 as a leftover of an earlier run would be; returns its pid."""
    out = subprocess.run(["bash", "-c", 'setsid "$@" >/dev/null 2>&1 </dev/null & echo $!', "orphan"] + command,
                         env=env, capture_output=True, text=True, check=True)
    return int(out.stdout)


def _parent_of(pid):
    with open(f"/proc/{pid}/stat") as f:
        return int(f.read().rsplit(") ", 1)[1].split()[1])


def test_leftover_ffmpeg_is_killed_only_when_the_simulation_started_it(tmp_path):
    """The start-up sweep of ffmpeg children left by an earlier run is journalled
    and reaches only processes that the simulated Mac started itself."""
    if os.environ.get("VELORIN_TEST_PID_NAMESPACE") != "1":
        # Hosts of other builds on this machine may sweep with a real pkill
        # meanwhile: the scenario runs in a PID namespace of its own, where
        # only its own processes are in sight (and re-parented to its init).
        p = subprocess.run(["unshare", "--pid", "--fork", "--mount-proc", "/usr/bin/env",
                            "VELORIN_TEST_PID_NAMESPACE=1", sys.executable, "-m", "pytest", "-q", "-p",
                            "no:cacheprovider", f"{__file__}::test_leftover_ffmpeg_is_killed_only_when_the_simulation_"
                            "started_it"], capture_output=True, text=True, timeout=120)
        assert p.returncode == 0, p.stdout + p.stderr
        return
    rtp = ["-i", "x", "-f", "rtp", "rtp://127.0.0.1:5004"]
    fake = tmp_path / "real-ffmpeg"  # what the ffmpeg stand-in runs in Debian's place
    fake.write_text("#!/usr/bin/python3\nimport time\ntime.sleep(60)\n")
    fake.chmod(0o755)
    decoy = tmp_path / "ffmpeg"  # the machine's own ffmpeg, with the same kind of command line
    decoy.write_text("#!/usr/bin/python3\nimport time\ntime.sleep(60)\n")
    decoy.chmod(0o755)
    standin = os.path.join(os.environ.get("VELORIN_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "../..")),
                           "sim", "ffmpeg")

    h = Host()
    env = dict(h.env, VELORIN_SIM_REAL_FFMPEG=str(fake))
    started = os.path.join(h.sim_dir, "started")
    cases = {  # name: (pid, killed at start-up)
        "machine's own, re-parented": (_orphan([str(decoy)] + rtp, env), False),
        "simulation's, re-parented": (_orphan([standin] + rtp, env), True),
    }
    # Started by a parent that stays (here this test is process 1 itself).
    running = subprocess.Popen(["bash", "-c", '"$@" >/dev/null 2>&1 & echo $!; wait', "parent", standin] + rtp,
                               env=env, stdout=subprocess.PIPE, text=True)
    cases["simulation's, parent alive"] = (int(running.stdout.readline()), False)
    try:
        def standins_ready():  # entered and already running Debian's ffmpeg in their place
            lines = open(started).read().splitlines() if os.path.exists(started) else []
            return len(lines) == 2 and all("real-ffmpeg" in open(f"/proc/{pid}/cmdline").read()
                                           for name, (pid, _) in cases.items() if "simulation" in name)
        deadline = time.monotonic() + 10
        while not standins_ready():
            assert time.monotonic() < deadline, "the stand-ins did not start"
            time.sleep(0.05)
        for name, (pid, _) in cases.items():
            if "re-parented" in name:
                assert _parent_of(pid) == 1, name
        with h:
            h.wait_for(r"caffeinate: сон системы отключён")
            sweep = [e for e in h.journal() if e["program"] == "/usr/bin/pkill"]
            assert [e["args"] for e in sweep] == [["-9", "-P", "1", "-f", r"ffmpeg.*rtp://127\.0\.0\.1:"]]
            time.sleep(0.3)
            for name, (pid, killed) in cases.items():
                gone = not os.path.exists(f"/proc/{pid}") or open(f"/proc/{pid}/stat").read().split(") ")[1][0] == "Z"
                assert gone == killed, name
    finally:
        for pid, _ in cases.values():
            try:
                os.kill(pid, 9)
            except ProcessLookupError:
                pass
        running.wait(5)


def _env_file_as_directory(dir_):
    os.makedirs(os.path.join(dir_, "velorin.env"))


def _env_file_with_a_latin1_byte(dir_):
    with open(os.path.join(dir_, "velorin.env"), "wb") as f:
        f.write(b"VELORIN_PASSWORD=secret-1\n# caf\xe9\nVELORIN_PORT=9092\n")


def _env_file_unreadable_link(dir_):
    os.symlink("nowhere", os.path.join(dir_, "velorin.env"))


@pytest.mark.parametrize("make,warning", [
    (_env_file_as_directory, r" \(Is a directory\): настройки из него не действуют"),
    (_env_file_with_a_latin1_byte, r": строка 2 не в кодировке UTF-8; настройки из него не действуют"),
    (_env_file_unreadable_link, r" \(No such file or directory\): настройки из него не действуют"),
    (None, None),
], ids=["directory", "not-utf8", "dangling-link", "missing"])
def test_an_env_file_that_is_not_used_says_so(make, warning):
    h = Host()
    data = os.path.join(h.home, ".velorin")
    os.makedirs(data)
    if make:
        make(data)
    with h:
        h.wait_for(r"Velorin 0\.1\.0: порт")
        path = os.path.join(data, "velorin.env")
        config_lines = [l for l in h.err if "velorin::config]" in l]
        if warning:
            assert len(config_lines) == 1, config_lines
            assert re.search(r"WARN  velorin::config\] файл настроек " + re.escape(path) + " не прочитан" + warning + "$",
                             config_lines[0]), config_lines
        else:
            assert config_lines == [], "a missing env file is the usual case and stays quiet"
        assert not any("настройки загружены" in l for l in h.err)


@pytest.mark.parametrize("first", ["stand-in", "host"])
def test_simulation_folder_is_made_by_its_first_record(tmp_path, first):
    """Nobody has to make the simulation's folder before its first record: the
    one that records first makes it, so no record is dropped."""
    sim = tmp_path / "not" / "yet" / "sim"
    if first == "stand-in":
        env = clean_env(str(tmp_path), str(sim))
        p = subprocess.run([os.path.join(REPO, "sim", "caffeinate"), "-i", "-t", "0"], env=env,
                           capture_output=True, timeout=10)
        assert p.returncode == 0, p.stderr.decode()
        lines = (sim / "programs.jsonl").read_text().splitlines()
        assert [json.loads(x)["program"] for x in lines] == ["/usr/bin/caffeinate"]
    else:
        h = Host(env={"VELORIN_SIM_PERMISSIONS": "0 1"})
        os.rmdir(h.sim_dir)
        with h:
            h.wait_for(r"разрешения: запись экрана=нет")
            assert [e["request"] for e in h.wait_journal(lambda e: True, name="requests.jsonl")] == ["screen-recording"]
