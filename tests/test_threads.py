"""The bulk calls on several threads (threads=): the keyword, the same bits
and answers as one thread for every kind of value and of filter, and other
Python threads using the filter while worker threads probe it: no bit lost,
no file or pickle torn, re-initialisation and other bulk calls in between.

The loops of test_bulk.py run with threads=4 too; here are the cases that
concern threads alone.  Run under the sanitizer build too (bash dev.sh
asan), where the same loops look for memory errors."""
import ctypes
import os
import pickle
import sys
import threading

import pytest

import sievrin
import sievrin_tools as tools
from conftest import run_ok, state

Bloom = sievrin.Bloom
CALLS = ["update", "check_many", "count_present"]
# Three batches and a short one: the workers take 32,768 values at a time.
KEYS = [f"key-{i:020d}" for i in range(100_000)]
ABSENT = [f"absent-{i}" for i in range(30_000)]


def c_bytes(data):
    """A ctypes array: a buffer that is neither str nor bytes."""
    return (ctypes.c_char * len(data)).from_buffer_copy(data)


def mixed_values():
    """str (ASCII and not), bytes and other buffers, short ones copied and
    long ones (past 4 KiB) read in place or hashed at once."""
    values = [k if i % 3 else k.encode() for i, k in enumerate(KEYS)]
    values[5] = "x" * 10_000
    values[7] = b"y" * 9_000
    values[9] = c_bytes(b"z" * 5_000)
    values[11] = "\u00e9" * 3_000           # 6,000 bytes of UTF-8
    values[13] = c_bytes(b"w" * 50)
    values[15] = ""
    values[40_000:40_010] = ["\u4e2d\u6587 %d" % i for i in range(10)]
    return values


@pytest.fixture(params=[1000, 2_000_000], ids=["small", "large"])
def entries(request):
    """A filter within the caches, and one past them (2.4 MB)."""
    return request.param


@pytest.mark.parametrize("threads", [2, 4, 8])
@pytest.mark.parametrize("kind", ["list", "tuple", "iterator"])
def test_threads_give_the_bits_and_answers_of_one(entries, kind, threads):
    values = mixed_values()
    make = {"list": list, "tuple": tuple, "iterator": iter}[kind]
    one, many = Bloom(entries, 0.01), Bloom(entries, 0.01)
    tools.update(one, values, threads=1)
    tools.update(many, make(values), threads=threads)
    assert state(many) == state(one)
    probe = KEYS[::2] + ABSENT
    want = tools.check_many(one, probe, threads=1)
    assert tools.check_many(many, make(probe), threads=threads) == want
    assert tools.count_present(many, make(probe), threads=threads) == \
        sum(want)


@pytest.mark.parametrize("threads", [3, 8])
@pytest.mark.parametrize("entries, shards", [(200_000, 7), (10_000_000, 3)])
def test_a_sharded_filter_on_threads_is_the_same(entries, shards, threads):
    one = tools.ShardedBloom(entries, 0.01, shards)
    many = tools.ShardedBloom(entries, 0.01, shards)
    tools.update(one, KEYS, threads=1)
    tools.update(many, KEYS, threads=threads)
    assert tools.dumps(many) == tools.dumps(one)
    probe = KEYS[::3] + ABSENT
    want = tools.check_many(one, probe, threads=1)
    assert want == [True] * len(KEYS[::3]) + want[len(KEYS[::3]):]
    assert tools.check_many(many, probe, threads=threads) == want
    assert tools.count_present(many, probe, threads=threads) == sum(want)


def test_the_default_picks_threads_that_give_the_same():
    one, chosen = Bloom(2_000_000, 0.01), Bloom(2_000_000, 0.01)
    tools.update(one, KEYS, threads=1)
    tools.update(chosen, KEYS)
    tools.update(chosen, KEYS[:10], threads=None)
    assert state(chosen) == state(one)


