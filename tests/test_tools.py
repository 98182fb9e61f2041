"""sievrin_tools: bulk add and check against Bloom.add/check and the XXH64
oracle, sets of filters, counts, the state as a named tuple, the filter file
format's feature row, and the module's symbol table (the file format
itself is tested in test_files.py)."""
import math
import os
import pathlib
import pickle
import sys

import pytest
from hypothesis import given, settings, strategies as st

import sievrin
import sievrin_tools as tools
from conftest import (available_memory, needs_buffer_protocol, oracle_array,
                      oracle_probes, run_ok, run_python, state)
from test_exports import dynamic_symbols

Bloom = sievrin.Bloom
LOAD = sievrin._init_tarnel_load_state


def loaded(**changes):
    """A filter loaded from the state of Bloom(1000, 0.01) with some fields
    changed."""
    fields = tools.State(*state(Bloom(1000, 0.01)))._replace(**changes)
    return LOAD(*fields)


def bare():
    return Bloom.__new__(Bloom)


def not_ready():
    return Bloom(10, 0.01)


values_strategy = st.lists(st.one_of(st.text(), st.binary()), max_size=300)



# --- which objects each function takes ---------------------------------------

ONE_FILTER = {
    "update": lambda b: tools.update(b, ["x"]),
    "check_many": lambda b: tools.check_many(b, ["x"]),
    "count_present": lambda b: tools.count_present(b, ["x"]),
    "union": lambda b: tools.union(b),
    "intersection": lambda b: tools.intersection(b),
    "union_update": lambda b: tools.union_update(b),
    "approx_len": tools.approx_len,
    "fill_ratio": tools.fill_ratio,
    "state": tools.state,
    "is_ready": tools.is_ready,
    "dumps": tools.dumps,
    "save": lambda b: tools.save(b, os.devnull),
}
NEED_READY = {"update", "check_many", "count_present", "union", "intersection",
              "union_update", "approx_len", "fill_ratio"}


@pytest.mark.parametrize("name", ONE_FILTER)
@pytest.mark.parametrize("obj", [None, 5, "bloom", [Bloom(1000, 0.01)]])
def test_anything_but_a_bloom_is_a_type_error(name, obj):
    with pytest.raises(TypeError, match=rf"^{name}\(\) argument 1 must be "
                                        rf"sievrin.Bloom, not {type(obj).__name__}$"):
        ONE_FILTER[name](obj)


@pytest.mark.parametrize("name", ONE_FILTER)
def test_a_bloom_without_a_record_is_a_value_error(name):
    with pytest.raises(ValueError, match=rf"^{name}\(\) argument 1 is a Bloom "
                                         "object that is not initialized$"):
        ONE_FILTER[name](bare())


@pytest.mark.parametrize("name", ONE_FILTER)
def test_a_filter_that_is_not_ready(name):
    b = not_ready()
    if name in NEED_READY:
        with pytest.raises(ValueError, match=rf"^{name}\(\) argument 1 is a "
                                             "filter that is not ready$"):
            ONE_FILTER[name](b)
    else:
        ONE_FILTER[name](b)          # these describe any filter
    assert tools.is_ready(b) is False and state(b)[7] == 0


def test_a_later_filter_is_named_by_its_position():
    good = Bloom(1000, 0.01)
    with pytest.raises(TypeError, match=r"^union\(\) argument 3 must be sievrin.Bloom, not int$"):
        tools.union(good, good, 3)
    with pytest.raises(ValueError, match=r"^intersection\(\) argument 2 is a filter that is not ready$"):
        tools.intersection(good, not_ready())
    with pytest.raises(ValueError, match=r"^union_update\(\) argument 2 is a Bloom object that is not initialized$"):
        tools.union_update(good, bare())


@pytest.mark.parametrize("call", [
    lambda: tools.update(Bloom(1000, 0.01)),
    lambda: tools.check_many(Bloom(1000, 0.01), [], []),
    lambda: tools.update(Bloom(1000, 0.01), values=[]),
    lambda: tools.union_update(),
    lambda: tools.save(Bloom(1000, 0.01)),
    lambda: tools.update(Bloom(1000, 0.01), 5),           # not iterable
])
def test_wrong_arguments_are_type_errors(call):
    with pytest.raises(TypeError):
        call()


