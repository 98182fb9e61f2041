"""The Bloom type as Python sees it: names and docstrings, argument handling,
str/bytes values, filters the core rejects, re-initialisation, and objects
that hold no record."""
import array
import ctypes
import gc
import json
import os
import re
import subprocess
import sys
import textwrap
import weakref

import pytest

import sievrin
from sievrin import Bloom

from conftest import (CHILD_TIME_SCALE, NOT_READY_MESSAGE as MESSAGE,
                      NOT_READY_RE as MESSAGE_RE, available_memory,
                      needs_rlimit_as, oracle_array, run_python, state)



def record_address(obj):
    """Address of the object's record: the pointer that follows the object
    header."""
    return ctypes.c_void_p.from_address(id(obj) + object.__basicsize__).value


def filled_array(values):
    """The array of Bloom(1000, 0.01) after adding `values`."""
    return oracle_array(values, 9585, 1199, 7)


# ------------------------------------------------------ names and docstrings

def test_module_and_type_names():
    assert sievrin.__name__ == "sievrin"
    assert sievrin.__doc__ is None
    assert Bloom.__doc__ == "sievrin\n"
    assert Bloom.__module__ == "sievrin"
    assert Bloom.__name__ == "Bloom"
    assert Bloom.__qualname__ == "Bloom"
    public = {name for name in vars(sievrin) if not name.startswith("__")}
    assert public == {"Bloom", "_init_tarnel_load_state"}
    assert sievrin._init_tarnel_load_state.__doc__ == "Unpickle helper method"


def test_method_table():
    methods = [name for name, value in vars(Bloom).items()
               if type(value).__name__ == "method_descriptor"]
    assert methods == ["add", "check", "_populate", "__reduce__"]
    assert Bloom.add.__doc__ == (
        "add(value)\n\n@type value: string\n"
        "@param value: Value to add to the bloomfilter\n")
    assert Bloom.check.__doc__ == (
        "check(value)\n\n@type value: string\n"
        "@param value: Value to check in the bloomfilter\n")
    assert Bloom._populate.__doc__ == "Helper method to deserialize tarnel"
    assert Bloom.__reduce__.__doc__ == "Necessary for pickling objects"


def test_plain_static_type():
    b = Bloom(1000, 0.01)
    assert Bloom.__basicsize__ == object.__basicsize__ + ctypes.sizeof(
        ctypes.c_void_p)
    assert Bloom.__itemsize__ == 0
    assert not gc.is_tracked(b)
    with pytest.raises(TypeError):
        weakref.ref(b)
    assert hash(b) == object.__hash__(b)
    assert b == b and b != Bloom(1000, 0.01)
    assert re.fullmatch(r"<sievrin\.Bloom object at 0x[0-9a-f]+>", repr(b))


# ------------------------------------------------------------------ add/check

def test_add_then_check(capfd):
    b = Bloom(1000, 0.01)
    assert b.check("abc") is False
    assert b.add("abc") is None
    assert b.check("abc") is True
    assert b.add("abc") is None
    assert state(b)[6] == filled_array([b"abc"])
    assert capfd.readouterr().out == ""


TEXTS = ["", "abc", "a\0b", "\0", "\0\0\0", "h\u00e9llo", "\u65e5\u672c\u8a9e",
         "emoji \U0001F600", "\U0010FFFF", "x" * 10000,
         "mixed \u00ff\u0100\uffff\U00010000 \0 end"]


@pytest.mark.parametrize("text", TEXTS)
def test_str_is_its_utf8_bytes(text):
    data = text.encode("utf-8")
    want = filled_array([data])

    by_str, by_bytes = Bloom(1000, 0.01), Bloom(1000, 0.01)
    by_str.add(text)
    by_bytes.add(data)
    assert state(by_str)[6] == want
    assert state(by_bytes)[6] == want
    assert by_str.check(data) is True
    assert by_bytes.check(text) is True


def test_str_and_bytes_checks_agree():
    b = Bloom(1000, 0.5)     # small enough to answer both ways often
    for i in range(0, 3000, 3):
        b.add(f"v{i}\u00e9")
    answers = set()
    for i in range(3000):
        text = f"v{i}\u00e9"
        answer = b.check(text)
        assert b.check(text.encode("utf-8")) is answer
        answers.add(answer)
    assert answers == {True, False}


def test_embedded_nul_counts():
    b = Bloom(1000, 0.01)
    b.add("a\0b")
    assert state(b)[6] == filled_array([b"a\0b"])
    assert state(b)[6] != filled_array([b"a"])