@pytest.mark.parametrize("threads, error, words", [
    (0, ValueError, "must be at least 1, not 0"),
    (-3, ValueError, "must be at least 1, not -3"),
    (-2 ** 70, ValueError, "must be at least 1"),
    (2 ** 70, ValueError, "must be at most 1024"),
    (1025, ValueError, "must be at most 1024, not 1025"),
    (True, TypeError, "must be int or None, not bool"),
    (False, TypeError, "must be int or None, not bool"),
    (2.0, TypeError, "must be int or None, not float"),
    ("4", TypeError, "must be int or None, not str"),
])
@pytest.mark.parametrize("name", CALLS)
def test_a_thread_count_is_refused(name, threads, error, words):
    b = Bloom(1000, 0.01)
    for filt in (b, tools.ShardedBloom(10_000, 0.01)):
        with pytest.raises(error) as info:
            getattr(tools, name)(filt, ["a"], threads=threads)
        assert str(info.value).startswith(f"{name}() argument 'threads' ")
        assert words in str(info.value)
    assert tools.count_present(b, ["a"]) == 0


@pytest.mark.parametrize("name", CALLS)
def test_threads_is_a_keyword_only(name):
    b = Bloom(1000, 0.01)
    with pytest.raises(TypeError, match="unexpected keyword argument 'thread'"):
        getattr(tools, name)(b, ["a"], thread=2)
    with pytest.raises(TypeError, match="exactly 2 arguments"):
        getattr(tools, name)(b, ["a"], 2)
    with pytest.raises(TypeError, match="exactly 2 arguments"):
        getattr(tools, name)(b, threads=2)


class IntLike:
    def __index__(self):
        return 2


def test_only_an_int_is_a_count():
    """An object with __index__ is not taken (its code could run while a
    record is held); a subclass of int is."""
    class Count(int):
        pass
    b = Bloom(1000, 0.01)
    with pytest.raises(TypeError, match="not IntLike"):
        tools.update(b, KEYS, threads=IntLike())
    tools.update(b, KEYS, threads=Count(3))
    assert tools.count_present(b, KEYS) == len(KEYS)


# --- the count a call ran on -------------------------------------------------

def test_last_threads_is_the_count_of_this_threads_last_call():
    """An explicit count is reported as given; threads=None's choice is
    among this process's processors; each Python thread has its own."""
    pa = pytest.importorskip("pyarrow", reason="pyarrow is not installed")
    # An Arrow column read in place: threads=None may choose threads for a
    # check over any filter.
    column = pa.array(KEYS, pa.string())
    b = Bloom(1000, 0.01)
    cpus = len(os.sched_getaffinity(0))
    seen = {}

    def fresh_thread():
        seen["before"] = tools.last_threads()
        tools.update(b, KEYS[:10], threads=5)
        seen["after"] = tools.last_threads()

    for threads, want in [(3, 3), (1, 1), (None, None)]:
        for call, values in [("check_many", column), ("update", KEYS)]:
            getattr(tools, call)(b, values, threads=threads)
            got = tools.last_threads()
            if want is None:
                assert 1 <= got <= cpus
            else:
                assert got == want
        worker = threading.Thread(target=fresh_thread)
        worker.start()
        worker.join()
        assert seen == {"before": 0, "after": 5}
        assert tools.last_threads() == got
    # A call that threads=None keeps on one thread: a short list.
    tools.check_many(b, KEYS[:10])
    assert tools.last_threads() == 1


def test_one_processor_gives_one_thread():
    pytest.importorskip("pyarrow", reason="pyarrow is not installed")
    run_ok("""
        import os
        import pyarrow as pa
        import sievrin, sievrin_tools as tools
        os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[-1]})
        column = pa.array([f"key-{i}" for i in range(100_000)], pa.string())
        b = sievrin.Bloom(1000, 0.01)
        for _ in range(3):
            tools.check_many(b, column)
            assert tools.last_threads() == 1, tools.last_threads()
        print("ok")
        """)


