"""Read-only filters mapped from their files (sievrin_tools.open_mapped).

Every answer of a mapped filter is compared with the loaded filter's, for
both kinds of file and random keys; writes are refused; pickles and dumps
are the loaded filter's bytes; a save over the file leaves the mapping as
it was; damaged files are refused as load refuses them; and eight
processes that map one large filter share one copy of its pages."""
import copy
import fcntl
import os
import pickle
import random
import socket
import struct
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import sievrin
import sievrin_tools as tools
from conftest import available_memory, run_ok

Bloom = sievrin.Bloom
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SANITIZED = bool(os.environ.get("SIEVRIN_SANITIZED"))


def random_keys(rng, n):
    """A mix of text and bytes keys."""
    return [str(rng.getrandbits(64)) if i % 2 else
            rng.getrandbits(64).to_bytes(8, "little") for i in range(n)]


def make_bloom(rng, added):
    bloom = Bloom(20000, 0.01)
    tools.update(bloom, added)
    return bloom


def make_sharded(rng, added):
    sharded = tools.ShardedBloom(60000, 0.01, shards=3)
    tools.update(sharded, added)
    return sharded


KINDS = {"bloom": make_bloom, "sharded": make_sharded}


@pytest.fixture(params=sorted(KINDS))
def saved(request, tmp_path):
    """(kind, the loaded filter, its file, the values added, other keys)."""
    rng = random.Random(request.param)
    added = random_keys(rng, 8000)
    filter = KINDS[request.param](rng, added)
    path = tmp_path / "filter.sievrin"
    tools.save(filter, path)
    return request.param, tools.load(path), path, added, random_keys(rng, 20000)


def mapped_files():
    """The paths of the files this process maps, with their permissions."""
    found = {}
    with open("/proc/self/maps") as f:
        for line in f:
            parts = line.split(None, 5)
            if len(parts) == 6:
                found.setdefault(parts[5].strip(), set()).add(parts[1])
    return found


# --- answers ------------------------------------------------------------------

@pytest.mark.parametrize("verify", [True, False])
def test_every_answer_is_the_loaded_filters(saved, verify):
    kind, loaded, path, added, others = saved
    keys = added + others
    with tools.open_mapped(path, verify=verify) as mapped:
        assert type(mapped) is (tools.MappedBloom if kind == "bloom"
                                else tools.MappedShardedBloom)
        assert [mapped.check(k) for k in keys] == [loaded.check(k) for k in keys]
        assert [k in mapped for k in keys] == [loaded.check(k) for k in keys]
        assert all(mapped.check(k) for k in added)
        assert tools.check_many(mapped, keys) == tools.check_many(loaded, keys)
        assert tools.check_many(mapped, iter(keys)) == tools.check_many(loaded, keys)
        assert tools.count_present(mapped, keys) == tools.count_present(loaded, keys)
        assert tools.approx_len(mapped) == tools.approx_len(loaded)
        assert tools.fill_ratio(mapped) == tools.fill_ratio(loaded)
        if kind == "sharded":
            assert (mapped.entries, mapped.error) == (loaded.entries, loaded.error)
        pairs = ([(mapped, loaded)] if kind == "bloom"
                 else list(zip(mapped.shards, loaded.shards)))
        for m, b in pairs:
            assert tools.state(m) == tools.state(b)
            assert tools.is_ready(m) is True
            s = tools.state(b)
            assert (m.entries, m.error, m.bits, m.bytes, m.hashes, m.bpe) == (
                s.entries, s.error, s.bits, s.bytes, s.hashes, s.bpe)
        assert mapped.closed is False


def test_pickles_dumps_and_copies_are_the_loaded_filters(saved, tmp_path):
    kind, loaded, path, added, others = saved
    writable = Bloom if kind == "bloom" else tools.ShardedBloom
    with tools.open_mapped(path) as mapped:
        for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
            assert pickle.dumps(mapped, protocol) == pickle.dumps(loaded, protocol)
        assert tools.dumps(mapped) == tools.dumps(loaded) == path.read_bytes()
        tools.save(mapped, tmp_path / "again")
        assert (tmp_path / "again").read_bytes() == path.read_bytes()
        for made in (pickle.loads(pickle.dumps(mapped)), mapped.copy(),
                     copy.copy(mapped), copy.deepcopy(mapped)):
            assert type(made) is writable
            assert tools.dumps(made) == path.read_bytes()
            made.add("new value")            # a copy is the caller's to write
            assert made.check("new value")
        assert tools.dumps(mapped) == path.read_bytes()


