"""Coverage-guided fuzzer for the sievrin Python API (atheris / libFuzzer).

Each input is read as a short program of operations on a small pool of Bloom
objects: construction with arbitrary numbers, repeated __init__, add and check
of arbitrary bytes and text, state tuples taken from live filters, mutated and
fed to _populate and _init_tarnel_load_state, and pickles of Bloom objects,
mutated and loaded through an unpickler that resolves only
sievrin._init_tarnel_load_state.

Every operation must end in a value or in one of the exceptions the API
documents, and a few invariants are checked on the way:
  * a value that add accepted always checks True afterwards;
  * check(s) equals check(s.encode()) for text s;
  * a call that raised left the object's state tuple unchanged;
  * a state that loaded is the state the object reduces to afterwards;
  * a pickle or copy of a filter answers True for every value added to it.
Anything else (an unexpected exception, a failed invariant, a sanitizer
report, a crash) is a finding.

Run it through `bash dev.sh fuzz [seconds] [libFuzzer flags]`, which builds the
module with coverage instrumentation and AddressSanitizer/UBSan and preloads
the runtime; see CONTRIBUTING.md.
"""
import copy
import io
import math
import os
import pickle
import pickletools
import struct
import sys
import traceback

import atheris

import sievrin

Bloom = sievrin.Bloom
LOAD = sievrin._init_tarnel_load_state
MASK = 0xFFFFFFFF

# Exceptions that the API may raise on bad input.  SystemError is never one:
# it means a C function returned NULL without an exception, or the reverse.
CLEAN = (TypeError, ValueError, OverflowError, MemoryError, UnicodeEncodeError)

# A loaded state carries at most 1075 probes (the most that sizing gives);
# the guard stays in case that bound ever slips.
MAX_PROBES = 4096
MAX_OPS = 12
POOL = 4

INTS = [0, 1, -1, 7, 8, 9, 999, 1000, 1001, 9585, 1199, 2**31 - 1, 2**31,
        -2**31, 2**32 - 1, 2**32, 2**32 + 7, 2**32 + 1000, 2**63 - 1, -2**63,
        2**63, -2**63 - 1, 2**64, 2**64 + 1000]
FLOATS = [0.0, -0.0, 0.01, 0.001, 0.1, 0.25, 0.5, 1.0, 1.002, 0.9999999,
          2.0, -0.5, 1e-300, 5e-324, 1e308, math.nan, math.inf, -math.inf]


def low32(v):
    return ((v & MASK) ^ 0x80000000) - 0x80000000


def big(entries, error):
    """True when Bloom(entries, error) would allocate more than 1.25 MiB.

    Arrays up to 256 MiB are valid, but making, copying and pickling them is
    slow and heavy under the sanitizer; the fuzzer keeps to those just past
    1 MiB (from there on the core probes differently) and leaves the large
    sizes to the test suite."""
    try:
        e = low32(plain(entries).__index__())
        x = float(plain(error))
        product = e * -(math.log(x) / 0.480453013918201)
    except Exception:
        return False
    return 10 * 2**20 < product < 2**31


def fuzz_int(fdp):
    kind = fdp.ConsumeIntInRange(0, 4)
    if kind == 0:
        return fdp.PickValueInList(INTS)
    if kind == 1:
        return fdp.ConsumeIntInRange(-16, 20000)
    if kind == 2:
        return fdp.ConsumeInt(4)
    if kind == 3:
        return fdp.ConsumeInt(8)
    return fdp.ConsumeInt(9)          # past the signed 64-bit range


def fuzz_float(fdp):
    kind = fdp.ConsumeIntInRange(0, 3)
    if kind == 0:
        return fdp.PickValueInList(FLOATS)
    if kind == 1:
        return fdp.ConsumeFloatInRange(0.0, 1.0)
    if kind == 2:
        return fdp.ConsumeFloat()     # NaN and infinities included
    return fdp.ConsumeIntInRange(-2, 2)   # an int where a float belongs


