"""Each probe's bit index is ((a + i*b) mod 2^32) mod bits.  The core takes
the remainder by two multiplications with a constant derived from bits
instead of a division; these tests check, for many bit counts and random
values, that every probe lands on exactly the bit that the plain remainder
gives: through the exported functions (the constant derived per call) and
through the Bloom type (the constant cached beside the record), on small
filters and on large ones, whose probes are fetched ahead."""
import ctypes
import os
import random
import shutil
import subprocess

import pytest

from conftest import Record, oracle_array, oracle_probes, randbytes
from sievrin import Bloom

MASK64 = (1 << 64) - 1


def values(rng, n):
    return [randbytes(rng, rng.randrange(0, 40)) for _ in range(n)]


# Bit counts at the edges of the method: tiny moduli, powers of two and
# their neighbours, divisors close to 2^32 / k, and the largest int.
EDGE_BITS = sorted({1, 2, 3, 5, 7, 8, 9, 10, 63, 64, 65, 9585, 95850584,
                    641, 6700417, 2**16 - 1, 2**16, 2**16 + 1,
                    2**20 - 1, 2**20, 2**20 + 1, 2**23 + 3, 2**24 - 1,
                    2**30 - 1, 2**30, 2**30 + 1, 3 << 29, 1431655765,
                    1431655766, 858993459, 2**31 - 2, 2**31 - 1})


