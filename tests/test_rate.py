"""The false-positive rate a filter actually gives: probe i of a value is
(a + i*b) mod 2^32 mod bits, so the lowest 2^32 mod bits bits take one
residue more than the others.  false_positive_rate against a model worked
out here from the filter's own sizes, against rates measured on filters
where the unevenness shows, and ShardedBloom's default shard count, which
keeps each shard within 2 % of its rate."""
import math

import pytest

import sievrin
import sievrin_tools as tools

Bloom = sievrin.Bloom
ShardedBloom = tools.ShardedBloom
state = tools.state
SPAN = 2**32


def model(bits, hashes, values, even=False):
    """The rate after `values` values: the bits of each class fill as the
    residues that reach them say, a probe finds its bit set with the fill
    weighted by those residues, and the probes of a value are independent."""
    if even:
        classes = [(bits, 1 / bits)]
    else:
        q, r = divmod(SPAN, bits)
        classes = [(r, (q + 1) / SPAN), (bits - r, q / SPAN)]
    found = sum(count * p * -math.expm1(values * hashes * math.log1p(-p))
                for count, p in classes if count)
    return found ** hashes


def rate_of(bloom, values):
    s = state(bloom)
    return model(s.bits, s.hashes, values)


@pytest.mark.parametrize("entries, error", [
    (1000, 0.01), (1000, 0.5), (12_345, 0.001), (10**6, 0.01), (10**7, 1e-6),
    (100_000_000, 0.01), (179_445_959, 0.01), (200_000_000, 0.01),
    (224_000_000, 0.01), (119_630_639, 0.001),
])
def test_the_rate_is_that_of_the_filters_sizes(entries, error):
    # Sized, not filled: the arrays are never touched.
    bloom = Bloom(entries, error)
    for values in (entries, entries // 3, 0, 5 * entries):
        assert tools.false_positive_rate(entries, error, values) == \
            pytest.approx(rate_of(bloom, values), rel=1e-9, abs=1e-300)
    assert tools.false_positive_rate(entries, error) == \
        tools.false_positive_rate(entries, error, values=entries)


def test_small_filters_give_the_rate_they_are_sized_for():
    for entries in (1000, 10**4, 10**5, 10**6):
        for error in (0.1, 0.01, 0.001):
            s = state(Bloom(entries, error))
            even = model(s.bits, s.hashes, entries, even=True)
            got = tools.false_positive_rate(entries, error)
            assert got == pytest.approx(even, rel=1e-4)
            # The sizing's rounding of hashes and bits, a few percent at most.
            assert error * 0.97 < got < error * 1.06


def test_large_filters_give_more_than_they_are_sized_for():
    # 1.917e9 bits: 2^32 = 2 * bits + 461M, so a quarter of the bits take
    # three residues and the rest two.
    assert tools.false_positive_rate(200_000_000, 0.01) == \
        pytest.approx(0.01108, rel=1e-3)
    # Just under 2^31 bits: 2^32 is nearly twice bits, and probes are even.
    assert tools.false_positive_rate(224_000_000, 0.01) == \
        pytest.approx(0.01004, rel=1e-3)


@pytest.mark.parametrize("args, error, words", [
    ((999, 0.01), ValueError, "entries must be 1000 to 2147483647, not 999"),
    ((2**31, 0.01), ValueError, "not 2147483648"),
    ((1000, 0.0), ValueError, r"sievrin.Bloom\(1000, 0.0\) is not a ready"),
    ((1000, 2.0), ValueError, "not a ready filter"),
    ((1000, float("nan")), ValueError, "not a ready filter"),
    ((300_000_000, 0.01), ValueError, "fewer than 2\\^31 bits"),
    ((1000, 0.01, -1), ValueError, "values must not be negative"),
    ((1000, 0.01, -10**400), ValueError, "values must not be negative"),
    ((1000, 0.01, 1.5), TypeError, None),
    ((1000, "0.01"), TypeError, None),
])
def test_sizes_that_give_no_filter_are_refused(args, error, words):
    with pytest.raises(error, match=words):
        tools.false_positive_rate(*args)


def test_edges_of_values():
    assert tools.false_positive_rate(1000, 0.01, 0) == 0.0
    assert tools.false_positive_rate(1000, 0.01, 10**400) == 1.0
    assert tools.false_positive_rate(1000, 1.0) == 1.0   # no probes
    assert tools.false_positive_rate(entries=1000, error=0.5, values=True) > 0


def measured(filter_, values, queries):
    step = 2_000_000
    for start in range(0, values, step):
        tools.update(filter_, map(str, range(start, min(values, start + step))))
    found = 0
    for start in range(0, queries, step):
        stop = min(queries, start + step)
        found += tools.count_present(filter_, map(str, range(-1 - start,
                                                             -1 - stop, -1)))
    return found / queries


# 1.72e9 bits, about 2^32 / 2.5: half the bits take three residues, half
# two, the most uneven a filter gets.  Some 215 MB and 120M adds per filter.
BIG_ENTRIES, BIG_ERROR, QUERIES = 119_630_639, 0.001, 3_000_000


def test_a_large_filter_gives_the_rate_computed_for_it():
    bloom = Bloom(BIG_ENTRIES, BIG_ERROR)
    s = state(bloom)
    assert 1.70e9 < s.bits < 1.74e9 and s.hashes == 10
    predicted = tools.false_positive_rate(BIG_ENTRIES, BIG_ERROR)
    even = model(s.bits, s.hashes, BIG_ENTRIES, even=True)
    assert predicted > 1.18 * even
    got = measured(bloom, BIG_ENTRIES, QUERIES)
    # About 3600 false positives: 1.7 % is one standard deviation.
    assert got == pytest.approx(predicted, rel=0.06)
    assert got > 1.1 * even


def test_the_default_shards_keep_the_rate_they_are_sized_for():
    f = ShardedBloom(BIG_ENTRIES, BIG_ERROR)
    n = len(f.shards)
    share = math.ceil(BIG_ENTRIES / n)
    s = state(f.shards[0])
    even = model(s.bits, s.hashes, share, even=True)
    assert n > 1
    assert tools.false_positive_rate(share, BIG_ERROR) <= 1.02 * max(even,
                                                                     BIG_ERROR)
    # One shard fewer would not do (the count is the fewest).
    fewer = math.ceil(BIG_ENTRIES / (n - 1))
    assert tools.false_positive_rate(fewer, BIG_ERROR) > 1.02 * BIG_ERROR
    # A shard holding its share answers as the whole filter does, at a
    # fraction of the adds.
    got = measured(f.shards[0], share, QUERIES)
    assert got == pytest.approx(tools.false_positive_rate(share, BIG_ERROR),
                                rel=0.06)
    assert got < 1.06 * BIG_ERROR
    # Shards given keep their count.
    assert len(ShardedBloom(BIG_ENTRIES, BIG_ERROR, shards=1).shards) == 1


@pytest.mark.parametrize("entries, error", [
    (150_000_000, 0.01), (179_445_959, 0.01), (200_000_000, 0.01),
    (224_000_000, 0.01), (1000, 0.01), (10**8, 0.03), (5 * 10**8, 1e-4),
])
def test_each_default_shard_is_within_2_percent(entries, error):
    """Sized, not filled (arrays of zero pages)."""
    f = ShardedBloom(entries, error)
    n = len(f.shards)
    share = math.ceil(entries / n)
    s = state(f.shards[0])
    limit = 1.02 * max(error, model(s.bits, s.hashes, share, even=True))
    assert rate_of(f.shards[0], share) <= limit
    # The fewest: no smaller count from the fewest ready ones meets it.
    for fewer in range(1, n):
        share = math.ceil(entries / fewer)
        if share < 2**31 and tools.is_ready(b := Bloom(share, error)):
            st = state(b)
            assert rate_of(b, share) > 1.02 * max(
                error, model(st.bits, st.hashes, share, even=True))