# --- bulk operations ---------------------------------------------------------

SIZES = [
    (1000, 0.01),             # within the caches
    (1_000_000, 0.01),        # 1.2 MB: the next values' lines are fetched
    (1_000_000, 1e-12),       # 40 probes: more than are fetched ahead
]


@pytest.mark.parametrize("entries, error", SIZES)
@settings(max_examples=25, deadline=None)
@given(added=values_strategy, checked=values_strategy)
def test_bulk_matches_add_check_and_the_oracle(entries, error, added, checked):
    bulk, single = Bloom(entries, error), Bloom(entries, error)
    _, _, bits, nbytes, hashes, _, _, _ = state(bulk)
    assert tools.update(bulk, added) is None
    for v in added:
        single.add(v)
    assert state(bulk) == state(single)
    assert state(bulk)[6] == oracle_array(added, bits, nbytes, hashes)
    answers = tools.check_many(bulk, checked + added)
    assert answers == [single.check(v) for v in checked + added]
    assert all(answers[len(checked):])
    assert tools.count_present(bulk, checked) == sum(answers[:len(checked)])


@settings(max_examples=25, deadline=None)
@given(values=values_strategy)
def test_update_answers_as_add_does_within_one_call(values):
    """A value repeated within one batch, or whose bits an earlier value of
    the batch set, then checks True, as after the same add calls."""
    b = Bloom(1000, 0.3)
    tools.update(b, values + values)
    ref = Bloom(1000, 0.3)
    for v in values:
        ref.add(v)
    assert state(b) == state(ref)


def generator(values):
    yield from values


class Iterable:
    def __init__(self, values):
        self.values = values

    def __iter__(self):
        return iter(self.values)


@pytest.mark.parametrize("make", [list, tuple, generator, Iterable, iter,
                                  lambda v: dict.fromkeys(v).keys()])
def test_any_iterable(make):
    values = [f"value {i}" for i in range(1000)] + [b"bytes", "", b""]
    b = Bloom(10_000, 0.01)
    tools.update(b, make(values))
    ref = Bloom(10_000, 0.01)
    for v in values:
        ref.add(v)
    assert state(b) == state(ref)
    assert tools.check_many(b, make(values)) == [True] * len(values)
    assert tools.count_present(b, make(values)) == len(values)
    assert tools.check_many(b, make([])) == [] and tools.count_present(b, ()) == 0


class Text(str):
    pass


class Exporter:
    """A read-only buffer that is neither str nor bytes (3.12 on)."""

    def __init__(self, data):
        self.data = data

    def __buffer__(self, flags):
        return memoryview(self.data)


def accepted_kinds():
    kinds = [("str", "abc"), ("bytes", b"abc"), ("str subclass", Text("abc")),
             ("non-ASCII str", "\u00e9\U0001f600"), ("empty", "")]
    if sys.version_info >= (3, 12):
        kinds.append(("__buffer__", Exporter(b"abc")))
    return kinds


@pytest.mark.parametrize("kind, value", accepted_kinds())
def test_values_are_taken_as_add_takes_them(kind, value):
    b, ref = Bloom(1000, 0.01), Bloom(1000, 0.01)
    tools.update(b, [value])
    ref.add(value)
    assert state(b) == state(ref)
    assert tools.check_many(ref, [value]) == [True]


def refusal(value):
    """The exception that Bloom.add raises for value."""
    with pytest.raises(Exception) as info:
        Bloom(1000, 0.01).add(value)
    return info.value


BAD_VALUES = [5, None, 1.5, bytearray(b"abc"), memoryview(bytearray(b"abc")),
              ["abc"], "\ud800", Text("\udfff")]


def value_id(value):
    """A test id that is the same in every process (a memoryview's repr
    holds its address)."""
    if isinstance(value, memoryview):
        return f"memoryview({value.obj!r})"
    return repr(value)


