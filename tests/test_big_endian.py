"""The filter core built for a big-endian machine (s390x, run under qemu-user)
sets exactly the bits that the saved fixtures and the XXH64 oracle give,
answers a loaded fixture state as the oracle says, and picks the shards of
a sharded filter as the oracle does.

The core is cross-compiled once per session with tests/big_endian/driver.cpp,
which runs it from a script of commands.  SIEVRIN_BIG_ENDIAN_CORE names
another core source to build in place of bloom.cpp (to see that a faulty
core fails here)."""
import os
import pathlib
import pickle
import runpy
import shutil
import subprocess

import pytest

from conftest import oracle_array, oracle_probes

ROOT = pathlib.Path(__file__).resolve().parent.parent
DATA = ROOT / "tests" / "data"
CXX = "s390x-linux-gnu-g++"
XXHASH_H = pathlib.Path("/usr/include/xxhash.h")


def _values_in_fixtures():
    # The script that made the fixtures, run as a module: its VALUES only.
    return runpy.run_path(str(DATA / "make_pickles.py"))["VALUES"]


FIXTURE_VALUES = _values_in_fixtures()

# Every tail length of the hash (lanes of 8, 4 and 1 bytes, the 32-byte
# stripes), text beyond ASCII, and a long value.
VALUES = FIXTURE_VALUES + [bytes(range(n)) for n in range(1, 72)] + [
    "\u65e5\u672c\u8a9e", "\U0001f600", bytes(range(256)) * 5]

# Sizes for which the core probes a small array, one whose bit count is no
# multiple of 8, and one large enough to be fetched ahead.
SIZES = [(1000, 0.01), (12345, 0.003), (1_000_000, 0.01)]


class _StateReader(pickle.Unpickler):
    """Reads a pickled Bloom's state tuple without the module under test."""

    def find_class(self, module, name):
        if (module, name) == ("sievrin", "_init_tarnel_load_state"):
            return lambda *state: state
        return super().find_class(module, name)


def fixture_state(name):
    with open(DATA / name, "rb") as f:
        return _StateReader(f).load()


def qemu():
    for name in ("qemu-s390x", "qemu-s390x-static"):
        path = shutil.which(name)
        if path:
            return path
    return None


@pytest.fixture(scope="session")
def big_endian(tmp_path_factory):
    """Run a driver script on the big-endian build; returns output lines."""
    core = pathlib.Path(os.environ.get("SIEVRIN_BIG_ENDIAN_CORE",
                                       ROOT / "bloom.cpp"))
    missing = [what for what, ok in [
        (f"the core source {core}", core.exists()),
        (f"the cross compiler {CXX} (apt-get install g++-s390x-linux-gnu)",
         shutil.which(CXX)),
        ("qemu-s390x (apt-get install qemu-user)", qemu()),
        (f"the xxHash header {XXHASH_H} (apt-get install libxxhash-dev)",
         XXHASH_H.exists()),
    ] if not ok]
    if missing:
        pytest.skip("big-endian check not run: missing " + "; ".join(missing))

    work = tmp_path_factory.mktemp("big_endian")
    # Only xxhash.h goes on the include path, not the host's headers.
    include = work / "include"
    include.mkdir()
    (include / "xxhash.h").symlink_to(XXHASH_H)
    driver = work / "driver"
    build = subprocess.run(
        [CXX, "-std=c++20", "-O2", "-Wall", "-Wextra", "-Wpedantic", "-static",
         f"-I{ROOT}", f"-I{include}", str(core),
         str(ROOT / "tests" / "big_endian" / "driver.cpp"), "-o", str(driver)],
        capture_output=True, text=True, timeout=120)
    assert build.returncode == 0, build.stderr

    def run(commands):
        script = "".join(line + "\n" for line in commands)
        out = subprocess.run([qemu(), str(driver)], input=script,
                             capture_output=True, text=True, timeout=60)
        assert out.returncode == 0, out.stderr
        return out.stdout.splitlines()

    run.warnings = build.stderr
    return run


def as_hex(value):
    if isinstance(value, str):
        value = value.encode("utf-8")
    return value.hex() or "-"


