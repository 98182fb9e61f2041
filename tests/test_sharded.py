"""sievrin_tools.ShardedBloom: the shard rule against an oracle worked out
with the PyPI xxhash package, sizing, add/check/in against the loop over the
shards, the module's functions on sharded filters, pickling and copying,
and the sharded file (its layout, round trips and damage)."""
import array
import copy
import math
import os
import pickle
import struct

import pytest
import xxhash
from hypothesis import given, settings, strategies as st

import sievrin
import sievrin_tools as tools
from conftest import oracle_array, state

Bloom = sievrin.Bloom
ShardedBloom = tools.ShardedBloom
M64 = (1 << 64) - 1
SHARDED_HEADER = struct.Struct("<8sIIQdQQ")   # the documented 48-byte header
MEMBER_HEADER = struct.Struct("<8sIIdIIIIdQQ")


def shard_oracle(value, shards):
    """The documented rule: SplitMix64's finaliser of the XXH64 (seed 66),
    its top 32 bits scaled to the shard count."""
    if isinstance(value, str):
        value = value.encode("utf-8")
    z = xxhash.xxh64_intdigest(value, seed=66)
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & M64
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & M64
    z ^= z >> 31
    return ((z >> 32) * shards) >> 32


VALUES = ([f"key {i}" for i in range(3000)] + [b"", "", b"\0", "\u00e9t\u00e9",
          "\U0001f600", bytes(range(256))])


def expected_arrays(values, f):
    """The arrays of f's shards after adding `values` to an empty f: each
    shard holds the oracle bits of the values the rule gives it."""
    out = []
    for i, shard in enumerate(f.shards):
        s = state(shard)
        mine = [v for v in values if shard_oracle(v, len(f.shards)) == i]
        out.append(oracle_array(mine, s[2], s[3], s[4]))
    return out


def arrays(f):
    return [state(s)[6] for s in f.shards]


def small(shards=4, entries=20_000, error=0.01):
    return ShardedBloom(entries, error, shards)


# --- the shard rule and sizing -------------------------------------------------

@pytest.mark.parametrize("shards", [1, 2, 3, 7, 1024])
def test_adds_set_the_oracle_bits_of_the_oracle_shard(shards):
    f = ShardedBloom(1000 * shards, 0.01, shards)
    values = VALUES[:500] + VALUES[-6:]
    for v in values:
        f.add(v)
    assert arrays(f) == expected_arrays(values, f)
    assert all(f.check(v) and v in f for v in values)


def test_the_rule_spreads_values_evenly_and_apart_from_the_probes():
    """Every shard gets its share, and inside a shard the probe halves
    stay uniform: the high half's top bits, which a rule taken straight
    from the hash would fix, are spread over all their values."""
    n = 5
    counts = [0] * n
    tops = [set() for _ in range(n)]
    for i in range(20_000):
        v = f"value {i}".encode()
        s = shard_oracle(v, n)
        counts[s] += 1
        tops[s].add(xxhash.xxh64_intdigest(v, seed=66) >> 60)
    assert all(3600 < c < 4400 for c in counts)
    assert all(len(t) == 16 for t in tops)


def test_the_fewest_ready_shards_by_default():
    # Bloom(225_000_000, 0.01) needs 2^31 bits or more: not ready.
    assert not tools.is_ready(Bloom(225_000_000, 0.01))
    assert len(ShardedBloom(225_000_000, 0.01).shards) == 2
    assert len(ShardedBloom(224_000_000, 0.01).shards) == 1
    assert len(ShardedBloom(1000, 0.5).shards) == 1
    f = ShardedBloom(300_000_000, 0.001)
    n = len(f.shards)
    assert not tools.is_ready(Bloom(math.ceil(300_000_000 / (n - 1)), 0.001))


def test_each_shard_is_sized_for_its_share():
    f = ShardedBloom(10_001, 0.02, shards=3)
    assert (f.entries, f.error, len(f.shards)) == (10_001, 0.02, 3)
    want = state(Bloom(3334, 0.02))
    assert all(state(s) == want for s in f.shards)
    assert all(type(s) is Bloom for s in f.shards)
    assert repr(f) == ("sievrin_tools.ShardedBloom(10001, 0.02, shards=3): 3 "
                       f"filters of 3334 entries, {want[2]} bits and "
                       f"{want[4]} hashes")