@pytest.mark.parametrize("bad", BAD_VALUES, ids=value_id)
@pytest.mark.parametrize("name", ["update", "check_many", "count_present"])
@pytest.mark.parametrize("make", [list, tuple, generator])
def test_a_refused_value_names_its_item(bad, name, make):
    """Same exception type as add raises, its message with the item's
    index; the original exception is the cause.  The values before it are
    added, none after it."""
    before = [f"before {i}" for i in range(100)]     # more than one batch
    after = ["after"]
    b = Bloom(1000, 0.01)
    original = refusal(bad)
    with pytest.raises(type(original)) as info:
        getattr(tools, name)(b, make(before + [bad] + after))
    assert type(info.value) is type(original)
    assert "(values item 100)" in str(info.value)
    assert str(original) in str(info.value) or isinstance(original, UnicodeError)
    assert type(info.value.__cause__) is type(original)
    assert str(info.value.__cause__) == str(original)
    ref = Bloom(1000, 0.01)
    if name == "update":
        for v in before:
            ref.add(v)
    assert state(b) == state(ref)


@needs_buffer_protocol
def test_an_exception_raised_by_an_exporter_names_its_item():
    """Whatever a __buffer__ raises comes out with the item named: as a new
    exception of its type when the type takes a message, else the original
    itself, with a note (the __notes__ of 3.11 on)."""
    run_child("""
class Refuses:
    def __init__(self, error):
        self.error = error
    def __buffer__(self, flags):
        raise self.error

class TwoArgs(Exception):
    def __init__(self, code, text):
        super().__init__(code, text)

b = Bloom(1000, 0.01)
try:
    tools.update(b, ["a", Refuses(RuntimeError("no buffer"))])
except RuntimeError as e:
    assert str(e) == "no buffer (values item 1)", e
    assert str(e.__cause__) == "no buffer"
original = TwoArgs(7, "seven")
try:
    tools.check_many(b, iter(["a", "b", Refuses(original)]))
except TwoArgs as e:
    assert e is original and e.__notes__ == ["values item 2"], (e, e.__notes__)
assert tools.check_many(b, ["a"]) == [True]
print("ok")
""")


def test_a_failing_iterator_keeps_what_came_before():
    def values():
        yield from (f"v{i}" for i in range(70))
        raise RuntimeError("source failed")

    b = Bloom(1000, 0.01)
    with pytest.raises(RuntimeError, match="^source failed$"):
        tools.update(b, values())
    assert tools.check_many(b, [f"v{i}" for i in range(70)]) == [True] * 70
    with pytest.raises(RuntimeError):
        tools.check_many(b, values())


@pytest.mark.skipif(available_memory() < 4 << 30,
                    reason="needs 4 GiB of available memory")
def test_a_value_longer_than_the_core_takes(memory_turn):
    proc = run_python("""
        import sievrin, sievrin_tools as tools
        b = sievrin.Bloom(1000, 0.01)
        try:
            tools.update(b, [b"x", b"\\0" * 2**31])
        except OverflowError as e:
            print(e)
        print(tools.check_many(b, [b"x"]))
        """, timeout=280)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == ("value is longer than 2147483647 bytes (values item 1)\n"
                           "[True]\n")


@pytest.mark.parametrize("entries, error", [(1000, 1.0), (1000, 0.9999999)])
def test_filters_that_rule_nothing_out(entries, error):
    """No probes (error 1.0) or no bits: every answer True, nothing set."""
    b = Bloom(entries, error)
    before = state(b)
    tools.update(b, ["a", b"b"])
    assert state(b) == before
    assert tools.check_many(b, ["a", "never"]) == [True, True]
    assert tools.count_present(b, ["x", "y", "z"]) == 3


# --- bulk operations while Python code runs, in child processes -------------

