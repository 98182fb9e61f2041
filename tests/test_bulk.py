"""The bulk calls of sievrin_tools (update, check_many, count_present)
against the loop of Bloom.add / Bloom.check over the same source: sources
that refill or resize one buffer between items, that re-initialise the
filter or use it while the call runs, exceptions of every kind, Ctrl-C,
and a rebound sievrin.Bloom."""
import ctypes
import sys

import pytest

import sievrin
import sievrin_tools as tools
from conftest import needs_buffer_protocol, run_python, state

Bloom = sievrin.Bloom
KEYS = [f"key-{i:020d}" for i in range(1000)]     # 24 characters each
SIZES = [(1000, 0.01), (1_000_000, 0.01)]         # within and beyond the caches
# With threads, values go to the workers a batch of 32,768 at a time: the
# keys then span three batches, the last one short.
THREAD_KEYS = [f"key-{i:020d}" for i in range(70_000)]


def keys_for(threads):
    return KEYS if threads == 1 else THREAD_KEYS


# --- sources, each made twice: once for the bulk call, once for the loop ----

def as_list(bloom, keys):
    return list(keys)


def as_tuple(bloom, keys):
    return tuple(keys)


def as_generator(bloom, keys):
    yield from keys


def refilled_ctypes(bloom, keys):
    """A record reader: one ctypes array, refilled before every item."""
    buf = ctypes.create_string_buffer(64)
    for k in keys:
        data = k.encode()
        ctypes.memmove(buf, data, len(data))
        yield (ctypes.c_char * len(data)).from_buffer(buf)


class SharedView:
    """Writes its key into one shared bytearray when asked for its buffer,
    and exports a view of it (3.12 on)."""
    shared = bytearray(64)

    def __init__(self, key):
        self.key = key.encode()

    def __buffer__(self, flags):
        self.shared[:] = self.key.ljust(64, b"\0")
        return memoryview(self.shared)[:len(self.key)]


def shared_bytearray(bloom, keys):
    return [SharedView(k) for k in keys]


def reinit_after(n):
    """A generator that re-initialises the filter after n values."""
    def source(bloom, keys):
        for i, k in enumerate(keys):
            if i == n:
                bloom.__init__(5000, 0.01)
            yield k
        if n >= len(keys):
            bloom.__init__(5000, 0.01)
    source.__name__ = f"reinit_after_{n}"
    return source


def adds_ahead(bloom, keys):
    """Adds to the filter, from the source, the value it yields three
    items later."""
    for i, k in enumerate(keys):
        if i % 7 == 0 and i + 3 < len(keys):
            bloom.add(keys[i + 3])
        yield k


def checks_behind(bloom, keys, seen=None):
    """Checks, from the source, the value it yielded three items before,
    and remembers the answers."""
    answers = []
    for i, k in enumerate(keys):
        if i >= 3:
            answers.append(bloom.check(keys[i - 3]))
        yield k
    checks_behind.answers = answers


SOURCES = [as_list, as_tuple, as_generator, refilled_ctypes, adds_ahead,
           checks_behind] + [reinit_after(n) for n in (0, 63, 64, 65, 200)]
# Re-inits at the threads' batch boundaries (past the end of KEYS: at its
# end for one thread).
SOURCES += [reinit_after(n) for n in (32_767, 32_768, 65_537)]
if sys.version_info >= (3, 12):
    SOURCES.append(shared_bytearray)


def loop(name, bloom, values):
    """What the bulk call `name` gives, as a loop of the single calls."""
    if name == "update":
        for v in values:
            bloom.add(v)
        return None
    answers = [bloom.check(v) for v in values]
    return answers if name == "check_many" else sum(answers)


def prefilled(entries, error):
    b = Bloom(entries, error)
    for k in KEYS[::3]:
        b.add(k)
    return b


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("entries, error", SIZES)
@pytest.mark.parametrize("name", ["update", "check_many", "count_present"])
@pytest.mark.parametrize("source", SOURCES, ids=lambda s: s.__name__)
def test_a_bulk_call_is_the_loop(source, name, entries, error, threads):
    """The same filter afterwards, the same answers, and the same answers
    seen by the source's own calls on the filter."""
    keys = keys_for(threads)
    bulk, single = prefilled(entries, error), prefilled(entries, error)
    got = getattr(tools, name)(bulk, source(bulk, keys), threads=threads)
    seen = getattr(checks_behind, "answers", None)
    want = loop(name, single, source(single, keys))
    assert got == want
    assert state(bulk) == state(single)
    if source is checks_behind:
        assert seen == checks_behind.answers


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("name", ["update", "check_many", "count_present"])
def test_a_bulk_call_from_the_source_of_another(name, threads):
    """A generator that runs another bulk call over the same filter (the
    inner ones threaded too, over more values than a batch)."""
    keys = keys_for(threads)
    every = 100 if threads == 1 else 20_000
    inner = [f"inner {i}" for i in range(40_000)]

    def source(bloom):
        for i, k in enumerate(keys):
            if i % every == 50:
                tools.update(bloom, [f"inner {i}", k], threads=threads)
                tools.check_many(bloom, keys[i - 10:i + 10], threads=threads)
                if threads > 1:
                    tools.update(bloom, inner, threads=threads)
            yield k

    def by_loop(bloom):
        for i, k in enumerate(keys):
            if i % every == 50:
                for v in [f"inner {i}", k]:
                    bloom.add(v)
                if threads > 1:
                    for v in inner:
                        bloom.add(v)
            yield k

    bulk, single = prefilled(1000, 0.01), prefilled(1000, 0.01)
    assert getattr(tools, name)(bulk, source(bulk), threads=threads) == \
        loop(name, single, by_loop(single))
    assert state(bulk) == state(single)


