"""The host-to-relay frames as the test relay expects them, and its own frame writer.

The host writes each frame compact, tag member first, members in their fixed
order, every member present, strings as UTF-8 with only the escapes JSON
needs. `check_to_server` reads one frame and says what is wrong with it, so a
test of the host can assert that every frame it sent had exactly that form.
"""

import json

# Members of each frame the host may send, in the order it writes them.
TO_SERVER = {
    "hello": ("device", "secret", "version", "name"),
    "msg": ("sid", "data"),
    "close": ("sid",),
}
SID_MAX = 2 ** 64 - 1


def compact(obj):
    """The relay's own writer: compact JSON, UTF-8 as is, members in the order given."""
    return json.dumps(obj, separators=(",", ":"), ensure_ascii=False)


def _type_problem(name, value):
    if name == "sid":
        if type(value) is not int or not 0 <= value <= SID_MAX:
            return f'"sid" is not an unsigned 64-bit integer: {value!r}'
    elif not isinstance(value, str):
        return f'"{name}" is not a string: {value!r}'
    return None


def check_to_server(text):
    """Reads one frame from the host: (object or None, problem text or None)."""
    try:
        obj = json.loads(text)
    except ValueError as e:
        return None, f"not JSON: {e}"
    if not isinstance(obj, dict):
        return None, "not a JSON object"
    kind = obj.get("type")
    if kind not in TO_SERVER:
        return obj, f"unknown type {kind!r}"
    members = TO_SERVER[kind]
    for name in members:
        if name not in obj:
            return obj, f'"{kind}" without "{name}"'
        problem = _type_problem(name, obj[name])
        if problem:
            return obj, problem
    extra = sorted(set(obj) - set(members) - {"type"})
    if extra:
        return obj, f'"{kind}" with members it does not have: {", ".join(extra)}'
    canonical = compact({"type": kind, **{name: obj[name] for name in members}})
    if canonical != text:
        return obj, f"not in the host's written form: expected {canonical!r}"
    return obj, None