def parse_dump(line):
    head, size, *pairs = line.split()
    assert head == "dump"
    array = bytearray(int(size))
    for pair in pairs:
        offset, byte = pair.split(":")
        array[int(offset)] = int(byte, 16)
    return bytes(array)


def test_build_is_big_endian_and_warning_free(big_endian):
    assert big_endian(["order"]) == ["order big"]
    assert big_endian.warnings == ""


@pytest.mark.parametrize("entries, error", SIZES)
def test_added_values_set_the_oracle_bits(big_endian, core, record,
                                          entries, error):
    # The sizing agrees with this machine's build, bpe to the last bit.
    assert core.bloom_init(record, entries, error) == 0
    sizing = (record.bits, record.bytes, record.hashes, record.bpe)

    out = big_endian([f"init {entries} {error!r}"]
                     + [f"add {as_hex(v)}" for v in VALUES]
                     + [f"check {as_hex(v)}" for v in VALUES] + ["dump"])
    status, bits, nbytes, hashes, bpe = out[0].split()[1:]
    assert status == "0"
    assert (int(bits), int(nbytes), int(hashes), float(bpe)) == sizing

    # bloom_add answers 1 exactly when every probe of the value was set.
    array = bytearray(record.bytes)
    expected = []
    for value in VALUES:
        probes = oracle_probes(value, record.bits, record.hashes)
        expected.append(int(all(array[x >> 3] >> (x & 7) & 1 for x in probes)))
        for x in probes:
            array[x >> 3] |= 1 << (x & 7)
    assert out[1:1 + len(VALUES)] == [f"add {r}" for r in expected]
    assert out[1 + len(VALUES):-1] == ["check 1"] * len(VALUES)
    assert parse_dump(out[-1]) == oracle_array(VALUES, record.bits,
                                               record.bytes, record.hashes)


@pytest.mark.parametrize("name", ["bloom_p0.pickle", "bloom_p5.pickle"])
def test_fixture_values_give_the_saved_array(big_endian, name):
    entries, error, bits, nbytes, hashes, bpe, array, ready = fixture_state(name)
    assert array == oracle_array(FIXTURE_VALUES, bits, nbytes, hashes)

    out = big_endian([f"init {entries} {error!r}"]
                     + [f"add {as_hex(v)}" for v in FIXTURE_VALUES] + ["dump"])
    status, *sizing, saved_bpe = out[0].split()[1:]
    assert status == "0"
    assert sizing == [str(bits), str(nbytes), str(hashes)]
    assert float(saved_bpe) == bpe
    assert parse_dump(out[-1]) == array


def test_loaded_fixture_answers_as_the_oracle(big_endian):
    entries, error, bits, nbytes, hashes, bpe, array, ready = fixture_state(
        "bloom_p5.pickle")
    # The fixture's values, and values never added: each is found exactly
    # when all of its probed bits are set in the saved array.
    values = FIXTURE_VALUES + [f"absent {i}" for i in range(200)]
    expected = [int(all(array[x >> 3] >> (x & 7) & 1
                        for x in oracle_probes(v, bits, hashes)))
                for v in values]
    assert expected[:len(FIXTURE_VALUES)] == [1] * len(FIXTURE_VALUES)
    assert 0 in expected

    out = big_endian([f"init {entries} {error!r}",
                      f"load {bits} {nbytes} {hashes} {bpe!r} {array.hex()} "
                      f"{ready}"]
                     + [f"check {as_hex(v)}" for v in values] + ["dump"])
    assert out[1] == "load"
    assert out[2:-1] == [f"check {r}" for r in expected]
    assert parse_dump(out[-1]) == array


def test_the_shard_rule_agrees_with_the_oracle(big_endian):
    """Which shard of a sharded filter holds a value (sharded.h): the same
    on a big-endian machine as the rule worked out from xxhash says."""
    from test_sharded import shard_oracle
    cases = [(n, v) for n in (1, 2, 3, 9, 1000, 1024) for v in VALUES]
    out = big_endian([f"shard {n} {as_hex(v)}" for n, v in cases])
    assert out == [f"shard {shard_oracle(v, n)}" for n, v in cases]
    assert len({line for line in out}) > 100