@pytest.mark.parametrize("args, words", [
    ((0, 0.01), "entries must be at least 1"),
    ((-5, 0.01), "entries must be at least 1"),
    ((999, 0.0), r"ShardedBloom\(999, 0.0\): no count of shards"),
    ((10**6, 0.0), "no count of shards"),
    ((10**6, math.nan), "no count of shards"),
    ((10**15, 0.01), "no count of shards up to 1024"),
    ((10**6, 0.01, 0), r"shards must be 1 to 1024, not 0"),
    ((10**6, 0.01, 1025), r"shards must be 1 to 1024, not 1025"),
    ((225_000_000, 0.01, 1), r"shards=1\): filters of 225000000 entries"),
    ((10, 1.5, 2), r"shards=2\): filters of 1000 entries"),
])
def test_sizes_that_give_no_ready_filter_are_value_errors(args, words):
    with pytest.raises(ValueError, match=words):
        ShardedBloom(*args)


@pytest.mark.parametrize("args, entries, share", [
    ((1, 0.01), 1000, 1000), ((100, 0.01), 1000, 1000), ((999, 0.3), 1000, 1000),
    ((1000, 0.01), 1000, 1000), ((4000, 0.01, 5), 5000, 1000),
    ((4995, 0.001, 5), 5000, 1000), ((4996, 0.001, 5), 4996, 1000),
    ((10, 0.01, 1024), 1_024_000, 1000), ((4996, 0.01, 4), 4996, 1249),
])
def test_fewer_entries_than_a_ready_filter_holds_get_the_smallest(args, entries, share,
                                                                  tmp_path):
    """Each shard is at least the smallest ready filter, and the filter says
    so: entries are then what it was sized for, so that its pickles and files
    are those of that filter and load back."""
    asked, error = args[0], args[1]
    f = ShardedBloom(*args)
    n = len(f.shards)
    assert n == (args[2] if len(args) > 2 else 1)
    assert (f.entries, f.error) == (entries, error)
    assert all(state(s) == state(Bloom(share, error)) for s in f.shards)
    # Never worse than asked: each shard holds no more values than the
    # smallest ready filter is sized for.
    assert tools.false_positive_rate(share, error, -(-asked // n)) <= \
        tools.false_positive_rate(share, error)
    values = [f"v{i}" for i in range(asked)]
    tools.update(f, values)
    again = [pickle.loads(pickle.dumps(f)), tools.loads(tools.dumps(f)),
             tools._sharded_load(*f.__reduce__()[1])]
    tools.save(f, tmp_path / "f.svf")
    again += [tools.load(tmp_path / "f.svf"), tools.open_mapped(tmp_path / "f.svf")]
    for g in again:
        assert (g.entries, g.error, len(g.shards)) == (f.entries, error, n)
        assert tools.dumps(g) == tools.dumps(f)
        assert tools.count_present(g, values) == asked


@pytest.mark.parametrize("args, kwargs", [
    (("1000", 0.01), {}), ((1000, "x"), {}), ((1000,), {}),
    ((1000, 0.01, 2.5), {}), ((1000, 0.01), {"bits": 3}),
])
def test_bad_arguments_are_type_errors(args, kwargs):
    with pytest.raises(TypeError):
        ShardedBloom(*args, **kwargs)


def test_keywords_and_read_only_attributes():
    f = ShardedBloom(entries=4000, error=0.01, shards=2)
    assert len(f.shards) == 2
    for name in ("shards", "entries", "error"):
        with pytest.raises(AttributeError):
            setattr(f, name, 1)
    with pytest.raises(TypeError):
        type("Sub", (ShardedBloom,), {})


def outcome(call, value):
    try:
        return call(value)
    except Exception as e:   # noqa: BLE001 - the outcome is compared
        return type(e), str(e)


@pytest.mark.parametrize("value", ["\u00e9", "\u00e9".encode(), b"", "",
                                   memoryview(b"x"), bytearray(b"x"),
                                   array.array("B", b"x"), 5, None, ["x"],
                                   "\ud800"])
def test_values_are_taken_as_bloom_takes_them(value):
    f, b = small(shards=1, entries=5000), Bloom(5000, 0.01)
    assert outcome(f.add, value) == outcome(b.add, value)
    assert outcome(f.check, value) == outcome(b.check, value)
    assert arrays(f) == [state(b)[6]]


def test_in_and_wrong_argument_counts():
    f = small()
    f.add("x")
    assert "x" in f and "y" not in f
    with pytest.raises(TypeError):
        5 in f
    with pytest.raises(TypeError):
        f.add()
    with pytest.raises(TypeError):
        f.check("a", "b")


def test_a_shard_made_not_ready_is_a_value_error():
    f = small(shards=2)
    value = next(v for v in VALUES if shard_oracle(v, 2) == 1)
    f.shards[1].__init__(10, 0.01)
    with pytest.raises(ValueError, match=r"add\(\): shard 1 is a filter that "
                                         "is not ready"):
        f.add(value)
    with pytest.raises(ValueError, match="shard 1"):
        f.check(value)
    for call in (lambda: tools.update(f, ["x"]), lambda: tools.approx_len(f),
                 lambda: tools.union(f, f), lambda: tools.fill_ratio(f)):
        with pytest.raises(ValueError, match=r"argument 1 has a shard \(1\) "
                                             "that is not ready"):
            call()


# --- bulk calls: the loop of add and check on the shards -----------------------

def test_bulk_calls_equal_the_loops():
    f, g = small(), small()
    for v in VALUES[:1500]:
        f.add(v)
    tools.update(g, iter(VALUES[:1500]))
    assert arrays(g) == arrays(f) == expected_arrays(VALUES[:1500], f)
    answers = [f.check(v) for v in VALUES]
    assert tools.check_many(g, VALUES) == answers
    assert tools.check_many(g, tuple(VALUES)) == answers
    assert tools.count_present(g, iter(VALUES)) == sum(answers)
    assert tools.check_many(g, []) == [] and tools.count_present(g, ()) == 0


def test_a_bulk_call_sees_what_its_iterable_does_to_the_shards():
    """The iterable adds to a shard and checks it while the call runs:
    every value meets the filter as a loop would have left it."""
    def run(bulk):
        f = small(shards=3)
        seen = []

        def values():
            for i, v in enumerate(VALUES[:600]):
                if i % 7 == 0:
                    f.shards[i % 3].add(f"side {i}")
                    seen.append(f.shards[(i + 1) % 3].check(VALUES[i - 1]))
                    seen.append(f.check(VALUES[i // 2]))
                yield v
        result = bulk(f, values())
        return result, seen, arrays(f)

    def loop_add(f, it):
        for v in it:
            f.add(v)

    assert run(tools.update) == run(loop_add)
    assert run(tools.check_many) == run(lambda f, it: [f.check(v) for v in it])


def test_values_before_a_failure_are_added():
    f, g = small(), small()

    def values():
        yield from VALUES[:300]
        raise KeyError("stop")
    with pytest.raises(KeyError):
        tools.update(f, values())
    for v in VALUES[:300]:
        g.add(v)
    assert arrays(f) == arrays(g)
    with pytest.raises(TypeError, match=r"values item 2"):
        tools.check_many(f, ["a", "b", 3])


@pytest.mark.parametrize("source", [list, iter], ids=["list", "iterator"])
def test_long_bulk_calls_equal_the_loops(source):
    """Enough values that a shard's held hashes are probed while the call
    still takes values, many at a time."""
    values = [b"long %d" % i for i in range(1_200_000)]
    f, g = ShardedBloom(1_200_000, 0.01, 3), ShardedBloom(1_200_000, 0.01, 3)
    half = values[::2]
    for v in half:
        f.add(v)
    tools.update(g, source(half))
    assert arrays(g) == arrays(f)
    answers = [f.check(v) for v in values]
    assert tools.check_many(g, source(values)) == answers
    assert tools.count_present(g, source(values)) == sum(answers)


def test_a_shard_held_twice_meets_values_in_order():
    """Both shards are one Bloom: the iterable checks it while update runs,
    and finds every value before the one it yields added, as a loop would
    leave it."""
    b = Bloom(10_000, 0.01)
    f = tools._sharded_load(20_000, 0.01, (b, b))
    seen = []

    def values():
        for i, v in enumerate(VALUES):
            if i:
                seen.append(b.check(VALUES[i - 1]))
            yield v
    tools.update(f, values())
    assert seen == [True] * (len(VALUES) - 1)
    c = Bloom(10_000, 0.01)
    for v in VALUES:
        c.add(v)
    assert state(b)[6] == state(c)[6]
    assert tools.check_many(f, VALUES) == [True] * len(VALUES)


@settings(max_examples=50, deadline=None)
@given(values=st.lists(st.one_of(st.text(), st.binary()), max_size=400),
       shards=st.integers(1, 9))
def test_bulk_calls_equal_the_loops_for_any_values(values, shards):
    f = ShardedBloom(1000 * shards, 0.05, shards)
    half = values[: len(values) // 2]
    tools.update(f, half)
    assert arrays(f) == expected_arrays(half, f)
    assert tools.check_many(f, values) == [f.check(v) for v in values]


# --- counts and sets of filters -------------------------------------------------

def test_counts_sum_over_the_shards():
    f = small(shards=3)
    tools.update(f, VALUES[:2000])
    assert tools.approx_len(f) == pytest.approx(
        sum(tools.approx_len(s) for s in f.shards))
    assert abs(tools.approx_len(f) - 2000) < 60
    bits = [state(s)[2] for s in f.shards]
    set_bits = [tools.fill_ratio(s) * b for s, b in zip(f.shards, bits)]
    assert tools.fill_ratio(f) == pytest.approx(sum(set_bits) / sum(bits))
    assert tools.approx_len(small()) == 0 and tools.fill_ratio(small()) == 0


def test_union_intersection_and_union_update_go_shard_by_shard():
    f, g = small(), small()
    tools.update(f, VALUES[:1000])
    tools.update(g, VALUES[500:1500])
    u, i = tools.union(f, g), tools.intersection(f, g)
    assert type(u) is ShardedBloom and (u.entries, u.error) == (f.entries, f.error)
    for k in range(4):
        assert state(u.shards[k]) == state(tools.union(f.shards[k], g.shards[k]))
        assert state(i.shards[k]) == state(
            tools.intersection(f.shards[k], g.shards[k]))
    assert state(tools.union(f).shards[0]) == state(f.shards[0])
    assert tools.union(f).shards[0] is not f.shards[0]
    tools.union_update(f, g)
    assert arrays(f) == arrays(u)
    assert arrays(f) == expected_arrays(VALUES[:1500], f)


@pytest.mark.parametrize("other, error, words", [
    (lambda: small(shards=3), ValueError, "argument 2 is not sized as argument 1"),
    (lambda: small(entries=20_001), ValueError, "not sized as"),
    (lambda: small(error=0.02), ValueError, "not sized as"),
    (lambda: Bloom(5000, 0.01), TypeError,
     "argument 2 must be sievrin_tools.ShardedBloom, not sievrin.Bloom"),
])
def test_sets_of_filters_of_other_sizings_are_refused(other, error, words):
    f = small()
    before = arrays(f)
    for call in (tools.union, tools.intersection, tools.union_update):
        with pytest.raises(error, match=words):
            call(f, other())
    assert arrays(f) == before
    with pytest.raises(TypeError, match="must be sievrin.Bloom, not "
                                        "sievrin_tools.ShardedBloom"):
        tools.union(Bloom(5000, 0.01), f)


def test_union_update_checks_every_shard_before_it_writes():
    f, g = small(), small()
    tools.update(g, VALUES[:100])
    g.shards[3].__init__(10, 0.01)
    with pytest.raises(ValueError, match=r"argument 2 has a shard \(3\) that is "
                                         "not ready"):
        tools.union_update(f, g)
    assert arrays(f) == arrays(small())


def test_state_and_is_ready_take_a_bloom_only():
    for func in (tools.state, tools.is_ready):
        with pytest.raises(TypeError, match="must be sievrin.Bloom"):
            func(small())


# --- pickling and copying -------------------------------------------------------

@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_pickles_are_bit_exact(protocol):
    f = small(shards=3)
    tools.update(f, VALUES[:800])
    g = pickle.loads(pickle.dumps(f, protocol))
    assert type(g) is ShardedBloom and repr(g) == repr(f)
    assert [state(s) for s in g.shards] == [state(s) for s in f.shards]
    assert tools.dumps(g) == tools.dumps(f)


@pytest.mark.parametrize("how", [copy.copy, copy.deepcopy])
def test_copies_are_independent_and_bit_exact(how):
    f = small()
    tools.update(f, VALUES[:100])
    g = how(f)
    assert tools.dumps(g) == tools.dumps(f)
    assert all(a is not b for a, b in zip(f.shards, g.shards))
    g.add("only in the copy")
    assert "only in the copy" not in f


@pytest.mark.parametrize("args, error, words", [
    ((20_000, 0.01, ()), ValueError, "takes 1 to 1024 shards, not 0"),
    ((20_000, 0.01, [Bloom(5000, 0.01)]), TypeError, "must be tuple"),
    ((20_000, 0.01, (Bloom(5000, 0.01), "x")), TypeError,
     r"_sharded_load\(\) shard 1 must be sievrin.Bloom, not str"),
    ((20_000, 0.01, (Bloom(5000, 0.01), Bloom(10, 0.01))), ValueError,
     "shard 1 is a filter that is not ready"),
    ((20_000, 0.01, (Bloom(5000, 0.01), Bloom(5000, 0.02))), ValueError,
     "shard 1 differs from shard 0 in error: 0.02, not 0.01"),
    ((20_001, 0.01, (Bloom(5000, 0.01),) * 4), ValueError,
     "shards of 5000 entries at error 0.01 do not make a filter of 20001"),
    ((20_000, 0.02, (Bloom(5000, 0.01),) * 4), ValueError, "do not make"),
    ((0, 0.01, (Bloom(5000, 0.01),)), ValueError, "entries must be at least 1"),
    ((-1, 0.01, (Bloom(5000, 0.01),)), OverflowError, None),
])
def test_unpickling_refuses_shards_that_do_not_fit(args, error, words):
    with pytest.raises(error, match=words):
        tools._sharded_load(*args)


# --- the sharded file -------------------------------------------------------------

def xxh3(data):
    return xxhash.xxh3_64_intdigest(bytes(data))


def test_the_sharded_file_layout():
    f = small(shards=3)
    tools.update(f, VALUES[:500])
    data = tools.dumps(f)
    magic, version, n, entries, error, members_sum, header_sum = \
        SHARDED_HEADER.unpack_from(data)
    assert (magic, version, n, entries, error) == (b"SIEVRIN\0", 3, 3, 20_000, 0.01)
    assert header_sum == xxh3(data[:40])
    at, sums = 48, []
    for shard in f.shards:
        member = tools.dumps(shard)
        assert data[at:at + len(member)] == member
        sums.append(MEMBER_HEADER.unpack_from(member)[-1])
        at += len(member)
    assert at == len(data)
    assert members_sum == xxh3(struct.pack(f"<{n}Q", *sums))


@pytest.mark.parametrize("via", ["bytes", "file", "pipe"])
def test_sharded_files_round_trip(via, tmp_path):
    f = small(shards=5)
    tools.update(f, VALUES)
    data = tools.dumps(f)
    path = tmp_path / "f.svf"
    if via == "bytes":
        g = tools.loads(bytearray(data))
    elif via == "file":
        tools.save(f, path)
        assert path.read_bytes() == data
        g = tools.load(path)
    else:
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(r)
            os.write(w, data)
            os._exit(0)
        os.close(w)
        g = tools.load(f"/dev/fd/{r}")
        os.close(r)
        os.waitpid(pid, 0)
    assert type(g) is ShardedBloom and tools.dumps(g) == data
    assert tools.check_many(g, VALUES) == [True] * len(VALUES)
    # A single filter's file is what it always was, and loads as a Bloom.
    assert type(tools.loads(tools.dumps(f.shards[0]))) is Bloom


def _small_sharded():
    f = ShardedBloom(3000, 0.2, shards=2)
    tools.update(f, VALUES[:10])
    return tools.dumps(f)


SHARDED = _small_sharded()


def test_every_single_bit_flip_is_refused(tmp_path):
    data = bytearray(SHARDED)
    path = tmp_path / "flipped.svf"
    for i in range(8 * len(data)):
        data[i >> 3] ^= 1 << (i & 7)
        with pytest.raises(ValueError):
            tools.loads(data)
        if i % 17 == 0:
            path.write_bytes(data)
            with pytest.raises(ValueError):
                tools.load(path)
        data[i >> 3] ^= 1 << (i & 7)
    assert tools.dumps(tools.loads(data)) == SHARDED


def test_every_truncation_and_excess_is_refused(tmp_path):
    path = tmp_path / "cut.svf"
    for cut in range(len(SHARDED)):
        with pytest.raises(ValueError, match="^truncated filter file"):
            tools.loads(SHARDED[:cut])
        if cut % 13 == 0:
            path.write_bytes(SHARDED[:cut])
            with pytest.raises(ValueError, match="^truncated filter file"):
                tools.load(path)
    for extra in (b"\0", bytes(100), SHARDED):
        with pytest.raises(ValueError, match="after its"):
            tools.loads(SHARDED + extra)
        path.write_bytes(SHARDED + extra)
        with pytest.raises(ValueError, match="after its"):
            tools.load(path)


def rebuilt(members, n=None, entries=3000, error=0.2, members_sum=None):
    """A sharded file of these member files, with right checksums unless
    members_sum is given."""
    sums = [MEMBER_HEADER.unpack_from(m)[-1] for m in members]
    if members_sum is None:
        members_sum = xxh3(struct.pack(f"<{len(sums)}Q", *sums))
    head = SHARDED_HEADER.pack(b"SIEVRIN\0", 3, len(members) if n is None else n,
                               entries, error, members_sum, 0)[:40]
    return head + struct.pack("<Q", xxh3(head)) + b"".join(members)


def members_of(data):
    out, at = [], 48
    while at < len(data):
        size = 64 + MEMBER_HEADER.unpack_from(data, at)[5]
        out.append(data[at:at + size])
        at += size
    return out


@pytest.mark.parametrize("make, words", [
    (lambda m: rebuilt(m[::-1],
                       members_sum=struct.unpack_from("<Q", rebuilt(m), 32)[0]),
     "its shards are not the ones its header names"),
    (lambda m: rebuilt(m, n=0), "holds 0 shards, not 1 to 1024"),
    (lambda m: rebuilt(m, n=1025), "holds 1025 shards"),
    (lambda m: rebuilt(m, n=3), "ends after 2 of its 3 shards"),
    (lambda m: rebuilt(m, n=1), "after its last shard"),
    (lambda m: rebuilt(m, entries=3001), "do not make a filter of 3001"),
    (lambda m: rebuilt(m, entries=0), "entries must be at least 1"),
    (lambda m: rebuilt([m[0], tools.dumps(Bloom(1500, 0.3))]),
     "shard 1 differs from shard 0 in error: 0.3, not 0.2"),
    (lambda m: rebuilt([m[0], tools.dumps(Bloom(10, 0.2))]), "not ready"),
    (lambda m: rebuilt([m[0], m[1][:8] + b"\1\0\0\0" + m[1][12:]]),
     "shard of version 1, not 2|damaged"),
])
def test_sharded_files_that_do_not_hold_a_filter(make, words, tmp_path):
    data = make(members_of(SHARDED))
    with pytest.raises(ValueError, match=words):
        tools.loads(data)
    path = tmp_path / "bad.svf"
    path.write_bytes(data)
    with pytest.raises(ValueError, match=words):
        tools.load(path)


def test_a_version_1_member_is_refused():
    member = members_of(SHARDED)[1]
    s = MEMBER_HEADER.unpack_from(member)
    v1 = struct.pack("<8sIIdIIIId", s[0], 1, *s[2:9]) + member[64:]
    with pytest.raises(ValueError, match="holds a shard of version 1, not 2"):
        tools.loads(rebuilt([members_of(SHARDED)[0], v1]))


def test_the_largest_sharded_filter_sizes():
    """Sized, not filled: 2 * 10^9 entries at 1 % in 9 shards of just under
    2^31 bits, some 2.4 GB in all."""
    f = ShardedBloom(2_000_000_000, 0.01)
    assert len(f.shards) == 9
    words = repr(f).split()
    assert words[3:6] == ["9", "filters", "of"]
    assert int(words[6]) == 222_222_223
    bits = int(words[8])
    assert bits < 2**31 and 2.35e9 < 9 * bits / 8 < 2.45e9
