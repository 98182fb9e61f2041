"""Stress: many threads on one filter and on filters of their own, objects
made and dropped by the hundred thousand, and resident memory that stays flat
over 100,000 constructions, re-initialisations and restores.

Run under the sanitizer build too (bash dev.sh asan), where the same loops
look for memory errors and leaks; the resident-memory checks are skipped
there, as the sanitizer keeps freed memory in quarantine on purpose."""
import copy
import json
import os
import pickle
import sys
import threading

import pytest

import sievrin
from conftest import run_python, state

Bloom = sievrin.Bloom
SANITIZED = bool(os.environ.get("SIEVRIN_SANITIZED"))
THREADS = 8


@pytest.fixture
def fast_switching():
    """Make the interpreter switch threads as often as it can."""
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(old)


def run_threads(target, count=THREADS):
    """Run target(index) on `count` threads that start together; re-raise
    the first exception any of them met."""
    errors = []
    barrier = threading.Barrier(count)

    def body(index):
        try:
            barrier.wait()
            target(index)
        except BaseException as exc:      # noqa: BLE001 - handed to the test
            errors.append(exc)

    threads = [threading.Thread(target=body, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]


def values_of(index, count=2000):
    return [f"thread {index} value {i}" if i % 2 else
            f"thread {index} value {i}".encode() for i in range(count)]


# 1.2 MB: past the size from which the core fetches all probes first.
SHARED_ENTRIES = 1_000_000


def test_threads_on_one_filter_lose_no_bit(fast_switching):
    shared = Bloom(SHARED_ENTRIES, 0.01)

    def work(index):
        for v in values_of(index):
            shared.add(v)
            assert shared.check(v) is True
            shared.check(v + (b"?" if isinstance(v, bytes) else "?"))

    run_threads(work)
    # Bits only ever get set, so the order of the adds does not matter: the
    # same values added on one thread give the same array.
    alone = Bloom(SHARED_ENTRIES, 0.01)
    for index in range(THREADS):
        for v in values_of(index):
            alone.add(v)
    assert state(shared) == state(alone)


def test_threads_with_filters_of_their_own(fast_switching):
    results = {}

    def work(index):
        mine = Bloom(20_000, 0.001)
        for v in values_of(index):
            mine.add(v)
        assert all(mine.check(v) for v in values_of(index))
        results[index] = state(mine)

    run_threads(work)
    for index, got in results.items():
        alone = Bloom(20_000, 0.001)
        for v in values_of(index):
            alone.add(v)
        assert got == state(alone)


def test_snapshots_taken_while_others_add_only_grow(fast_switching):
    """States reduced while other threads add are each a subset of the
    next one: no reduce sees a half-written array."""
    shared = Bloom(50_000, 0.01)
    snapshots = []

    def work(index):
        if index % 2:
            for v in values_of(index, 3000):
                shared.add(v)
        else:
            for _ in range(60):
                snapshots.append((index, state(shared)[6]))

    run_threads(work)
    final = int.from_bytes(state(shared)[6], "little")
    last = {}
    for index, array in snapshots:
        bits = int.from_bytes(array, "little")
        assert bits & final == bits
        assert bits & last.get(index, 0) == last.get(index, 0)
        last[index] = bits


def test_threads_making_copying_and_dropping_objects(fast_switching):
    template = Bloom(5000, 0.01)
    for v in values_of(99, 200):
        template.add(v)
    saved = state(template)

    def work(index):
        for i in range(150):
            b = Bloom(5000 + index, 0.01)
            b.add(f"{index}/{i}")
            if i % 3 == 0:
                b = pickle.loads(pickle.dumps(b, i % (pickle.HIGHEST_PROTOCOL + 1)))
            elif i % 3 == 1:
                b = copy.deepcopy(b)
            assert b.check(f"{index}/{i}") is True
            b._populate(*saved)
            assert all(b.check(v) for v in values_of(99, 200))
            b.__init__(1000 + i, 0.1)
            Bloom.__new__(Bloom)
            r = sievrin._init_tarnel_load_state(*saved)
            assert state(r) == saved

    run_threads(work)


def test_objects_made_and_dropped_by_the_hundred_thousand():
    """Every way an object can come and go, many times over: ready, not
    ready, record-less, re-initialised, restored."""
    saved = state(Bloom(1000, 0.01))
    for i in range(100_000):
        kind = i % 5
        if kind == 0:
            b = Bloom(1000 + i % 7, 0.01)
            b.add(i.to_bytes(4, "little"))
        elif kind == 1:
            b = Bloom(999, 0.01)           # not ready
        elif kind == 2:
            b = Bloom.__new__(Bloom)       # no record
        elif kind == 3:
            b = Bloom(2000, 0.5)
            b.__init__(3000, 0.25)
        else:
            b = sievrin._init_tarnel_load_state(*saved)
        del b


# --- resident memory ------------------------------------------------------

MEMORY_LOOPS = """
import json, sievrin
Bloom = sievrin.Bloom

def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096

MB_ENTRIES = 875_000          # 8,386,926 bits: a 1 MiB array

def construct(i):
    b = Bloom(MB_ENTRIES, 0.01)
    b.add(i.to_bytes(4, "little"))     # touches the array

one = Bloom(MB_ENTRIES, 0.01)
def reinit(i):
    one.__init__(MB_ENTRIES, 0.01)
    one.add(i.to_bytes(4, "little"))

bare = Bloom.__new__(Bloom)
def reinit_not_ready(i):
    bare.__init__(999, 0.01)

small = Bloom(50_000, 0.01)
small.add("kept")
small_state = small.__reduce__()[1]
def populate(i):
    small._populate(*small_state)

def restore(i):
    sievrin._init_tarnel_load_state(*small_state)

def rejected_populate(i):
    try:
        small._populate(*small_state[:6], b"", 1)
    except ValueError:
        pass

loops = {"construct": (construct, 100_000), "reinit": (reinit, 100_000),
         "reinit_not_ready": (reinit_not_ready, 100_000),
         "populate": (populate, 20_000), "restore": (restore, 20_000),
         "rejected_populate": (rejected_populate, 100_000)}
growth = {}
for name, (step, count) in loops.items():
    for i in range(2000):
        step(i)
    before = rss()
    for i in range(count):
        step(i)
    growth[name] = rss() - before
assert small.check("kept")
print(json.dumps(growth))
"""


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's quarantine keeps "
                    "freed memory resident on purpose")
def test_resident_memory_stays_flat():
    proc = run_python(MEMORY_LOOPS, timeout=600)
    assert proc.returncode == 0, proc.stderr
    growth = json.loads(proc.stdout)
    # A leaked 1 MiB array would add at least the 7 pages each add touches,
    # some 2.7 GiB here; a leaked record or Python object per call 5 MiB or
    # more.  Allocator noise is well under the bound.
    assert {k: v >> 20 for k, v in growth.items() if v > 4 << 20} == {}
