"""Bad input: every kind of argument in every position of the constructor,
__init__, add, check, _populate and _init_tarnel_load_state; lone
surrogates; values over 2 GiB; argument objects whose conversion runs
Python code; the module function deleted or replaced.  Each ends in a value
or a clean Python exception, and the object it was aimed at still works with
its state unchanged.

The argument matrix runs in child interpreters, one per method, since a
fault in argument handling can take the process down."""
import decimal
import json
import os
import subprocess
import sys
import textwrap

import pytest

from conftest import available_memory, run_python
from sievrin import Bloom

SANITIZED = bool(os.environ.get("SIEVRIN_SANITIZED"))
TESTS_DIR = os.path.dirname(os.path.abspath(__file__))

# Argument objects, defined in each child.
PREAMBLE = """
import array, decimal, fractions, json, math, sys
import sievrin
Bloom = sievrin.Bloom

class Boom(Exception):
    pass

class IndexLike:
    def __index__(self):
        return 1000

class FloatLike:
    def __float__(self):
        return 0.01

class RaisingIndex:
    def __index__(self):
        raise Boom("from __index__")

class RaisingFloat:
    def __float__(self):
        raise Boom("from __float__")

class BadIndex:
    def __index__(self):
        return "1000"

class IntSub(int):
    pass

class FloatSub(float):
    pass

class StrSub(str):
    pass

class BytesSub(bytes):
    pass

def outcome(call):
    try:
        result = call()
    except Exception as exc:
        return type(exc).__name__
    return "ok:" + type(result).__name__

def state(b):
    return b.__reduce__()[1]

def key(st):
    return repr(st)          # NaN-safe, and exact for floats
"""

# name: (expression, class).  The class says how each kind of position takes
# the argument: see EXPECTED.
KINDS = {
    "None": ("None", "other"),
    "True": ("True", "int"),
    "0": ("0", "int"),
    "-1": ("-1", "int"),
    "1000": ("1000", "int"),
    "2**31": ("2**31", "int"),
    "2**32 + 1000": ("2**32 + 1000", "int"),
    "2**63 - 1": ("2**63 - 1", "int"),
    "-2**63": ("-2**63", "int"),
    "2**63": ("2**63", "wide int"),
    "-2**63 - 1": ("-2**63 - 1", "wide int"),
    "2**200": ("2**200", "wide int"),
    "2**1100": ("2**1100", "huge int"),
    "int subclass": ("IntSub(1000)", "int"),
    "__index__": ("IndexLike()", "int"),
    "__index__ raising": ("RaisingIndex()", "raising index"),
    "__index__ giving str": ("BadIndex()", "bad index"),
    "0.01": ("0.01", "float"),
    "-0.0": ("-0.0", "float"),
    "nan": ("math.nan", "float"),
    "inf": ("math.inf", "float"),
    "-inf": ("-math.inf", "float"),
    "float subclass": ("FloatSub(0.5)", "float"),
    "__float__": ("FloatLike()", "float-like"),
    "__float__ raising": ("RaisingFloat()", "raising float"),
    "Decimal": ("decimal.Decimal('0.01')", "float-like with __int__"),
    "Fraction": ("fractions.Fraction(1, 100)", "float-like"),
    "complex": ("1j", "other"),
    "str": ("'1000'", "text"),
    "empty str": ("''", "text"),
    "str with NUL": ("'a\\x00b'", "text"),
    "astral str": ("'\\U0001f600'", "text"),
    "str subclass": ("StrSub('abc')", "text"),
    "lone surrogate": ("'\\ud800'", "surrogate"),
    "surrogate pair halves": ("'a\\udc80\\ud83d'", "surrogate"),
    "bytes": ("b'abc'", "bytes"),
    "empty bytes": ("b''", "bytes"),
    "bytes subclass": ("BytesSub(b'abc')", "bytes"),
    "bytes as long as the array": ("bytes(1199)", "bytes"),
    "bytes longer than the array": ("b'\\xff' * 1300", "bytes"),
    "bytearray": ("bytearray(b'abc')", "other"),
    "memoryview": ("memoryview(b'abc')", "other"),
    "array": ("array.array('b', b'abc')", "other"),
    "list": ("[1000]", "other"),
    "tuple": ("(1000,)", "other"),
    "dict": ("{}", "other"),
    "object": ("object()", "other"),
    "type": ("Bloom", "other"),
    "a Bloom": ("Bloom(1000, 0.01)", "other"),
}

