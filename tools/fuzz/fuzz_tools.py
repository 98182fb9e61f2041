"""Coverage-guided fuzzer for sievrin_tools (atheris / libFuzzer).

Each input is read as a short program of operations on a small pool of Bloom
objects (ready, not ready, without a record, without probes or bits, larger
than 1 MiB so that the next values' lines are fetched ahead, loaded from
odd states):

  * loads of arbitrary bytes, and of filter files with bytes patched, cut
    short or appended;
  * update, check_many and count_present over lists, tuples, generators and
    iterators of arbitrary values (str, surrogates, bytes, non-values, and
    from 3.12 buffers whose export re-runs __init__ on a filter of the pool
    or empties the list being read), a generator possibly failing part-way,
    generators that refill one ctypes buffer between items or resize the
    one they yielded before (freeing its memory), and generators that
    re-run __init__ on the filter being filled after some values;
  * union, intersection and union_update of filters of the pool;
  * approx_len, fill_ratio, state, is_ready, dumps, save and load.

Every operation must end in a value or in one of the exceptions the module
documents, and these invariants hold:
  * a file that loads is the file its filter dumps to, byte for byte;
  * without Python code run during the call, check_many answers as check,
    count_present counts those answers, and update leaves the array that
    add calls leave;
  * a union holds every value that each of its filters held;
  * after a source re-initialised the filter part-way, update leaves the
    array that adding only the values after the re-init gives.
Anything else (an unexpected exception, a failed invariant, a sanitizer
report, a crash) is a finding.

Run it through `bash dev.sh fuzz`, which builds the module with coverage
instrumentation and AddressSanitizer/UBSan and preloads the runtime.
"""
import ctypes
import os
import struct
import sys
import tempfile
import traceback

import atheris

import sievrin
import sievrin_tools as tools
from fuzz_bloom import run_fuzzer

Bloom = sievrin.Bloom
LOAD = sievrin._init_tarnel_load_state
BUFFERS = sys.version_info >= (3, 12)

# Exceptions the module may raise on bad input; SystemError is never one.
CLEAN = (TypeError, ValueError, OverflowError, MemoryError, UnicodeEncodeError)
MAX_OPS = 10
POOL = 4
HEADER = struct.Struct("<8sIIdIIIId")
TMP = tempfile.mkdtemp(prefix="fuzz-tools-")
PATH = os.path.join(TMP, "filter.svf")


class Failed(Exception):
    """Raised part-way by a generator of values."""


def state(b):
    return b.__reduce__()[1]


def make_filter(fdp):
    kind = fdp.ConsumeIntInRange(0, 7)
    if kind == 0:
        return Bloom.__new__(Bloom)                 # no record
    if kind == 1:
        return Bloom(fdp.ConsumeIntInRange(-5, 999), 0.01)   # not ready
    if kind == 2:
        return Bloom(1000, fdp.PickValueInList([1.0, 0.9999999]))
    if kind == 3:
        return Bloom(1_000_000, 0.01)               # 1.2 MB: fetched ahead
    if kind == 4:
        # a loaded state whose sizes the constructor would not give
        s = list(state(Bloom(1000, 0.01)))
        s[0] = fdp.ConsumeIntInRange(0, 2**32 - 1)
        s[4] = fdp.ConsumeIntInRange(0, 40)
        s[7] = fdp.ConsumeIntInRange(0, 3)
        return LOAD(*s)
    return Bloom(fdp.PickValueInList([1000, 1001, 5000]),
                 fdp.PickValueInList([0.01, 0.1, 0.5, 0.001]))


class Entry:
    def __init__(self, obj):
        self.obj = obj
        self.added = []     # values every later answer must hold


class Reentrant:
    """Bytes exported through __buffer__ after an action on the pool."""

    def __init__(self, data, entry, action, victim):
        self.data, self.entry, self.action, self.victim = data, entry, action, victim

    def __buffer__(self, flags):
        CURRENT["reentered"] = True
        if self.action == "init":
            self.entry.obj.__init__(1000, 0.01)
            self.entry.added = []
        elif self.action == "not ready":
            self.entry.obj.__init__(10, 0.01)
            self.entry.added = []
        elif self.action == "drop" and self.victim is not None:
            self.victim[:] = []
        elif self.action == "update":
            try:
                tools.update(self.entry.obj, ["inner"])
            except ValueError:
                pass
        return memoryview(bytes(bytearray(self.data)))