# --- other threads meanwhile -----------------------------------------------

@pytest.fixture
def fast_switching():
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    yield
    sys.setswitchinterval(old)


def rounds(stop):
    """The rounds of a thread beside main(): one at least, since main() may
    be done before the thread first runs, then until main() is done."""
    yield
    while not stop.is_set():
        yield


def run_beside(main, others):
    """main() on this thread while each of others (functions of a stop
    event) loops on a thread of its own; re-raise what any of them met."""
    stop = threading.Event()
    errors = []

    def body(work):
        try:
            work(stop)
        except BaseException as exc:      # noqa: BLE001 - handed to the test
            errors.append(exc)

    threads = [threading.Thread(target=body, args=(w,)) for w in others]
    for t in threads:
        t.start()
    try:
        main()
    finally:
        stop.set()
        for t in threads:
            t.join()
    if errors:
        raise errors[0]


def test_adds_beside_a_threaded_update_lose_no_bit(fast_switching):
    """Seven threads add while the eighth runs update on four workers: the
    array is exactly that of every value added on one thread."""
    shared = Bloom(2_000_000, 0.01)
    added = [[] for _ in range(7)]

    def adder(index):
        def work(stop):
            i = 0
            while not stop.is_set() or i < 2000:
                v = f"thread {index} value {i}"
                shared.add(v)
                added[index].append(v)
                assert shared.check(v) is True
                i += 1
        return work

    def main():
        for r in range(3):
            tools.update(shared, [f"{r} {k}" for k in KEYS], threads=4)

    run_beside(main, [adder(i) for i in range(7)])
    alone = Bloom(2_000_000, 0.01)
    for r in range(3):
        tools.update(alone, [f"{r} {k}" for k in KEYS], threads=1)
    for values in added:
        tools.update(alone, values, threads=1)
    assert state(shared) == state(alone)


def test_files_and_copies_of_a_filter_being_written(fast_switching,
                                                    tmp_path):
    """dumps, save, pickles, union, intersection, union_update and
    fill_ratio of a filter that a threaded update is writing: every file
    and pickle loads (its checksums match its bytes) and holds a state
    between the one before the update and the one after it."""
    shared = Bloom(2_000_000, 0.01)
    tools.update(shared, ABSENT)
    before = int.from_bytes(state(shared)[6], "little")
    taken = []
    path = tmp_path / "f.sievrin"

    def snapshots(kind):
        def work(stop):
            for _ in rounds(stop):
                if kind == "dumps":
                    taken.append(tools.loads(tools.dumps(shared)))
                elif kind == "save":
                    tools.save(shared, path)
                    taken.append(tools.load(path))
                elif kind == "pickle":
                    taken.append(pickle.loads(pickle.dumps(shared)))
                elif kind == "union":
                    taken.append(tools.union(shared, Bloom(2_000_000, 0.01)))
                    taken.append(tools.intersection(shared, shared))
                elif kind == "union_update":
                    target = Bloom(2_000_000, 0.01)
                    tools.union_update(target, shared)
                    taken.append(target)
                else:
                    ratio = tools.fill_ratio(shared)
                    assert 0 < ratio < 1
        return work

    kinds = ["dumps", "save", "pickle", "union", "union_update", "fill"]
    run_beside(lambda: tools.update(shared, KEYS * 3, threads=4),
               [snapshots(k) for k in kinds])
    after = int.from_bytes(state(shared)[6], "little")
    assert taken
    for copy in taken:
        bits = int.from_bytes(state(copy)[6], "little")
        assert bits & before == before and bits & after == bits


