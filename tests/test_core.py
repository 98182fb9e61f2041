"""The filter core through its exported symbols: sizing a record, and the
XXH64 double-hashing probes of bloom_add / bloom_check."""
import ctypes
import json
import math
import os
import random
import subprocess
import sys

import pytest

from conftest import (CHILD_TIME_SCALE, NOT_READY_MESSAGE as MESSAGE, Record,
                      oracle_array, oracle_probes, randbytes)

NAN = float("nan")
INF = float("inf")
KEPT = "kept"           # the field must still hold the value it was seeded with
TESTS_DIR = os.path.dirname(os.path.abspath(__file__))

# Values seeded into a record before bloom_init, so that a field the call
# does not write is seen to keep them.
SEED = dict(entries=123456, error=12.5, bits=-777, bytes=-888, hashes=-999,
            bpe=3.25, ready=5)


# ---------------------------------------------------------------- helpers

def same_double(got, want):
    """Exact equality of doubles: NaN matches NaN, and the sign of a zero
    counts."""
    if math.isnan(want):
        return math.isnan(got)
    return got == want and math.copysign(1.0, got) == math.copysign(1.0, want)


def set_bits(array):
    return {i * 8 + j for i, byte in enumerate(array) for j in range(8)
            if byte >> j & 1}


def seed(rec, sentinel_array):
    for name, value in SEED.items():
        setattr(rec, name, value)
    rec.bf = ctypes.cast(sentinel_array, ctypes.POINTER(ctypes.c_ubyte))


def array_is_zero(rec, window=1 << 20):
    """True when the record's array is all zero; a large array is sampled at
    its start and its end."""
    if rec.bytes <= 4 * window:
        return rec.array() == bytes(rec.bytes)
    base = ctypes.addressof(rec.bf.contents)
    return (ctypes.string_at(base, window) == bytes(window) and
            ctypes.string_at(base + rec.bytes - window, window) == bytes(window))


def raw(rec):
    return ctypes.string_at(ctypes.addressof(rec), ctypes.sizeof(rec))


def fields(rec):
    return {name: getattr(rec, name) for name, _ in Record._fields_
            if name != "bf"}


def run_python_buffered(code, timeout=120):
    """Run code in a fresh interpreter whose C stdout is an ordinary fully
    buffered pipe (no PYTHONUNBUFFERED, which would make C stdio unbuffered
    too and hide a missing flush)."""
    env = {k: v for k, v in os.environ.items() if k != "PYTHONUNBUFFERED"}
    return subprocess.run([sys.executable, "-c", code], capture_output=True,
                          text=True, timeout=timeout * CHILD_TIME_SCALE,
                          env=env)


def run_core(body):
    """Run `body` in a fresh interpreter with `core` loaded and `Record`
    defined; it reports through `emit(obj)`, one JSON line each.  Returns
    (stdout lines that are not reports, reports, the CompletedProcess)."""
    code = (
        "import ctypes, json, sys\n"
        f"sys.path.insert(0, {TESTS_DIR!r})\n"
        "from conftest import load_core, Record\n"
        "core = load_core()\n"
        "def emit(obj):\n"
        "    print('@' + json.dumps(obj), flush=True)\n"
        + body
    )
    proc = run_python_buffered(code)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines(keepends=True)
    reports = [json.loads(line[1:]) for line in lines if line.startswith("@")]
    other = [line for line in lines if not line.startswith("@")]
    return other, reports, proc


# ----------------------------------------------------------------- sizing