CURRENT = {"reentered": False}


def fuzz_value(fdp, pool, victim):
    kind = fdp.ConsumeIntInRange(0, 5 if BUFFERS else 4)
    n = fdp.ConsumeIntInRange(0, 40)
    if kind == 0:
        return fdp.ConsumeBytes(n)
    if kind == 1:
        return fdp.ConsumeUnicodeNoSurrogates(n)
    if kind == 2:
        return fdp.ConsumeUnicode(n)                # may hold lone surrogates
    if kind == 3:
        return fdp.PickValueInList(["", b"", "abc", b"abc", "\u00e9"])
    if kind == 4:
        return fdp.PickValueInList([None, 5, 1.5, bytearray(b"x"),
                                    memoryview(b"x"), ["x"], "\udc80"])
    entry = fdp.PickValueInList(pool)
    action = fdp.PickValueInList(["init", "not ready", "drop", "update", "none"])
    return Reentrant(fdp.ConsumeBytes(n), entry, action, victim)


def plain(v):
    return v.data if isinstance(v, Reentrant) else v


def fuzz_values(fdp, pool):
    """(the iterable, the values it yields in order, whether it fails)."""
    victim = []
    values = [fuzz_value(fdp, pool, victim) for _ in range(fdp.ConsumeIntInRange(0, 80))]
    victim.extend(values)
    fails = fdp.ConsumeIntInRange(0, 9) == 0
    kind = fdp.ConsumeIntInRange(0, 5)
    if kind >= 4 and not fails:
        return record_reader(values, resize=kind == 5), [
            v for v in values if isinstance(v, bytes)], False
    if fails or kind == 2:
        def gen():
            yield from values
            if fails:
                raise Failed("generator failed")
        return gen(), values, fails
    if kind == 0:
        return victim, values, False
    if kind == 1:
        return tuple(values), values, False
    return iter(values), values, False


def record_reader(values, resize):
    """The bytes values as a record reader yields them: views of one ctypes
    buffer refilled before each item, or (resize) of a buffer resized after
    each item, which frees the memory the view before pointed into."""
    buf = ctypes.create_string_buffer(64)
    for v in values:
        if not isinstance(v, bytes):
            continue
        if resize:
            ctypes.resize(buf, max(64, len(v)))
        elif len(v) > ctypes.sizeof(buf):
            buf = ctypes.create_string_buffer(len(v))
        ctypes.memmove(buf, v, len(v))
        yield (ctypes.c_char * len(v)).from_buffer(buf)
        if resize:
            ctypes.resize(buf, 1 << 16)


def op_reinit(fdp, entry):
    """update from a generator that re-runs __init__ on the filter after
    `at` values: the filter then holds only the values after it."""
    values = [fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, 30))
              for _ in range(fdp.ConsumeIntInRange(0, 300))]
    at = fdp.ConsumeIntInRange(0, len(values))
    obj = entry.obj

    def gen():
        for i, v in enumerate(values):
            if i == at:
                obj.__init__(1000, 0.01)
            yield v
        if at == len(values):
            obj.__init__(1000, 0.01)
    try:
        tools.update(obj, gen())
    except ValueError:
        return          # an object without a record takes no update
    entry.added = list(values[at:])
    ref = Bloom(1000, 0.01)
    for v in values[at:]:
        ref.add(v)
    assert state(obj) == state(ref), "values before a re-init reached the new filter"


def op_bulk(fdp, pool, entry):
    obj = entry.obj
    iterable, values, fails = fuzz_values(fdp, pool)
    name = fdp.PickValueInList(["update", "check_many", "count_present"])
    try:
        result = getattr(tools, name)(obj, iterable)
    except CLEAN + (Failed,) as e:
        if isinstance(e, Failed):
            assert fails, e
        if not isinstance(e, (TypeError, ValueError)) or "values item" not in str(e):
            return
        # a refused value: named by its index, its cause the original
        assert type(e.__cause__) is type(e) or hasattr(e, "__notes__"), e
        return
    assert not fails, "a failing generator went through"
    if CURRENT["reentered"]:
        return
    if name == "update":
        assert result is None
        entry.added.extend(values)
        assert all(obj.check(v) for v in values), "update lost a value"
    elif name == "check_many":
        assert result == [obj.check(v) for v in values], "check_many differs from check"
    else:
        assert result == sum(obj.check(v) for v in values), "count_present differs"


