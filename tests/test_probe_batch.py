"""The batch kernel that every bulk call probes through, reached from each of
its sources (a list's hashes, the threads' held values, an Arrow column's
offsets, or its spans where it has nulls or views), on filters within the
caches and beyond them (where lines are fetched ahead), at every probe count
it unrolls and others: the bits against the xxhash oracle, the answers
against the oracle's bits and the loop of Bloom.add and Bloom.check."""
import pytest

import sievrin
import sievrin_tools as tools
from conftest import oracle_array, oracle_probes, state

Bloom = sievrin.Bloom

# 2, 5, 6, 7, 8, 9, 10 and 17 probes: the unrolled counts and two others.
ERRORS = [0.3, 0.05, 0.02, 0.01, 0.005, 0.002, 0.001, 1e-5]
# Within the caches, and past the 1 MiB from which lines are fetched ahead
# (4,000,000 entries at 30 % take 1.25 MB).
ENTRIES = [10_000, 4_000_000]


def test_the_errors_give_the_probe_counts():
    assert [state(Bloom(1000, e))[4] for e in ERRORS] == [2, 5, 6, 7, 8, 9,
                                                          10, 17]


def values_of(n, seed=0, longest=100_000):
    """n values of every length the kernel treats apart: empty, short, the
    hash's 32-byte step and around it, long; str, bytes and not ASCII."""
    lengths = [0, 1, 7, 24, 31, 32, 33, 64, 200, 5000, longest]
    out = []
    for i in range(n):
        size = lengths[(i * 7 + seed) % len(lengths)]
        text = (f"{seed}-{i}-" * (size // 4 + 1))[:size]
        if i % 5 == 2:
            out.append(text.encode())
        elif i % 5 == 4 and size:
            out.append("é" + text[1:])
        else:
            out.append(text)
    return out


def oracle_check(array, value, bits, hashes):
    return all(array[x >> 3] >> (x & 7) & 1
               for x in oracle_probes(value, bits, hashes))


def as_column(values, kind):
    pa = pytest.importorskip("pyarrow", reason="pyarrow is not installed")
    typ = {"string": pa.string(), "large_string": pa.large_string(),
           "string_view": pa.string_view(), "nulls": pa.string()}[kind]
    text = [v.decode() if isinstance(v, bytes) else v for v in values]
    if kind == "nulls":
        spaced = []
        for i, v in enumerate(text):
            spaced.append(v)
            if i % 3 == 1:
                spaced.append(None)
        text = spaced
    return pa.array(text, typ)


def pa_array(mask):
    import pyarrow as pa
    return pa.array(mask)


def through(source, values):
    """What the bulk calls are given for `values`, and the values they see,
    in order (an Arrow column's nulls left out)."""
    if source == "list":
        return values, values
    column = as_column(values, source)
    seen = [v.encode() if isinstance(v, str) else v
            for v in column.to_pylist() if v is not None]
    return column, seen


SOURCES = ["list", "string", "large_string", "string_view", "nulls"]
# A batch of one and an odd count from every source; the counts about the
# 16 values looked ahead from a list's hashes and an array's offsets.
CASES = [(source, n) for source in SOURCES for n in (1, 1001)] + [
    (source, n) for source in ("list", "string") for n in (15, 16, 17)]


@pytest.mark.parametrize("source, n", CASES)
@pytest.mark.parametrize("entries", ENTRIES)
@pytest.mark.parametrize("error", ERRORS)
def test_the_kernel_sets_the_oracle_bits_and_answers(error, entries, source,
                                                     n):
    values = values_of(n)
    st = state(Bloom(entries, error))
    bits, nbytes, hashes = st[2], st[3], st[4]
    given, seen = through(source, values)
    bulk = Bloom(entries, error)
    tools.update(bulk, given, threads=1)
    want = oracle_array(seen, bits, nbytes, hashes)
    assert state(bulk)[6] == want
    single = Bloom(entries, error)
    for v in seen:
        single.add(v)
    assert state(single)[6] == want

    # Half of the values checked are absent; answers from the oracle's bits.
    probe = values_of(n, seed=1) + values
    given, seen = through(source, probe)
    expected = [oracle_check(want, v, bits, hashes) for v in seen]
    got = tools.check_many(bulk, given, threads=1)
    if source != "list":
        got = [g for g in pa_array(got).to_pylist() if g is not None]
    assert got == expected == [bulk.check(v) for v in seen]
    assert tools.count_present(bulk, given, threads=1) == sum(expected)
    assert state(bulk)[6] == want


# With threads the list path hands the workers 32,768 values at a time
# (70,000 make two batches and a short one, probed by the calling thread),
# and an Arrow chunk of 16,384 values or more goes to them in pieces.
@pytest.mark.parametrize("source, n", [("list", 70_000), ("string", 40_000),
                                       ("nulls", 40_000)])
@pytest.mark.parametrize("entries", ENTRIES)
@pytest.mark.parametrize("error", [0.3, 0.01, 1e-5])
def test_the_shared_kernel_sets_the_oracle_bits(error, entries, source, n):
    values = values_of(n, seed=2, longest=6000)
    st = state(Bloom(entries, error))
    bits, nbytes, hashes = st[2], st[3], st[4]
    given, seen = through(source, values)
    bulk = Bloom(entries, error)
    tools.update(bulk, given, threads=3)
    want = oracle_array(seen, bits, nbytes, hashes)
    assert state(bulk)[6] == want

    probe = values_of(n // 2, seed=3, longest=6000) + values[::2]
    given, seen = through(source, probe)
    expected = [oracle_check(want, v, bits, hashes) for v in seen]
    got = tools.check_many(bulk, given, threads=3)
    if source != "list":
        got = [g for g in pa_array(got).to_pylist() if g is not None]
    assert got == expected
    assert tools.count_present(bulk, given, threads=3) == sum(expected)