# ------------------------------------------------------------- argument kinds

@pytest.mark.parametrize("args, kwargs, exc", [
    ((), {}, TypeError),
    ((1000,), {}, TypeError),
    ((1000, 0.01, 5), {}, TypeError),
    (("1000", 0.01), {}, TypeError),
    ((1000.0, 0.01), {}, TypeError),
    ((None, 0.01), {}, TypeError),
    ((1000, "0.01"), {}, TypeError),
    ((1000, None), {}, TypeError),
    ((1000, b"0.01"), {}, TypeError),
    ((), {"entries": 1000, "error": 0.01}, TypeError),
    ((1000,), {"error": 0.01}, TypeError),
    ((2**63, 0.01), {}, OverflowError),
    ((-2**63 - 1, 0.01), {}, OverflowError),
    ((10**400, 0.01), {}, OverflowError),
    ((1000, 10**400), {}, OverflowError),
])
def test_bad_constructor_arguments(args, kwargs, exc):
    with pytest.raises(exc):
        Bloom(*args, **kwargs)


VALUES = ["abc", "", "x" * 100, "\u00e9"]


def answers(b):
    return [b.check(v) for v in VALUES + ["never", "added"]]


def filled(*args, **kwargs):
    b = Bloom(*args, **kwargs)
    for v in VALUES:
        b.add(v)
    return b


def test_keywords_are_ignored():
    reference = filled(1000, 0.01)
    b = filled(1000, 0.01, entries=5, error=0.9, anything=None)
    assert state(b) == state(reference)
    assert answers(b) == answers(reference)


@pytest.mark.parametrize("error", [1, 0, 2, True])
def test_int_error_is_its_double(error, capfd):
    b = filled(1000, error)
    reference = filled(1000, float(error))
    assert state(b) == state(reference)
    assert answers(b) == answers(reference)


@pytest.mark.parametrize("entries", [4294968296, 1000 + 2**40,
                                     1000 - 2**32, 1000 - 2**62])
def test_entries_narrow_to_low_32_bits(entries, capfd):
    reference = filled(1000, 0.01)
    b = filled(entries, 0.01)
    assert state(b) == state(reference)
    assert state(b)[:6] == (1000, 0.01, 9585, 1199, 7, 9.585058377367446)
    assert answers(b) == answers(reference)
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize("entries", [2147483648, 4294967295, 4294968295,
                                     2**63 - 1, -2**63, 2**32, 999 + 2**32])
def test_entries_that_narrow_below_1000_are_not_ready(entries, capfd):
    b = Bloom(entries, 0.01)
    assert b.check("abc") is True
    assert capfd.readouterr().out == MESSAGE.format(hex(record_address(b)))
    assert state(b)[7] == 0


# --------------------------------------------------------- add/check arguments

BAD_VALUES = [
    pytest.param((), {}, TypeError, id="none"),
    pytest.param(("a", "b"), {}, TypeError, id="two"),
    pytest.param((), {"value": "a"}, TypeError, id="keyword"),
    pytest.param(("a",), {"value": "a"}, TypeError, id="positional+keyword"),
    pytest.param((None,), {}, TypeError, id="None"),
    pytest.param((1,), {}, TypeError, id="int"),
    pytest.param((1.5,), {}, TypeError, id="float"),
    pytest.param((["a"],), {}, TypeError, id="list"),
    pytest.param((bytearray(b"abc"),), {}, TypeError, id="bytearray"),
    pytest.param((memoryview(b"abc"),), {}, TypeError, id="memoryview"),
    pytest.param((array.array("b", b"abc"),), {}, TypeError, id="array"),
    pytest.param(("\ud800",), {}, UnicodeEncodeError, id="lone-surrogate"),
    pytest.param(("abc\udfffdef",), {}, UnicodeEncodeError,
                 id="surrogate-inside"),
]


@pytest.mark.parametrize("method", ["add", "check"])
@pytest.mark.parametrize("args, kwargs, exc", BAD_VALUES)
def test_bad_value_arguments(method, args, kwargs, exc, capfd):
    b = filled(1000, 0.01)
    before = state(b)
    with pytest.raises(exc):
        getattr(b, method)(*args, **kwargs)
    assert state(b) == before

    # A filter the core rejected: the parser refuses first, nothing prints.
    rejected = Bloom(999, 0.01)
    with pytest.raises(exc):
        getattr(rejected, method)(*args, **kwargs)
    assert capfd.readouterr().out == ""


