"""Property-based tests (hypothesis): no false negatives for any accepted
sizes and values, text and its UTF-8 bytes are one value, the bits are the
XXH64 probes, pickles and copies keep every answer and the state, and
arbitrary constructor numbers and state tuples end in a value or a Python
exception, never a crash.

The properties whose inputs lie outside the documented contract (arbitrary
numbers and state tuples) run in a fresh interpreter each, as a fault there
could take the process down; the child runs the same functions from this
file and reports the falsifying example."""
import copy
import math
import os
import pickle
import struct
import sys
import textwrap

import pytest
from hypothesis import HealthCheck, assume, given, settings
from hypothesis import strategies as st

import sievrin
from conftest import oracle_array, oracle_probes, run_python, state

Bloom = sievrin.Bloom
LOAD = sievrin._init_tarnel_load_state
MASK = 0xFFFFFFFF
PROTOCOLS = range(pickle.HIGHEST_PROTOCOL + 1)
# Probing a loaded state is correct for any probe count up to 2**32 - 1, but
# slow; the properties probe only states with fewer probes than this.
MAX_PROBES = 4096

# No timing: a slow sanitizer build must not turn into failures.
IN_PROCESS = settings(deadline=None, max_examples=150,
                      suppress_health_check=[HealthCheck.too_slow])
IN_CHILD = settings(deadline=None, max_examples=400, database=None,
                    suppress_health_check=list(HealthCheck))


def bpe_of(error):
    return -(math.log(error) / 0.480453013918201)


@st.composite
def accepted_sizes(draw, max_bits=1 << 22):
    """(entries, error) pairs that the core accepts, with at most max_bits."""
    error = draw(st.one_of(st.floats(1e-9, 0.9999999),
                           st.sampled_from([0.5, 0.25, 0.01, 0.9999999, 1e-6])))
    most = max(1000, int(max_bits / bpe_of(error)))
    return draw(st.integers(1000, min(most, 400_000))), error


texts = st.text(max_size=40)                     # never lone surrogates
values = st.one_of(texts, st.binary(max_size=80))
value_lists = st.lists(values, max_size=60)


def as_bytes(value):
    return value.encode() if isinstance(value, str) else value


# --- no false negatives, text and bytes -----------------------------------

@IN_PROCESS
@given(accepted_sizes(), value_lists)
def test_every_added_value_checks_true(size, added):
    bloom = Bloom(*size)
    for v in added:
        assert bloom.add(v) is None
        assert bloom.check(v) is True
    assert all(bloom.check(v) is True for v in added)


@IN_PROCESS
@given(accepted_sizes(), st.lists(texts, max_size=30), st.lists(texts, max_size=30))
def test_text_and_its_utf8_bytes_are_one_value(size, added, probed):
    as_text, as_raw = Bloom(*size), Bloom(*size)
    for s in added:
        as_text.add(s)
        as_raw.add(s.encode())
    assert state(as_text) == state(as_raw)
    for s in added + probed:
        assert as_text.check(s) is as_text.check(s.encode())


@IN_PROCESS
@given(accepted_sizes(max_bits=1 << 18), value_lists, st.lists(values, max_size=30))
def test_bits_are_the_xxh64_probes(size, added, probed):
    bloom = Bloom(*size)
    _, _, bits, nbytes, hashes, _, _, _ = state(bloom)
    assume(bits > 0 and hashes > 0)
    for v in added:
        bloom.add(v)
    array = oracle_array(added, bits, nbytes, hashes)
    assert state(bloom)[6] == array
    for v in probed:
        want = all(array[x >> 3] >> (x & 7) & 1 for x in oracle_probes(v, bits, hashes))
        assert bloom.check(v) is want


@settings(IN_PROCESS, max_examples=25)
@given(st.integers(1 << 23, 1 << 25), st.sampled_from([0.5, 0.01, 1e-6, 1e-9, 1e-12, 1e-20]),
       value_lists, st.lists(values, max_size=30))
def test_large_filters_probe_by_the_same_rule(bits_wanted, error, added, probed):
    """Filters of 1 MiB to 4 MiB, with few and with many probes per value
    (the core handles large arrays on a path of their own)."""
    bloom = Bloom(max(1000, int(bits_wanted / bpe_of(error))), error)
    _, _, bits, nbytes, hashes, _, _, _ = state(bloom)
    for v in added:
        bloom.add(v)
        assert bloom.check(v) is True
    array = oracle_array(added, bits, nbytes, hashes)
    assert state(bloom)[6] == array
    for v in probed:
        want = all(array[x >> 3] >> (x & 7) & 1 for x in oracle_probes(v, bits, hashes))
        assert bloom.check(v) is want




