"""Pickling and copying of Bloom objects: the state tuple, the restore path
through _init_tarnel_load_state and _populate, the checks on crafted states,
and the saved-filter fixtures in tests/data."""
import copy
import hashlib
import json
import os
import pickle
import sys

import pytest

import sievrin
from conftest import (NOT_READY_RE, oracle_array, oracle_probes,
                      needs_rlimit_as, run_python, state)

DATA_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data")
PROTOCOLS = list(range(pickle.HIGHEST_PROTOCOL + 1))
BPE_001 = 9.585058377367446


def exact(st):
    """A state tuple with its floats as hex text, so that -0.0, 0.0 and NaN
    compare by their bits."""
    return tuple(float.hex(v) if isinstance(v, float) else v for v in st)


def as_bytes(value):
    return value.encode("utf-8") if isinstance(value, str) else value


def oracle_check(array, value, bits, hashes):
    return all(array[x >> 3] & (1 << (x & 7)) for x in oracle_probes(value, bits, hashes))


ADDED = [f"added {i}" for i in range(300)] + ["", "abc", b"\x00\xff"]
OTHERS = [f"other {i}" for i in range(2000)] + [b"abc\x00", "ABC"]


@pytest.fixture
def filled():
    """Bloom(1000, 0.01) holding the ADDED values."""
    bloom = sievrin.Bloom(1000, 0.01)
    for value in ADDED:
        bloom.add(value)
    return bloom


def answers(bloom, values=ADDED + OTHERS):
    return [bloom.check(v) for v in values]


def fresh_values(bloom, count, tag):
    """Values that `bloom` answers False for."""
    out = []
    i = 0
    while len(out) < count:
        value = f"{tag} {i}"
        if not bloom.check(value):
            out.append(value)
        i += 1
    return out


CLONERS = {f"pickle protocol {p}":
           (lambda b, p=p: pickle.loads(pickle.dumps(b, p)))
           for p in PROTOCOLS}
CLONERS["copy.copy"] = copy.copy
CLONERS["copy.deepcopy"] = copy.deepcopy


@pytest.fixture(params=list(CLONERS), ids=list(CLONERS))
def clone(request):
    return CLONERS[request.param]


def test_fresh_filter_reduces_to_its_whole_state():
    bloom = sievrin.Bloom(1000, 0.01)
    func, st = bloom.__reduce__()
    assert func is sievrin._init_tarnel_load_state
    assert st == (1000, 0.01, 9585, 1199, 7, BPE_001, bytes(1199), 1)
    assert [type(v) for v in st] == [int, float, int, int, int, float, bytes, int]


def test_reduce_looks_the_function_up_at_every_call(filled):
    def stand_in(*args):
        return None
    saved = sievrin._init_tarnel_load_state
    try:
        sievrin._init_tarnel_load_state = stand_in
        assert filled.__reduce__()[0] is stand_in
    finally:
        sievrin._init_tarnel_load_state = saved
    assert filled.__reduce__()[0] is saved