@pytest.mark.parametrize("ready", [1, 2, 2**32 - 1])
def test_odd_states_map_to_the_same_bytes(tmp_path, ready):
    """A state whose ready field is another true value, or whose sizes no
    constructor gives, dumps and pickles as the loaded filter does."""
    s = list(Bloom(1000, 0.5).__reduce__()[1])
    s[0], s[1], s[7] = 2**32 - 1, float("nan"), ready
    bloom = sievrin._init_tarnel_load_state(*s)
    bloom.add("x")
    path = tmp_path / "odd"
    tools.save(bloom, path)
    with tools.open_mapped(path) as mapped:
        assert tools.dumps(mapped) == path.read_bytes()
        assert pickle.dumps(mapped) == pickle.dumps(tools.load(path))
        assert mapped.check("x")


def test_sets_of_mapped_and_loaded_filters(saved, tmp_path):
    kind, loaded, path, added, others = saved
    other = KINDS[kind](random.Random(1), others[:5000])
    tools.save(other, tmp_path / "other")
    with tools.open_mapped(path) as mapped, \
            tools.open_mapped(tmp_path / "other") as mapped_other:
        for func in (tools.union, tools.intersection):
            want = tools.dumps(func(loaded, other))
            for args in ((mapped, mapped_other), (mapped, other), (loaded, mapped_other)):
                made = func(*args)
                assert type(made) is type(loaded)
                assert tools.dumps(made) == want
            assert tools.dumps(func(mapped)) == tools.dumps(loaded)
        # Into an ordinary filter, a mapped one is read.
        target = copy.copy(loaded)
        tools.union_update(target, mapped_other)
        assert tools.dumps(target) == tools.dumps(tools.union(loaded, other))
        with pytest.raises(ValueError, match="argument 2 is not sized"
                           if kind == "sharded" else "argument 2 differs"):
            tools.union(mapped, (Bloom(1000, 0.01) if kind == "bloom"
                                 else tools.ShardedBloom(1000, 0.01)))


# --- read-only ----------------------------------------------------------------

def test_every_write_is_refused_and_the_mapping_is_read_only(saved):
    kind, loaded, path, added, others = saved
    before = path.read_bytes()
    with tools.open_mapped(path) as mapped:
        name = type(mapped).__name__
        with pytest.raises(TypeError, match=f"{name} is read-only"):
            mapped.add("x")
        for call in (lambda: tools.update(mapped, ["x"]),
                     lambda: tools.union_update(mapped, loaded),
                     lambda: tools.union_update(mapped)):
            with pytest.raises(TypeError, match=f"argument 1 is a sievrin_tools.{name}, "
                               "which is read-only"):
                call()
        if kind == "sharded":
            # A writable ShardedBloom never holds a mapped shard.
            with pytest.raises(TypeError, match="argument 1 is a sievrin_tools.MappedBloom"):
                tools._sharded_load(mapped.entries, mapped.error, mapped.shards)
            for shard in mapped.shards:
                with pytest.raises(TypeError, match="read-only"):
                    tools.update(shard, ["x"])
                with pytest.raises(TypeError):
                    Bloom.add(shard, "x")        # not a Bloom
        with pytest.raises(TypeError):
            type(mapped)()                       # made only by open_mapped
        perms = mapped_files()[str(path)]
        assert perms == {"r--s"}, perms          # shared, and never writable
    assert path.read_bytes() == before


# --- the file changing, closing -------------------------------------------------

def test_a_save_to_the_same_path_leaves_the_mapping_as_it_was(saved):
    kind, loaded, path, added, others = saved
    old = tools.check_many(loaded, others)
    with tools.open_mapped(path) as mapped:
        changed = copy.copy(loaded)
        tools.update(changed, others)
        tools.save(changed, path)
        assert tools.check_many(mapped, others) == old
        assert tools.dumps(mapped) == tools.dumps(loaded)
        with tools.open_mapped(path) as fresh:
            assert all(tools.check_many(fresh, others))