# ---------------------------------------------------------- not-ready objects

@pytest.mark.parametrize("entries, error", [
    (999, 0.01), (0, 0.01), (-5, 0.01), (1000, 0.0), (1000, -0.0),
    (1000, float("nan")), (1000, 2.0), (1000, float("inf")),
    (225000000, 0.01), (1000, 0),
])
def test_not_ready_object_prints_and_answers_true(entries, error, capfd):
    b = Bloom(entries, error)
    line = MESSAGE.format(hex(record_address(b)))
    assert b.check("abc") is True
    assert capfd.readouterr().out == line
    assert b.add("abc") is None
    assert capfd.readouterr().out == line
    assert b.check(b"") is True
    assert b.add("") is None
    assert b.check("never added") is True
    assert capfd.readouterr().out == line * 3


def test_not_ready_message_comes_at_once():
    # With stdout a fully buffered pipe, the core's line still lands between
    # what Python prints before and after the call.
    env = {k: v for k, v in os.environ.items() if k != "PYTHONUNBUFFERED"}
    code = textwrap.dedent("""
        import sievrin
        b = sievrin.Bloom(999, 0.01)
        print("before", flush=True)
        b.check("x")
        print("between", flush=True)
        b.add("x")
        print("after", flush=True)
        """)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True,
                          text=True, timeout=120 * CHILD_TIME_SCALE, env=env)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines(keepends=True)
    assert lines[0::2] == ["before\n", "between\n", "after\n"]
    assert len(lines) == 5 and lines[1] == lines[3]
    assert MESSAGE_RE.fullmatch(lines[1])


def test_not_ready_message_names_each_record(capfd):
    first, second = Bloom(999, 0.01), Bloom(999, 0.01)
    first.check("x")
    second.check("x")
    out = capfd.readouterr().out
    assert out == (MESSAGE.format(hex(record_address(first))) +
                   MESSAGE.format(hex(record_address(second))))
    assert len(set(MESSAGE_RE.findall(out))) == 2


# ------------------------------------------------------------ repeated __init__

def test_reinit_gives_fresh_empty_filter():
    b = Bloom(1000, 0.01)
    b.add("x")
    assert b.check("x") is True
    b.__init__(1000, 0.01)
    assert b.check("x") is False
    assert state(b)[6] == bytes(1199)

    b.add("x")
    b.__init__(10000, 0.0001)
    assert state(b)[2:5] == (191701, 23963, 14)
    assert b.check("x") is False


@pytest.mark.parametrize("args", [("1000", 0.01), (1000,), (1000, "e"), (),
                                  (2**64, 0.01)])
def test_failed_reinit_keeps_old_filter(args):
    b = Bloom(1000, 0.01)
    b.add("x")
    record = record_address(b)
    before = state(b)
    with pytest.raises((TypeError, OverflowError)):
        b.__init__(*args)
    assert record_address(b) == record
    assert b.check("x") is True
    assert state(b) == before


def test_ready_not_ready_ready(capfd):
    b = Bloom(1000, 0.01)
    b.add("x")
    b.__init__(999, 0.01)
    assert b.check("x") is True
    assert b.add("y") is None
    line = MESSAGE.format(hex(record_address(b)))
    assert capfd.readouterr().out == line * 2

    b.__init__(1000, 0.01)
    assert b.check("x") is False
    assert b.check("y") is False
    b.add("y")
    assert b.check("y") is True
    assert capfd.readouterr().out == ""


def test_many_reinits_survive():
    # Every record and array replaced along the way is released; the
    # sanitiser and valgrind runs see any double release or leak here.
    b = Bloom(1000, 0.01)
    for i in range(200):
        b.__init__(1000 + i, 0.01 if i % 3 else 0.0)
        b.add(str(i))
    assert b.check("199") is True


# ------------------------------------------------------- the type's boundaries

def test_cannot_subclass():
    with pytest.raises(TypeError):
        class Derived(Bloom):
            pass


@pytest.mark.parametrize("name", ["anything", "add", "__dict__"])
def test_no_new_attributes(name):
    b = Bloom(1000, 0.01)
    with pytest.raises(AttributeError):
        setattr(b, name, 1)
    assert b.check("abc") is False