def fuzz_value(fdp):
    kind = fdp.ConsumeIntInRange(0, 4 if BUFFERS else 3)
    n = fdp.ConsumeIntInRange(0, 64)
    if kind == 4:
        return exported(fdp, fdp.ConsumeBytes(n))
    if kind == 0:
        return fdp.ConsumeBytes(n)
    if kind == 1:
        return fdp.ConsumeUnicodeNoSurrogates(n)
    if kind == 2:
        return fdp.ConsumeUnicode(n)  # may hold lone surrogates
    return fdp.PickValueInList([b"", "", "abc", b"abc", b"\x00", "\u00e9",
                                "\U0001f600", "\ud800", None, 5,
                                bytearray(b"abc"), memoryview(b"abc")])


def fuzz_arg(fdp):
    """Any kind of argument, for positions that take an int or a float."""
    kind = fdp.ConsumeIntInRange(0, 6)
    if kind <= 2:
        return fuzz_int(fdp)
    if kind <= 4:
        return fuzz_float(fdp)
    if kind == 6 and CURRENT["pool"]:
        return Reentrant(fuzz_int(fdp), fdp.PickValueInList(CURRENT["pool"]),
                         fdp.PickValueInList(ACTIONS))
    return fdp.PickValueInList([None, "1000", b"x", [], 1j, True])


# Arguments whose conversion runs Python code: an __index__ (which the int
# and the float conversions both call) or, from 3.12, a __buffer__ that
# first acts on a filter of the pool, the one being called included.
ACTIONS = ["add", "check", "reduce", "reload", "init"]
BUFFERS = sys.version_info >= (3, 12)
CURRENT = {"pool": [], "reentered": False, "loads": 0}


class Reentrant:
    def __init__(self, value, entry, action):
        self.value = value
        self.entry = entry
        self.action = action

    def __index__(self):
        act(self.entry, self.action)
        return self.value


def act(entry, action):
    CURRENT["reentered"] = True
    obj = entry.obj
    try:
        if action == "add" and entry.probe:
            obj.add("reentrant")
            entry.added.append("reentrant")
        elif action == "check" and entry.probe:
            obj.check("reentrant")
        elif action == "reduce":
            obj.__reduce__()
        elif action == "reload":      # its own state, once more
            obj._populate(*state_of(obj))
        elif action == "init":
            obj.__init__(1000, 0.01)
            entry.added = []
            entry.refresh()
    except ValueError:                # an object without a record
        pass


class Exported:
    """Bytes exported through __buffer__ (3.12 on), from a temporary that
    only the returned view keeps alive, after an optional action on a filter
    of the pool."""

    def __init__(self, data, entry, action):
        self.data = data
        self.entry = entry
        self.action = action

    def __buffer__(self, flags):
        if self.entry is not None:
            act(self.entry, self.action)
        return memoryview(bytes(bytearray(self.data)))


def exported(fdp, data):
    entry = action = None
    if CURRENT["pool"] and fdp.ConsumeBool():
        entry = fdp.PickValueInList(CURRENT["pool"])
        action = fdp.PickValueInList(ACTIONS)
    return Exported(data, entry, action)


def plain(x):
    """The value a Reentrant or Exported argument stands for."""
    if isinstance(x, Reentrant):
        return x.value
    if isinstance(x, Exported):
        return x.data
    return x


def state_of(obj):
    func, state = obj.__reduce__()
    assert func is LOAD, func
    assert isinstance(state, tuple) and len(state) == 8, state
    return state


def same_float(x, y):
    """Equal bit for bit; any two NaNs count as equal, since a text pickle
    (protocol 0) keeps neither the sign nor the payload of a NaN."""
    if math.isnan(x):
        return math.isnan(y)
    return struct.pack("<d", x) == struct.pack("<d", y)