class TestRoundTrip:
    def test_clone_has_the_same_state_and_answers(self, filled, clone):
        copied = clone(filled)
        assert type(copied) is sievrin.Bloom
        assert copied is not filled
        assert exact(state(copied)) == exact(state(filled))
        assert answers(copied) == answers(filled)
        assert all(copied.check(v) for v in ADDED)
        assert state(copied)[6] == oracle_array(ADDED, 9585, 1199, 7)

    def test_clone_is_independent_both_ways(self, filled, clone):
        copied = clone(filled)
        into_copy = fresh_values(filled, 50, "copy")
        for value in into_copy:
            copied.add(value)
        assert not any(filled.check(v) for v in into_copy)
        assert all(copied.check(v) for v in into_copy)

        into_source = fresh_values(copied, 50, "source")
        for value in into_source:
            filled.add(value)
        assert not any(copied.check(v) for v in into_source)
        assert all(filled.check(v) for v in into_source)

    @pytest.mark.parametrize("protocol", PROTOCOLS)
    def test_pickled_form_names_the_module_function_not_the_type(self, filled,
                                                                 protocol):
        data = pickle.dumps(filled, protocol)
        assert b"sievrin" in data
        assert b"_init_tarnel_load_state" in data
        assert b"Bloom" not in data

    @pytest.mark.parametrize("error, expected", [
        (1.0, (1000, 1.0, 0, 0, 0, -0.0, b"", 1)),
        (1.002, (1000, 1.002, 4294967292, 1, 0, -0.0041585807660543175,
                 b"\x00", 1)),
        (0.9999999, (1000, 0.9999999, 0, 0, 1, 2.0813690839785248e-07, b"", 1)),
    ])
    def test_degenerate_sizes_round_trip(self, error, expected, clone, capfd):
        bloom = sievrin.Bloom(1000, error)
        assert exact(state(bloom)) == exact(expected)
        copied = clone(bloom)
        assert exact(state(copied)) == exact(expected)
        capfd.readouterr()
        for value in ["abc", "", "never added"]:
            assert copied.check(value) is True
            copied.add(value)
        assert capfd.readouterr().out == ""
        assert exact(state(copied)) == exact(expected)


class TestNotReady:
    @pytest.mark.parametrize("entries, error", [
        (999, 0.01), (1000, 0.0), (1000, 2.0), (1000, float("nan")),
        (2**31, 0.01), (225000000, 0.01),
    ])
    def test_not_ready_state_restores_not_ready(self, entries, error, clone,
                                               capfd):
        bloom = sievrin.Bloom(entries, error)
        st = state(bloom)
        assert (st[3], st[6], st[7]) == (0, b"", 0)
        copied = clone(bloom)
        assert exact(state(copied)) == exact(st)
        capfd.readouterr()
        assert copied.check("abc") is True
        assert copied.add("abc") is None
        out = capfd.readouterr().out
        assert len(NOT_READY_RE.findall(out)) == 2 and NOT_READY_RE.sub("", out) == ""

    @pytest.mark.parametrize("entries, error, expected", [
        (999, 0.01, (0, 0.0, 0, 0, 0, 0.0, b"", 0)),
        (1000, 2.0, (1000, 2.0, 4294965854, 0, 4294967295,
                     -1.4426950408889647, b"", 0)),
    ])
    def test_not_ready_state_carries_what_the_record_holds(self, entries,
                                                          error, expected):
        assert exact(state(sievrin.Bloom(entries, error))) == exact(expected)

    def test_ready_zero_populate_leaves_a_filter_that_is_not_ready(self, filled,
                                                                   capfd):
        st = state(filled)
        assert filled._populate(*st[:7], 0) is filled
        assert state(filled) == (1000, 0.01, 9585, 0, 7, BPE_001, b"", 0)
        capfd.readouterr()
        assert filled.check("added 1") is True
        assert filled.check("other 1") is True
        assert len(NOT_READY_RE.findall(capfd.readouterr().out)) == 2
        # and a ready state makes it usable again
        filled._populate(*st)
        assert state(filled) == st
        assert filled.check("other 1") is False

    def test_ready_zero_populate_does_not_leak(self):
        # 2000 rounds of a 1 MiB ready state and a 1 MiB ready-0 state: a
        # copy kept by a ready-0 load could never be released (the record is
        # not ready), and would cost 2 GB.
        proc = run_python("""
            import resource, sievrin
            size = 1 << 20
            array = b"\\x5a" * size
            ready = (1000, 0.01, 8 * size, size, 7, 9.5, array, 1)
            not_ready = ready[:7] + (0,)
            def rss():
                with open("/proc/self/statm") as f:
                    return int(f.read().split()[1]) * resource.getpagesize()
            bloom = sievrin.Bloom(1000, 0.01)
            for i in range(2000):
                if i == 100:
                    base = rss()
                bloom._populate(*ready)
                bloom._populate(*not_ready)
            growth = rss() - base
            print(growth)
            assert growth < 200 << 20, growth
            bloom._populate(*ready)
            assert bloom.__reduce__()[1] == ready
        """)
        assert proc.returncode == 0, proc.stdout + proc.stderr


