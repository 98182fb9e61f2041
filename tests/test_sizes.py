"""sievrin_tools.sizes: a filter's sizes without its array, for every kind of
filter, against the state tuple that pickling takes (and, for a sharded
filter, the sums over its shards' state tuples)."""
import pytest

import sievrin
import sievrin_tools as tools
from conftest import state

Bloom, Sharded = sievrin.Bloom, tools.ShardedBloom
FIELDS = ("entries", "error", "bits", "bytes", "hashes", "bpe", "ready", "shards")


def expected(f):
    """The sizes worked out from the state tuples of f (or of its shards)."""
    if isinstance(f, (Sharded, tools.MappedShardedBloom)):
        shards = [state(s) for s in f.shards]
        entries, error = f.__reduce__()[1][:2]
        return (entries, error, sum(s[2] for s in shards), sum(s[3] for s in shards),
                shards[0][4], shards[0][5], 1, len(shards))
    s = state(f)
    return s[:6] + (s[7], 1)


def filled(f):
    tools.update(f, [f"value {i}" for i in range(500)])
    return f


def odd_fields():
    # 2^32 + 7 entries: the record keeps their low 32 bits, as its state does.
    f = Bloom(1000, 0.01)
    f._populate(2**32 + 7, 0.5, 4000, 500, 1, 1.5, bytes(500), 1)
    return f


FILTERS = {
    "bloom": lambda: filled(Bloom(20_000, 0.001)),
    "narrowed entries": lambda: Bloom(4_300_000_000, 0.01),   # 5,032,704 entries
    "not ready": lambda: Bloom(10, 0.01),
    "odd fields": odd_fields,
    "no probes": lambda: Bloom(1000, 1.0),
    "sharded": lambda: filled(Sharded(20_001, 0.01, shards=3)),
    "one shard": lambda: Sharded(1000, 0.2),
}


@pytest.mark.parametrize("name", FILTERS)
def test_sizes_are_the_state_without_the_array(name):
    f = FILTERS[name]()
    sizes = tools.sizes(f)
    assert type(sizes) is tools.Sizes and sizes._fields == FIELDS
    assert tuple(sizes) == expected(f)
    # Bit for bit: the floats too (NaN is never one of them here).
    assert [type(x) for x in sizes] == [int, float, int, int, int, float, int, int]


@pytest.mark.parametrize("name", ["bloom", "sharded", "one shard"])
def test_a_mapped_filter_has_the_sizes_of_the_loaded_one(name, tmp_path):
    f = FILTERS[name]()
    path = tmp_path / "f.svf"
    tools.save(f, path)
    mapped = tools.open_mapped(path)
    assert tools.sizes(mapped) == tools.sizes(tools.load(path)) == tools.sizes(f)
    assert tuple(tools.sizes(mapped)) == expected(mapped)
    mapped.close()
    # A closed mapping is refused as by every reader, its shards' too.
    with pytest.raises(ValueError, match=r"^sizes\(\) argument 1 is a mapped filter "
                                         "that is closed$"):
        tools.sizes(mapped)
    for shard in getattr(mapped, "shards", ()):
        with pytest.raises(ValueError, match="closed"):
            tools.sizes(shard)


@pytest.mark.parametrize("change, words", [
    (lambda s: s.__init__(10, 0.01), "shard 1 is a filter that is not ready"),
    (lambda s: s.__init__(6667, 0.02), "shard 1 differs from shard 0 in error"),
    (lambda s: s._populate(*state(Bloom(7000, 0.01))),
     "shard 1 differs from shard 0 in bits"),
])
def test_a_sharded_filter_whose_shard_was_sized_anew_is_refused(change, words):
    # Its totals would no longer describe one filter: as its writers do, sizes
    # names the shard.
    f = Sharded(20_001, 0.01, shards=3)
    change(f.shards[1])
    with pytest.raises(ValueError, match=r"^sizes\(\) " + words):
        tools.sizes(f)


def test_shards_all_sized_anew_are_refused():
    f = Sharded(20_001, 0.01, shards=3)
    for shard in f.shards:
        shard.__init__(5000, 0.01)
    with pytest.raises(ValueError, match=r"^sizes\(\) shards of 5000 entries at error "
                                         r"0.01 do not make a filter of 20001 entries"):
        tools.sizes(f)


@pytest.mark.parametrize("arg, error, words", [
    (5, TypeError, "sizes() argument 1 must be sievrin.Bloom, not int"),
    (None, TypeError, "sizes() argument 1 must be sievrin.Bloom, not NoneType"),
    (Bloom.__new__(Bloom), ValueError,
     "sizes() argument 1 is a Bloom object that is not initialized"),
])
def test_other_objects_are_refused(arg, error, words):
    with pytest.raises(error) as e:
        tools.sizes(arg)
    assert str(e.value) == words