def same_state(s, t):
    return (s[0] == t[0] and same_float(s[1], t[1]) and s[2:5] == t[2:5]
            and same_float(s[5], t[5]) and s[6:] == t[6:])


class Entry:
    """A pool slot: the object, whether it may be probed, what was added."""

    def __init__(self, obj):
        self.obj = obj
        self.added = []
        self.probe = True
        self.refresh()

    def refresh(self):
        try:
            hashes = state_of(self.obj)[4]
        except ValueError:            # no record: add/check raise at once
            hashes = 0
        self.probe = hashes <= MAX_PROBES


def check_all_added(entry, obj=None):
    obj = entry.obj if obj is None else obj
    for v in entry.added:
        assert obj.check(v) is True, ("false negative", v)


def op_new(fdp, pool):
    entries, error = fuzz_arg(fdp), fuzz_arg(fdp)
    kwargs = {"extra": 1} if fdp.ConsumeBool() else {}
    if big(entries, error):
        return
    try:
        obj = Bloom(entries, error, **kwargs)
    except CLEAN:
        return
    pool.append(Entry(obj))


def op_bare(fdp, pool):
    pool.append(Entry(Bloom.__new__(Bloom)))


def op_reinit(fdp, entry):
    args = [fuzz_arg(fdp) for _ in range(fdp.ConsumeIntInRange(0, 3))]
    if len(args) >= 2 and big(args[0], args[1]):
        return
    try:
        before = state_of(entry.obj)
    except ValueError:
        before = None
    try:
        entry.obj.__init__(*args)
    except CLEAN:
        if before is not None and not CURRENT["reentered"]:
            assert same_state(before, state_of(entry.obj)), "failed __init__ changed state"
        return
    entry.added = []
    entry.refresh()


def op_add(fdp, entry):
    v = fuzz_value(fdp)
    if not entry.probe:
        return
    try:
        assert entry.obj.add(v) is None
    except CLEAN:
        return
    v = plain(v)
    assert entry.obj.check(v) is True, ("false negative", v)
    entry.added.append(v)


def op_check(fdp, entry):
    v = fuzz_value(fdp)
    if not entry.probe:
        return
    try:
        answer = entry.obj.check(v)
    except CLEAN:
        return
    assert answer is True or answer is False
    if isinstance(v, str):
        assert entry.obj.check(v.encode()) is answer
    if isinstance(v, Exported) and v.entry is None:
        assert entry.obj.check(v.data) is answer


def op_misuse(fdp, entry):
    """Wrong numbers and kinds of arguments: TypeError, nothing changed."""
    obj = entry.obj
    v = fuzz_value(fdp)
    calls = [lambda: obj.add(), lambda: obj.add(v, v), lambda: obj.add(value=v),
             lambda: obj.check(), lambda: obj.check(v, v),
             lambda: obj.check(value=v), lambda: obj.__reduce__(v),
             lambda: obj._populate(v), lambda: obj._populate(value=v),
             lambda: obj.__init__(1000, 0.01, v), lambda: obj.__init__(),
             lambda: LOAD(v), lambda: LOAD(*range(8), x=v)]
    call = fdp.PickValueInList(calls)
    try:
        before = state_of(obj)
    except ValueError:
        before = None
    try:
        call()
    except (TypeError, ValueError):
        pass
    else:
        raise AssertionError("a call with the wrong arguments went through")
    if before is not None:
        assert same_state(before, state_of(obj)), "a refused call changed the state"