class TestRestore:
    def test_init_tarnel_load_state_builds_a_new_filter(self, filled):
        st = state(filled)
        restored = sievrin._init_tarnel_load_state(*st)
        assert type(restored) is sievrin.Bloom and restored is not filled
        assert state(restored) == st
        assert answers(restored) == answers(filled)

    @pytest.mark.parametrize("entries, error", [(2000, 0.1), (1000, 0.001)])
    def test_populate_installs_another_filters_state(self, filled, entries,
                                                     error):
        target = sievrin.Bloom(entries, error)
        target.add("only in the target")
        st = state(filled)
        assert target._populate(*st) is target
        assert answers(target) == answers(filled)
        assert state(target) == (entries, error) + st[2:]

    def test_populate_on_a_filter_that_is_not_ready(self, filled, capfd):
        target = sievrin.Bloom(999, 0.01)
        assert target._populate(*state(filled)) is target
        capfd.readouterr()
        assert answers(target) == answers(filled)
        assert capfd.readouterr().out == ""
        assert state(target) == (0, 0.0) + state(filled)[2:]

    @pytest.mark.parametrize("how", ["_init_tarnel_load_state", "_populate"])
    def test_array_longer_than_bytes_uses_only_bytes(self, filled, how):
        st = state(filled)
        longer = st[:6] + (st[6] + b"\xff" * 500,) + st[7:]
        if how == "_populate":
            restored = sievrin.Bloom(1000, 0.01)._populate(*longer)
        else:
            restored = sievrin._init_tarnel_load_state(*longer)
        assert state(restored) == st
        assert answers(restored) == answers(filled)

    @pytest.mark.parametrize("index, given, expected", [
        (4, 2**32 + 7, 7),
        (4, 7 - 2**32, 7),
        (2, 2**32 + 9585, 9585),
        (3, 2**32 + 1199, 1199),
        (7, 2, 2),
        (7, 2**32 + 1, 1),
        (7, -1, 4294967295),
        (7, 4294967295, 4294967295),
        (0, 2**32 + 1000, 1000),
        (0, 2**33 + 1000, 1000),
    ])
    def test_int_elements_take_their_low_32_bits(self, filled, index, given,
                                                 expected):
        st = state(filled)
        crafted = st[:index] + (given,) + st[index + 1:]
        restored = sievrin._init_tarnel_load_state(*crafted)
        assert state(restored) == st[:index] + (expected,) + st[index + 1:]
        assert answers(restored) == answers(filled)
        populated = sievrin.Bloom(1000, 0.01)._populate(*crafted)
        assert state(populated)[2:] == state(restored)[2:]

    @pytest.mark.parametrize("st", [
        # bits -1 and ready -1; hashes 0 probes nothing
        (1000, 0.01, 4294967295, 0, 0, 1.5, b"", 4294967295),
        # a record sized at error 2.0 holds hashes -1 and bits -1442
        (1000, 2.0, 4294965854, 0, 4294967295, -1.4426950408889647, b"", 0),
        # entries -1
        (4294967295, 0.01, 9585, 1199, 7, BPE_001, bytes(1199), 1),
    ], ids=["bits-ready", "not-ready", "entries"])
    def test_fields_holding_minus_one_round_trip(self, st):
        restored = sievrin._init_tarnel_load_state(*st)
        assert exact(state(restored)) == exact(st)
        for protocol in PROTOCOLS:
            again = pickle.loads(pickle.dumps(restored, protocol))
            assert exact(state(again)) == exact(st)
        negative = tuple(-1 if v == 4294967295 else v for v in st)
        assert exact(state(sievrin._init_tarnel_load_state(*negative))) \
            == exact(st)

    def test_minus_one_ready_counts_as_ready(self, capfd):
        restored = sievrin._init_tarnel_load_state(
            1000, 0.01, 4294967295, 0, 0, 1.5, b"", 4294967295)
        capfd.readouterr()
        assert restored.check("anything") is True
        assert capfd.readouterr().out == ""

    @pytest.mark.parametrize("entries, error, expected", [
        (999, 0.01, (999, 0.01)),
        (1000, 0.0, (1000, 0.0)),
        (0, -0.0, (0, -0.0)),
        (2**31, 0.01, (2**31, 0.01)),
        (-1, 0.01, (4294967295, 0.01)),
    ])
    def test_restore_keeps_elements_its_constructor_rejected(
            self, filled, entries, error, expected):
        st = state(filled)
        restored = sievrin._init_tarnel_load_state(entries, error, *st[2:])
        assert exact(state(restored)) == exact(expected + st[2:])
        assert answers(restored) == answers(filled)
        again = pickle.loads(pickle.dumps(restored))
        assert exact(state(again)) == exact(state(restored))

    def test_reference_counts_stay_balanced(self, filled):
        st = state(filled)
        array = st[6]
        func = sievrin._init_tarnel_load_state
        target = sievrin.Bloom(1000, 0.01)
        counts = (sys.getrefcount(target), sys.getrefcount(array),
                  sys.getrefcount(func))
        for _ in range(100):
            target._populate(*st)
            filled.__reduce__()
            func(*st)
        assert (sys.getrefcount(target), sys.getrefcount(array),
                sys.getrefcount(func)) == counts
        result = target._populate(*st)
        assert sys.getrefcount(target) == counts[0] + 1
        del result
        assert sys.getrefcount(target) == counts[0]