def test_reinit_and_populate_beside_a_threaded_update(fast_switching):
    """Another thread re-runs __init__ and _populate on the filter while a
    threaded update fills it: the update goes on over the new array (as
    with one thread), with nothing freed under the workers."""
    shared = Bloom(2_000_000, 0.01)
    saved = state(Bloom(2_000_000, 0.01))

    def meddler(stop):
        i = 0
        for _ in rounds(stop):
            if i % 2:
                shared.__init__(2_000_000, 0.01)
            else:
                shared._populate(*saved)
            i += 1

    run_beside(lambda: tools.update(shared, KEYS * 3, threads=4), [meddler])
    # What the update took after the last re-init is in.
    tools.update(shared, KEYS[-100:], threads=4)
    assert tools.check_many(shared, KEYS[-100:], threads=4) == [True] * 100


def test_threaded_calls_on_one_filter_at_once(fast_switching):
    """Several threaded updates and checks on one filter from several
    Python threads: the updates' bits all land, and every check of a value
    added before it began answers True."""
    shared = Bloom(2_000_000, 0.01)
    tools.update(shared, KEYS, threads=4)
    parts = [[f"{p} {k}" for k in KEYS[:40_000]] for p in range(4)]

    def updater(p):
        def work(stop):
            tools.update(shared, parts[p], threads=3)
        return work

    def checker(stop):
        for _ in rounds(stop):
            assert tools.count_present(shared, KEYS, threads=4) == len(KEYS)

    run_beside(lambda: [updater(p)(None) for p in range(2)],
               [updater(2), updater(3), checker])
    alone = Bloom(2_000_000, 0.01)
    for values in [KEYS] + parts:
        tools.update(alone, values, threads=1)
    assert state(shared) == state(alone)


def test_a_sharded_filter_beside_its_threaded_update(fast_switching):
    """Adds and files of a ShardedBloom while a threaded update fills it:
    no bit lost, every file loads and lies between before and after."""
    shared = tools.ShardedBloom(2_000_000, 0.01, 5)
    added, files = [], []

    def adder(stop):
        i = 0
        while not stop.is_set() or i < 2000:
            v = f"beside {i}"
            shared.add(v)
            added.append(v)
            i += 1

    def dumper(stop):
        for _ in rounds(stop):
            files.append(tools.loads(tools.dumps(shared)))

    run_beside(lambda: tools.update(shared, KEYS * 2, threads=4),
               [adder, dumper])
    alone = tools.ShardedBloom(2_000_000, 0.01, 5)
    tools.update(alone, KEYS, threads=1)
    tools.update(alone, added, threads=1)
    assert tools.dumps(shared) == tools.dumps(alone)
    assert files
    for f in files:
        for mine, final in zip(f.shards, shared.shards):
            bits = int.from_bytes(state(mine)[6], "little")
            assert bits & int.from_bytes(state(final)[6], "little") == bits


# --- Arrow columns -------------------------------------------------------------

def arrow_columns():
    """Columns of every kind the calls read, with nulls, sliced, chunked
    (a chunk too short for the workers among long ones)."""
    pa = pytest.importorskip("pyarrow")
    values = [None if i % 97 == 0 else k for i, k in enumerate(KEYS)]
    values[500] = "x" * 5000
    kinds = [pa.string(), pa.large_string(), pa.binary(), pa.large_binary()]
    if hasattr(pa, "string_view"):
        kinds += [pa.string_view(), pa.binary_view()]
    columns = []
    for kind in kinds:
        data = [v if v is None or "string" in str(kind) else v.encode()
                for v in values]
        columns.append((str(kind), pa.array(data, type=kind)))
    columns.append(("sliced", pa.array(values)[1001:90_000]))
    columns.append(("chunked", pa.chunked_array(
        [values[:60_000], values[60_000:61_000], values[61_000:]])))
    return columns


