"""Self-installation from an application bundle and the permission watcher."""
import os
import shutil
import stat
import subprocess
import time

import pytest
from host import BIN, Host, clean_env


def make_bundle(root, name="Velorin.app"):
    macos = os.path.join(root, name, "Contents", "MacOS")
    os.makedirs(macos)
    exe = os.path.join(macos, "velorin")
    shutil.copy(BIN, exe)
    return exe


def run(exe, home, sim, timeout=60, **extra):
    # The limit only catches a hang: installing copies the bundle and starts
    # several programs, which takes a while on a busy machine.
    env = clean_env(home, sim, **extra)
    return subprocess.run([exe], env=env, cwd=home, stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)


def programs(sim):
    import json
    with open(os.path.join(sim, "programs.jsonl"), encoding="utf-8") as f:
        return [(e["program"], e["args"]) for e in map(json.loads, f)]


@pytest.fixture
def dirs(tmp_path):
    home, sim = tmp_path / "home", tmp_path / "sim"
    home.mkdir()
    sim.mkdir()
    return str(home), str(sim)


def test_install_from_downloads_copies_bundle_and_loads_agent(dirs):
    home, sim = dirs
    exe = make_bundle(os.path.join(home, "Downloads"))
    old = os.path.join(home, "Applications", "Velorin.app", "old-file")
    os.makedirs(os.path.dirname(old))
    open(old, "w").close()

    p = run(exe, home, sim)
    assert p.returncode == 0, p.stderr.decode()

    target = os.path.join(home, "Applications", "Velorin.app")
    installed = os.path.join(target, "Contents", "MacOS", "velorin")
    assert os.path.exists(installed) and not os.path.exists(old), "the older copy is replaced"
    uid = os.getuid()
    plist = os.path.join(home, "Library", "LaunchAgents", "com.velorin.agent.plist")
    log = os.path.join(home, ".velorin", "velorin.log")
    assert programs(sim) == [
        ("/bin/launchctl", ["bootout", f"gui/{uid}/com.velorin.agent"]),
        ("/usr/bin/ditto", [os.path.join(home, "Downloads", "Velorin.app"), target]),
        ("/usr/bin/xattr", ["-dr", "com.apple.quarantine", target]),
        ("/bin/launchctl", ["bootstrap", f"gui/{uid}", plist]),
        ("/bin/launchctl", ["kickstart", "-k", f"gui/{uid}/com.velorin.agent"]),
        ("/usr/bin/osascript", ["-e", 'display notification "Установлен и запущен. Через несколько секунд появится '
                                      'окно с кодом для привязки." with title "Velorin"']),
    ]
    with open(plist, encoding="utf-8") as f:
        text = f.read()
    assert text.splitlines()[:4] == [
        '<?xml version="1.0" encoding="UTF-8"?>',
        '<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">',
        '<plist version="1.0">', "<dict>"]
    assert f"  <key>ProgramArguments</key><array><string>{installed}</string></array>\n" in text
    assert f"  <key>StandardErrorPath</key><string>{log}</string>\n" in text
    assert "  <key>ThrottleInterval</key><integer>5</integer>\n" in text
    assert text.endswith("</dict>\n</plist>\n")
    env_file = os.path.join(home, ".velorin", "velorin.env")
    with open(env_file, encoding="utf-8") as f:
        lines = f.read().split("\n")
    assert lines[1] == "VELORIN_PASSWORD=" and lines[6] == "VELORIN_SCREEN=Capture screen 0"
    assert lines[8].startswith("VELORIN_CLOUD_URL=wss://") and not lines[8].endswith("/") and lines[9] == ""
    assert stat.S_IMODE(os.stat(env_file).st_mode) == 0o600

    # launchd now starts the installed copy: it is named, so it starts normally.
    proc = subprocess.Popen([installed], env=clean_env(home, sim, VELORIN_PORT="0", VELORIN_BIND="127.0.0.1"),
                            cwd=home, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        assert "настройки загружены из" in proc.stderr.readline().decode()
    finally:
        proc.kill()
        proc.wait()


def test_bundle_already_in_applications_keeps_env_file_and_is_not_copied(dirs):
    home, sim = dirs
    exe = make_bundle(os.path.join(home, "Applications"), "Other.app")
    env_file = os.path.join(home, ".velorin", "velorin.env")
    os.makedirs(os.path.dirname(env_file))
    with open(env_file, "w") as f:
        f.write("VELORIN_PASSWORD=keepme\n")
    assert run(exe, home, sim).returncode == 0
    assert [p for p, _ in programs(sim)] == ["/bin/launchctl", "/bin/launchctl", "/bin/launchctl", "/usr/bin/osascript"]
    with open(env_file) as f:
        assert f.read() == "VELORIN_PASSWORD=keepme\n"


def test_failed_bootstrap_ends_with_status_1(dirs):
    home, sim = dirs
    exe = make_bundle(os.path.join(home, "Downloads"))
    p = run(exe, home, sim, VELORIN_SIM_LAUNCHCTL_EXIT="5")
    assert p.returncode == 1
    assert p.stderr.decode() == "Error: /bin/launchctl завершился с exit status: 5\n"


@pytest.mark.parametrize("layout", ["x.app/Contents/macos/velorin", "x.App/Contents/MacOS/velorin",
                                    "Contents/MacOS/velorin", "x.app/contents/MacOS/velorin"])
def test_not_a_bundle_never_installs(dirs, layout):
    home, sim = dirs
    exe = os.path.join(home, "b", layout)
    os.makedirs(os.path.dirname(exe))
    shutil.copy(BIN, exe)
    env = clean_env(home, sim, VELORIN_PORT="abc")
    p = subprocess.run([exe], env=env, cwd=home, stdin=subprocess.DEVNULL, capture_output=True, timeout=10)
    assert p.stderr.decode() == "Error: неверное значение VELORIN_PORT=abc\n"
    assert not os.path.exists(os.path.join(sim, "programs.jsonl"))


def test_watcher_restarts_when_a_missing_permission_is_granted():
    with Host(env={"VELORIN_SIM_PERMISSIONS": "0 1", "VELORIN_LOG": "info,velorin=debug"}) as h:
        h.wait_for(r"разрешения: запись экрана=нет, универсальный доступ=да$")
        assert [e["request"] for e in h.wait_journal(lambda e: True, name="requests.jsonl")] == ["screen-recording"]
        h.wait_for(r"DEBUG velorin\] разрешения не изменились$")  # one unchanged check passes without a restart
        assert h.proc.poll() is None
        with open(os.path.join(h.sim_dir, "permissions"), "w") as f:
            f.write("0 0\n")  # accessibility withdrawn also counts as a change
        h.wait_for(r"INFO  velorin\] разрешения изменились — перезапускаюсь$", timeout=6)
        assert h.wait_exit() == 0