def test_close_context_manager_and_collection(saved):
    kind, loaded, path, added, others = saved
    with tools.open_mapped(path) as mapped:
        assert str(path) in mapped_files()
        assert mapped.__enter__() is mapped
    assert mapped.closed and "closed" in repr(mapped)
    assert str(path) not in mapped_files()
    mapped.close()                              # again: nothing to do
    calls = [lambda: mapped.check("x"), lambda: "x" in mapped,
             lambda: tools.check_many(mapped, ["x"]),
             lambda: tools.count_present(mapped, ["x"]),
             lambda: tools.approx_len(mapped), lambda: tools.fill_ratio(mapped),
             lambda: tools.union(mapped), lambda: tools.intersection(mapped, mapped),
             lambda: tools.union_update(copy.copy(loaded), mapped),
             lambda: tools.dumps(mapped), lambda: pickle.dumps(mapped),
             lambda: mapped.copy(), lambda: mapped.__enter__()]
    if kind == "bloom":
        calls += [lambda: tools.state(mapped), lambda: tools.is_ready(mapped)]
    for call in calls:
        with pytest.raises(ValueError, match="closed"):
            call()
    with pytest.raises(ValueError, match="closed"):
        tools.save(mapped, path.with_name("never"))
    assert not path.with_name("never").exists()

    mapped = tools.open_mapped(path)
    if kind == "sharded":
        shard = mapped.shards[0]
        del mapped                              # a shard keeps the mapping
        assert str(path) in mapped_files()
        assert shard.check("x") in (True, False)
        del shard
    else:
        del mapped
    assert str(path) not in mapped_files()


def test_closing_inside_a_bulk_call_stops_it_with_value_error(tmp_path):
    """A generator that closes the filter it is read for: the call ends with
    ValueError, the values before the close answered from the mapping."""
    path = tmp_path / "f"
    tools.save(tools.ShardedBloom(40000, 0.01, shards=2), path)
    tools.save(Bloom(20000, 0.01), tmp_path / "g")
    run_ok(f"""
        import sievrin_tools as tools
        for name in ({str(path)!r}, {str(tmp_path / "g")!r}):
            m = tools.open_mapped(name)
            def values():
                for i in range(5000):
                    if i == 300:
                        m.close()
                    yield str(i)
            for func in (tools.check_many, tools.count_present):
                m = tools.open_mapped(name)
                try:
                    func(m, values())
                except ValueError as e:
                    assert "not ready" in str(e) or "closed" in str(e), e
                else:
                    raise AssertionError("no error")
        print("ok")
    """)


class HookedPath:
    """A path-like whose conversion (__fspath__) runs `hook` first."""

    def __init__(self, path, hook):
        self.path, self.hook = path, hook

    def __fspath__(self):
        self.hook()
        return str(self.path)


def close_filter(mapped, loaded):
    mapped.close()


def close_last_shard(mapped, loaded):
    mapped.shards[-1].close()


def resize_a_shard(mapped, loaded):
    loaded.shards[-1].__init__(1000, 0.5)


# (what the hook does, which filter is saved, the error's words)
CHANGES = {"close": (close_filter, "mapped", "closed"),
           "close a shard": (close_last_shard, "mapped", "closed"),
           "resize a shard": (resize_a_shard, "loaded", "would not load back")}


@pytest.mark.parametrize("change", sorted(CHANGES))
@pytest.mark.parametrize("hook", ["__fspath__", "os.stat"])
def test_a_filter_changed_by_the_paths_code_is_not_written(saved, tmp_path, monkeypatch,
                                                           hook, change):
    """Python code that save runs before it writes (the path's __fspath__, the
    os.stat of the target) closes the mapped filter, a shard of it, or sizes a
    shard of the sharded filter anew: save raises, and the target keeps its
    old filter whole, with nothing left beside it."""
    kind, loaded, path, added, others = saved
    action, which, words = CHANGES[change]
    if kind == "bloom" and change != "close":
        pytest.skip("a sharded filter's shards")
    folder = tmp_path / "out"
    folder.mkdir()
    target = folder / "target"
    old = tools.dumps(KINDS[kind](random.Random(2), others[:100]))
    target.write_bytes(old)
    mapped = tools.open_mapped(path)
    filter = mapped if which == "mapped" else loaded
    if hook == "__fspath__":
        where = HookedPath(target, lambda: action(mapped, loaded))
    else:
        where, stat = target, os.stat
        monkeypatch.setattr(os, "stat", lambda *a, **k: (action(mapped, loaded),
                                                         stat(*a, **k))[1])
    with pytest.raises(ValueError, match=words):
        tools.save(filter, where)
    monkeypatch.undo()
    assert target.read_bytes() == old
    assert os.listdir(folder) == ["target"]
    if which == "mapped":
        assert mapped.closed
        with pytest.raises(ValueError, match="closed"):
            tools.dumps(mapped)