CHILD = """
import gc, sys
import sievrin, sievrin_tools as tools
Bloom = sievrin.Bloom

def state(b):
    return b.__reduce__()[1]

class Reinit:
    # Re-runs __init__ on the filter while it is converted, and hands out
    # bytes that only the returned view keeps alive.
    def __init__(self, target, data, entries=1000):
        self.target, self.data, self.entries = target, data, entries
    def __buffer__(self, flags):
        self.target.__init__(self.entries, 0.01)
        gc.collect()
        return memoryview(bytes(bytearray(self.data)))

class Dropper:
    # Empties the list being read while it is converted: the items before
    # it lose their last reference from the list.
    def __init__(self, victim, data):
        self.victim, self.data = victim, data
    def __buffer__(self, flags):
        self.victim[:] = [b"x" * 1000 for _ in range(3)]
        gc.collect()
        return memoryview(self.data)
"""


def run_child(code):
    run_ok(CHILD + code)


@pytest.mark.parametrize("entries", [1000, 1_000_000])
def test_a_generator_that_reruns_init(entries):
    run_child(f"""
for name in ("update", "check_many", "count_present"):
    b = Bloom({entries}, 0.01)
    def values():
        for i in range(300):
            if i % 50 == 0:
                b.__init__({entries}, 0.01)
                gc.collect()
            yield "v%d" % i
    for _ in range(5):
        getattr(tools, name)(b, values())
tools.update(b, values())
assert all(tools.check_many(b, ["v%d" % i for i in range(250, 300)]))
print("ok")
""")


def test_a_generator_that_leaves_the_filter_not_ready():
    run_child("""
b = Bloom(1000, 0.01)
def values():
    yield "a"
    b.__init__(10, 0.01)
    yield "b"
class Shrinks:
    # Its __iter__ leaves the filter not ready before any value is read.
    def __iter__(self):
        b.__init__(10, 0.01)
        return iter(["a", "b"])
for name in ("update", "check_many", "count_present"):
    for source in (values, Shrinks):
        b.__init__(1000, 0.01)
        try:
            getattr(tools, name)(b, source())
        except ValueError as e:
            assert "not ready" in str(e), e
        else:
            raise AssertionError("went through")
print("ok")
""")


@needs_buffer_protocol
@pytest.mark.parametrize("entries", [1000, 1_000_000])
@pytest.mark.parametrize("make", ["list", "tuple", "iter"])
def test_a_value_whose_buffer_reruns_init(entries, make):
    run_child(f"""
b = Bloom({entries}, 0.01)
for name in ("update", "check_many", "count_present"):
    for _ in range(20):
        vals = ["s%d" % i for i in range(100)]
        vals[10] = Reinit(b, b"re")
        vals[70] = Reinit(b, b"init")
        getattr(tools, name)(b, {make}(vals))
vals = [Reinit(b, b"first")] + ["w%d" % i for i in range(200)]
tools.update(b, {make}(vals))
assert tools.count_present(b, ["w%d" % i for i in range(63, 200)]) == 137
assert tools.check_many(b, [b"first"]) == [True]
print("ok")
""")


@needs_buffer_protocol
def test_a_value_whose_buffer_makes_the_filter_not_ready():
    run_child("""
b = Bloom(1000, 0.01)
for name in ("update", "check_many", "count_present"):
    b.__init__(1000, 0.01)
    try:
        getattr(tools, name)(b, ["a", Reinit(b, b"x", entries=10), "c"])
    except ValueError as e:
        assert "not ready" in str(e), e
    else:
        raise AssertionError("went through")
print("ok")
""")


@needs_buffer_protocol
@pytest.mark.parametrize("make", ["list", "tuple"])
def test_a_value_whose_buffer_drops_the_other_items(make):
    run_child(f"""
for name in ("update", "check_many", "count_present"):
    b = Bloom(1000, 0.01)
    for _ in range(20):
        victim = [(b"item %d " % i) * 50 for i in range(40)]
        victim[20] = Dropper(victim, b"dropper")
        if {make!r} == "tuple":
            # a tuple cannot change; the list behind its items does
            vals = tuple(victim)
        else:
            vals = victim
        getattr(tools, name)(b, vals)
b = Bloom(1000, 0.01)
victim = [(b"item %d " % i) * 50 for i in range(40)]
victim[5] = Dropper(victim, b"dropper")
ref = list(victim[:5])
tools.update(b, victim)
assert tools.check_many(b, ref + [b"dropper"]) == [True] * 6
print("ok")
""")


