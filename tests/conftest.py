"""Shared fixtures: the core through ctypes on the built module, and a way to
run code that may crash in a subprocess of its own."""
import ctypes
import fcntl
import os
import re
import resource
import subprocess
import sys
import textwrap

import pytest
import xxhash

import sievrin


needs_buffer_protocol = pytest.mark.skipif(
    sys.version_info < (3, 12),
    reason="a Python class can export a buffer (__buffer__) from 3.12 on")


def state(bloom):
    """The filter's state tuple, as pickling takes it."""
    return bloom.__reduce__()[1]


# What the core prints for a record that is not ready, with its address.
NOT_READY_MESSAGE = "bloom_check_add() -> bloom at {} not initialized!\n"
NOT_READY_RE = re.compile(
    r"bloom_check_add\(\) -> bloom at 0x[0-9a-f]+ not initialized!\n")


TESTS_DIR = os.path.dirname(os.path.abspath(__file__))

# The first lines of a child's code that imports from this file.
CHILD_IMPORTS = f"import sys\nsys.path.insert(0, {TESTS_DIR!r})\n"


def randbytes(rng, n):
    """rng.randbytes(n) (3.9 on), the same bytes on every version."""
    return rng.getrandbits(8 * n).to_bytes(n, "little") if n else b""


class Record(ctypes.Structure):
    """struct bloom, field for field."""
    _fields_ = [
        ("entries", ctypes.c_int),
        ("error", ctypes.c_double),
        ("bits", ctypes.c_int),
        ("bytes", ctypes.c_int),
        ("hashes", ctypes.c_int),
        ("bpe", ctypes.c_double),
        ("bf", ctypes.POINTER(ctypes.c_ubyte)),
        ("ready", ctypes.c_int),
    ]

    def array(self):
        """The record's bit array as bytes (the record must be ready)."""
        return ctypes.string_at(self.bf, self.bytes)


def load_core():
    lib = ctypes.CDLL(sievrin.__file__)
    rec = ctypes.POINTER(Record)
    value = [rec, ctypes.c_char_p, ctypes.c_int]
    signatures = {
        "bloom_init": ([rec, ctypes.c_int, ctypes.c_double], ctypes.c_int),
        "bloom_init_size": ([rec, ctypes.c_int, ctypes.c_double, ctypes.c_uint],
                            ctypes.c_int),
        "bloom_check": (value, ctypes.c_int),
        "bloom_add": (value, ctypes.c_int),
        "bloom_load_state": ([rec, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                              ctypes.c_double, ctypes.c_char_p, ctypes.c_int],
                             None),
        "bloom_print": ([rec], None),
        "bloom_free": ([rec], None),
        "bloom_version": ([], ctypes.c_char_p),
    }
    for name, (argtypes, restype) in signatures.items():
        fn = getattr(lib, name)
        fn.argtypes = argtypes
        fn.restype = restype
    return lib


@pytest.fixture(scope="session")
def core():
    """The exported core functions of the built shared object."""
    return load_core()


@pytest.fixture
def record(core):
    """A zeroed record, released after the test if it is still ready."""
    rec = Record()
    yield rec
    core.bloom_free(rec)


def oracle_probes(value, bits, hashes):
    """Bit indices of `value` (str as UTF-8, or bytes) in probe order, worked
    out from the independent xxhash package."""
    if isinstance(value, str):
        value = value.encode("utf-8")
    h = xxhash.xxh64_intdigest(value, seed=66)
    a, b = h & 0xFFFFFFFF, h >> 32
    return [((a + i * b) % 2**32) % bits for i in range(hashes)]


def oracle_array(values, bits, nbytes, hashes):
    """The array that adding `values` to an empty filter of this size gives."""
    array = bytearray(nbytes)
    for value in values:
        for x in oracle_probes(value, bits, hashes):
            array[x >> 3] |= 1 << (x & 7)
    return bytes(array)


def available_memory():
    """Bytes of memory available to a new allocation, 0 when unknown."""
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return 0


@pytest.fixture
def memory_turn(tmp_path_factory):
    """Taken by a test that needs gigabytes of memory.  Where suites run side
    by side (dev.sh wheels), SIEVRIN_MEMORY_LOCK names a lock file through
    which such tests take turns instead of running out of memory together;
    so do the workers of one pytest-xdist run, through a lock of their own
    when it names none."""
    path = os.environ.get("SIEVRIN_MEMORY_LOCK")
    run = os.environ.get("PYTEST_XDIST_TESTRUNUID")
    if not path and run:
        # (each worker's base folder lies in the one folder of the run)
        path = str(tmp_path_factory.getbasetemp().parent / "memory.lock")
    if not path:
        yield
        return
    with open(path, "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        yield


# Under qemu-user (the aarch64 checks) every child interpreter is emulated,
# and many run side by side: the children's time limits stretch to match.
CHILD_TIME_SCALE = 5 if os.environ.get("SIEVRIN_QEMU_USER") == "1" else 1


def run_python(code, timeout=120, imports=False):
    """Run code in a fresh interpreter; return the CompletedProcess.  With
    imports, the code can import from this file (address_space_cap)."""
    code = textwrap.dedent(code)
    if imports:
        code = CHILD_IMPORTS + code
    return subprocess.run([sys.executable, "-c", code],
                          capture_output=True, text=True,
                          timeout=timeout * CHILD_TIME_SCALE)


def run_ok(code, timeout=120):
    """Run code in a fresh interpreter, which must exit with status 0 after
    printing ok last; return the CompletedProcess."""
    proc = run_python(code, timeout)
    assert proc.returncode == 0, proc.stdout + proc.stderr[-3000:]
    assert proc.stdout.strip().endswith("ok"), proc.stdout + proc.stderr[-3000:]
    return proc


# A test that sets RLIMIT_AS: qemu-user (the aarch64 checks, which set
# SIEVRIN_QEMU_USER=1) maps the guest's memory without regard to it.
needs_rlimit_as = pytest.mark.skipif(
    os.environ.get("SIEVRIN_QEMU_USER") == "1",
    reason="qemu-user does not hold the guest's mappings to RLIMIT_AS")


class address_space_cap:
    """Within the block, the process may map only `room` bytes more than it
    has mapped on entry (RLIMIT_AS), so that a large allocation fails; for
    child interpreters, which import it from here."""

    def __init__(self, room):
        self.room = room

    def __enter__(self):
        with open("/proc/self/statm") as f:
            mapped = int(f.read().split()[0]) * resource.getpagesize()
        self.limits = resource.getrlimit(resource.RLIMIT_AS)
        resource.setrlimit(resource.RLIMIT_AS,
                           (mapped + self.room, self.limits[1]))
        return self

    def __exit__(self, *exc):
        resource.setrlimit(resource.RLIMIT_AS, self.limits)
        return False