@pytest.mark.parametrize("threads", [2, 8])
def test_arrow_columns_on_threads_give_the_bits_of_one(entries, threads):
    pa = pytest.importorskip("pyarrow")
    for name, column in arrow_columns():
        for make in (lambda: Bloom(entries, 0.01),
                     lambda: tools.ShardedBloom(entries * 3, 0.01, 3)):
            one, many = make(), make()
            tools.update(one, column, threads=1)
            tools.update(many, column, threads=threads)
            assert tools.dumps(many) == tools.dumps(one), name
            want = tools.check_many(one, column, threads=1)
            got = tools.check_many(many, column, threads=threads)
            assert pa.array(got).to_pylist() == pa.array(want).to_pylist()
            assert tools.count_present(many, column, threads=threads) == \
                tools.count_present(one, column, threads=1), name


def test_adds_and_files_beside_a_threaded_arrow_update(fast_switching):
    pa = pytest.importorskip("pyarrow")
    column = pa.chunked_array([KEYS] * 6)
    shared = Bloom(2_000_000, 0.01)
    added, files = [], []

    def adder(stop):
        i = 0
        while not stop.is_set() or i < 2000:
            v = f"beside {i}"
            shared.add(v)
            added.append(v)
            i += 1

    def dumper(stop):
        for _ in rounds(stop):
            files.append(tools.loads(tools.dumps(shared)))

    run_beside(lambda: tools.update(shared, column, threads=4),
               [adder, dumper])
    alone = Bloom(2_000_000, 0.01)
    tools.update(alone, KEYS, threads=1)
    tools.update(alone, added, threads=1)
    assert state(shared) == state(alone)
    final = int.from_bytes(state(shared)[6], "little")
    assert files
    for f in files:
        bits = int.from_bytes(state(f)[6], "little")
        assert bits & final == bits


def test_close_and_reinit_wait_for_the_workers_of_an_arrow_call(tmp_path):
    # The first chunk is too short for the workers: the calling thread
    # probes it holding the lock, long enough for the other thread's
    # request for the lock to come in, so that the other thread takes the
    # lock when the call lets it go for the workers on the second chunk.
    # Closing or re-initialising the filter then must wait for them, not
    # unmap or free the array under them.  In a child: that would crash.
    pytest.importorskip("pyarrow")
    run_ok(f"""
        import sys, threading
        import pyarrow as pa
        import sievrin, sievrin_tools as tools
        sys.setswitchinterval(1e-4)
        path = {str(tmp_path / "filter")!r}
        tools.save(sievrin.Bloom(2_000_000, 0.01), path)
        keys = [f"key-{{i}}" for i in range(20_000)]
        column = pa.chunked_array([keys[:16_000], keys])
        loaded = sievrin.Bloom(2_000_000, 0.01)
        mapped = [tools.open_mapped(path)]
        stop = threading.Event()

        def closer():
            while not stop.is_set():
                mapped[0].close()
                loaded.__init__(2_000_000, 0.01)

        t = threading.Thread(target=closer)
        t.start()
        for _ in range(300):
            mapped[0] = tools.open_mapped(path)
            try:
                tools.check_many(mapped[0], column, threads=4)
            except ValueError:
                pass                      # closed before the call began
            tools.update(loaded, column, threads=4)
        stop.set()
        t.join()
        tools.update(loaded, column, threads=4)
        assert all(tools.check_many(loaded, keys, threads=4))
        print("ok")
    """)


