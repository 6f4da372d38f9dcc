"""The dialog of the osascript stand-in ("display dialog ..."): reads the
dialog from the AppleScript line, has it answered, and prints what the real
runner prints.

    dialog.py SCRIPT ANSWER DELAY SOURCE HOST_PID

ANSWER is what the settings say (allow, decline, timeout; empty when no
setting is made), SOURCE where it came from, DELAY the seconds before a
setting answers. When the host that ran the stand-in serves dialogs
($VELORIN_SIM_DIR/dialogs.sock, see platform/sim/dialogs.cpp), the dialog is
shown on its terminal and answered there, unless a setting answers; otherwise
the setting answers here, decline by default.

"allow" presses the last button, "decline" the cancel button, "timeout" lets
the dialog give up. Output, as the real runner's: "button returned:B, gave
up:false" (", gave up:..." only with "giving up after"), "button returned:,
gave up:true", or for the cancel button the error -128 on standard error with
exit status 1.
"""
import os
import re
import socket
import sys
import time

TOKEN = re.compile(r'"((?:[^"\\]|\\.)*)"|\{|\}|,|[^\s{},"]+')


def unquote(s):
    return re.sub(r"\\(.)", lambda m: {"n": "\n", "t": "\t", "r": "\r"}.get(m.group(1), m.group(1)), s)


def parse(script):
    """The dialog's parts: message, title, buttons, default, cancel, give_up."""
    words = []  # ("str", text) or ("word", text)
    for m in TOKEN.finditer(script):
        words.append(("str", unquote(m.group(1))) if m.group(1) is not None else ("word", m.group(0)))
    d = {"message": "", "title": "", "buttons": ["Cancel", "OK"], "default": None, "cancel": None, "give_up": None}
    i = 2 if words[:2] == [("word", "display"), ("word", "dialog")] else 0
    if i < len(words) and words[i][0] == "str":
        d["message"] = words[i][1]
        i += 1
    while i < len(words):
        w = words[i][1]
        nxt = words[i + 1] if i + 1 < len(words) else ("word", "")
        if w == "title" and nxt[0] == "str":
            d["title"] = nxt[1]
        elif w == "buttons" and nxt == ("word", "{"):
            j, found = i + 2, []
            while j < len(words) and words[j] != ("word", "}"):
                if words[j][0] == "str":
                    found.append(words[j][1])
                j += 1
            d["buttons"], i = found or d["buttons"], j
        elif w in ("default", "cancel") and nxt == ("word", "button") and i + 2 < len(words):
            kind, value = words[i + 2]
            if kind == "word" and value.isdigit() and 0 < int(value) <= len(d["buttons"]):
                value = d["buttons"][int(value) - 1]
            d[w], i = value, i + 2
        elif w == "after" and i > 1 and words[i - 2:i] == [("word", "giving"), ("word", "up")]:
            d["give_up"] = float(nxt[1]) if re.fullmatch(r"\d+(\.\d+)?", nxt[1]) else None
        i += 1
    return d


def outcome(answer, d):
    """The answer a setting gives: "button:<title>" or "gave-up"."""
    if answer == "allow":
        return "button:" + d["buttons"][-1]
    if answer == "timeout":
        return "gave-up"
    return "button:" + (d["cancel"] or "")


def ask_host(d, preset, otherwise, source, delay, host):
    """The host's answer, or None when no host of this run serves dialogs."""
    sim_dir = os.environ.get("VELORIN_SIM_DIR", "")
    path = os.path.join(sim_dir, "dialogs.sock")
    if not sim_dir or not os.path.exists(path):
        return None
    esc = lambda v: str(v).replace("\\", "\\\\").replace("\n", "\\n").replace("\t", "\\t")
    lines = [("host", host), ("title", d["title"]), ("message", d["message"])]
    lines += [("button", b) for b in d["buttons"]]
    lines += [("default", d["default"] or ""), ("preset", preset), ("otherwise", otherwise),
              ("source", source), ("delay", delay)]
    if d["give_up"] is not None:
        lines.append(("give_up", d["give_up"]))
    request = "".join(f"{k}\t{esc(v)}\n" for k, v in lines) + "\n"
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.connect(path)
            s.sendall(request.encode())
            # The host keeps the dialog's own time limit; this one only
            # guards against a host that stopped answering.
            if d["give_up"] is not None:
                s.settimeout(d["give_up"] + float(delay or 0) + 10)
            answer = b""
            while not answer.endswith(b"\n"):
                chunk = s.recv(4096)
                if not chunk:
                    break
                answer += chunk
    except socket.timeout:
        return "gave-up"
    except OSError:
        return None
    answer = answer.decode(errors="replace").strip()
    return None if answer in ("", "other") else answer


def main():
    script, answer, delay, source, host = sys.argv[1:6]
    d = parse(script.strip())
    try:
        delay = float(delay)
    except ValueError:
        delay = 0.0
    preset = outcome(answer, d) if answer else ""
    otherwise = outcome("decline", d)
    result = ask_host(d, preset, otherwise, source, delay, host)
    if result is None:
        if delay > 0:
            time.sleep(delay)
        result = preset or otherwise
    if result == "gave-up":
        print("button returned:, gave up:true")
        return 0
    button = result[len("button:"):]
    if button == (d["cancel"] or "") or not button:
        print("0:0: execution error: Пользователь отменил. (-128)", file=sys.stderr)
        return 1
    print(f"button returned:{button}" + (", gave up:false" if d["give_up"] is not None else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