# --- sets of filters ---------------------------------------------------------

def filled(values, entries=1000, error=0.01):
    b = Bloom(entries, error)
    tools.update(b, values)
    return b


def bitwise(op, *arrays):
    out = bytearray(arrays[0])
    for arr in arrays[1:]:
        for i, byte in enumerate(arr):
            out[i] = op(out[i], byte)
    return bytes(out)


@settings(max_examples=20, deadline=None)
@given(groups=st.lists(st.lists(st.text(max_size=8), max_size=60), min_size=1, max_size=4))
def test_union_and_intersection_are_or_and_and(groups):
    filters = [filled(g) for g in groups]
    arrays = [state(f)[6] for f in filters]
    union = tools.union(*filters)
    inter = tools.intersection(*filters)
    for result, op in ((union, int.__or__), (inter, int.__and__)):
        assert type(result) is Bloom
        assert state(result)[:6] == state(filters[0])[:6]
        assert state(result)[7] == 1
        assert state(result)[6] == bitwise(op, *arrays)
        assert all(result is not f for f in filters)
    everything = [v for g in groups for v in g]
    assert all(tools.check_many(union, everything))
    common = set(groups[0]).intersection(*groups[1:])
    assert all(tools.check_many(inter, list(common)))
    # the union is the filter of all the values at once
    assert state(union) == state(filled(everything))

    target = filled(groups[0])
    assert tools.union_update(target, *filters[1:]) is None
    assert state(target) == state(union)
    tools.union_update(target, target)
    assert state(target) == state(union)


def test_a_new_filter_is_independent():
    a = filled(["a"])
    u = tools.union(a)
    a.add("later")
    assert u.check("a") and not u.check("later")
    u.add("mine")
    assert not a.check("mine")


@pytest.mark.parametrize("field, other", [
    ("entries", Bloom(2000, 0.01)),
    ("error", Bloom(1000, 0.011)),
    ("bits", loaded(bits=9584)),
    ("bytes", loaded(bytes=1200, array=bytes(1200))),
    ("hashes", loaded(hashes=6)),
    ("bpe", loaded(bpe=9.5)),
])
@pytest.mark.parametrize("name", ["union", "intersection", "union_update"])
def test_filters_of_other_sizes_are_refused(field, other, name):
    first = Bloom(1000, 0.01)
    with pytest.raises(ValueError, match=rf"^{name}\(\) argument 2 differs "
                                         rf"from argument 1 in {field}: "):
        getattr(tools, name)(first, other)
    assert state(first) == state(Bloom(1000, 0.01))


@pytest.mark.parametrize("name", ["union", "intersection"])
def test_no_filters(name):
    with pytest.raises(ValueError, match=rf"^{name}\(\) needs at least one filter$"):
        getattr(tools, name)()


def test_a_filter_loaded_with_sizes_the_constructor_refuses():
    """entries and error of a loaded state reach the union as they are."""
    src = loaded(entries=7, error=-1.0)
    u = tools.union(src, src)
    assert state(u) == state(src)


# --- counts --------------------------------------------------------------------

@pytest.mark.parametrize("entries, error, added", [
    (10_000, 0.01, 1_000), (10_000, 0.01, 10_000), (10_000, 0.001, 25_000),
    (100_000, 0.05, 60_000),
])
def test_approx_len_is_within_two_percent(entries, error, added):
    """The estimate's spread is about sqrt(n) values for these sizes; 2 %
    leaves room for more than four of those."""
    b = filled([f"key {i}" for i in range(added)], entries, error)
    assert abs(tools.approx_len(b) - added) < 0.02 * added


def popcount(array, bits):
    return sum(array[x >> 3] >> (x & 7) & 1 for x in range(bits))