@pytest.mark.parametrize("threads", [1, 4])
def test_values_taken_before_a_reinit_stay_out_of_the_new_filter(threads):
    b = Bloom(1000, 0.01)

    def source():
        yield from KEYS[:5]
        b.__init__(1000, 0.01)
        yield "after"

    tools.update(b, source(), threads=threads)
    assert tools.check_many(b, KEYS[:5] + ["after"]) == [False] * 5 + [True]


def test_a_populate_from_the_source():
    """_populate replaces the array: the values before it went to the old
    one, those after it go to the new one."""
    saved = state(prefilled(1000, 0.01))

    def source(bloom):
        for i, k in enumerate(KEYS):
            if i == 100:
                bloom._populate(*saved)
            yield k

    for name in ("update", "check_many", "count_present"):
        bulk, single = Bloom(1000, 0.01), Bloom(1000, 0.01)
        assert getattr(tools, name)(bulk, source(bulk)) == \
            loop(name, single, source(single))
        assert state(bulk) == state(single)


def test_a_buffer_resized_after_it_was_taken():
    """The generator resizes the array it yielded before: its old memory is
    freed, and must not be read (ASan sees it in the sanitizer run)."""
    proc = run_python("""
        import ctypes, sievrin, sievrin_tools as tools
        keys = [b"key-%020d" % i for i in range(500)]
        def source():
            buf = ctypes.create_string_buffer(24)
            for k in keys:
                ctypes.resize(buf, 24)
                ctypes.memmove(buf, k, 24)
                yield (ctypes.c_char * 24).from_buffer(buf)
                ctypes.resize(buf, 1 << 16)
        b, ref = sievrin.Bloom(1000, 0.01), sievrin.Bloom(1000, 0.01)
        tools.update(b, source())
        for k in keys:
            ref.add(k)
        assert b.__reduce__() == ref.__reduce__()
        assert tools.check_many(b, source()) == [True] * 500
        print("ok")
        """)
    assert proc.returncode == 0 and proc.stdout == "ok\n", proc.stderr


# --- exceptions ---------------------------------------------------------------

class Raises:
    def __init__(self, error):
        self.error = error

    def __buffer__(self, flags):
        raise self.error


def raising(error, where, at=70, keys=KEYS):
    """A source whose item `at` raises error: from its __buffer__, or from
    the generator itself."""
    def source():
        yield from keys[:at]
        if where == "generator":
            raise error
        yield Raises(error)
        yield from keys[at:]
    return source


# Where an item raises, with one thread and with four (past a batch).
RAISING_AT = [(1, 70), (4, 40_000)]


BASE_EXCEPTIONS = [KeyboardInterrupt(), GeneratorExit(), SystemExit(3)]


@pytest.mark.parametrize("threads, at", RAISING_AT)
@pytest.mark.parametrize("where", [
    "generator", pytest.param("__buffer__", marks=needs_buffer_protocol)])
@pytest.mark.parametrize("error", BASE_EXCEPTIONS, ids=repr)
@pytest.mark.parametrize("name", ["update", "check_many", "count_present"])
def test_a_base_exception_passes_as_it_is(name, error, where, threads, at):
    b = Bloom(1000, 0.01)
    with pytest.raises(type(error)) as info:
        getattr(tools, name)(b, raising(error, where, at, keys_for(threads))(),
                             threads=threads)
    assert info.value is error
    assert info.value.__cause__ is None
    assert not getattr(info.value, "__notes__", None)
    if name == "update":
        ref = Bloom(1000, 0.01)
        loop("update", ref, keys_for(threads)[:at])
        assert state(b) == state(ref)


@needs_buffer_protocol
def test_system_exit_from_a_buffer_keeps_its_status():
    proc = run_python("""
        import sievrin, sievrin_tools as tools
        class Exits:
            def __buffer__(self, flags):
                raise SystemExit(3)
        tools.update(sievrin.Bloom(1000, 0.01), ["a", Exits()])
        """)
    assert proc.returncode == 3, proc.stderr