def test_record_less_object():
    proc = run_python("""
        import json, sievrin
        from sievrin import Bloom

        def outcome(call):
            try:
                call()
            except Exception as exc:
                return [type(exc).__name__, str(exc)]
            return None

        b = Bloom.__new__(Bloom)
        calls = {
            "add": lambda: b.add("x"),
            "check": lambda: b.check("x"),
            "__reduce__": b.__reduce__,
            "_populate": lambda: b._populate(1000, 0.01, 9585, 1199, 7,
                                             9.585058377367446,
                                             bytes(1199), 1),
        }
        report = {name: outcome(call) for name, call in calls.items()}
        del b, calls
        Bloom.__new__(Bloom)           # dropped at once

        # A first __init__ that fails to parse leaves the object record-less;
        # a later one makes it usable.
        c = Bloom.__new__(Bloom)
        report["bad init"] = outcome(lambda: c.__init__("x", 0.01))
        report["after bad init"] = outcome(lambda: c.check("x"))
        c.__init__(1000, 0.01)
        c.add("x")
        report["after init"] = c.check("x")
        del c
        report["half-made"] = outcome(lambda: Bloom("x", 0.01))
        print(json.dumps(report))
        """)
    assert proc.returncode == 0, proc.stderr
    report = json.loads(proc.stdout)
    refusal = ["ValueError", "Bloom object is not initialized"]
    for name in ("add", "check", "__reduce__", "_populate", "after bad init"):
        assert report[name] == refusal, name
    assert report["bad init"][0] == "TypeError"
    assert report["after init"] is True
    assert report["half-made"][0] == "TypeError"


@pytest.mark.skipif(available_memory() < 6 << 30,
                    reason="needs 6 GiB of available memory")
def test_value_longer_than_int_max(memory_turn):
    proc = run_python("""
        import json, xxhash, sievrin
        b = sievrin.Bloom(1000, 0.01)
        report = []
        value = b"x" * 2**31
        for op in (b.add, b.check):
            try:
                op(value)
                report.append(None)
            except OverflowError as exc:
                report.append(str(exc))
        del value
        report.append(b.__reduce__()[1][6] == bytes(1199))

        # The longest value the core takes still goes through whole.
        value = b"x" * (2**31 - 1)
        b.add(value)
        h = xxhash.xxh64_intdigest(value, seed=66)
        del value
        a, hb = h & 0xFFFFFFFF, h >> 32
        want = bytearray(1199)
        for i in range(7):
            x = ((a + i * hb) % 2**32) % 9585
            want[x >> 3] |= 1 << (x & 7)
        report.append(b.__reduce__()[1][6] == bytes(want))
        print(json.dumps(report))
        """, timeout=280)
    assert proc.returncode == 0, proc.stderr
    message = "value is longer than 2147483647 bytes"
    assert json.loads(proc.stdout) == [message, message, True, True]


# ------------------------------------------------- an array that cannot be had

@needs_rlimit_as
def test_allocation_failure_raises_memory_error_and_keeps_the_old_filter():
    # Sizes the core accepts but whose array is past an address-space limit
    # raise MemoryError; a re-run of __init__ that fails so keeps the filter
    # the object had.  Sizes the core rejects still give a live object that
    # is not ready, with no exception.
    proc = run_python("""
        import pickle, sievrin
        from conftest import address_space_cap
        keep = sievrin.Bloom(1_000_000, 0.01)
        keep.add("kept")
        before = keep.__reduce__()[1]
        with address_space_cap(64 << 20):
            try:
                bytearray(256 << 20)
            except MemoryError:
                pass
            else:
                raise AssertionError("the limit lets 256 MiB through")
            outcomes = []
            for call in (lambda: sievrin.Bloom(200_000_000, 0.01),
                         lambda: keep.__init__(200_000_000, 0.01)):
                try:
                    call()
                except MemoryError:
                    outcomes.append("MemoryError")
                else:
                    outcomes.append("no error")
            assert outcomes == ["MemoryError", "MemoryError"], outcomes
            assert keep.check("kept") is True
            assert keep.__reduce__()[1] == before
            assert pickle.loads(pickle.dumps(keep)).check("kept") is True
            # rejected sizes: not ready, no exception, even under the limit
            for entries, error in [(999, 0.01), (1000, 0.0),
                                   (1000, float("nan")), (1000, float("inf")),
                                   (2**31 - 1, 1e-300), (1000, 1e300)]:
                b = sievrin.Bloom(entries, error)
                assert b.__reduce__()[1][7] == 0, (entries, error)
        keep.add("after")
        assert keep.check("after") and keep.check("kept")
        print("ok")
    """, imports=True)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert proc.stdout.strip().endswith("ok"), proc.stdout