@pytest.mark.parametrize("b", [
    filled([], 1000, 0.01), filled(["a", "b", "c"], 1000, 0.01),
    filled(list(map(str, range(5000))), 1000, 0.1),
    loaded(bytes=1200, array=bytes(1190) + b"\xff" * 10),   # bits past the bit count are left out
], ids=["empty", "three", "overfull", "high bits"])
def test_fill_ratio_and_approx_len_follow_the_set_bits(b):
    _, _, bits, _, hashes, _, array, _ = state(b)
    ones = popcount(array, bits)
    assert tools.fill_ratio(b) == ones / bits
    expected = math.inf if ones == bits else -(bits / hashes) * math.log(1 - ones / bits)
    assert tools.approx_len(b) == pytest.approx(expected, rel=1e-12)


@pytest.mark.parametrize("b, fill, count", [
    (loaded(array=b"\xff" * 1199), 1.0, math.inf),         # every bit set
    (Bloom(1000, 1.0), 0.0, 0.0),                          # no probes
    (loaded(hashes=0, array=b"\x01" * 1199), 1199 / 9585, 0.0),
    (Bloom(1000, 0.9999999), 0.0, 0.0),                    # no bits
    (loaded(bits=0, bytes=0, array=b""), 0.0, 0.0),
])
def test_counts_of_filters_that_cannot_estimate(b, fill, count):
    assert tools.fill_ratio(b) == fill
    assert tools.approx_len(b) == count


# --- the state ------------------------------------------------------------------

@pytest.mark.parametrize("b", [filled(["a"]), not_ready(), Bloom(1000, 1.0),
                               loaded(entries=5, ready=2)],
                         ids=["ready", "not ready", "no probes", "loaded"])
def test_state_is_the_reduced_tuple_with_names(b):
    s = tools.state(b)
    assert type(s) is tools.State
    assert s == state(b) and tuple(s) == state(b)
    assert tools.State._fields == ("entries", "error", "bits", "bytes",
                                   "hashes", "bpe", "array", "ready")
    assert (s.entries, s.error, s.bits, s.bytes, s.hashes, s.bpe, s.array,
            s.ready) == state(b)
    assert tools.is_ready(b) is (s.ready != 0)
    assert LOAD(*s).__reduce__()[1] == s


# --- the feature table of docs/tools.md, one test per row ----------------------

def test_feature_bulk_operations():
    b = Bloom(100_000, 0.01)
    tools.update(b, (f"user {i}" for i in range(1000)))
    assert tools.check_many(b, ["user 1", "user 999"]) == [True, True]
    assert tools.count_present(b, [f"user {i}" for i in range(2000)]) >= 1000


def test_feature_union_and_intersection():
    a, b = filled(["a", "both"]), filled(["b", "both"])
    assert tools.check_many(tools.union(a, b), ["a", "b", "both"]) == [True] * 3
    inter = tools.intersection(a, b)
    assert inter.check("both")


def test_feature_approximate_count():
    assert round(tools.approx_len(filled([str(i) for i in range(500)]))) in range(490, 511)


def test_feature_files(tmp_path):
    b = filled(["a"])
    tools.save(b, tmp_path / "f.svf")
    assert tools.load(tmp_path / "f.svf").check("a")


def test_feature_cross_process_pickles():
    """A filter made here, and one made by union, load in another process
    from their pickles, and from the file format."""
    u = tools.union(filled(["x"]), filled(["y"]))
    proc = run_python(f"""
import pickle, sievrin_tools as tools
u = pickle.loads({pickle.dumps(u)!r})
v = tools.loads({tools.dumps(u)!r})
print(tools.check_many(u, ["x", "y"]), tools.check_many(v, ["x", "y"]))
""")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "[True, True] [True, True]\n"


def test_feature_native_interface(core, record):
    """The core's exported functions load a filter that sievrin_tools made and
    answer as check_many does."""
    b = filled([f"n{i}" for i in range(100)])
    s = tools.state(b)
    core.bloom_init(record, 1000, 0.01)
    core.bloom_load_state(record, s.bits, s.bytes, s.hashes, s.bpe, s.array, 1)
    keys = [f"n{i}".encode() for i in range(200)]
    assert [bool(core.bloom_check(record, k, len(k))) for k in keys] == \
        tools.check_many(b, keys)