@needs_buffer_protocol
@pytest.mark.parametrize("threads, at", RAISING_AT)
@pytest.mark.parametrize("name", ["update", "check_many", "count_present"])
def test_an_exception_from_a_buffer_names_its_item(name, threads, at):
    b = Bloom(1000, 0.01)
    with pytest.raises(LookupError) as info:
        getattr(tools, name)(b, raising(LookupError("gone"), "__buffer__", at,
                                        keys_for(threads))(), threads=threads)
    assert str(info.value) == f"gone (values item {at})"
    assert type(info.value.__cause__) is LookupError


@pytest.mark.parametrize("threads", [1, 4])
def test_ctrl_c_stops_a_long_call_with_what_came_before_added(threads):
    """A signal arrives during update over a long list: KeyboardInterrupt
    comes out of the call, and the filter holds exactly a prefix of the
    list (a whole number of batches)."""
    proc = run_python(f"""
        import signal, sievrin, sievrin_tools as tools
        # The signal comes from the kernel: no Python code runs in the call
        # that could send it.  Where it lands depends on the machine's
        # speed: a call done before it, or one it came before, is made
        # again, longer or later, until one is stopped part-way.
        signal.signal(signal.SIGALRM, signal.default_int_handler)
        keys = ["k%d" % i for i in range(1_000_000)]
        delay = 0.002
        for attempt in range(40):
            b = sievrin.Bloom(len(keys), 0.01)
            try:
                try:
                    signal.setitimer(signal.ITIMER_REAL, delay)
                    tools.update(b, keys, threads={threads})
                finally:
                    signal.setitimer(signal.ITIMER_REAL, 0)
            except KeyboardInterrupt:
                pass
            answers = tools.check_many(b, keys)
            if all(answers):                 # done before the signal
                keys += ["k%d" % i for i in range(len(keys), 2 * len(keys))]
            elif not any(answers):           # the signal came first
                delay *= 2
            else:
                break
        else:
            raise AssertionError("never stopped part-way")
        # Every value up to a batch boundary is in, none of the rest
        # (up to false positives): find the prefix that gives this state.
        first_false = answers.index(False)
        ref = sievrin.Bloom(len(keys), 0.01)
        n = first_false - first_false % 64
        while n > 0:
            ref.__init__(len(keys), 0.01)
            tools.update(ref, keys[:n])
            if ref.__reduce__() == b.__reduce__():
                break
            n -= 64
        assert n > 0, first_false
        print("ok")
        """, timeout=240)
    assert proc.returncode == 0 and proc.stdout == "ok\n", proc.stderr


# --- the type -------------------------------------------------------------------

@pytest.mark.parametrize("rebind", [
    "sievrin.Bloom = Fake",
    "sievrin._init_tarnel_load_state = lambda *a: Fake()",
    "sievrin.Bloom = Fake; sievrin._init_tarnel_load_state = lambda *a: Fake()",
])
def test_a_rebound_bloom_is_not_taken_for_the_type(rebind):
    proc = run_python(f"""
        import sievrin
        class Fake:
            bloom_filter = 12345
        real = sievrin.Bloom
        {rebind}
        import sievrin_tools as tools
        for call in (lambda: tools.update(Fake(), ["a"]),
                     lambda: tools.check_many(Fake(), ["a"]),
                     lambda: tools.dumps(Fake())):
            try:
                call()
            except TypeError as e:
                assert "must be sievrin.Bloom" in str(e), e
            else:
                raise AssertionError("took a Fake")
        b = real(1000, 0.01)
        tools.update(b, ["a"])
        assert tools.check_many(b, ["a"]) == [True]
        assert type(tools.loads(tools.dumps(b))) is real
        print("ok")
        """)
    assert proc.returncode == 0 and proc.stdout == "ok\n", proc.stderr


def test_a_module_standing_in_for_sievrin_is_refused():
    proc = run_python("""
        import sys, types
        fake = types.ModuleType("sievrin")
        class Bloom:
            pass
        fake.Bloom = Bloom
        sys.modules["sievrin"] = fake
        try:
            import sievrin_tools
        except ImportError as e:
            print(e)
        """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "sievrin is not the sievrin extension module\n"


def test_two_threads_over_one_filter_keep_the_order_values_were_taken():
    """Thread A adds from a generator that lets thread B run; B checks each
    value right after A yielded it.  Every check sees the add before it, as
    with two loops of add and check in the same interleaving."""
    import threading
    b = Bloom(1_000_000, 0.01)
    handoff = [threading.Event(), threading.Event()]
    taken, answers = [], []

    def source():
        for k in KEYS[:300]:
            taken.append(k)
            yield k
            handoff[0].set()          # B may check k now
            handoff[1].wait()
            handoff[1].clear()

    def checker():
        for _ in range(300):
            handoff[0].wait()
            handoff[0].clear()
            answers.extend(tools.check_many(b, [taken[-1]]))
            handoff[1].set()

    t = threading.Thread(target=checker)
    t.start()
    try:
        tools.update(b, source())
    finally:
        handoff[1].set()
        t.join()
    assert answers == [True] * 300