# entries, error, bpe, bits, bytes, hashes, status, outcome
#   outcome "ready": ready 1 with a zero-filled array of `bytes` bytes
#   outcome "failed": ready 0, bf null, every sizing field written
#   outcome "rejected": ready 0, nothing else written (KEPT)
# For the unrepresentable bit counts (NaN, infinite or beyond the int range)
# bits and bytes are 0, and hashes is 0 unless its ceiling is representable.
SIZING = [
    pytest.param(1000, 0.01, 9.585058377367446, 9585, 1199, 7, 0, "ready",
                 id="1000-0.01"),
    pytest.param(1000, 0.001, 14.37758756605117, 14377, 1798, 10, 0, "ready",
                 id="1000-0.001"),
    pytest.param(1000, 0.1, 4.792529188683723, 4792, 599, 4, 0, "ready",
                 id="1000-0.1"),
    pytest.param(1000, 0.25, 2.8853900817779294, 2885, 361, 3, 0, "ready",
                 id="1000-0.25-three-hashes"),
    pytest.param(1000, 0.5, 1.4426950408889647, 1442, 181, 2, 0, "ready",
                 id="1000-0.5-two-hashes"),
    pytest.param(10000, 0.0001, 19.17011675473489, 191701, 23963, 14, 0,
                 "ready", id="10000-0.0001"),
    pytest.param(1000000, 0.01, 9.585058377367446, 9585058, 1198133, 7, 0,
                 "ready", id="1000000-0.01"),
    pytest.param(1000, 1e-300, 1437.758756605117, 1437758, 179720, 997, 0,
                 "ready", id="1000-1e-300"),
    pytest.param(224000000, 0.01, 9.585058377367446, 2147053076, 268381635,
                 7, 0, "ready", id="224000000-0.01-largest"),
    pytest.param(999, 0.01, KEPT, KEPT, KEPT, KEPT, 1, "rejected",
                 id="999-rejected"),
    pytest.param(0, 0.01, KEPT, KEPT, KEPT, KEPT, 1, "rejected",
                 id="0-rejected"),
    pytest.param(-1, 0.01, KEPT, KEPT, KEPT, KEPT, 1, "rejected",
                 id="minus1-rejected"),
    pytest.param(-2147483648, 0.01, KEPT, KEPT, KEPT, KEPT, 1, "rejected",
                 id="intmin-rejected"),
    pytest.param(1000, 0.0, KEPT, KEPT, KEPT, KEPT, 1, "rejected",
                 id="error-0.0-rejected"),
    pytest.param(1000, -0.0, KEPT, KEPT, KEPT, KEPT, 1, "rejected",
                 id="error-minus0.0-rejected"),
    pytest.param(1000, 1.0, -0.0, 0, 0, 0, 0, "ready",
                 id="1000-1.0-empty-array"),
    pytest.param(1000, 1.002, -0.0041585807660543175, -4, 1, 0, 0, "ready",
                 id="1000-1.002-negative-bits"),
    pytest.param(1000, 0.9999999, 2.0813690839785248e-07, 0, 0, 1, 0,
                 "ready", id="1000-0.9999999-no-bits-one-hash"),
    pytest.param(1000, 2.0, -1.4426950408889647, -1442, -179, -1, 1,
                 "failed", id="1000-2.0-negative-bytes"),
    pytest.param(1000, NAN, NAN, 0, 0, 0, 1, "failed", id="1000-nan"),
    pytest.param(1000, -0.5, NAN, 0, 0, 0, 1, "failed", id="1000-minus0.5"),
    pytest.param(1000, INF, -INF, 0, 0, 0, 1, "failed", id="1000-inf"),
    pytest.param(1000, -INF, NAN, 0, 0, 0, 1, "failed", id="1000-minus-inf"),
    pytest.param(225000000, 0.01, 9.585058377367446, 0, 0, 7, 1, "failed",
                 id="225000000-0.01-too-many-bits"),
]


@pytest.mark.parametrize(
    "entries, error, bpe, bits, nbytes, hashes, status, outcome", SIZING)
def test_sizing_table(core, record, entries, error, bpe, bits, nbytes, hashes,
                      status, outcome):
    sentinel = (ctypes.c_ubyte * 16)(*range(16))
    sentinel_addr = ctypes.addressof(sentinel)
    seed(record, sentinel)

    assert core.bloom_init(record, entries, error) == status

    want = dict(bpe=bpe, bits=bits, bytes=nbytes, hashes=hashes)
    if outcome == "rejected":
        want.update(entries=KEPT, error=KEPT)
    else:
        want.update(entries=entries, error=error)
    for name, value in want.items():
        got = getattr(record, name)
        if value is KEPT:
            value = SEED[name]
        if isinstance(value, float):
            assert same_double(got, value), (name, got, value)
        else:
            assert got == value, (name, got, value)

    if outcome == "ready":
        assert record.ready == 1
        assert record.bf, "a ready record, even an empty one, has an array"
        assert array_is_zero(record)
    else:
        assert record.ready == 0
        if outcome == "rejected":
            addr = ctypes.cast(record.bf, ctypes.c_void_p).value
            assert addr == sentinel_addr, "bf was written"
        else:
            assert not record.bf, "bf must be null after a failed sizing"
    assert bytes(sentinel) == bytes(range(16))


