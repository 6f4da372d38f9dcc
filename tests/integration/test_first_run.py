"""A newcomer's first run: the built host in a terminal (a pseudo-terminal that
is its controlling terminal), as ./scripts/run starts it. The banner says where
the page is, the approval dialog is answered by typing, the password dialog
does not echo, and the menu's keys keep their meaning."""
import asyncio
import os
import re
import signal
import socket
import time
import urllib.request

import pytest
from host import Host
from terminal import PtyHost
from viewer import Viewer, run

APPROVAL_TEXT = r"│ Кто-то хочет подключиться к этому Маку по ссылке \(127\.0\.0\.1\)\.\n│\n│ Разрешить доступ к экрану и управлению\?\n"
ALLOWED = {"type": "auth_ok", "ice": [{"urls": ["stun:stun.l.google.com:19302"]}]}
DECLINED = {"type": "auth_fail", "reason": "declined"}


@pytest.mark.parametrize("typed,reply,shown", [
    ("2", ALLOWED, "└─ Ответ: «Разрешить»"),
    ("Разрешить", ALLOWED, "└─ Ответ: «Разрешить»"),
    ("1", DECLINED, "└─ Ответ: «Отклонить»"),
    ("", DECLINED, "└─ Ответ: «Отклонить»"),  # Enter presses the default button
    (None, DECLINED, "└─ Время вышло: диалог закрылся сам, без ответа"),  # 30 s pass
])
def test_the_viewer_waits_for_the_answer_typed_at_the_terminal(typed, reply, shown):
    with PtyHost() as h:
        h.wait_text(rf"^  http://127\.0\.0\.1:{h.port}/$")
        h.wait_text(r"^ \[s\] Остановить Velorin$")

        async def go():
            async with Viewer(h.port) as v:
                assert await v.recv() == {"type": "status", "text": "approval"}
                m = await asyncio.to_thread(h.wait_text, r"┌─ Velorin\n" + APPROVAL_TEXT + r"│  1\. Отклонить  2\. Разрешить\n"
                                            r"└─ Введите номер кнопки \(Enter — «Отклонить»; без ответа закроется через "
                                            r"(30|29) с\):\n")
                if typed is None:
                    h.advance_clock(31, wait=False)  # the dialog counts its own time
                else:
                    h.type(typed)
                assert await v.recv(timeout=10) == reply
                return m.end()
        after = run(go())
        h.wait_text(re.escape(shown), since=after)
        h.wait_text(r"── Строка меню Velorin ──\n(.*\n)* \[s\] Остановить Velorin\n", since=after)  # the menu again
        assert h.proc.poll() is None


def test_the_password_dialog_does_not_echo_and_keys_stay_with_their_items():
    with PtyHost() as h:
        h.wait_text(r"^ \[p\] Задать пароль для подключения по ссылке…$")
        assert "Выключить вход по паролю" not in h.text
        h.type("p")
        h.wait_text(r"│ Введите текст поля и нажмите Enter \(ввод не отображается\):\n")
        assert not h.echo_on()
        mark = h.mark()
        h.type("секрет-7")
        h.wait_text(r"│  1\. Сохранить  2\. Отмена\n└─ Введите номер кнопки \(Enter — «Сохранить»\):", since=mark)
        assert h.echo_on()
        h.type("1")
        h.wait_text(r"INFO  velorin::ui::mac\] пароль изменён из меню", since=mark)
        # The titles follow within the menu's one-second refresh; no key moves.
        h.wait_text(r"^ \[p\] Сменить пароль для подключения по ссылке…\n \[d\] Выключить вход по паролю\n"
                    r" \[a\] Открыть кабинет\n \[c\] Скопировать ссылку на этот Мак\n    ────────\n"
                    r" \[s\] Остановить Velorin\n", since=mark)
        assert "секрет-7" not in h.text, "what was typed into the field never shows"
        with open(os.path.join(h.home, ".velorin", "velorin.env"), encoding="utf-8") as f:
            assert f.read() == "VELORIN_PASSWORD=секрет-7\n"

        # Now a viewer is challenged: no dialog.
        async def sign_in():
            async with Viewer(h.port) as v:
                return await v.sign_in("секрет-7")
        assert run(sign_in())["type"] == "auth_ok"
        assert "Кто-то хочет подключиться" not in h.text

        # "s" still stops, though an item was shown above it.
        h.type("s")
        assert h.wait_exit() == 0