# --- the module itself -------------------------------------------------------

def test_only_the_entry_point_is_exported():
    assert set(dynamic_symbols(tools.__file__)) == {"PyInit_sievrin_tools"}


def test_the_same_bits_as_the_oracle_on_the_worked_example():
    b = Bloom(1000, 0.01)
    tools.update(b, ["abc"])
    array = state(b)[6]
    assert {x for x in range(9585) if array[x >> 3] >> (x & 7) & 1} == \
        set(oracle_probes("abc", 9585, 7)) == {8410, 8899, 3912, 8510, 3523, 4012, 8610}


# --- the type stub -----------------------------------------------------------

STUB = pathlib.Path(__file__).resolve().parent.parent / "sievrin_tools.pyi"


def test_stub_docstrings_are_the_modules():
    import ast
    tree = ast.parse(STUB.read_text())
    # The stub's own helpers (_ArrowStream) are private; of an overloaded
    # function the last variant holds the docstring.
    found = {node.name: ast.get_docstring(node, clean=False) for node in tree.body
             if isinstance(node, (ast.FunctionDef, ast.ClassDef))
             and not node.name.startswith("_")}
    public = {name for name in dir(tools) if not name.startswith("_")}
    assert set(found) == public
    for name, doc in found.items():
        assert doc == getattr(tools, name).__doc__, name