@IN_PROCESS
@given(accepted_sizes(max_bits=1 << 18), accepted_sizes(max_bits=1 << 18),
       value_lists, value_lists, st.booleans())
def test_a_resized_filter_probes_by_its_new_sizes(first, second, before, after,
                                                  by_populate):
    """Sizes taken over by _populate or by a new __init__ replace the old
    ones for every later add and check."""
    bloom = Bloom(*first)
    for v in before:
        bloom.add(v)
        bloom.check(v)
    other = Bloom(*second)
    if by_populate:
        bloom._populate(*state(other))
    else:
        bloom.__init__(*second)
    _, _, bits, nbytes, hashes, _, _, _ = state(other)
    assume(bits > 0 and hashes > 0)
    for v in after:
        bloom.add(v)
        assert bloom.check(v) is True
    assert state(bloom)[6] == oracle_array(after, bits, nbytes, hashes)


# --- pickles and copies ---------------------------------------------------

CLONERS = {f"pickle {p}": (lambda b, p=p: pickle.loads(pickle.dumps(b, p)))
           for p in PROTOCOLS}
CLONERS.update({"copy": copy.copy, "deepcopy": copy.deepcopy})


@IN_PROCESS
@given(accepted_sizes(max_bits=1 << 18), value_lists, st.lists(values, max_size=30),
       st.sampled_from(sorted(CLONERS)))
def test_clones_keep_every_answer_and_the_state(size, added, probed, how):
    bloom = Bloom(*size)
    for v in added:
        bloom.add(v)
    clone = CLONERS[how](bloom)
    assert clone is not bloom
    assert state(clone) == state(bloom)
    for v in added:
        assert clone.check(v) is True
    for v in probed:
        assert clone.check(v) is bloom.check(v)


# --- arbitrary numbers and tuples, in a child interpreter -----------------

def edgy_ints():
    """Ints over the whole signed 64-bit range and beyond, with the values
    around every boundary the binding and the core care about."""
    edges = [0, 1, 7, 8, 999, 1000, 2**31 - 1, 2**31, 2**32 - 1, 2**32,
             2**63 - 1, 2**63, 2**64]
    near = [e + d for e in edges for d in (-1, 0, 1)]
    return st.one_of(
        st.sampled_from(near + [-e for e in near]),
        st.integers(-2**31, 2**32),
        st.integers(-2**63, 2**63 - 1),
        st.integers(-2**80, 2**80),
    )


def edgy_floats():
    return st.one_of(
        st.floats(allow_nan=True, allow_infinity=True),
        st.sampled_from([0.0, -0.0, 1.0, 1.002, 0.9999999, 2.0, 5e-324,
                         1e-300, math.nan, -math.nan, math.inf, -math.inf]),
        st.floats(0, 1),
    )


ANYTHING = st.one_of(edgy_ints(), edgy_floats(), st.binary(max_size=2048),
                    st.sampled_from([None, "x", bytearray(b"x")]))


def near(position, real):
    """A value of the right type for a position of a state tuple: for the
    array any bytes, a cut or a lengthening of the real one; for the ints
    any int or one close to the real one."""
    if position == 6:
        return st.one_of(st.binary(max_size=2048),
                         st.integers(0, len(real)).map(lambda n: real[:n]),
                         st.binary(max_size=64).map(lambda extra: real + extra))
    if position in (1, 5):
        return edgy_floats()
    return st.one_of(edgy_ints(), st.integers(-16, 16).map(lambda d: real + d))


# The source states: a filter that is empty, one with a few values, one
# that is not ready, one with no probes and one with no bits.
SOURCES = [(1000, 0.01, ["abc"]), (1000, 0.5, []), (999, 0.01, []),
           (1000, 1.0, []), (1000, 0.9999999, []), (2000, 1e-3, ["a", b"b"])]


@st.composite
def state_tuples(draw):
    """The state of a live filter with up to four elements replaced, mostly
    by values of the right type; now and then one too many or too few."""
    entries, error, added = draw(st.sampled_from(SOURCES))
    src = Bloom(entries, error)
    for v in added:
        src.add(v)
    out = list(state(src))
    for i in draw(st.sets(st.integers(0, 7), max_size=4)):
        wild = draw(st.integers(0, 5)) == 0
        out[i] = draw(ANYTHING if wild else near(i, out[i]))
    size = draw(st.sampled_from([8] * 20 + [0, 7, 9]))
    return tuple((out + [0])[:size])