OK = "ok"
# An int position takes an object with __int__ but no __index__ (a Decimal)
# on 3.8 and 3.9, with a DeprecationWarning: the interpreter's own argument
# parser does so.  From 3.10 on it is a TypeError.
INT_FROM_INT = OK if sys.version_info < (3, 10) else "TypeError"
# For each kind of position, what each class of argument gives: OK, or the
# name of the exception.  "ok" in a state tuple also admits ValueError, as
# the replaced element may no longer fit the rest of the state.
EXPECTED = {
    "int": {"int": OK, "wide int": "OverflowError", "huge int": "OverflowError",
            "raising index": "Boom", "float-like with __int__": INT_FROM_INT},
    "float": {"int": OK, "wide int": OK, "huge int": "OverflowError",
              "float": OK, "float-like": OK, "float-like with __int__": OK,
              "raising index": "Boom", "raising float": "Boom"},
    "value": {"text": OK, "bytes": OK, "surrogate": "UnicodeEncodeError"},
    "array": {"bytes": OK},
}
STATE_KINDS = ["int", "float", "int", "int", "int", "float", "array", "int"]


def expected(position_kind, cls):
    return EXPECTED[position_kind].get(cls, "TypeError")


# Each child takes every kind of argument in each position of its method and
# prints, per position and kind, the outcome and whether the object aimed at
# still holds its old state (after a failure) and still answers correctly.
MATRIX = {
    "constructor": """
        def positions():
            yield "entries", lambda x: Bloom(x, 0.01)
            yield "error", lambda x: Bloom(1000, x)
        def after(x, position, result):
            return True
        """,
    "__init__": """
        target = Bloom(1000, 0.01)
        def positions():
            yield "entries", lambda x: target.__init__(x, 0.01)
            yield "error", lambda x: target.__init__(1000, x)
        def after(x, position, result):
            return True
        """,
    "add": """
        target = Bloom(1000, 0.01)
        def positions():
            yield "value", lambda x: target.add(x)
        def after(x, position, result):
            if not result.startswith("ok"):
                return True
            return target.check(x) is True
        """,
    "check": """
        target = Bloom(1000, 0.01)
        def positions():
            yield "value", lambda x: target.check(x)
        def after(x, position, result):
            return True
        """,
    "_populate": """
        target = Bloom(1000, 0.01)
        base = state(Bloom(1000, 0.01))
        def positions():
            for i in range(8):
                yield str(i), lambda x, i=i: target._populate(
                    *base[:i], x, *base[i + 1:])
        def after(x, position, result):
            if result.startswith("ok"):
                target._populate(*base)      # back to the common start
            return True
        """,
    "_init_tarnel_load_state": """
        base = state(Bloom(1000, 0.01))
        def positions():
            for i in range(8):
                yield str(i), lambda x, i=i: sievrin._init_tarnel_load_state(
                    *base[:i], x, *base[i + 1:])
        def after(x, position, result):
            return True
        """,
}

MATRIX_DRIVER = """
kinds = json.loads(sys.argv[1])
report = {}
for position, call in positions():
    for name, expr in kinds.items():
        x = eval(expr)
        t = globals().get("target")
        before = None
        if t is not None:
            t.add("kept")
            before = key(state(t))
        result = outcome(lambda: call(x))
        unchanged = True
        if t is not None and not result.startswith("ok"):
            unchanged = key(state(t)) == before
        works = after(x, position, result)
        if t is not None:
            t.add("probe")
            works = works and t.check("probe") is True
            if not result.startswith("ok"):
                works = works and t.check("kept") is True
        report[position + " | " + name] = [result, unchanged, works]
print(json.dumps(report))
"""


def run_child(code, *args, timeout=300, env=None):
    return subprocess.run([sys.executable, "-c", code, *args],
                          capture_output=True, text=True, timeout=timeout,
                          env=env)


@pytest.fixture(scope="module")
def matrix():
    """Outcomes of every (method, position, kind), one child per method."""
    kinds = json.dumps({name: expr for name, (expr, _) in KINDS.items()})
    out = {}
    for method, body in MATRIX.items():
        code = PREAMBLE + textwrap.dedent(body) + MATRIX_DRIVER
        proc = run_child(code, kinds)
        assert proc.returncode == 0, f"{method}: child died\n{proc.stderr[-3000:]}"
        report = json.loads(proc.stdout.splitlines()[-1])
        for k, v in report.items():
            out[f"{method} | {k}"] = v
    return out


def matrix_cases():
    for method, body in MATRIX.items():
        if method in ("constructor", "__init__"):
            positions = [("entries", "int"), ("error", "float")]
        elif method in ("add", "check"):
            positions = [("value", "value")]
        else:
            positions = [(str(i), STATE_KINDS[i]) for i in range(8)]
        for position, position_kind in positions:
            for name, (_, cls) in KINDS.items():
                yield pytest.param(method, position, position_kind, name, cls,
                                   id=f"{method}-{position}-{name}")


@pytest.mark.parametrize("method, position, position_kind, name, cls",
                         list(matrix_cases()))