def test_the_method_is_the_remainder():
    # The identity itself, in exact integer arithmetic, for the x where a
    # method of this kind goes wrong first: around multiples of d and at
    # the ends of the 32-bit range.
    rng = random.Random(1)
    ds = EDGE_BITS + [rng.randrange(1, 2**31) for _ in range(300)]
    for d in ds:
        magic = (MASK64 // d + 1) & MASK64
        xs = {0, 1, 2**31 - 1, 2**31, 2**32 - 2, 2**32 - 1}
        top = (2**32 - 1) // d
        for q in (1, 2, 3, top // 2, top - 1, top):
            for delta in (-1, 0, 1):
                x = q * d + delta
                if 0 <= x < 2**32:
                    xs.add(x)
        xs.update(rng.randrange(2**32) for _ in range(50))
        for x in xs:
            low = (magic * x) & MASK64
            assert (low * d) >> 64 == x % d, (x, d)


ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CHECK_SOURCE = os.path.join(ROOT, "tests", "remainder", "remainder_check.cpp")
CXX = shutil.which("g++") or shutil.which("c++")

# Divisors checked for every 32-bit x (a few seconds each): 1, where the
# constant wraps to 0; 3; the bits of a 10,000,000-entry filter at 1 %;
# about 2^32 / 3; and the largest bit count, where the method's error term
# comes closest to giving a wrong quotient.
EXHAUSTIVE_BITS = [1, 3, 95850584, 1431655765, 2**31 - 1]


@pytest.fixture(scope="module")
def remainder_check(tmp_path_factory):
    """The core's remainder compiled from bloom.cpp with -O3, as the module
    is built."""
    if CXX is None:
        pytest.skip("no C++ compiler (g++ or c++) on PATH")
    # The wheel checks run the suite with xxHash's files hidden.
    header = subprocess.run([CXX, "-x", "c++", "-fsyntax-only", "-"],
                            input="#include <xxhash.h>\n",
                            capture_output=True, text=True)
    if header.returncode != 0:
        pytest.skip("xxhash.h is not installed (or is hidden) here")
    out = tmp_path_factory.mktemp("remainder") / "remainder_check"
    build = subprocess.run(
        [CXX, "-std=c++20", "-O3", "-Wall", "-Wextra", "-Wpedantic",
         "-I", ROOT, "-o", str(out), CHECK_SOURCE],
        capture_output=True, text=True)
    assert build.returncode == 0, build.stderr
    assert build.stderr == "", build.stderr
    return str(out)


def test_compiled_remainder_is_exact_for_every_x(remainder_check):
    # Every 32-bit x for each divisor, four processes at a time (a few
    # seconds each).
    pending = list(EXHAUSTIVE_BITS)
    running = []
    while pending or running:
        while pending and len(running) < 4:
            d = pending.pop()
            running.append((d, subprocess.Popen(
                [remainder_check, "all", str(d)], stdout=subprocess.PIPE,
                text=True)))
        d, proc = running.pop(0)
        out, _ = proc.communicate(timeout=600)
        assert (proc.returncode, out) == (0, "ok\n"), (d, out)


def test_compiled_remainder_is_exact_for_random_operands(remainder_check):
    out = subprocess.run([remainder_check, "random", "50000000"],
                         capture_output=True, text=True, timeout=600)
    assert (out.returncode, out.stdout) == (0, "ok\n")


@pytest.fixture(scope="module")
def libc():
    lib = ctypes.CDLL(None)
    lib.calloc.restype = ctypes.c_void_p
    lib.calloc.argtypes = [ctypes.c_size_t, ctypes.c_size_t]
    lib.free.argtypes = [ctypes.c_void_p]
    return lib


@pytest.mark.parametrize("bits", EDGE_BITS)
def test_exported_functions_probe_the_remainder(core, libc, bits):
    # A record over an array of our own (zero pages until written, so even
    # 2^31 - 1 bits cost little): after adding a value, each of its probed
    # bits is set; it is then cleared again, so that the array stays empty
    # and the next value is judged on its own bits alone.
    nbytes = bits // 8 + (bits % 8 != 0)
    base = libc.calloc(nbytes, 1)
    assert base
    rec = Record(entries=1000, error=0.01, bits=bits, bytes=nbytes, hashes=9,
                 bpe=1.0, ready=1)
    rec.bf = ctypes.cast(base, ctypes.POINTER(ctypes.c_ubyte))
    try:
        rng = random.Random(bits)
        for value in values(rng, 150):
            want = oracle_probes(value, bits, 9)
            assert core.bloom_check(rec, value, len(value)) == 0
            assert core.bloom_add(rec, value, len(value)) == 0
            for x in want:
                byte = ctypes.c_ubyte.from_address(base + (x >> 3))
                assert byte.value >> (x & 7) & 1, (value, x)
            assert core.bloom_check(rec, value, len(value)) == 1
            assert core.bloom_add(rec, value, len(value)) == 1
            for x in want:
                ctypes.c_ubyte.from_address(base + (x >> 3)).value = 0
    finally:
        rec.ready = 0
        libc.free(base)


def populate(bloom, bits, hashes):
    nbytes = bits // 8 + (bits % 8 != 0)
    bloom._populate(1000, 0.01, bits, nbytes, hashes, 9.5, bytes(nbytes), 1)
    return nbytes


def test_bloom_objects_probe_the_remainder():
    # One object, loaded again and again with other bit counts (small
    # filters and ones of several MiB, whose probes are fetched ahead; more
    # probes than are fetched ahead, too): the cached constant must follow
    # every change of bits, and the array must equal the one that the plain
    # remainder gives.
    rng = random.Random(7)
    cases = [(9585, 7), (1, 3), (2, 5), (7, 7), (2**20 + 1, 8),
             (2**23 + 3, 7), (95850584, 7), (2**24 - 1, 40), (9585, 7)]
    cases += [(rng.randrange(1, 2**22), rng.randrange(1, 12))
              for _ in range(40)]
    cases += [(rng.randrange(2**23, 2**26), rng.randrange(1, 40))
              for _ in range(4)]
    b = Bloom(1000, 0.01)
    for bits, hashes in cases:
        nbytes = populate(b, bits, hashes)
        added = values(rng, 60)
        for value in added:
            b.add(value)
        assert b.__reduce__()[1][6] == oracle_array(added, bits, nbytes, hashes), (
            bits, hashes)
        assert all(b.check(value) for value in added)
        absent = [v for v in values(rng, 200) if v not in added]
        want = oracle_array(added, bits, nbytes, hashes)
        for value in absent:
            expect = all(want[x >> 3] >> (x & 7) & 1
                         for x in oracle_probes(value, bits, hashes))
            assert b.check(value) is expect


def test_reinitialised_object_probes_its_new_bits():
    b = Bloom(1000, 0.01)
    b.add(b"abc")
    b.__init__(2000, 0.01)      # 19170 bits
    b.add(b"abc")
    assert b.__reduce__()[1][6] == oracle_array([b"abc"], 19170, 2397, 7)