def test_a_collection_that_closes_the_filter_inside_a_write(saved, tmp_path):
    """gc.callbacks close the mapped filter at the n-th collection inside each
    call that writes it out, for every n until the call runs fewer: each call
    gives what it gives for the loaded filter or raises ValueError, and a
    save leaves the target with the old filter or the new one, whole.  (Up to
    3.11 a collection runs at an allocation of the call's own; later at the
    call's signal checks.)"""
    kind, loaded, path, added, others = saved
    target = tmp_path / "target"
    run_ok(f"""
        import copy, gc, pickle
        import sievrin, sievrin_tools as tools
        path, target = {str(path)!r}, {str(target)!r}
        loaded = tools.load(path)
        old = tools.dumps(tools.ShardedBloom(1000, 0.1) if {kind!r} == "sharded"
                          else sievrin.Bloom(1000, 0.1))
        new = tools.dumps(loaded)
        into = [None]
        # name: (the call, with a collection closing the filter at any
        # point; what it gives for the loaded filter)
        calls = {{"save": (lambda m: tools.save(m, target), None),
                 "dumps": (tools.dumps, new),
                 "copy": (lambda m: m.copy(), loaded),
                 "union": (lambda m: tools.union(m, m), loaded),
                 "union_update": (lambda m: tools.union_update(into[0], m), None)}}
        for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
            calls["pickle %d" % protocol] = (
                lambda m, protocol=protocol: pickle.dumps(m, protocol),
                pickle.dumps(loaded, protocol))
        for name, (call, want) in calls.items():
            for n in range(1, 100000):
                with open(target, "wb") as f:
                    f.write(old)
                into[0] = copy.copy(loaded)
                m = tools.open_mapped(path, verify=n % 2 == 0)
                seen = [0]
                def close_at_n(phase, info):
                    if phase == "start":
                        seen[0] += 1
                        if seen[0] == n:
                            m.close()
                gc.collect()
                gc.callbacks.append(close_at_n)
                gc.set_threshold(1)
                try:
                    got = call(m)
                except ValueError as e:
                    got = e
                finally:
                    gc.set_threshold(700)
                    gc.callbacks.remove(close_at_n)
                if isinstance(got, ValueError):
                    assert "closed" in str(got) and m.closed, (name, n, got)
                elif isinstance(want, bytes):
                    assert got == want, (name, n)
                elif want is not None:
                    assert tools.dumps(got) == new, (name, n)
                with open(target, "rb") as f:
                    assert f.read() == (new if name == "save" and got is None
                                        else old), (name, n)
                if name == "union_update":
                    assert tools.dumps(into[0]) == new, (name, n)
                if seen[0] < n:
                    break
        print("ok")
    """, timeout=600)


def damaged_in_its_last_array(path, tmp_path):
    """A copy of the file with a bit of its last array flipped."""
    data = bytearray(path.read_bytes())
    data[-5] ^= 0x40
    bad = tmp_path / "damaged"
    bad.write_bytes(data)
    return bad