def replaced(st, index, value):
    return st[:index] + (value,) + st[index + 1:]


BASE = state(sievrin.Bloom(1000, 0.01))
WRONG_TUPLES = {
    "seven elements": (BASE[:7], TypeError),
    "nine elements": (BASE + (1,), TypeError),
    "no elements": ((), TypeError),
    "float entries": (replaced(BASE, 0, 1000.0), TypeError),
    "float bits": (replaced(BASE, 2, 9585.0), TypeError),
    "float bytes": (replaced(BASE, 3, 1199.0), TypeError),
    "float hashes": (replaced(BASE, 4, 7.0), TypeError),
    "float ready": (replaced(BASE, 7, 1.0), TypeError),
    "str error": (replaced(BASE, 1, "0.01"), TypeError),
    "str array": (replaced(BASE, 6, "\0" * 1199), TypeError),
    "bytearray array": (replaced(BASE, 6, bytearray(1199)), TypeError),
    "None array": (replaced(BASE, 6, None), TypeError),
    "bits 2**64": (replaced(BASE, 2, 2**64), OverflowError),
    "hashes 2**63": (replaced(BASE, 4, 2**63), OverflowError),
    "ready -2**63 - 1": (replaced(BASE, 7, -2**63 - 1), OverflowError),
    "entries 2**100": (replaced(BASE, 0, 2**100), OverflowError),
}


@pytest.mark.parametrize("name", list(WRONG_TUPLES))
def test_wrong_tuples_are_refused(filled, name):
    st, error = WRONG_TUPLES[name]
    before = state(filled), answers(filled)
    with pytest.raises(error):
        filled._populate(*st)
    assert (state(filled), answers(filled)) == before
    with pytest.raises(error):
        sievrin._init_tarnel_load_state(*st)


@pytest.fixture
def without_loader():
    saved = sievrin._init_tarnel_load_state
    del sievrin._init_tarnel_load_state
    try:
        yield
    finally:
        sievrin._init_tarnel_load_state = saved


@pytest.mark.parametrize("how", [f"pickle protocol {p}" for p in PROTOCOLS]
                         + ["copy.copy", "copy.deepcopy", "__reduce__"])