def op_sets(fdp, pool):
    n = fdp.ConsumeIntInRange(0, 3)
    chosen = [fdp.PickValueInList(pool) for _ in range(n)]
    objs = [e.obj for e in chosen]
    how = fdp.ConsumeIntInRange(0, 2)
    try:
        if how == 0:
            result = tools.union(*objs)
        elif how == 1:
            result = tools.intersection(*objs)
        else:
            tools.union_update(*objs)
            result = objs[0]
    except CLEAN:
        return
    assert type(result) is Bloom
    if how != 1:
        held = [v for e in chosen for v in e.added]
        assert all(result.check(v) for v in held), "a union lost a value"
        if how == 2:
            chosen[0].added = held
        else:
            pool.append(Entry(result))
            pool[-1].added = held


def op_describe(fdp, entry):
    obj = entry.obj
    for fn in (tools.approx_len, tools.fill_ratio, tools.state, tools.is_ready):
        try:
            got = fn(obj)
        except ValueError:
            continue
        if fn is tools.fill_ratio:
            assert 0.0 <= got <= 1.0, got
        elif fn is tools.approx_len:
            assert got >= 0.0, got
        elif fn is tools.state:
            assert repr(tuple(got)) == repr(state(obj))   # NaN fields too


def mutate(fdp, data):
    data = bytearray(data)
    for _ in range(fdp.ConsumeIntInRange(1, 4)):
        kind = fdp.ConsumeIntInRange(0, 3)
        pos = fdp.ConsumeIntInRange(0, max(0, min(len(data), 64)))
        if kind == 0 and pos < len(data):
            data[pos] = fdp.ConsumeIntInRange(0, 255)
        elif kind == 1:
            del data[fdp.ConsumeIntInRange(0, len(data)):]
        elif kind == 2:
            data += fdp.ConsumeBytes(fdp.ConsumeIntInRange(1, 8))
        else:
            # one header field set to an edge value
            field = fdp.PickValueInList([8, 12, 24, 28, 32, 36])
            data[field:field + 4] = struct.pack("<I", fdp.PickValueInList(
                [0, 1, 2, 7, 8, 1075, 1076, 2**31 - 1, 2**31, 2**32 - 1,
                 len(data) - 48, len(data) - 47, len(data) - 49]) % 2**32)
    return bytes(data)


def op_loads(fdp, pool, entry):
    if fdp.ConsumeBool():
        data = fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, 300))
    else:
        try:
            data = tools.dumps(entry.obj)
        except ValueError:
            return
        if len(data) > 4096:
            return
        data = mutate(fdp, data)
    via_file = fdp.ConsumeIntInRange(0, 3) == 0
    try:
        if via_file:
            with open(PATH, "wb") as f:
                f.write(data)
            b = tools.load(PATH)
        else:
            b = tools.loads(data)
    except ValueError:
        return
    assert tools.dumps(b) == data, "a loaded file dumps to other bytes"
    pool.append(Entry(b))


def TestOneInput(data):
    try:
        run_program(atheris.FuzzedDataProvider(data))
    except BaseException:
        traceback.print_exc(file=sys.stderr)
        raise


def run_program(fdp):
    pool = [Entry(make_filter(fdp))]
    for _ in range(fdp.ConsumeIntInRange(1, MAX_OPS)):
        if fdp.remaining_bytes() == 0:
            break
        CURRENT["reentered"] = False
        op = fdp.ConsumeIntInRange(0, 7)
        entry = fdp.PickValueInList(pool)
        if op == 0:
            pool.append(Entry(make_filter(fdp)))
        elif op <= 2:
            op_bulk(fdp, pool, entry)
        elif op == 3:
            op_sets(fdp, pool)
        elif op == 4:
            op_describe(fdp, entry)
        elif op == 7:
            op_reinit(fdp, entry)
        else:
            op_loads(fdp, pool, entry)
        del pool[:-POOL]
    for entry in pool:
        try:
            answers = tools.check_many(entry.obj, entry.added)
        except ValueError:
            continue
        assert all(answers), "a value added earlier checks False"


def main():
    run_fuzzer(TestOneInput, __file__)


if __name__ == "__main__":
    main()