def test_a_damaged_file_opened_unverified_is_never_written_out(saved, tmp_path):
    """A file whose array is damaged, opened with verify=False, answers from
    what it holds, but every call that copies its arrays out (save, dumps,
    pickling, copies, union, intersection, union_update, state) refuses with
    load's words, again and again: none gives the damage new checksums."""
    kind, loaded, path, added, others = saved
    bad = damaged_in_its_last_array(path, tmp_path)
    with pytest.raises(ValueError) as by_load:
        tools.load(bad)
    target = tmp_path / "target"
    tools.save(loaded, target)
    old = target.read_bytes()
    with tools.open_mapped(bad, verify=False) as m:
        calls = [lambda: tools.save(m, target), lambda: tools.dumps(m),
                 m.copy, lambda: copy.copy(m), lambda: copy.deepcopy(m),
                 lambda: tools.union(m), lambda: tools.intersection(loaded, m),
                 lambda: tools.union_update(copy.copy(loaded), m)]
        calls += [lambda p=p: pickle.dumps(m, p) for p in range(pickle.HIGHEST_PROTOCOL + 1)]
        if kind == "bloom":
            calls += [lambda: tools.state(m)]
        else:
            last = m.shards[-1]
            calls += [last.copy, lambda: pickle.dumps(last), lambda: tools.state(last),
                      lambda: tools.union(last, loaded.shards[-1])]
        for _ in range(2):
            for call in calls:
                with pytest.raises(ValueError) as refused:
                    call()
                assert str(refused.value) == str(by_load.value)
        assert target.read_bytes() == old
        assert sorted(os.listdir(tmp_path)) == ["damaged", "filter.sievrin", "target"]
        assert len(tools.check_many(m, added)) == len(added)
        if kind == "sharded":
            # The shards before the damaged one are as their file names them.
            first = m.shards[0]
            assert tools.dumps(first.copy()) == tools.dumps(loaded.shards[0])
            assert pickle.loads(pickle.dumps(first)).__reduce__() == \
                loaded.shards[0].__reduce__()


# --- opening ------------------------------------------------------------------

HEADER = struct.Struct("<8sIIdIIIIdQQ")


def damaged_files(data, sharded):
    """(name, bytes) of files that load refuses."""
    out = {"empty": b"", "short": data[:30], "magic": b"X" + data[1:],
           "cut": data[:-1], "excess": data + b"\0", "header bit": None}
    flipped = bytearray(data)
    flipped[20] ^= 1
    out["header bit"] = bytes(flipped)
    array_bit = bytearray(data)
    array_bit[len(data) - 3] ^= 0x10
    out["array bit"] = bytes(array_bit)
    version = bytearray(data)
    version[8] = 9
    out["version"] = bytes(version)
    return out


def test_files_are_refused_as_loads_refuses_them(saved, tmp_path):
    kind, loaded, path, added, others = saved
    data = path.read_bytes()
    for name, damaged in damaged_files(data, kind == "sharded").items():
        bad = tmp_path / "bad"
        bad.write_bytes(damaged)
        with pytest.raises(ValueError):
            tools.load(bad)
        with pytest.raises(ValueError) as by_load:
            tools.loads(damaged)                 # the same words, from memory
        with pytest.raises(ValueError) as by_map:
            tools.open_mapped(bad)
        assert str(by_map.value) == str(by_load.value), name
        if name == "array bit":
            # Unverified, a damaged array is not read: it opens, and answers
            # from what the file holds; writing it out is refused.
            with tools.open_mapped(bad, verify=False) as m:
                assert len(tools.check_many(m, added)) == len(added)
                with pytest.raises(ValueError) as by_dumps:
                    tools.dumps(m)
                assert str(by_dumps.value) == str(by_load.value)
        else:
            with pytest.raises(ValueError) as unverified:
                tools.open_mapped(bad, verify=False)
            assert str(unverified.value) == str(by_load.value), name
        assert str(bad) not in mapped_files()


def test_what_has_no_mapping_is_refused(tmp_path):
    not_ready = tmp_path / "not_ready"
    tools.save(Bloom(10, 0.01), not_ready)
    with pytest.raises(ValueError, match="not ready: there is no array to map"):
        tools.open_mapped(not_ready)
    v1 = tmp_path / "v1"
    bloom = Bloom(1000, 0.01)
    data = tools.dumps(bloom)
    fields = list(HEADER.unpack_from(data))
    fields[1] = 1
    v1.write_bytes(struct.pack("<8sIIdIIIId", *fields[:9]) + data[64:])
    assert tools.dumps(tools.load(v1)) == data
    with pytest.raises(ValueError, match="version 1 carries no checksums"):
        tools.open_mapped(v1)
    with pytest.raises(FileNotFoundError):
        tools.open_mapped(tmp_path / "missing")
    with pytest.raises(OSError):
        tools.open_mapped(tmp_path)
    with pytest.raises(TypeError):
        tools.open_mapped(3.5)
    with pytest.raises(TypeError):
        tools.open_mapped(not_ready, False)    # verify is a keyword
    assert mapped_files().keys().isdisjoint({str(not_ready), str(v1)})