def test_missing_module_function_makes_pickling_fail(filled, without_loader,
                                                     how):
    action = CLONERS.get(how, lambda b: b.__reduce__())
    with pytest.raises(AttributeError, match="_init_tarnel_load_state"):
        action(filled)


# Crafted states that would make the module read or write outside an array.
# Each runs in a fresh interpreter, as a missed check can corrupt memory.
BAD_STATES = {
    "array one short": (replaced(BASE, 6, bytes(1198)), "array"),
    "array empty": (replaced(BASE, 6, b""), "array"),
    "array short, not ready": (replaced(replaced(BASE, 6, b""), 7, 0), "array"),
    "bytes -1": (replaced(BASE, 3, -1), "negative"),
    "bytes 2**32 - 1": (replaced(BASE, 3, 2**32 - 1), "negative"),
    "bytes 2**31": (replaced(BASE, 3, 2**31), "negative"),
    "bytes -1, not ready": (replaced(replaced(BASE, 3, -1), 7, 0), "negative"),
    "bits -1": (replaced(BASE, 2, -1), "bit count"),
    "bits 2**32 - 9585": (replaced(BASE, 2, 2**32 - 9585), "bit count"),
    "bits one past the array": (replaced(BASE, 2, 9593), "bit count"),
    "bits 2**31 - 1": (replaced(BASE, 2, 2**31 - 1), "bit count"),
    "bits past the array, ready 2": (replaced(replaced(BASE, 2, 9593), 7, 2),
                                     "bit count"),
    "bits past the array, ready -1": (replaced(replaced(BASE, 2, 9593), 7, -1),
                                      "bit count"),
    "bits past the array, hashes -1": (
        replaced(replaced(BASE, 2, 9593), 4, -1), "bit count"),
    "bytes 0 with 9585 bits": (replaced(replaced(BASE, 3, 0), 6, b""),
                               "bit count"),
    # a probe count that no sizing gives: each call would run them all
    "hashes 1076": (replaced(BASE, 4, 1076), "most that sizing gives"),
    "hashes 2**31": (replaced(BASE, 4, 2**31), "most that sizing gives"),
    "hashes 2**32 - 1": (replaced(BASE, 4, 2**32 - 1),
                         "most that sizing gives"),
    "hashes -1 over 8 bits": ((1000, 0.01, 8, 1, -1, 1.5, b"\x81", 1),
                              "most that sizing gives"),
}


@pytest.mark.parametrize("how", ["_populate", "_init_tarnel_load_state"])
@pytest.mark.parametrize("name", list(BAD_STATES))
def test_crafted_state_is_refused(name, how):
    st, message = BAD_STATES[name]
    proc = run_python(f"""
        import json, sys, sievrin
        st = {st!r}
        bloom = sievrin.Bloom(1000, 0.01)
        bloom.add("abc")
        before = bloom.__reduce__()[1]
        call = bloom._populate if {how!r} == "_populate" \\
            else sievrin._init_tarnel_load_state
        try:
            call(*st)
        except Exception as e:
            result = [type(e).__name__, str(e)]
        else:
            result = ["no error", ""]
        # nothing changed, and a failing call leaves no object behind
        assert bloom.__reduce__()[1] == before
        assert bloom.check("abc") and not bloom.check("abd")
        blocks = sys.getallocatedblocks()
        for _ in range(500):
            try:
                call(*st)
            except ValueError:
                pass
        result.append(sys.getallocatedblocks() - blocks)
        print(json.dumps(result))
    """)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    kind, text, growth = json.loads(proc.stdout.splitlines()[-1])
    assert kind == "ValueError", (kind, text)
    assert message in text
    assert growth < 100