TYPED = '''\
from pathlib import Path
from typing import Any, List, Tuple, Union   # list[bool] is 3.9 on
import sievrin
import sievrin_tools as tools
from typing_extensions import assert_type

b = sievrin.Bloom(1000, 0.01)
assert_type(tools.update(b, ["a", b"b"]), None)
assert_type(tools.check_many(b, ("a", "b")), List[bool])
assert_type(tools.count_present(b, iter([b"x"])), int)
assert_type(tools.union(b, b), sievrin.Bloom)
assert_type(tools.intersection(b), sievrin.Bloom)
assert_type(tools.union_update(b, b, b), None)
assert_type(tools.approx_len(b), float)
assert_type(tools.fill_ratio(b), float)
s = tools.state(b)
assert_type(s, tools.State)
assert_type(s.array, bytes)
assert_type(s.bpe, float)
assert_type(tools.is_ready(b), bool)
Filter = Union[sievrin.Bloom, tools.ShardedBloom]
assert_type(tools.loads(tools.dumps(b)), Filter)
assert_type(tools.loads(bytearray(tools.dumps(b))), Filter)
assert_type(tools.loads(memoryview(tools.dumps(b))), Filter)
tools.save(b, Path("f.svf"))
tools.save(b, "f.svf")
assert_type(tools.load("f.svf"), Filter)
f = tools.ShardedBloom(10_000, 0.01, shards=2)
assert_type(f.shards, Tuple[sievrin.Bloom, ...])
assert_type(f.check("a") or "a" in f, bool)
assert_type(tools.union(f, f), tools.ShardedBloom)
assert_type(tools.check_many(f, ["a"]), List[bool])


class Column:
    def __arrow_c_stream__(self, requested_schema: object = None) -> object:
        return None


assert_type(tools.check_many(b, Column()), tools.ArrowMask)
assert_type(len(tools.check_many(f, Column())), int)
assert_type(tools.count_present(f, Column()), int)
tools.update(b, Column())
assert_type(tools.check_many(b, Column(), column="k"), Any)
assert_type(tools.count_present(b, Column(), column="k"), int)
tools.save(f, "f.svf")
m = tools.open_mapped("f.svf")
assert_type(m, Union[tools.MappedBloom, tools.MappedShardedBloom])
assert isinstance(m, tools.MappedShardedBloom)
assert_type(tools.union(m, f), tools.ShardedBloom)
assert_type(m.copy(), tools.ShardedBloom)
assert_type(m.shards[0].copy(), sievrin.Bloom)
assert_type(tools.intersection(m.shards[0], b), sievrin.Bloom)
assert_type(tools.check_many(m, ["a"]), List[bool])
tools.union_update(f, m)
with tools.open_mapped(Path("f.svf"), verify=False) as opened:
    assert_type(opened.closed, bool)
tools.union_update(m, f)                # E: call-overload
m.add("a")                              # E: attr-defined
assert_type(tools.sizes(m), tools.Sizes)
assert_type(tools.sizes(f).shards, int)
ms = tools.open_mapped("f.svf", kind=tools.ShardedBloom)
assert_type(ms, tools.MappedShardedBloom)
ms.add("a")                             # E: attr-defined
assert_type(tools.open_mapped("f.svf", kind=sievrin.Bloom), tools.MappedBloom)
assert_type(tools.open_mapped("f.svf", kind=None), Union[tools.MappedBloom,
                                                         tools.MappedShardedBloom])
tools.open_mapped("f.svf", kind=tools.MappedBloom)   # E: arg-type
tools.update(m, ["a"])                  # E: arg-type
tools.union(f, b)                       # E: call-overload
f.shards = ()                           # E: misc
tools.ShardedBloom(10, 0.01, "2")       # E: arg-type
sievrin._init_tarnel_load_state(*s)
tools.update(b, [1, 2])                 # E: list-item
tools.update(b)                         # E: call-arg
tools.update(b, ["a"], thread=2)        # E: call-arg
tools.update(b, ["a"], threads=4)
assert_type(tools.count_present(f, ["a"], threads=None), int)
tools.count_present(b, ["a"], threads="4")  # E: arg-type
tools.check_many(b)                     # E: call-overload
tools.union(b, 5)                       # E: call-overload
tools.save(b, 3)                        # E: arg-type
tools.load(path="f.svf")                # E: call-overload
tools.loads("text")                     # E: call-overload
assert_type(tools.loads(tools.dumps(b), kind=sievrin.Bloom), sievrin.Bloom)
assert_type(tools.load("f.svf", kind=tools.ShardedBloom), tools.ShardedBloom)
assert_type(tools.load("f.svf", kind=None), Filter)
assert_type(tools.state(tools.load("f.svf", kind=sievrin.Bloom)), tools.State)
tools.state(tools.load("f.svf"))        # E: arg-type
tools.load("f.svf", kind=int)           # E: type-var
tools.loads(b"", sievrin.Bloom)         # E: call-overload
n: int = tools.approx_len(b)            # E: assignment
tools.state(b).entries = 3              # E: misc
'''


def test_mypy_strict_reads_the_stub(tmp_path):
    from test_package import expected_errors, mypy, reported_errors
    stubs = tmp_path / "stubs"
    stubs.mkdir()
    for name in ("sievrin.pyi", "sievrin_tools.pyi"):
        (stubs / name).write_text((STUB.parent / name).read_text())
    (tmp_path / "typed.py").write_text(TYPED)
    result = mypy(tmp_path, "--strict", "typed.py", stubs=stubs)
    assert reported_errors(result.stdout, "typed.py") == expected_errors(TYPED), result.stdout


# --- the documentation ---------------------------------------------------------

ROOT = STUB.parent


def test_every_row_of_the_feature_table_names_tests_that_exist():
    import re
    notes = (ROOT / "docs" / "tools.md").read_text()
    section = notes.split("\n## What users of other filters expect", 1)[1].split("\n## ", 1)[0]
    rows = [line for line in section.splitlines() if line.startswith("| ")][1:]
    features = [row.split("|")[1].strip() for row in rows]
    assert features == ["Bulk operations", "Union", "Intersection", "Approximate count",
                        "Files", "Cross-process pickles", "Native interface"]
    import test_files
    here = dict(vars(test_files), **globals())
    for row in rows:
        names = re.findall(r"`(test_\w+)`", row.split("|")[3])
        assert names and all(callable(here.get(n)) for n in names), row