def test_every_argument_kind_in_every_position(matrix, method, position,
                                               position_kind, name, cls):
    result, unchanged, works = matrix[f"{method} | {position} | {name}"]
    want = expected(position_kind, cls)
    in_state = method in ("_populate", "_init_tarnel_load_state")
    if want == OK:
        assert result.startswith("ok") or (in_state and result == "ValueError"), result
    else:
        assert result == want
    assert unchanged, "a call that raised changed the object's state"
    assert works, "the object no longer answers correctly"


@pytest.mark.parametrize("call", [
    "Bloom()", "Bloom(1000)", "Bloom(1000, 0.01, 5)", "Bloom(entries=1000, error=0.01)",
    "t.__init__()", "t.__init__(1000)", "t.__init__(1000, 0.01, 0)",
    "t.add()", "t.add('a', 'b')", "t.add(value='a')",
    "t.check()", "t.check('a', 'b')", "t.check(value='a')",
    "t.__reduce__(1)", "t._populate()", "t._populate(*base[:7])",
    "t._populate(*base, 0)", "t._populate(*base[:7], bf=b'')",
    "sievrin._init_tarnel_load_state()",
    "sievrin._init_tarnel_load_state(*base[:7])",
    "sievrin._init_tarnel_load_state(*base, 1)",
    "sievrin._init_tarnel_load_state(*base, x=1)",
])
def test_wrong_argument_counts(call):
    proc = run_python(PREAMBLE + f"""
t = Bloom(1000, 0.01)
t.add("kept")
base = state(t)
print(outcome(lambda: {call}))
assert state(t) == base and t.check("kept") is True
""")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["TypeError"]


# --- text and size limits -------------------------------------------------

def test_an_int_argument_given_an_object_with_int_but_no_index():
    """What the interpreter's parser does with a Decimal for entries: 3.8 and
    3.9 take int() of it with a DeprecationWarning, 3.10 on raise TypeError."""
    entries = decimal.Decimal("1000.7")
    if sys.version_info < (3, 10):
        with pytest.warns(DeprecationWarning):
            bloom = Bloom(entries, 0.01)
        assert bloom.__reduce__()[1][:2] == (1000, 0.01)
    else:
        with pytest.raises(TypeError):
            Bloom(entries, 0.01)


@pytest.mark.parametrize("text", ["\ud800", "\udfff", "abc\udc80", "\ud83d\ude00",
                                  "x" * 100 + "\ud800"])
def test_lone_surrogates_raise_unicode_encode_error(text):
    proc = run_python(PREAMBLE + f"""
t = Bloom(1000, 0.01)
t.add("kept")
before = state(t)
got = [outcome(lambda: t.add({text!r})), outcome(lambda: t.check({text!r}))]
# the same text through surrogatepass is ordinary bytes
raw = {text!r}.encode("utf-8", "surrogatepass")
t.add(raw)
got.append(t.check(raw))
st = list(before)
st[6] = {text!r}
got.append(outcome(lambda: t._populate(*st)))
got.append(t.check("kept"))
print(json.dumps(got))
""")
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout) == ["UnicodeEncodeError", "UnicodeEncodeError",
                                       True, "TypeError", True]


@pytest.mark.skipif(available_memory() < 10 << 30,
                    reason="needs 10 GiB of available memory")
@pytest.mark.parametrize("make", [
    # 2**31 characters of ASCII: the text itself is its UTF-8.
    "'x' * 2**31",
    # 2**30 characters, but 2**31 bytes once encoded: the limit is on bytes.
    "'\\u00e9' * 2**30",
    # Four-byte characters whose encoding passes the limit by 2 bytes.
    "'\\U0001f600' * (2**29) + 'ab'",
])
def test_text_over_2_gib_of_utf8_raises_overflow_error(make, memory_turn):
    proc = run_python(PREAMBLE + f"""
t = Bloom(1000, 0.01)
t.add("kept")
before = state(t)
value = {make}
got = [outcome(lambda: t.add(value)), outcome(lambda: t.check(value))]
del value
got.append(state(t) == before and t.check("kept"))
print(json.dumps(got))
""", timeout=280)
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout) == ["OverflowError", "OverflowError", True]


# --- argument objects that run Python code while they are converted ------

REENTRANT = PREAMBLE + """
other = Bloom(2000, 0.001)
other.add("other")
other_state = state(other)

def evil(value, action):
    class Evil:
        def __index__(self):
            action()
            return value
    return Evil()

t = Bloom(1000, 0.01)
t.add("kept")
"""


@pytest.mark.parametrize("action", [
    "t.add('during')",
    "t.check('during')",
    "t.__reduce__()",
    "t._populate(*other_state)",
    "t.__init__(1000, 0.01)",
])
def test_init_survives_python_code_in_its_arguments(action):
    proc = run_python(REENTRANT + f"""
t.__init__(evil(5000, lambda: {action}), 0.01)
assert state(t)[:2] == (5000, 0.01), state(t)
assert t.check("kept") is False and t.check("during") is False
t.add("after")
assert t.check("after") is True
print("ok")
""")
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert proc.stdout.strip() == "ok"