def test_ctrl_c_at_the_password_field_leaves_the_terminal_echoing():
    with PtyHost() as h:
        h.wait_text(r"^ \[p\] Задать пароль")
        h.type("p")
        h.wait_text(r"ввод не отображается")
        assert not h.echo_on()
        os.write(h.master, b"\x03")
        assert h.wait_exit() == -signal.SIGINT
        assert h.echo_on()


@pytest.mark.parametrize("bind,pages", [
    ("127.0.0.1", ["http://127.0.0.1:{port}/"]),
    ("[::1]", ["http://[::1]:{port}/"]),
    ("0.0.0.0", ["http://127.0.0.1:{port}/  — на этой машине",
                 "http://{a}:{port}/  — с других устройств в сети",
                 "http://{b}:{port}/  — с других устройств в сети"]),
])
def test_the_banner_names_the_pages_of_this_run_and_each_answers(bind, pages):
    with Host(bind=bind) as h:
        h.wait_for(r"^Откройте страницу в браузере:$", stream="out")
        want = [p.format(port=h.port, a=os.environ["NETNS_A"], b=os.environ["NETNS_B"]) for p in pages]
        at = h.out.index("Откройте страницу в браузере:")
        shown = [l.strip() for l in h.out[at + 1:at + 1 + len(want)]]
        assert shown[0] == want[0].strip() and sorted(shown) == sorted(w.strip() for w in want)
        assert h.out[at + 1 + len(want)].startswith("Терминала нет: диалог подтверждения отвечает настройка")
        assert h.out[at + 2 + len(want)] == "Остановить: [s], последний пункт меню, или Ctrl+C."
        h.wait_for(rf"^\(страница: {re.escape(want[0].split()[0])}\)$", stream="out")
        for page in want:
            url = page.split()[0]
            with urllib.request.urlopen(url + "health", timeout=5) as r:
                assert r.read() == b"ok"
            with urllib.request.urlopen(url, timeout=5) as r:
                assert b"<html" in r.read().lower()


def test_no_banner_when_the_port_is_taken():
    with socket.socket() as blocker:
        blocker.bind(("127.0.0.1", 0))
        blocker.listen()
        port = blocker.getsockname()[1]
        with Host(port=port, env={"VELORIN_CLOUD_URL": "ws://127.0.0.1:9/"}) as h:
            h.wait_for(r"локальная сеть недоступна: порт \d+ занят")
            h.wait_for(r"Остановить Velorin$", stream="out")  # the menu comes without the banner
            time.sleep(0.5)
            assert not any("Откройте страницу" in l for l in h.out)


def test_a_second_host_of_the_same_home_says_where_its_dialogs_go():
    """Two hosts of one home share the simulated Mac's dialog socket: the
    first shows the dialogs, and the second's banner does not claim them."""
    with PtyHost() as first:
        first.wait_text(r"Диалоги Мака \(подтверждение входа, пароль\) появляются здесь")
        second = PtyHost()
        second.env.update(HOME=first.home, VELORIN_SIM_DIR=first.sim_dir)
        with second:
            second.wait_text(r"Другой хост уже показывает диалоги из ")
            banner = second.wait_text(r"^Диалоги Мака .*$").group(0)
            assert banner == ("Диалоги Мака здесь не показываются: диалог подтверждения отвечает настройка "
                              "VELORIN_SIM_DIALOG (по умолчанию decline)."), banner