EDGE_STATES = {
    # 9592 bits fill 1199 bytes exactly
    "exact fit": (replaced(BASE, 2, 9592), replaced(BASE, 2, 9592)),
    # a state that is not ready probes nothing: its bits are not checked
    "not ready": (replaced(replaced(BASE, 2, -1), 7, 0),
                  (1000, 0.01, 4294967295, 0, 7, BPE_001, b"", 0)),
    "not ready, empty": (replaced(replaced(replaced(BASE, 3, 0), 6, b""), 7, 0),
                         (1000, 0.01, 9585, 0, 7, BPE_001, b"", 0)),
    # hashes 0 probes nothing either
    "no probes": (replaced(replaced(BASE, 2, -1), 4, 0),
                  (1000, 0.01, 4294967295, 1199, 0, BPE_001, bytes(1199), 1)),
    # no bits at all: nothing can be ruled out
    "no bits": (replaced(replaced(replaced(BASE, 2, 0), 3, 0), 6, b""),
                (1000, 0.01, 0, 0, 7, BPE_001, b"", 1)),
}


@pytest.mark.parametrize("name", list(EDGE_STATES))
def test_states_at_the_edge_of_the_checks_are_accepted(name, capfd):
    st, expected = EDGE_STATES[name]
    restored = sievrin._init_tarnel_load_state(*st)
    assert state(restored) == expected
    populated = sievrin.Bloom(1000, 0.01)._populate(*st)
    assert state(populated) == expected
    assert exact(state(pickle.loads(pickle.dumps(restored)))) == exact(expected)
    if expected[7]:
        capfd.readouterr()
        assert restored.check("abc") is (expected[4] == 0 or expected[2] == 0)
        restored.add("abc")
        assert restored.check("abc") is True
        assert capfd.readouterr().out == ""


class StateOf:
    """Pickles as a call of the module function with a state of our own."""
    def __init__(self, st):
        self.st = st

    def __reduce__(self):
        return sievrin._init_tarnel_load_state, self.st


def test_pickle_with_four_billion_probes_is_refused_on_load():
    data = pickle.dumps(StateOf((1000, 0.01, 8, 1, 2**32 - 1, 1.0, b"\xff", 1)))
    assert len(data) < 100
    with pytest.raises(ValueError, match="1075, the most that sizing gives"):
        pickle.loads(data)


# The most probes that sizing gives is 1075, at the smallest positive error
# (the least subnormal double): a filter made so round-trips, one probe more
# does not, and a state that is not ready never probes.
@pytest.mark.parametrize("hashes, ready, loads", [
    (0, 1, True), (1, 1, True), (1074, 1, True), (1075, 1, True),
    (1076, 1, False), (2**31 - 1, 1, False), (2**32 - 1, 1, False),
    (1076, 0, True), (2**32 - 1, 0, True),
])
def test_probe_count_bound(filled, hashes, ready, loads):
    st = state(filled)
    st = st[:4] + (hashes,) + st[5:7] + (ready,)
    for call in (sievrin._init_tarnel_load_state,
                 sievrin.Bloom(1000, 0.01)._populate):
        if loads:
            restored = state(call(*st))
            assert restored[2:] == st[2:] if ready else restored[7] == 0
        else:
            with pytest.raises(ValueError, match="above 1075"):
                call(*st)


def test_filter_at_the_smallest_error_round_trips():
    tiny = sievrin.Bloom(1000, 5e-324)
    tiny.add("x")
    st = state(tiny)
    assert st[4] == 1075 and st[7] == 1
    again = pickle.loads(pickle.dumps(tiny))
    assert state(again) == st and again.check("x")