CLEAN = (TypeError, ValueError, OverflowError, MemoryError)


def same_state(s, t):
    """Equal state tuples, any two NaNs counting as equal."""
    def key(st_):
        return tuple("nan" if isinstance(v, float) and math.isnan(v) else v
                     for v in st_)
    return key(s) == key(t)


def loads_as(st_, bloom):
    """A successful load leaves exactly the loaded state behind."""
    got = state(bloom)
    ready = st_[7] & MASK
    assert got[7] == ready
    assert got[2] == st_[2] & MASK and got[4] == st_[4] & MASK
    if ready:
        nbytes = st_[3] & MASK
        assert got[3] == nbytes and got[6] == st_[6][:nbytes]
        bpe = float(st_[5])
        assert math.isnan(got[5]) if math.isnan(bpe) else \
            struct.pack("d", got[5]) == struct.pack("d", bpe)
    else:
        assert got[3] == 0 and got[6] == b""


def still_answers(bloom):
    """Add and check work, with no false negative, and set exactly the bits
    that the filter's own sizes give (states with very many probes are left
    alone, see MAX_PROBES)."""
    _, _, bits, _, hashes, _, array, ready = state(bloom)
    if hashes > MAX_PROBES:
        return
    added = ["probe", b"", b"\x00" * 40]
    for v in added:
        bloom.add(v)
        assert bloom.check(v) is True
    want = bytearray(array)
    if ready and hashes and 0 < bits < 2**31:
        for v in added:
            for x in oracle_probes(v, bits, hashes):
                want[x >> 3] |= 1 << (x & 7)
    assert state(bloom)[6] == bytes(want)


def trace(*parts):
    # The last lines of stderr name the input that a crash stopped at.
    print(*parts, file=sys.stderr, flush=True)


@IN_CHILD
@given(state_tuples())
def prop_populate_with_any_tuple(st_):
    trace("populate", repr(st_)[:300])
    target = Bloom(1000, 0.01)
    target.add("kept")
    before = state(target)
    try:
        result = target._populate(*st_)
    except CLEAN:
        assert state(target) == before
        assert target.check("kept") is True
    else:
        assert result is target
        loads_as(st_, target)
        assert state(target)[:2] == (1000, 0.01)
    still_answers(target)


@IN_CHILD
@given(state_tuples())
def prop_load_state_with_any_tuple(st_):
    trace("load", repr(st_)[:300])
    try:
        bloom = LOAD(*st_)
    except CLEAN:
        return
    assert type(bloom) is Bloom
    loads_as(st_, bloom)
    assert state(bloom)[0] == st_[0] & MASK
    still_answers(bloom)
    again = pickle.loads(pickle.dumps(bloom))
    assert same_state(state(again), state(bloom))


def fits_double(n):
    try:
        float(n)
    except OverflowError:
        return False
    return True


@IN_CHILD
@given(st.one_of(edgy_ints(), st.integers(1000, 3_000_000)),
       st.one_of(edgy_floats(), edgy_ints(), st.integers(-2**1100, 2**1100)),
       st.lists(values, max_size=5))
def prop_any_constructor_numbers(entries, error, added):
    trace("Bloom", entries, error)
    try:
        bloom = Bloom(entries, error)
    except OverflowError:
        assert not -2**63 <= entries < 2**63 or not fits_double(error)
        return
    for v in added:
        assert bloom.add(v) is None
        assert bloom.check(v) is True
    for v in added:
        assert bloom.check(v) is True
    assert type(state(bloom)) is tuple
    bloom.__init__(entries, error)          # a second sizing of the same object
    still_answers(bloom)


CHILD = """
import sys
sys.path.insert(0, {tests!r})
import test_properties
test_properties.{name}()
print("property held")
"""


@pytest.mark.parametrize("name", ["prop_populate_with_any_tuple",
                                  "prop_load_state_with_any_tuple",
                                  "prop_any_constructor_numbers"])
def test_arbitrary_input_never_crashes(name):
    tests = os.path.dirname(os.path.abspath(__file__))
    proc = run_python(CHILD.format(tests=tests, name=name), timeout=900)
    tail = "\n".join(proc.stderr.splitlines()[-40:])
    assert proc.returncode == 0, textwrap.dedent(f"""
        child exited with {proc.returncode}
        --- stdout (hypothesis' falsifying example)
        {proc.stdout[-4000:]}
        --- last lines of stderr
        {tail}""")
    assert proc.stdout.rstrip().endswith("property held")