def test_a_large_file_is_refused_by_its_headers_before_its_pages_are_read(tmp_path):
    """Sparse files of 1 GiB whose headers load refuses at once (junk, a
    version it does not read, a header whose array is far shorter than the
    file): open_mapped, verified or populating, refuses each with load's
    words without reading the file into memory (the process's peak resident
    size stays far below it)."""
    size = 1 << 30
    small = tools.dumps(Bloom(1000, 0.01))
    version = bytearray(small)
    version[8] = 9
    files = {"junk": b"junk" * 16, "version": bytes(version), "longer": small}
    for name, head in files.items():
        with open(tmp_path / name, "wb") as f:
            f.write(head)
            f.truncate(size)
    run_ok(f"""
        import sievrin_tools as tools
        def peak():
            with open("/proc/self/status") as f:
                return next(int(line.split()[1]) * 1024 for line in f
                            if line.startswith("VmHWM:"))
        for name in {sorted(files)!r}:
            path = {str(tmp_path)!r} + "/" + name
            try:
                tools.load(path)
            except ValueError as e:
                want = str(e)
            for how in ({{}}, {{"verify": False, "populate": True}}):
                before = peak()
                try:
                    tools.open_mapped(path, **how)
                except ValueError as e:
                    assert str(e) == want, (name, how, e, want)
                else:
                    raise AssertionError((name, how))
                grown = peak() - before
                assert grown < {size} // 8, (name, how, grown)
        print("ok")
    """)


def test_paths_that_are_no_regular_file(tmp_path):
    """open_mapped of what is no regular file raises what load raises: a
    directory IsADirectoryError naming the path, a socket OSError, a missing
    path FileNotFoundError, and what load reads as a stream (a character
    device, a FIFO fed junk) ValueError, as load refuses its junk."""
    sock = socket.socket(socket.AF_UNIX)
    sock.bind(str(tmp_path / "socket"))
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)

    def fed(data):
        def feed():
            try:
                with open(fifo, "wb") as f:
                    f.write(data)
            except BrokenPipeError:
                pass
        thread = threading.Thread(target=feed)
        thread.start()
        return thread

    # (the path, what load raises)
    paths = {"directory": (tmp_path, IsADirectoryError),
             "socket": (tmp_path / "socket", OSError),
             "missing": (tmp_path / "missing", FileNotFoundError),
             "/dev/null": ("/dev/null", ValueError), "/dev/zero": ("/dev/zero", ValueError),
             "fifo": (fifo, ValueError)}
    try:
        for name, (path, want) in paths.items():
            raised = []
            for func in (tools.load, tools.open_mapped):
                thread = fed(b"junk" * 100) if name == "fifo" else None
                with pytest.raises(want) as info:
                    func(path)
                if thread is not None:
                    thread.join()
                raised.append(info.value)
            by_load, by_map = raised
            assert type(by_map) is type(by_load), (name, by_load, by_map)
            if want is ValueError:
                assert str(by_map) == f"{str(path)!r} is not a regular file, so it cannot " \
                    "be mapped (load() reads it as a stream)", by_map
            else:
                assert (by_map.errno, by_map.filename) == (by_load.errno, str(path)), name
    finally:
        sock.close()


def test_a_fifo_without_a_writer_can_be_interrupted(tmp_path):
    """open_mapped of a FIFO waits for a writer, as load does; a signal whose
    handler raises ends the wait with the handler's exception.  The signal is
    sent to the waiting thread again and again until the call returns, so the
    test does not guess when the wait has begun."""
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    run_ok(f"""
        import signal, threading
        import sievrin_tools as tools
        PATH = {str(fifo)!r}
        armed = [True]
        def handler(signum, frame):
            if armed[0]:
                armed[0] = False
                raise KeyboardInterrupt
        signal.signal(signal.SIGINT, handler)
        main = threading.get_ident()
        done = threading.Event()
        def poke():
            while not done.wait(0.05):
                signal.pthread_kill(main, signal.SIGINT)
        poker = threading.Thread(target=poke)
        poker.start()

        # Whether the handler's exception came from inside the call (a
        # signal may be handled just before it begins: then again).
        def interrupted_inside(func):
            try:
                armed[0] = True
                func(PATH)
            except KeyboardInterrupt as e:
                return e.__traceback__.tb_lineno == call_line
            raise AssertionError("the call returned")
        call_line = interrupted_inside.__code__.co_firstlineno + 3

        try:
            for func in (tools.load, tools.open_mapped):
                while not interrupted_inside(func):
                    pass
        finally:
            done.set()
            poker.join()
        print("ok")
    """, timeout=60)


