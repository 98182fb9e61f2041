"""Filters shipped to other processes by pickling, as process pools and
distributed engines do, and the memory cost of doing that many times."""
import multiprocessing
import os
from concurrent.futures import ProcessPoolExecutor

import pytest

import sievrin
from conftest import run_python

ADDED = [f"user-{i}@example.org" for i in range(2000)] + ["", b"\x00\xff"]
PROBED = ADDED + [f"user-{i}@example.net" for i in range(3000)]
METHODS = [m for m in ("spawn", "fork", "forkserver")
           if m in multiprocessing.get_all_start_methods()]
# A pool whose workers fail to take the filter would otherwise wait forever.
TIMEOUT = 120


def worker_answers(bloom, values):
    """Run in a worker: the filter's answers and state there."""
    return os.getpid(), [bloom.check(v) for v in values], bloom.__reduce__()[1]


def worker_adds(bloom, values):
    """Run in a worker: add values and send the filter back."""
    for value in values:
        bloom.add(value)
    return bloom


_pool_filter = None


def keep_filter(bloom):
    global _pool_filter
    _pool_filter = bloom


def pool_answers(values):
    return os.getpid(), [_pool_filter.check(v) for v in values]


def chunks(values, n):
    size = -(-len(values) // n)
    return [values[i:i + size] for i in range(0, len(values), size)]


@pytest.fixture(scope="module")
def bloom():
    b = sievrin.Bloom(20000, 0.01)
    for value in ADDED:
        b.add(value)
    return b


@pytest.fixture(scope="module")
def parent_answers(bloom):
    got = [bloom.check(v) for v in PROBED]
    assert all(got[:len(ADDED)])
    return got


@pytest.mark.parametrize("method", METHODS)
def test_executor_workers_answer_as_the_parent(bloom, parent_answers, method):
    ctx = multiprocessing.get_context(method)
    parts = chunks(PROBED, 4)
    with ProcessPoolExecutor(max_workers=2, mp_context=ctx) as executor:
        results = list(executor.map(worker_answers, [bloom] * len(parts), parts,
                                    timeout=TIMEOUT))
    pids = {pid for pid, _, _ in results}
    assert os.getpid() not in pids
    assert [a for _, got, _ in results for a in got] == parent_answers
    for _, _, st in results:
        assert st == bloom.__reduce__()[1]


@pytest.mark.parametrize("method", METHODS)
def test_pool_initializer_filter_answers_as_the_parent(bloom, parent_answers,
                                                       method):
    ctx = multiprocessing.get_context(method)
    with ctx.Pool(2, initializer=keep_filter, initargs=(bloom,)) as pool:
        results = pool.map_async(pool_answers, chunks(PROBED, 6)).get(TIMEOUT)
    assert os.getpid() not in {pid for pid, _ in results}
    assert [a for _, got in results for a in got] == parent_answers


@pytest.mark.parametrize("method", METHODS)
def test_filter_changed_in_a_worker_comes_back(bloom, parent_answers, method):
    new = [f"from the worker {i}" for i in range(500)]
    new = [v for v in new if not bloom.check(v)]
    ctx = multiprocessing.get_context(method)
    with ProcessPoolExecutor(max_workers=1, mp_context=ctx) as executor:
        returned = executor.submit(worker_adds, bloom, new).result(TIMEOUT)
    assert returned is not bloom
    assert all(returned.check(v) for v in new)
    assert not any(bloom.check(v) for v in new)
    assert [returned.check(v) for v in ADDED] == [True] * len(ADDED)
    assert [bloom.check(v) for v in PROBED] == parent_answers


def test_pickling_many_large_filters_keeps_memory_flat():
    # 2000 filters of about 1 MiB, each pickled and unpickled: a copy lost
    # on either side would cost 2 GB or more.
    proc = run_python("""
        import copy, pickle, resource, sievrin

        def rss():
            with open("/proc/self/statm") as f:
                return int(f.read().split()[1]) * resource.getpagesize()

        for i in range(2000):
            if i == 100:
                base = rss()
            bloom = sievrin.Bloom(875000, 0.01)
            bloom.add(str(i))
            protocol = 2 + i % (pickle.HIGHEST_PROTOCOL - 1)
            restored = pickle.loads(pickle.dumps(bloom, protocol))
            assert restored.check(str(i)) and not restored.check(str(i + 1))
            if i % 10 == 0:
                assert copy.deepcopy(restored).check(str(i))
        size = bloom.__reduce__()[1][3]
        assert size > 10**6, size
        growth = rss() - base
        print("growth", growth)
        assert growth < 200 << 20, growth
        print("ok")
    """, timeout=600)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert proc.stdout.strip().endswith("ok")