def mutate_state(fdp, state):
    state = list(state)
    for _ in range(fdp.ConsumeIntInRange(0, 4)):
        i = fdp.ConsumeIntInRange(0, 8)
        if i == 8:                    # wrong element count
            if state and fdp.ConsumeBool():
                state.pop()
            else:
                state.append(fuzz_int(fdp))
            continue
        if i >= len(state):
            continue
        if i == 6:
            kind = fdp.ConsumeIntInRange(0, 4 if BUFFERS else 3)
            arr = state[6] if isinstance(state[6], bytes) else b""
            if kind == 4:
                state[6] = exported(fdp, arr)
                continue
            if kind == 0:
                state[6] = arr[:fdp.ConsumeIntInRange(0, len(arr))]
            elif kind == 1:
                state[6] = arr + fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, 64))
            elif kind == 2:
                state[6] = fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, 256))
            else:
                state[6] = fdp.PickValueInList(["", bytearray(b"ab"), None, 3])
        elif fdp.ConsumeIntInRange(0, 3) == 0:
            state[i] = fuzz_arg(fdp)
        elif i in (1, 5):
            state[i] = fuzz_float(fdp)
        else:
            state[i] = fuzz_int(fdp)
    return state


def loaded_as(state, obj):
    """What obj must reduce to after a successful load of state."""
    state = [plain(x) for x in state]
    got = state_of(obj)
    ready = state[7] & MASK
    assert got[7] == ready, (got[7], ready)
    if ready:
        nbytes = state[3] & MASK
        assert got[2:5] == (state[2] & MASK, nbytes, state[4] & MASK), (got, state)
        assert same_float(got[5], float(state[5]))
        assert got[6] == bytes(state[6][:nbytes])
    else:
        assert got[6] == b"" and got[3] == 0


def op_state(fdp, pool, entry):
    try:
        src = state_of(entry.obj)
    except ValueError:
        return
    state = mutate_state(fdp, src)
    if len(state) >= 2 and big(state[0], state[1]):
        return
    if fdp.ConsumeBool():
        try:
            obj = LOAD(*state)
        except CLEAN:
            return
        assert type(obj) is Bloom
        loaded_as(state, obj)
        got = state_of(obj)
        assert got[0] == plain(state[0]) & MASK, (got, state)
        assert same_float(got[1], float(plain(state[1])))
        new = Entry(obj)
        if state == list(src):
            new.added = list(entry.added)
            check_all_added(new)
        pool.append(new)
    else:
        target = fdp.PickValueInList(pool)
        try:
            before = state_of(target.obj)
        except ValueError:
            before = None
        try:
            result = target.obj._populate(*state)
        except CLEAN:
            if before is not None and not CURRENT["reentered"]:
                assert same_state(before, state_of(target.obj)), "failed _populate changed state"
            return
        assert result is target.obj
        loaded_as(state, target.obj)
        target.added = list(entry.added) if state == list(src) else []
        target.refresh()
        check_all_added(target)


def load_small(*args):
    # A pickle of a few KiB can call the function hundreds of times and keep
    # every result; a few filters per input are enough.
    CURRENT["loads"] += 1
    if CURRENT["loads"] > 8:
        raise pickle.UnpicklingError("enough filters for one input")
    if len(args) >= 2 and big(args[0], args[1]):
        raise pickle.UnpicklingError("filter too large for the fuzzer")
    return LOAD(*args)


class OnlySievrin(pickle.Unpickler):
    """Resolves sievrin._init_tarnel_load_state and nothing else."""

    def find_class(self, module, name):
        if module == "sievrin" and name == "_init_tarnel_load_state":
            return load_small
        raise pickle.UnpicklingError(f"{module}.{name} is not allowed")


MEMO_OPS = {"PUT", "BINPUT", "LONG_BINPUT", "GET", "BINGET", "LONG_BINGET"}


def well_formed(data):
    """True when every opcode of the pickle parses within the data and every
    memo index is small, so that loading it makes no allocation much larger
    than the input itself (the unpickler sizes its memo by the largest
    index it is given)."""
    try:
        for op, arg, _ in pickletools.genops(data):
            if op.name in MEMO_OPS and int(arg) > 4096:
                return False
    except Exception:
        return False
    return True