@pytest.mark.parametrize("error, hashes", [(0.5, 2), (0.25, 3)])
@pytest.mark.parametrize("entries", [1000, 4321, 1000000])
def test_hashes_round_up_just_above_whole_numbers(core, record, entries, error,
                                                  hashes):
    # bpe * 0.693147180559945 lands just above 1 and 2 with the two literals;
    # full-precision ln 2 constants would give 1 and 2 hashes instead.
    assert core.bloom_init(record, entries, error) == 0
    assert record.hashes == hashes


def sizing_model(entries, error):
    """bpe, bits, bytes and hashes of a sizing that fits, step by step in
    IEEE doubles with the two literals."""
    bpe = -(math.log(error) / 0.480453013918201)
    bits = int(float(entries) * bpe)               # truncation toward zero
    nbytes = (abs(bits) // 8) * (1 if bits >= 0 else -1) + (bits % 8 != 0)
    return bpe, bits, nbytes, math.ceil(bpe * 0.693147180559945)


def model_errors():
    rng = random.Random(7)
    errors = [0.5000000000000001, 0.2500000000000001, 0.12500000000000006]
    for k in range(1, 60):
        p = 2.0 ** -k
        errors += [p, p - 2.0 ** (-k - 53), p + 2.0 ** (-k - 52)]    # p's neighbours
    errors += [rng.random() for _ in range(300)]
    errors += [10 ** -rng.uniform(0, 300) for _ in range(300)]
    errors += [1 + rng.random() * 0.004 for _ in range(50)]
    return errors


def test_sizing_follows_the_formulas(core, record):
    # Near powers of two the hash count hangs on the last bit of the
    # 0.693147180559945 literal (0.5000000000000001 gives 1 hash with it, 2
    # with the full-precision ln 2).
    rng = random.Random(11)
    for error in model_errors():
        entries = rng.randrange(1000, 20000)
        bpe, bits, nbytes, hashes = sizing_model(entries, error)
        status = core.bloom_init(record, entries, error)
        got = (record.bpe, record.bits, record.bytes, record.hashes)
        assert same_double(got[0], bpe) and got[1:] == (bits, nbytes, hashes), \
            (entries, error, got)
        assert status == (0 if nbytes >= 0 else 1), (entries, error)
        core.bloom_free(record)


INIT_CASES = [(1000, 0.01), (10000, 0.0001), (1000, 1.0), (1000, 0.9999999),
              (999, 0.01), (1000, 0.0), (1000, 2.0), (1000, NAN),
              (225000000, 0.01)]


@pytest.mark.parametrize("entries, error", INIT_CASES)
@pytest.mark.parametrize("cache_size", [0, 1, 4096, 2**31, 2**32 - 1])
def test_init_size_is_init(core, entries, error, cache_size):
    plain, sized = Record(), Record()
    sentinel = (ctypes.c_ubyte * 4)()
    seed(plain, sentinel)
    seed(sized, sentinel)
    try:
        status = core.bloom_init(plain, entries, error)
        assert core.bloom_init_size(sized, entries, error, cache_size) == status
        got, want = fields(sized), fields(plain)
        for name in want:
            value = want[name]
            if isinstance(value, float):
                assert same_double(got[name], value), name
            else:
                assert got[name] == value, name
        if plain.ready:
            assert sized.bf and sized.array() == plain.array()
        else:
            assert bool(sized.bf) == bool(plain.bf)
    finally:
        core.bloom_free(plain)
        core.bloom_free(sized)


@pytest.mark.parametrize("entries, error", [(999, 0.01), (1000, 0.0),
                                            (1000, 2.0), (1000, NAN),
                                            (225000000, 0.01)])
def test_failed_sizing_of_ready_record_leaves_it_not_ready(
        core, record, entries, error, capfd):
    # ready is the first write on every path: a record that was ready and is
    # sized again with bad arguments ends up not ready.
    assert core.bloom_init(record, 1000, 0.01) == 0
    old = ctypes.cast(record.bf, ctypes.c_void_p).value
    assert core.bloom_init(record, entries, error) == 1
    assert record.ready == 0
    assert core.bloom_check(record, b"abc", 3) == -1
    assert capfd.readouterr().out == MESSAGE.format(
        hex(ctypes.addressof(record)))
    # The caller still owns the old array: bloom_init never releases it.
    ctypes.CDLL(None).free(ctypes.c_void_p(old))


def test_init_reads_no_field_before_writing_it():
    # A record full of garbage (a wild bf and a non-zero ready) is sized as
    # usual; a rejected call on one writes only ready.
    _, reports, _ = run_core("""
def garbage():
    rec = Record()
    ctypes.memset(ctypes.addressof(rec), 0xFF, ctypes.sizeof(rec))
    return rec

rec = garbage()
status = core.bloom_init(rec, 1000, 0.01)
emit([status, rec.entries, rec.error, rec.bits, rec.bytes, rec.hashes,
      rec.bpe, rec.ready, rec.array() == bytes(rec.bytes)])
core.bloom_free(rec)

rec = garbage()
def raw(rec):
    return ctypes.string_at(ctypes.addressof(rec), ctypes.sizeof(rec))

before = raw(rec)
status = core.bloom_init(rec, 999, 0.01)
after = raw(rec)
ready_at = Record.ready.offset
changed = [i for i in range(len(before)) if before[i] != after[i]]
emit([status, rec.ready, changed, list(range(ready_at, ready_at + 4))])
""")
    assert reports[0] == [0, 1000, 0.01, 9585, 1199, 7, 9.585058377367446, 1,
                          True]
    status, ready, changed, ready_bytes = reports[1]
    assert (status, ready) == (1, 0)
    assert set(changed) <= set(ready_bytes)


def test_second_init_gives_fresh_zeroed_array(core, record):
    assert core.bloom_init(record, 1000, 0.01) == 0
    for i in range(500):
        core.bloom_add(record, b"value %d" % i, len(b"value %d" % i))
    assert any(record.array())
    core.bloom_free(record)

    assert core.bloom_init(record, 1000, 0.01) == 0
    assert record.ready == 1
    assert (record.bits, record.bytes, record.hashes) == (9585, 1199, 7)
    assert record.array() == bytes(1199)
    assert core.bloom_check(record, b"value 1", 7) == 0

    core.bloom_free(record)
    assert core.bloom_init(record, 10000, 0.0001) == 0
    assert (record.bits, record.bytes, record.hashes) == (191701, 23963, 14)
    assert record.array() == bytes(23963)


# ---------------------------------------------------------------- probing

ABC_BYTES = {440: 0x08, 489: 0x01, 501: 0x10, 1051: 0x04, 1063: 0x40,
             1076: 0x04, 1112: 0x08}
EMPTY_BITS = [386, 2909, 1323, 3846, 2260, 4783, 3197]


@pytest.fixture
def ready(core, record):
    """A record sized for 1000 entries at 0.01: 9585 bits, 7 hashes."""
    assert core.bloom_init(record, 1000, 0.01) == 0
    return record


def test_worked_example_abc(core, ready):
    assert core.bloom_check(ready, b"abc", 3) == 0
    assert core.bloom_add(ready, b"abc", 3) == 0
    array = ready.array()
    assert {i: b for i, b in enumerate(array) if b} == ABC_BYTES
    assert core.bloom_check(ready, b"abc", 3) == 1
    assert core.bloom_add(ready, b"abc", 3) == 1
    assert ready.array() == array


def test_probe_sum_wraps_before_remainder(core, ready):
    # Probe 2 of "abc": 1336732510 + 2 * 2939518704 wraps to 2920802622, bit
    # 3912; the unwrapped sum would give bit 9388.
    core.bloom_add(ready, b"abc", 3)
    bits = set_bits(ready.array())
    assert 3912 in bits
    assert 9388 not in bits


def test_empty_value_bits(core, ready):
    assert core.bloom_add(ready, b"abc", 3) == 0
    assert core.bloom_check(ready, b"", 0) == 0
    core.bloom_free(ready)

    assert core.bloom_init(ready, 1000, 0.01) == 0
    assert core.bloom_add(ready, b"", 0) == 0
    assert set_bits(ready.array()) == set(EMPTY_BITS)
    assert core.bloom_check(ready, b"", 0) == 1
    # The oracle gives the same indices in the same order.
    assert oracle_probes(b"", 9585, 7) == EMPTY_BITS


def random_values(rng, count):
    lengths = [0, 1, 2, 3, 4, 7, 8, 15, 16, 31, 32, 33, 63, 64, 65, 100000,
               1 << 20]
    lengths += [rng.randrange(0, 64) for _ in range(count // 2)]
    lengths += [rng.randrange(64, 5000) for _ in range(count - len(lengths))]
    return [randbytes(rng, n) for n in lengths]


ORACLE_SIZES = [(1000, 0.01), (10000, 0.0001), (1000, 0.5), (1000, 1e-300),
                (1234567, 0.02)]


@pytest.mark.parametrize("entries, error", ORACLE_SIZES)
def test_one_value_sets_oracle_bits(core, entries, error):
    rng = random.Random(f"{entries}/{error}")
    rec = Record()
    for value in random_values(rng, 300):
        assert core.bloom_init(rec, entries, error) == 0
        try:
            assert core.bloom_check(rec, value, len(value)) == 0
            assert core.bloom_add(rec, value, len(value)) == 0
            want = oracle_array([value], rec.bits, rec.bytes, rec.hashes)
            assert rec.array() == want, f"value of {len(value)} bytes"
            assert core.bloom_check(rec, value, len(value)) == 1
        finally:
            core.bloom_free(rec)


@pytest.mark.parametrize("entries, error", [(1000, 0.5), (1000, 0.1)])
def test_answers_follow_oracle_on_a_crowded_filter(core, record, entries,
                                                   error):
    # A small filter filled well past its size: bloom_add reports 1 exactly
    # when every probed bit was set before the call, and bloom_check answers
    # 1 for values never added whose bits are all set.
    rng = random.Random(error)
    assert core.bloom_init(record, entries, error) == 0
    bits, nbytes, hashes = record.bits, record.bytes, record.hashes
    model = bytearray(nbytes)

    def in_model(value):
        return all(model[x >> 3] >> (x & 7) & 1
                   for x in oracle_probes(value, bits, hashes))

    repeats = 0
    for _ in range(800):
        value = randbytes(rng, rng.randrange(0, 40))
        want = int(in_model(value))
        repeats += want
        assert core.bloom_add(record, value, len(value)) == want
        for x in oracle_probes(value, bits, hashes):
            model[x >> 3] |= 1 << (x & 7)
    assert record.array() == bytes(model)
    assert repeats, "the filter never filled up"

    false_positives = 0
    for _ in range(3000):
        value = b"other" + randbytes(rng, rng.randrange(0, 40))
        want = int(in_model(value))
        false_positives += want
        assert core.bloom_check(record, value, len(value)) == want
    assert 0 < false_positives < 3000
    assert record.array() == bytes(model), "bloom_check wrote the array"


def test_any_nonzero_ready_counts_as_ready(core, ready, capfd):
    ready.ready = 2
    assert core.bloom_add(ready, b"abc", 3) == 0
    ready.ready = -1
    assert core.bloom_add(ready, b"abc", 3) == 1
    assert core.bloom_check(ready, b"abc", 3) == 1
    assert {i: b for i, b in enumerate(ready.array()) if b} == ABC_BYTES
    assert capfd.readouterr().out == ""


# --------------------------------------------------------- not-ready records

def not_ready_by_rejection(core, rec, array):
    """A record that bloom_init rejected, its other fields set as if it had
    been sized for 1000 entries at 0.01 over `array`."""
    assert core.bloom_init(rec, 999, 0.01) == 1
    rec.bits, rec.bytes, rec.hashes = 9585, 1199, 7
    rec.bf = ctypes.cast(array, ctypes.POINTER(ctypes.c_ubyte))


@pytest.mark.parametrize("value", [b"abc", b"", b"\x00" * 100])
def test_not_ready_record_prints_and_returns_minus_one(core, record, value,
                                                       capfd):
    array = (ctypes.c_ubyte * 1199)()
    not_ready_by_rejection(core, record, array)
    before = raw(record)
    line = MESSAGE.format(hex(ctypes.addressof(record)))

    assert core.bloom_add(record, value, len(value)) == -1
    assert capfd.readouterr().out == line
    assert core.bloom_check(record, value, len(value)) == -1
    assert core.bloom_add(record, value, len(value)) == -1
    assert capfd.readouterr().out == line * 2
    assert bytes(array) == bytes(1199)
    assert raw(record) == before


def test_freed_record_is_not_ready(core, ready, capfd):
    core.bloom_free(ready)
    line = MESSAGE.format(hex(ctypes.addressof(ready)))
    assert core.bloom_check(ready, b"abc", 3) == -1
    assert core.bloom_add(ready, b"abc", 3) == -1
    assert capfd.readouterr().out == line * 2


def test_message_reaches_fd1_in_order_with_other_output():
    # The message is flushed at once: it comes before what the interpreter
    # prints after the call, although stdout is a fully buffered pipe.
    other, _, _ = run_core("""
rec = Record()
core.bloom_init(rec, 999, 0.01)
print("before", flush=True)
core.bloom_check(rec, b"x", 1)
print("after", flush=True)
core.bloom_add(rec, b"x", 1)
print("address", hex(ctypes.addressof(rec)), flush=True)
""")
    address = other[-1].split()[1]
    line = MESSAGE.format(address)
    assert other == ["before\n", line, "after\n", line,
                     f"address {address}\n"]


# -------------------------------------------------- degenerate ready records

@pytest.mark.parametrize("error", [1.0, 1.002])
def test_no_hashes_answers_one(core, record, error, capfd):
    assert core.bloom_init(record, 1000, error) == 0
    assert record.hashes == 0
    before = record.array()
    for value in (b"", b"abc", b"never added", os.urandom(1000)):
        assert core.bloom_check(record, value, len(value)) == 1
        assert core.bloom_add(record, value, len(value)) == 1
    assert record.array() == before
    assert capfd.readouterr().out == ""


def test_degenerate_records_answer_one_without_reading_the_array():
    # bf is null in every crafted record, so any read of the array faults.
    other, reports, _ = run_core("""
def crafted(bits, nbytes, hashes):
    rec = Record()
    rec.bits, rec.bytes, rec.hashes, rec.ready = bits, nbytes, hashes, 1
    return rec

for bits, nbytes, hashes in [(9585, 1199, 0), (0, 0, 1), (0, 0, 7),
                             (-5, 0, 3), (-2147483648, 0, 7)]:
    rec = crafted(bits, nbytes, hashes)
    emit([core.bloom_check(rec, b"abc", 3), core.bloom_add(rec, b"abc", 3),
          core.bloom_check(rec, b"", 0)])

# What bloom_init makes of 1000 entries at 0.9999999: no bits, one hash.
rec = Record()
emit([core.bloom_init(rec, 1000, 0.9999999), rec.bits, rec.bytes,
      rec.hashes])
emit([core.bloom_check(rec, b"abc", 3), core.bloom_add(rec, b"abc", 3),
      core.bloom_add(rec, b"", 0), core.bloom_check(rec, b"zz", 2)])
core.bloom_free(rec)
""")
    assert other == []
    assert reports[:5] == [[1, 1, 1]] * 5
    assert reports[5] == [0, 0, 0, 1]
    assert reports[6] == [1, 1, 1, 1]


def test_negative_length_is_refused_unread():
    # A null buffer with a negative length: hashing or reading it would
    # fault (or read about 2**64 bytes).
    other, reports, _ = run_core("""
rec = Record()
core.bloom_init(rec, 1000, 0.01)
for n in (-1, -2147483648):
    emit([core.bloom_check(rec, None, n), core.bloom_add(rec, None, n)])
emit(rec.array() == bytes(rec.bytes))
core.bloom_free(rec)

core.bloom_init(rec, 999, 0.01)
emit([hex(ctypes.addressof(rec)), core.bloom_check(rec, None, -1)])
emit(core.bloom_add(rec, None, -1))
""")
    assert reports[0] == [-1, -1]
    assert reports[1] == [-1, -1]
    assert reports[2] is True
    address, status = reports[3]
    assert status == -1 and reports[4] == -1
    # Only the not-ready record printed: twice, once for each call.
    assert other == [MESSAGE.format(address)] * 2