def test_paths_and_populate(tmp_path):
    bloom = Bloom(5000, 0.01)
    bloom.add("a")
    path = tmp_path / "f"
    tools.save(bloom, path)
    for name in (path, str(path), os.fsencode(path)):
        for populate in (False, True):
            with tools.open_mapped(name, populate=populate) as m:
                assert m.check("a") and not m.check("b")


# --- sharing between processes ------------------------------------------------

SHARER = textwrap.dedent("""
    import sys
    import sievrin_tools as tools
    path, keys = sys.argv[1], int(sys.argv[2])
    f = tools.open_mapped(path, verify=False) if sys.argv[3] == "map" else tools.load(path)
    tools.fill_ratio(f)               # every page of the array read
    found = tools.count_present(f, (str(i) for i in range(keys)))
    print(found, flush=True)
    # A page's Pss is its size shared among the processes that map it at
    # the time: measured once every process has read every page.
    sys.stdin.readline()
    with open("/proc/self/smaps_rollup") as rollup:
        pss = next(int(line.split()[1]) for line in rollup if line.startswith("Pss:"))
    print(pss * 1024, flush=True)
    sys.stdin.read()                  # mapped until the parent has read them all
""")


def take_turn(lock, patience=900):
    """The machine's big-memory lock, which other suites on it take for
    their large filters; skipped after `patience` seconds without it."""
    deadline = time.monotonic() + patience
    while True:
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return
        except BlockingIOError:
            if time.monotonic() > deadline:
                pytest.skip(f"the big-memory lock stayed taken for {patience} s")
            time.sleep(1)


@pytest.mark.skipif(not os.path.exists("/proc/self/smaps_rollup"),
                    reason="needs /proc/PID/smaps_rollup (Linux 4.14 on)")
@pytest.mark.skipif(SANITIZED, reason="the sanitizer's shadow memory is in every Pss")
def test_eight_processes_share_one_copy_of_a_large_filter(tmp_path):
    """Eight processes map one 1 GiB sharded filter and read every page:
    their Pss sums to less than 1.3 times the file, where each process that
    loads it holds a copy of its own (a ninth, which loads it, shows)."""
    size = 1 << 30
    if available_memory() < 4 * size:
        pytest.skip("needs 4 GiB of available memory")
    with open("/tmp/sievrin-bigmem.lock", "a") as lock:
        take_turn(lock)
        # 4 shards of 2^31 - 1 bits: a 1 GiB file.
        big = tools.ShardedBloom(4 * 224_000_000, 0.01, shards=4)
        tools.update(big, (str(i) for i in range(100_000)))
        path = tmp_path / "big.sievrin"
        tools.save(big, path)
        del big
        file_size = path.stat().st_size
        assert file_size > 0.99 * size
        # The ninth loads its own copy, for comparison.
        children = [subprocess.Popen([sys.executable, "-c", SHARER, str(path), "100000", how],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True) for how in ["map"] * 8 + ["load"]]
        try:
            found = [int(child.stdout.readline()) for child in children]
            for child in children:
                child.stdin.write("\n")
                child.stdin.flush()
            pss = [int(child.stdout.readline()) for child in children]
        finally:
            for child in children:
                child.stdin.close()
                child.wait(timeout=60)
        assert found == [100_000] * 9
        loaded = pss.pop()
        assert loaded > file_size
        total = sum(pss)
        print(f"summed Pss of 8 mapping processes: {total / 2**20:.0f} MiB for a "
              f"{file_size / 2**20:.0f} MiB file; one loading process: {loaded / 2**20:.0f} MiB")
        assert total < 1.3 * file_size, (total, file_size)


def test_the_pool_example_shares_one_filter():
    proc = subprocess.run([sys.executable, os.path.join(ROOT, "examples", "shared_pool.py"),
                           "--keys", "20000", "--workers", "2"],
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "known keys found: 20,000 of 20,000" in proc.stdout, proc.stdout