def load_pickle(data, pool):
    if not well_formed(data):
        return
    try:
        obj = OnlySievrin(io.BytesIO(data)).load()
    except SystemError:
        raise
    except Exception:               # the pickle format's own errors too
        return
    if type(obj) is Bloom:
        pool.append(Entry(obj))


def op_pickle(fdp, pool, entry):
    proto = fdp.ConsumeIntInRange(0, pickle.HIGHEST_PROTOCOL)
    try:
        data = pickle.dumps(entry.obj, proto)
    except ValueError:                # an object without a record
        return
    if not fdp.ConsumeBool():
        copy_ = pickle.loads(data)
        assert same_state(state_of(copy_), state_of(entry.obj)), (
            state_of(copy_), state_of(entry.obj))
        check_all_added(entry, copy_)
        return
    data = bytearray(data)
    for _ in range(fdp.ConsumeIntInRange(1, 4)):
        kind = fdp.ConsumeIntInRange(0, 2)
        pos = fdp.ConsumeIntInRange(0, len(data))
        if kind == 0 and pos < len(data):
            data[pos] = fdp.ConsumeIntInRange(0, 255)
        elif kind == 1:
            data[pos:pos] = fdp.ConsumeBytes(fdp.ConsumeIntInRange(1, 8))
        else:
            del data[pos:pos + fdp.ConsumeIntInRange(1, 8)]
    load_pickle(bytes(data), pool)


def op_raw_pickle(fdp, pool):
    load_pickle(fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, 512)), pool)


def op_copy(fdp, entry):
    how = copy.deepcopy if fdp.ConsumeBool() else copy.copy
    try:
        dup = how(entry.obj)
    except ValueError:
        return
    assert dup is not entry.obj
    assert same_state(state_of(dup), state_of(entry.obj))
    check_all_added(entry, dup)


def TestOneInput(data):
    try:
        run_program(atheris.FuzzedDataProvider(data))
    except BaseException:
        # Standard output is closed (see main); say what failed on stderr.
        traceback.print_exc(file=sys.stderr)
        raise


def run_program(fdp):
    pool = []
    CURRENT["pool"] = pool
    CURRENT["loads"] = 0
    for _ in range(fdp.ConsumeIntInRange(1, MAX_OPS)):
        if fdp.remaining_bytes() == 0:
            break
        CURRENT["reentered"] = False
        op = fdp.ConsumeIntInRange(0, 10)
        if op == 0 or not pool:
            op_new(fdp, pool)
            continue
        if op == 1:
            op_bare(fdp, pool)
            continue
        if op == 9:
            op_raw_pickle(fdp, pool)
            continue
        entry = fdp.PickValueInList(pool)
        if op == 2:
            op_reinit(fdp, entry)
        elif op == 3 or op == 4:
            op_add(fdp, entry)
        elif op == 5:
            op_check(fdp, entry)
        elif op == 6:
            op_state(fdp, pool, entry)
        elif op == 7:
            op_pickle(fdp, pool, entry)
        elif op == 8:
            op_copy(fdp, entry)
        else:
            op_misuse(fdp, entry)
        del pool[:-POOL]
    for entry in pool:
        if entry.probe:
            check_all_added(entry)


def run_fuzzer(test_one_input, path):
    """Fuzz test_one_input, the target defined in the file at path."""
    # Filters that are not ready print a line per add and check; the fuzzer
    # reports on stderr, so standard output goes to /dev/null unless asked.
    if not os.environ.get("SIEVRIN_FUZZ_STDOUT"):
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, 1)
    # libFuzzer starts itself again for -merge, -fork and -jobs, as a shell
    # command made of its arguments: make the first one run this file with
    # this interpreter.
    argv = [f"{sys.executable} {os.path.abspath(path)}"] + sys.argv[1:]
    atheris.Setup(argv, test_one_input)
    atheris.Fuzz()


def main():
    run_fuzzer(TestOneInput, __file__)


if __name__ == "__main__":
    main()