def test_threaded_calls_on_a_small_thread_stack():
    # 128 KiB, musl's default thread stack, made the default of the threads
    # started after it (glibc takes RLIMIT_STACK, often 8 MiB); the main
    # thread's stack is left as it is, which importing pyarrow needs.
    pytest.importorskip("pyarrow")
    run_ok("""
        import ctypes, ctypes.util
        import pyarrow as pa
        import sievrin, sievrin_tools as tools
        libc = ctypes.CDLL(ctypes.util.find_library("c"))
        attr = ctypes.create_string_buffer(256)      # a pthread_attr_t
        assert libc.pthread_attr_init(attr) == 0
        assert libc.pthread_attr_setstacksize(attr,
                                              ctypes.c_size_t(128 << 10)) == 0
        assert libc.pthread_setattr_default_np(attr) == 0
        keys = [f"key-{i}" for i in range(100_000)]
        for values in (keys, pa.array(keys)):
            for make in (lambda: sievrin.Bloom(300_000, 0.01),
                         lambda: tools.ShardedBloom(300_000, 0.01, 8)):
                one, many = make(), make()
                tools.update(one, values, threads=1)
                tools.update(many, values, threads=4)
                assert tools.dumps(many) == tools.dumps(one)
                got = tools.check_many(many, values, threads=4)
                assert pa.array(got).to_pylist() == [True] * len(keys)
                assert tools.count_present(many, values, threads=4) == \
                    len(keys)
        print("ok")
    """)


def test_arrow_checks_on_python_threads_beside_writers():
    """Four Python threads check four Arrow columns against one filter on
    one thread each (the lock is let go while they hash and probe) while
    other threads add to it, re-initialise another that the checks read,
    and close a mapped one: no crash (a child interpreter), and every
    answer one that the filter gave at some moment: True for every value
    added before, never True where the filter at its fullest says False;
    a mapped filter closed meanwhile ends its calls in ValueError."""
    pytest.importorskip("pyarrow")
    run_ok("""
        import os, sys, tempfile, threading
        import pyarrow as pa
        import sievrin, sievrin_tools as tools
        sys.setswitchinterval(1e-5)
        keys = [f"key-{i:020d}" for i in range(60_000)]
        absent = [f"absent-{i}" for i in range(60_000)]
        columns = [pa.chunked_array([keys[i::4] + absent[i::4]] * 3)
                   for i in range(4)]
        shared = sievrin.Bloom(2_000_000, 0.01)
        tools.update(shared, keys)
        later = [f"later-{i}" for i in range(20_000)]
        full = sievrin.Bloom(2_000_000, 0.01)
        tools.update(full, keys + later)
        refilled = sievrin.Bloom(2_000_000, 0.01)
        tools.update(refilled, keys)
        path = os.path.join(tempfile.mkdtemp(), "f.svr")
        tools.save(full, path)
        mapped = tools.open_mapped(path)
        stop, counted = threading.Event(), threading.Event()
        errors = []

        def guard(work):
            def body():
                try:
                    work()
                except BaseException as exc:
                    errors.append(exc)
                    counted.set()   # the closer waits for no failed checker
            return threading.Thread(target=body)

        def checker(i):
            col = columns[i]
            n = len(keys[i::4])
            most = [full.check(v) for v in col.to_pylist()]
            def work():
                for _ in range(6):
                    for f in (shared, refilled):
                        got = pa.array(tools.check_many(f, col, threads=1))
                        got = got.to_pylist()
                        assert len(got) == len(most)
                        for j, (g, m) in enumerate(zip(got, most)):
                            assert not g or m, (i, j)
                            if f is shared and j % (2 * n) < n:
                                assert g, (i, j)
                    try:
                        got = tools.count_present(mapped, col, threads=1)
                        assert got == sum(most)
                        counted.set()
                    except ValueError as exc:
                        # Closed before the call, or between two spans.
                        assert "closed" in str(exc) or "not ready" in \
                            str(exc), exc
            return work

        def adder():
            for v in later:
                shared.add(v)

        def reinit():
            while not stop.is_set():
                refilled.__init__(2_000_000, 0.01)
                tools.update(refilled, keys)

        def closer():
            counted.wait()
            mapped.close()

        checkers = [guard(checker(i)) for i in range(4)]
        others = [guard(w) for w in (adder, reinit, closer)]
        for t in checkers + others:
            t.start()
        for t in checkers:
            t.join()
        stop.set()
        for t in others:
            t.join()
        if errors:
            raise errors[0]
        assert tools.count_present(shared, later) == len(later)
        print("ok")
    """, timeout=300)