def test_object_without_a_record():
    # Runs apart: a record-less object handed to the core would crash.
    proc = run_python("""
        import copy, pickle, sievrin
        bloom = sievrin.Bloom.__new__(sievrin.Bloom)
        st = sievrin.Bloom(1000, 0.01).__reduce__()[1]
        calls = {
            "add": lambda: bloom.add("abc"),
            "check": lambda: bloom.check("abc"),
            "__reduce__": bloom.__reduce__,
            "_populate": lambda: bloom._populate(*st),
            "pickle": lambda: pickle.dumps(bloom),
            "copy": lambda: copy.copy(bloom),
            "deepcopy": lambda: copy.deepcopy(bloom),
        }
        for name, call in calls.items():
            try:
                call()
            except ValueError as e:
                assert str(e) == "Bloom object is not initialized", (name, e)
            else:
                raise AssertionError(name + " did not raise")
        # __init__ still makes it a working filter
        bloom.__init__(1000, 0.01)
        bloom._populate(*st)
        assert bloom.__reduce__()[1] == st
        print("ok")
    """)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert proc.stdout.strip() == "ok"


@needs_rlimit_as
def test_populate_memory_error_keeps_the_filter_usable():
    proc = run_python("""
        import sievrin
        from conftest import address_space_cap
        bloom = sievrin.Bloom(1000, 0.01)
        bloom.add("abc")
        before = bloom.__reduce__()[1]
        size = 1 << 30
        huge = (1000, 0.01, 2**31 - 1, size, 7, 9.5, bytes(size), 1)
        with address_space_cap(256 << 20):
            try:
                bytearray(size)
            except MemoryError:
                pass
            else:
                raise AssertionError("the limit lets 1 GiB through")
            for call in (bloom._populate, sievrin._init_tarnel_load_state):
                try:
                    call(*huge)
                except MemoryError:
                    pass
                else:
                    raise AssertionError(call.__name__ + " did not raise")
                assert bloom.__reduce__()[1] == before
                assert bloom.check("abc") and not bloom.check("abd")
        bloom.add("abd")
        assert bloom.check("abd")
        print("ok")
    """, imports=True)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert proc.stdout.strip() == "ok"


# Filters saved by an earlier build (tests/data/make_pickles.py): every later
# build must load them bit for bit.
SAVED_VALUES = ["abc", "", "sievrin", "h\u00e9llo w\u00f6rld",
                b"\x00\xffbytes\x00", "0123456789" * 20]
SAVED_ARRAY_SHA256 = \
    "aa3a44b20e25ffa78b61a23593a85eaf4a780fcbb5f089c15b0477a0312fdcdb"


@pytest.fixture(params=[0, 5], ids=["protocol 0", "protocol 5"])
def saved(request):
    path = os.path.join(DATA_DIR, f"bloom_p{request.param}.pickle")
    with open(path, "rb") as f:
        return request.param, f.read()


class TestSavedFilters:
    def test_state_is_as_saved(self, saved):
        _, data = saved
        st = state(pickle.loads(data))
        assert st[:6] == (1000, 0.01, 9585, 1199, 7, BPE_001)
        assert st[7] == 1
        assert hashlib.sha256(st[6]).hexdigest() == SAVED_ARRAY_SHA256
        assert st[6] == oracle_array(SAVED_VALUES, 9585, 1199, 7)
        # the three bytes abc set these seven bits
        for byte, mask in [(440, 0x08), (489, 0x01), (501, 0x10), (1051, 0x04),
                           (1063, 0x40), (1076, 0x04), (1112, 0x08)]:
            assert st[6][byte] & mask

    def test_answers_are_as_saved(self, saved):
        _, data = saved
        bloom = pickle.loads(data)
        array = oracle_array(SAVED_VALUES, 9585, 1199, 7)
        assert all(bloom.check(v) for v in SAVED_VALUES)
        others = [f"absent {i}" for i in range(2000)] + ["abd", b"\x00", " "]
        got = [bloom.check(v) for v in others]
        assert got == [oracle_check(array, v, 9585, 7) for v in others]
        assert got.count(False) > 1900

    def test_pickles_again_to_the_same_bytes(self, saved):
        protocol, data = saved
        assert pickle.dumps(pickle.loads(data), protocol) == data
        assert b"sievrin" in data and b"_init_tarnel_load_state" in data
        assert b"Bloom" not in data