@pytest.mark.parametrize("action", [
    "t.add('during')",
    "t.check('during')",
    "t.__reduce__()",
    "t._populate(*other_state)",
])
def test_populate_survives_python_code_in_its_arguments(action):
    proc = run_python(REENTRANT + f"""
st = list(other_state)
st[2] = evil(st[2], lambda: {action})
assert t._populate(*st) is t
assert state(t)[2:] == other_state[2:], (state(t), other_state)
assert t.check("other") is True
print("ok")
""")
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert proc.stdout.strip() == "ok"


def run_isolated(code, tmp_path):
    """run_python, but with the sanitizer (if any) logging into tmp_path, so
    that the expected report of a known fault stays out of the run's logs."""
    env = dict(os.environ)
    for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
        if name in env:
            opts = [o for o in env[name].split(":") if not o.startswith("log_path=")]
            env[name] = ":".join(opts + [f"log_path={tmp_path}/{name[:5].lower()}"])
    proc = run_child(code, env=env)
    return proc, sanitizer_findings(tmp_path)


def sanitizer_findings(folder):
    """The reports of ours in a folder of sanitizer logs: memory errors, UB,
    and leaks through our code (an interpreter may leave leaks of its own
    at exit, which are no finding)."""
    logs = sorted(folder.iterdir())
    if not logs:
        return []
    sys.path.insert(0, os.path.join(os.path.dirname(TESTS_DIR), "tools"))
    try:
        import sanitizer_reports as reports
    finally:
        sys.path.pop(0)
    found = []
    for path in logs:
        found += reports.scan(path.read_text(errors="replace"))[0]
    return found


def test_populate_survives_init_in_its_arguments(tmp_path):
    proc, reports = run_isolated(REENTRANT + """
st = list(other_state)
st[2] = evil(st[2], lambda: t.__init__(1000, 0.01))
try:
    result = t._populate(*st)
except Exception:
    pass           # refusing the call would be fine too
else:
    assert result is t
    # the state goes into the record the object holds now
    assert state(t)[2:] == other_state[2:], (state(t), other_state)
    assert t.check("other") is True
t.add("after")
assert t.check("after") is True
del t
print("ok")
""", tmp_path)
    assert proc.returncode == 0, proc.stdout + proc.stderr[-3000:]
    assert proc.stdout.strip() == "ok"
    assert reports == [], "the sanitizer reported an error:\n" + "\n".join(reports)


# --- the module function --------------------------------------------------

def test_deleted_or_replaced_module_function():
    proc = run_python(PREAMBLE + """
import copy, pickle
t = Bloom(1000, 0.01)
t.add("kept")
before = state(t)
loader = sievrin._init_tarnel_load_state
got = {}

del sievrin._init_tarnel_load_state
got["deleted"] = [outcome(t.__reduce__), outcome(lambda: pickle.dumps(t)),
                  outcome(lambda: copy.copy(t)), outcome(lambda: copy.deepcopy(t))]
t.add("while deleted")

sievrin._init_tarnel_load_state = 42            # not a function at all
func, args = t.__reduce__()
got["not callable"] = [func, outcome(lambda: copy.copy(t)),
                       outcome(lambda: pickle.dumps(t))]

def impostor(*args):
    return "impostor"
sievrin._init_tarnel_load_state = impostor      # a Python function
got["impostor"] = [copy.copy(t), pickle.loads(pickle.dumps(t))]

sievrin.__dict__.clear()                        # nothing left at all
got["cleared"] = [outcome(t.__reduce__)]

sievrin._init_tarnel_load_state = loader        # back again
back = pickle.loads(pickle.dumps(t))
got["restored"] = [back.check("kept"), back.check("while deleted"),
                   state(back) == state(t)]
print(json.dumps(got))
""")
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout) == {
        "deleted": ["AttributeError"] * 4,
        "not callable": [42, "TypeError", "PicklingError"],
        "impostor": ["impostor", "impostor"],
        "cleared": ["AttributeError"],
        "restored": [True, True, True],
    }


def test_module_imported_again_after_removal_from_sys_modules():
    proc = run_python(PREAMBLE + """
import pickle
t = Bloom(1000, 0.01)
t.add("kept")
del sys.modules["sievrin"]
import sievrin as again
u = again.Bloom(1000, 0.01)
u.add("new")
back = pickle.loads(pickle.dumps(t))
print(json.dumps([back.check("kept"), pickle.loads(pickle.dumps(u)).check("new"),
                  type(back) is type(u)]))
""")
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout) == [True, True, True]
