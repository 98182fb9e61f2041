"""The filter file format of sievrin_tools: dumps, loads, save and load.

Round trips, the documented layout (checksums worked out with the PyPI
xxhash package), damaged files (every single-bit flip, truncations, excess
bytes, headers that lie), the version-1 files of earlier builds, pipes,
and saves that fail or are killed part-way."""
import array
import ctypes
import fcntl
import math
import mmap
import os
import pathlib
import pickle
import runpy
import shutil
import signal
import struct
import subprocess
import sys
import termios
import textwrap
import time

import pytest
import xxhash
from hypothesis import given, settings, strategies as st

import sievrin
import sievrin_tools as tools
from conftest import needs_rlimit_as, run_python
from test_tools import filled, loaded, not_ready, state

Bloom = sievrin.Bloom
HEADER = struct.Struct("<8sIIdIIIIdQQ")   # the documented 64-byte header
V1_HEADER = struct.Struct("<8sIIdIIIId")  # version 1: 48 bytes, no checksums
DATA = pathlib.Path(__file__).resolve().parent / "data"
ROOT = DATA.parent.parent
SANITIZED = bool(os.environ.get("SIEVRIN_SANITIZED"))

FILTERS = {
    "ready": lambda: filled(["a", b"b", "\u00e9"]),
    "not ready": not_ready,
    "no probes": lambda: Bloom(1000, 1.0),
    "no bits": lambda: Bloom(1000, 0.9999999),
    "loaded, odd sizes": lambda: loaded(entries=2**32 - 1, error=math.nan, ready=7),
    "large": lambda: filled(list(map(str, range(100))), 1_000_000, 0.01),
}


def same_state(s, t):
    """Equal, NaN fields included."""
    return all(x == y or (isinstance(x, float) and math.isnan(x) and math.isnan(y))
               for x, y in zip(s, t))


def xxh3(data):
    return xxhash.xxh3_64_intdigest(bytes(data))


def encode(version=2, magic=b"SIEVRIN\0", array_sum=None, header_sum=None,
           **fields):
    """A file from state fields, written as the documentation describes:
    version 2 with both checksums right unless given, or version 1."""
    s = tools.State(*state(filled(["a", "b"])))._replace(**fields)
    nums = (s.entries, s.error, s.bits, s.bytes, s.hashes, s.ready, s.bpe)
    if version == 1:
        return V1_HEADER.pack(magic, 1, *nums) + s.array
    head = HEADER.pack(magic, version, *nums,
                       xxh3(s.array) if array_sum is None else array_sum, 0)[:56]
    return head + struct.pack("<Q", xxh3(head) if header_sum is None
                              else header_sum) + s.array


def assert_refused(data, words, tmp_path=None):
    with pytest.raises(ValueError, match=words):
        tools.loads(data)
    if tmp_path is not None:
        path = tmp_path / "bad.svf"
        path.write_bytes(data)
        with pytest.raises(ValueError, match=words):
            tools.load(path)


# --- round trips and the layout ---------------------------------------------

@pytest.mark.parametrize("name", FILTERS)
def test_dumps_loads_round_trip(name, tmp_path):
    b = FILTERS[name]()
    data = tools.dumps(b)
    for copy in (tools.loads(data), tools.loads(bytearray(data)),
                 tools.loads(memoryview(data))):
        assert type(copy) is Bloom and copy is not b
        assert same_state(state(copy), state(b))
    path = tmp_path / "filter.svf"
    for where in (path, str(path), os.fsencode(path)):
        assert tools.save(b, where) is None
        assert path.read_bytes() == data
        assert same_state(state(tools.load(where)), state(b))
    assert os.listdir(tmp_path) == ["filter.svf"]


@pytest.mark.parametrize("name", FILTERS)
def test_the_file_layout(name):
    """Read with struct and checked with the xxhash package, as the format's
    documentation describes it."""
    b = FILTERS[name]()
    data = tools.dumps(b)
    (magic, version, entries, error, bits, nbytes, hashes, ready, bpe,
     array_sum, header_sum) = HEADER.unpack_from(data)
    assert (magic, version) == (b"SIEVRIN\0", 2)
    assert HEADER.size == 64 and len(data) == 64 + nbytes
    assert array_sum == xxh3(data[64:])
    assert header_sum == xxh3(data[:56])
    assert same_state((entries, error, bits, nbytes, hashes, bpe, data[64:], ready),
                      state(b))


def test_the_encoder_of_these_tests_agrees_with_dumps():
    assert encode() == tools.dumps(filled(["a", "b"]))


@pytest.mark.parametrize("make", [
    bytes, bytearray, memoryview,
    lambda d: array.array("B", d),
    lambda d: (ctypes.c_ubyte * len(d)).from_buffer_copy(d),
    lambda d: memoryview(b"xx" + d + b"yy")[2:-2],
])
def test_loads_takes_any_bytes_like_object(make):
    data = tools.dumps(filled(["a"]))
    assert tools.loads(make(data)).check("a")


def test_loads_from_a_memory_map(tmp_path):
    path = tmp_path / "f.svf"
    tools.save(filled(["a"]), path)
    with open(path, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as m:
        assert tools.loads(m).check("a")


# --- damaged and malformed files --------------------------------------------

SMALL = tools.dumps(Bloom(1000, 0.9))          # a 75-byte array
GOOD = encode()
ARRAY = GOOD[64:]

MALFORMED = {
    "empty": (b"", "0 bytes, too short to hold its version"),
    "magic only": (GOOD[:8], "8 bytes, too short to hold its version"),
    "magic and version": (GOOD[:12], "shorter than its 64-byte header"),
    "half a header": (GOOD[:30], "30 bytes, shorter than its 64-byte header"),
    "a version-1 sized header": (GOOD[:48], "shorter than its 64-byte header"),
    "header only": (GOOD[:64], "^truncated filter file: its array holds 0 bytes, "
                    "fewer than its byte count 1199$"),
    "array cut short": (GOOD[:-1], "^truncated filter file: its array holds 1198 bytes, "
                        "fewer than its byte count 1199$"),
    "a byte too many": (GOOD + b"\0", "after its"),
    "wrong magic": (b"PICKLE\0\0" + GOOD[8:], "wrong magic"),
    "a pickle": (pickle.dumps(filled(["a"])), "wrong magic"),
    "lower-case magic": (encode(magic=b"sievrin\0"), "wrong magic"),
    "version 0": (encode(version=0), "version 0 is not a sievrin file version"),
    "version 4": (encode(version=4), "version 4 was written by a newer sievrin"),
    "version 2**32 - 1": (encode(version=2**32 - 1),
                          "version 4294967295 was written by a newer sievrin"),
    "header checksum off by one": (encode(header_sum=xxh3(GOOD[:56]) ^ 1),
                                   "header is damaged"),
    "array checksum of another array": (encode(array_sum=xxh3(b"")),
                                        "array is damaged"),
    "byte count above the array": (encode(bytes=1200),
                                   "array holds 1199 bytes, fewer than its byte count 1200"),
    "byte count below the bits": (encode(bytes=1198), "needs more than"),
    "byte count below the array": (encode(bytes=1198, bits=9584), "after its"),
    "negative byte count": (encode(bytes=2**31), "negative"),
    "bits beyond the array": (encode(bits=9593), "needs more than"),
    "negative bit count": (encode(bits=2**32 - 1), "negative"),
    "hashes above the bound": (encode(hashes=1076), "above 1075"),
    "hashes 2**32 - 1": (encode(hashes=2**32 - 1), "above 1075"),
    "an array for a filter that is not ready": (encode(ready=0), "not ready"),
    "huge byte count, tiny file": (encode(bytes=2**31 - 1, bits=8),
                                   "truncated filter file: its array holds 1199 bytes, fewer"),
}


@pytest.mark.parametrize("name", MALFORMED)
def test_malformed_files_are_value_errors(name, tmp_path):
    data, words = MALFORMED[name]
    assert_refused(data, words, tmp_path)


def test_the_largest_probe_count_loads():
    assert state(tools.loads(encode(hashes=1075)))[4] == 1075


def test_every_single_bit_flip_is_refused(tmp_path):
    """Of a small file, header and array: none loads.  (A version-1 file
    has no checksum; a flip in its array loads as a flipped bit.)"""
    data = bytearray(SMALL)
    path = tmp_path / "flipped.svf"
    for i in range(8 * len(data)):
        data[i >> 3] ^= 1 << (i & 7)
        with pytest.raises(ValueError):
            tools.loads(data)
        if i < 8 * 64 or i % 61 == 0:      # the header, and a sample of the array
            path.write_bytes(data)
            with pytest.raises(ValueError):
                tools.load(path)
        data[i >> 3] ^= 1 << (i & 7)
    assert state(tools.loads(data)) == state(Bloom(1000, 0.9))


def test_every_truncation_and_excess_is_refused():
    for cut in range(len(SMALL)):
        with pytest.raises(ValueError, match="^truncated filter file"):
            tools.loads(SMALL[:cut])
    for extra in (b"\0", b"\xff" * 7, bytes(100), SMALL):
        with pytest.raises(ValueError, match="after its"):
            tools.loads(SMALL + extra)


@settings(max_examples=300, deadline=None)
@given(data=st.binary(max_size=200), cut=st.integers(0, 80),
       patch=st.binary(min_size=1, max_size=8))
def test_random_and_patched_files_load_or_raise_value_error(data, cut, patch):
    """A file that loads is the file its filter dumps to (version 2), or
    loads to the state its fields give (version 1)."""
    v1 = encode(version=1, **dict(zip(tools.State._fields, state(Bloom(1000, 0.9)))))
    for small in (SMALL, v1):
        for blob in (data, small[:cut] + patch + small[cut + len(patch):],
                     small[:cut] + data):
            try:
                b = tools.loads(blob)
            except ValueError:
                continue
            if blob[8:12] == b"\2\0\0\0":
                assert tools.dumps(b) == blob
            else:
                assert tools.dumps(b)[64:] == blob[48:]
                assert same_state(state(tools.loads(tools.dumps(b))), state(b))


# --- version 1 ----------------------------------------------------------------

V1 = runpy.run_path(str(DATA / "make_v1_files.py"))


@pytest.mark.parametrize("name", sorted(V1["filters"]()))
def test_version_1_files_of_earlier_builds_load(name, tmp_path):
    """Files written by the build before version 2 load to the filters they
    were made from; they are written again as version 2."""
    b, values = V1["filters"]()[name]
    path = DATA / f"v1_{name}.svf"
    data = path.read_bytes()
    assert data[8:12] == b"\1\0\0\0"
    for c in (tools.load(path), tools.loads(data)):
        assert same_state(state(c), state(b))
        if tools.is_ready(c):
            assert tools.check_many(c, values) == [True] * len(values)
    again = tools.dumps(tools.loads(data))
    assert again[8:12] == b"\2\0\0\0" and again[64:] == data[48:]


V1_GOOD = encode(version=1)
V1_MALFORMED = {
    "half a header": (V1_GOOD[:30], "shorter than its 48-byte header"),
    "header only": (V1_GOOD[:48], "truncated filter file: its array holds 0 bytes, fewer"),
    "a byte too many": (V1_GOOD + b"\0", "after its"),
    "byte count below the bits": (encode(version=1, bytes=1198), "needs more than"),
    "hashes above the bound": (encode(version=1, hashes=1076), "above 1075"),
    "an array for a filter that is not ready": (encode(version=1, ready=0),
                                                "not ready"),
}


@pytest.mark.parametrize("name", V1_MALFORMED)
def test_malformed_version_1_files(name, tmp_path):
    data, words = V1_MALFORMED[name]
    assert_refused(data, words, tmp_path)


def test_a_version_1_file_loads_as_it_did():
    assert same_state(state(tools.loads(V1_GOOD)), state(filled(["a", "b"])))


# --- paths --------------------------------------------------------------------

@pytest.mark.parametrize("path, error", [
    (3, TypeError),                      # a file descriptor is not a path
    (None, TypeError),
    ("/nonexistent/dir/f.svf", FileNotFoundError),
    ("a\0b", ValueError),
])
def test_paths(path, error):
    with pytest.raises(error):
        tools.load(path)
    with pytest.raises(error):
        tools.save(filled(["a"]), path)


def test_a_path_like_object(tmp_path):
    class Where:
        def __fspath__(self):
            return str(tmp_path / "f.svf")

    b = filled(["a"])
    tools.save(b, Where())
    assert state(tools.load(Where())) == state(b)
    assert state(tools.load(os.fsencode(tmp_path / "f.svf"))) == state(b)


def test_a_directory_is_an_os_error_naming_it(tmp_path):
    with pytest.raises(IsADirectoryError) as e:
        tools.load(tmp_path)
    assert e.value.filename == str(tmp_path)
    with pytest.raises(OSError) as e:
        tools.save(filled(["a"]), tmp_path)
    assert e.value.filename == str(tmp_path)


def test_loads_runs_no_code_from_the_data():
    """The format has no way to name code: bytes that would run code as a
    pickle are refused by loads."""
    class Boom:
        def __reduce__(self):
            return (os.system, ("echo ran",))

    with pytest.raises(ValueError, match="wrong magic"):
        tools.loads(pickle.dumps(Boom()))


# --- pipes ----------------------------------------------------------------------

@pytest.mark.parametrize("cut, outcome", [
    (0, "True True"),
    (-1, "ValueError truncated filter file: its array holds 1198 bytes, fewer than its "
         "byte count 1199"),
    (1, "ValueError after its"), (-1200, "ValueError truncated"),
    ("flip", "ValueError array is damaged")])
def test_load_from_a_pipe(tmp_path, cut, outcome):
    """A file without a size (a FIFO) is read for as long as its header
    says, and checked as a file is."""
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    proc = run_python(f"""
import threading
import sievrin, sievrin_tools as tools
b = sievrin.Bloom(1000, 0.01)
b.add("a")
data = tools.dumps(b)
cut = {cut!r}
if cut == "flip":
    data = data[:100] + bytes([data[100] ^ 4]) + data[101:]
else:
    data = data + bytes(cut) if cut >= 0 else data[:cut]
def write():
    with open({str(fifo)!r}, "wb") as f:
        f.write(data)
threading.Thread(target=write).start()
try:
    c = tools.load({str(fifo)!r})
    print(c.check("a"), c.__reduce__()[1] == b.__reduce__()[1])
except ValueError as e:
    print("ValueError", e)
""")
    assert proc.returncode == 0, proc.stderr
    words = outcome.split(" ", 1)
    assert proc.stdout.startswith(words[0]) and words[-1] in proc.stdout, proc.stdout


PIPE_WRITER = """
import os, struct, sys, xxhash
nbytes, rest = int(sys.argv[1]), sys.argv[2]
head = struct.pack("<8sIIdIIIId", b"SIEVRIN\\0", 2, 1000, 0.01, 8 * nbytes, nbytes,
                   7, 1, 9.5)
head += struct.pack("<Q", 0)
head += struct.pack("<Q", xxhash.xxh3_64_intdigest(head))
out = os.fdopen(1, "wb", buffering=0)
out.write(head)
block = b"\\xa5" * 65536
try:
    if rest == "endless":
        while True:
            out.write(block)
    out.write(block[:100])
    print("stalled", file=sys.stderr, flush=True)
    sys.stdin.read()            # then nothing more until the reader is gone
except BrokenPipeError:
    pass
"""


def pipe_reader(code, writer_args, keep=False):
    """Run `code` with standard input the output of a writer child (whose
    standard error is a pipe).  With keep, the pipe's read end stays open
    here too, as the third item returned."""
    writer = subprocess.Popen([sys.executable, "-c", PIPE_WRITER, *writer_args],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True)
    reader = subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)],
                              stdin=writer.stdout, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True)
    if keep:
        return writer, reader, writer.stdout
    writer.stdout.close()
    return writer, reader


def buffered(pipe):
    """The bytes waiting in a pipe."""
    return struct.unpack("i", fcntl.ioctl(pipe, termios.FIONREAD, b"\0" * 4))[0]


def test_a_pipe_that_never_ends_is_read_to_its_declared_length():
    """A header that declares 16 MiB on a pipe whose writer never stops:
    the reader takes the 16 MiB and one byte more, and refuses it."""
    writer, reader = pipe_reader("""
        import sievrin_tools as tools
        try:
            tools.load("/dev/stdin")
        except ValueError as e:
            print("ValueError", e)
    """, [str(16 << 20), "endless"])
    try:
        out, err = reader.communicate(timeout=60)
    finally:
        writer.kill()
        writer.wait()
    assert reader.returncode == 0, err
    assert out.startswith("ValueError") and "after its" in out, out


def test_a_stalled_pipe_can_be_interrupted():
    """A writer that sends part of the array and then waits: SIGINT ends the
    load with KeyboardInterrupt."""
    writer, reader, pipe = pipe_reader("""
        import signal, sys, sievrin_tools as tools
        # The first SIGINT raises; those sent after it are let pass.
        # (A shell that starts a job in the background has it ignore
        # SIGINT, and an interpreter started so keeps it ignored.)
        hits = []
        def interrupt(signum, frame):
            if not hits:
                hits.append(signum)
                raise KeyboardInterrupt
        signal.signal(signal.SIGINT, interrupt)
        try:
            tools.load("/dev/stdin")
        except KeyboardInterrupt:
            print("interrupted")
    """, [str(1 << 20), "stall"], keep=True)
    try:
        # Once the writer has stalled and the pipe is empty, the load has
        # taken what was sent and waits for more.
        assert writer.stderr.readline() == "stalled\n"
        while buffered(pipe) and reader.poll() is None:
            time.sleep(0.01)
        # Again until it ends: a signal that comes between the load's look
        # at signals and its next read(2) is only seen after another one.
        for _ in range(300):
            reader.send_signal(signal.SIGINT)
            try:
                out, err = reader.communicate(timeout=0.2)
                break
            except subprocess.TimeoutExpired:
                pass
        else:
            raise AssertionError("the load went on through 300 SIGINTs")
    finally:
        reader.kill()
        writer.kill()
        writer.wait()
        pipe.close()
    assert out == "interrupted\n", err


def sharded_with_member(member, n=2):
    """A sharded file whose container header (checksum right) is followed by
    `member` where its first shard would be."""
    f = tools.ShardedBloom(1000 * n, 0.01, shards=n)
    return tools.dumps(f)[:48] + member


# A member whose version says 3 (a container's) in 48 bytes: its header is
# a version-2 one, 64 bytes, and not one byte past the 48 may be read.
V3_MEMBER = sharded_with_member(encode()[:8] + b"\3\0\0\0" + encode()[12:48])


def test_a_member_of_another_version_reads_nothing_past_the_file(tmp_path):
    """The crafted file ends at a page followed by one that may not be read:
    loads refuses it without touching that page, and load (which reads the
    member into memory of its own) refuses it for the same reason."""
    assert len(V3_MEMBER) == 96
    proc = run_python(f"""
        import ctypes, mmap, sievrin_tools as tools
        data = {V3_MEMBER!r}
        page = mmap.PAGESIZE
        m = mmap.mmap(-1, 2 * page)
        base = ctypes.addressof(ctypes.c_char.from_buffer(m))
        libc = ctypes.CDLL(None, use_errno=True)
        libc.mprotect.argtypes = (ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int)
        assert libc.mprotect(base + page, page, 0) == 0     # PROT_NONE
        m[page - len(data):page] = data
        try:
            tools.loads(memoryview(m)[page - len(data):page])
        except ValueError as e:
            print(e)
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "sharded filter file holds a shard of version 3, not 2\n"
    assert_refused(V3_MEMBER, "^sharded filter file holds a shard of version 3, not 2$",
                   tmp_path)


@pytest.mark.parametrize("version", [0, 1, 3, 4])
def test_a_member_of_any_version_but_2_is_refused_by_its_version(version, tmp_path):
    member = bytearray(encode())
    member[8:12] = struct.pack("<I", version)
    for cut in (12, 48, 64, len(member)):
        assert_refused(sharded_with_member(bytes(member[:cut])),
                       f"holds a shard of version {version}, not 2", tmp_path)


def cuts_of(data):
    """Every cut of the first 130 bytes of data, and a sample of the rest."""
    return sorted(set(range(min(len(data), 130))) | set(range(130, len(data), 97)))


@pytest.mark.parametrize("kind", ["single", "sharded", "version 1"])
def test_every_truncation_says_truncated_and_load_says_what_loads_says(kind, tmp_path):
    """From bytes, from a file and from a pipe, a file cut anywhere is
    "truncated", with the sizes of the file's own version, in the same
    words."""
    data = {"single": SMALL, "version 1": encode(version=1),
            "sharded": tools.dumps(tools.ShardedBloom(3000, 0.2, shards=2))}[kind]
    path = tmp_path / "cut.svf"
    words = []
    for cut in cuts_of(data):
        with pytest.raises(ValueError, match="^truncated filter file") as e:
            tools.loads(data[:cut])
        words.append(str(e.value))
        path.write_bytes(data[:cut])
        with pytest.raises(ValueError) as f:
            tools.load(path)
        assert str(f.value) == str(e.value)
        if 12 <= cut < 48 or kind == "single" and 12 <= cut < 64:
            size = {"single": 64, "sharded": 48, "version 1": 48}[kind]
            assert str(e.value).endswith(f"bytes, shorter than its {size}-byte header")
    proc = run_python(f"""
        import os, threading, sievrin_tools as tools
        data = {data!r}
        for cut in {cuts_of(data)!r}:
            r, w = os.pipe()
            t = threading.Thread(target=lambda: (os.write(w, data[:cut]), os.close(w)))
            t.start()
            try:
                tools.load(f"/dev/fd/{{r}}")
            except ValueError as e:
                print(e)
            t.join()
            os.close(r)
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == words


@pytest.mark.parametrize("mb", [0.3, 3])
def test_a_pipe_loads_what_a_file_loads(mb, tmp_path):
    """Read as it arrives into memory that grows: filters of one chunk or
    several, single and sharded."""
    b = filled(["a", "b"], int(mb * 830_000), 0.01)
    for f in (b, tools.ShardedBloom(int(mb * 830_000), 0.01, shards=3)):
        f.add("x")
        path = tmp_path / "f.svf"
        tools.save(f, path)
        proc = run_python(f"""
            import os, threading, sievrin_tools as tools
            data = open({str(path)!r}, "rb").read()
            r, w = os.pipe()
            def write():
                for at in range(0, len(data), 100_000):
                    os.write(w, data[at:at + 100_000])
                os.close(w)
            threading.Thread(target=write).start()
            g = tools.load(f"/dev/fd/{{r}}")
            print(tools.dumps(g) == data, g.check("x"))
        """)
        assert proc.returncode == 0, proc.stderr
        assert proc.stdout == "True True\n"


@pytest.mark.skipif(SANITIZED, reason="AddressSanitizer reserves address space "
                    "beyond any limit a test can set")
@needs_rlimit_as
def test_a_pipe_whose_header_claims_much_is_truncated_not_out_of_memory():
    """64 bytes claiming 240 MB, and a sharded file whose second shard
    claims as much, through a pipe under an address-space limit of 32 MiB
    more than the process holds: "truncated", as from a file or bytes."""
    lie = encode(bytes=240_000_000, bits=8)[:64] + bytes(100)
    sharded = tools.dumps(tools.ShardedBloom(2000, 0.01, shards=2))
    first = 48 + 64 + HEADER.unpack_from(sharded, 48)[5]
    lying = sharded[:first] + lie
    proc = run_python(f"""
        import os, threading
        import sievrin_tools as tools
        from conftest import address_space_cap
        for data in ({lie!r}, {lying!r}):
            r, w = os.pipe()
            t = threading.Thread(target=lambda: (os.write(w, data), os.close(w)))
            with address_space_cap(32 << 20):
                t.start()
                try:
                    tools.load(f"/dev/fd/{{r}}")
                except ValueError as e:
                    print(e)
            t.join()
            os.close(r)
    """, imports=True)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == ("truncated filter file: its array holds 100 bytes, "
                           "fewer than its byte count 240000000\n") * 2
    for data in (lie, lying):
        with pytest.raises(ValueError, match="its array holds 100 bytes, fewer than "
                           "its byte count 240000000"):
            tools.loads(data)


def test_no_half_built_shards_are_seen_while_a_pipe_is_read():
    """load() of a sharded file from a pipe that sends a shard at a time
    releases the lock in read(); a thread that walks gc.get_objects() each
    time the load waits for more touches every tuple's items, and must never
    find an empty slot."""
    proc = run_python("""
        import fcntl, gc, os, struct, termios, threading, time
        import sievrin_tools as tools
        f = tools.ShardedBloom(80_000, 0.01, shards=8)
        f.add("x")
        data = tools.dumps(f)
        r, w = os.pipe()
        walks = []
        def buffered():
            return struct.unpack("i", fcntl.ioctl(r, termios.FIONREAD, b"\\0" * 4))[0]
        def write():
            for at in range(0, len(data), 4096):
                if at:
                    # The load took the bytes before and waits in read().
                    while buffered():
                        time.sleep(0.001)
                    seen = 0
                    for o in gc.get_objects():
                        if type(o) is tuple and len(o) == 8:
                            seen += len([type(x) for x in o])
                    walks.append(seen)
                os.write(w, data[at:at + 4096])
            os.close(w)
        t = threading.Thread(target=write)
        t.start()
        g = tools.load(f"/dev/fd/{r}")
        t.join()
        print(tools.dumps(g) == data, g.check("x"), len(walks) == -(-len(data) // 4096) - 1)
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "True True True\n"


# --- memory ---------------------------------------------------------------------

@pytest.mark.skipif(SANITIZED, reason="AddressSanitizer reserves address space "
                    "beyond any limit a test can set")
@needs_rlimit_as
def test_loads_take_one_array_of_memory(tmp_path):
    """Under an address-space limit of the process's size plus 1.5 arrays, a
    100 MB filter loads, unions and intersects; and a 64-byte file whose
    header claims 256 MiB is refused as truncated, not out of memory."""
    path = tmp_path / "big.svf"
    lie = tmp_path / "lie.svf"
    lie.write_bytes(encode(bytes=1 << 28, bits=8)[:64])
    proc = run_python(f"""
        import os, resource, sievrin, sievrin_tools as tools
        st = tools.state(sievrin.Bloom(80_000_000, 0.01))
        size = st.bytes
        a = sievrin._init_tarnel_load_state(*st[:6], os.urandom(size), 1)
        tools.save(a, {str(path)!r})
        data = tools.dumps(a)
        with open("/proc/self/statm") as f:
            vm = int(f.read().split()[0]) * resource.getpagesize()
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        resource.setrlimit(resource.RLIMIT_AS, (vm + size * 3 // 2, hard))
        try:
            try:
                bytearray(2 * size)
            except MemoryError:
                pass
            else:
                raise AssertionError("the limit lets two arrays through")
            for make in (lambda: tools.load({str(path)!r}), lambda: tools.loads(data),
                         lambda: tools.union(a, a), lambda: tools.intersection(a, a)):
                b = make()
                assert tools.is_ready(b) and tools.fill_ratio(b) > 0.4
                del b
            try:
                tools.load({str(lie)!r})
            except ValueError as e:
                assert "truncated filter file: its array holds 0 bytes, fewer" in str(e), e
        finally:
            resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
        print("ok")
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "ok\n"


@pytest.mark.skipif(SANITIZED, reason="AddressSanitizer reserves address space "
                    "beyond any limit a test can set")
@needs_rlimit_as
def test_save_streams_the_array_without_a_copy(tmp_path):
    """Under an address-space limit that leaves 32 MiB, a 100 MB filter
    saves (and loads back elsewhere), where dumps, which makes the file's
    bytes in memory, runs out."""
    path = tmp_path / "big.svf"
    proc = run_python(f"""
        import os, resource, sievrin, sievrin_tools as tools
        st = tools.state(sievrin.Bloom(80_000_000, 0.01))
        a = sievrin._init_tarnel_load_state(*st[:6], os.urandom(st.bytes), 1)
        del st
        a.add("kept")
        with open("/proc/self/statm") as f:
            vm = int(f.read().split()[0]) * resource.getpagesize()
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        resource.setrlimit(resource.RLIMIT_AS, (vm + (32 << 20), hard))
        try:
            try:
                tools.dumps(a)
            except MemoryError:
                pass
            else:
                raise AssertionError("the limit lets a copy through")
            tools.save(a, {str(path)!r})
        finally:
            resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
        print("ok")
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "ok\n"
    assert tools.load(path).check("kept")


# --- save ----------------------------------------------------------------------

def test_save_keeps_an_existing_files_permissions(tmp_path):
    path = tmp_path / "f.svf"
    path.write_bytes(b"old")
    os.chmod(path, 0o640)
    tools.save(filled(["a"]), path)
    assert path.stat().st_mode & 0o7777 == 0o640
    assert tools.load(path).check("a")


@pytest.mark.skipif(not hasattr(os, "geteuid") or os.geteuid() != 0,
                    reason="giving a file to another user needs root")
def test_save_keeps_an_existing_files_owner(tmp_path):
    path = tmp_path / "f.svf"
    path.write_bytes(b"old")
    os.chown(path, 12345, 23456)
    tools.save(filled(["a"]), path)
    st = path.stat()
    assert (st.st_uid, st.st_gid) == (12345, 23456)


def test_save_through_a_symbolic_link_replaces_the_file_it_names(tmp_path):
    real = tmp_path / "real.svf"
    link = tmp_path / "link.svf"
    tools.save(filled(["old"]), real)
    link.symlink_to(real)
    tools.save(filled(["new"]), link)
    assert link.is_symlink()
    assert tools.load(real).check("new")
    assert sorted(os.listdir(tmp_path)) == ["link.svf", "real.svf"]


def test_save_to_a_device_writes_in_place():
    tools.save(filled(["a"]), os.devnull)
    assert os.path.exists(os.devnull) and not os.path.isfile(os.devnull)


def mount_tmpfs(where, size):
    """Mount a tmpfs of `size` at `where`, or skip with the reason."""
    if os.geteuid() != 0:
        pytest.skip("mounting a small tmpfs needs root")
    if shutil.which("mount") is None or shutil.which("umount") is None:
        pytest.skip("mounting a small tmpfs needs mount and umount on PATH")
    where.mkdir()
    result = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}",
                             "tmpfs", str(where)], capture_output=True, text=True)
    if result.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here: {result.stderr.strip()}")


def test_save_onto_a_full_filesystem_keeps_the_old_file(tmp_path):
    where = tmp_path / "small"
    mount_tmpfs(where, "2m")
    try:
        path = where / "f.svf"
        old = filled(["old"], 1_000_000)            # 1.2 MB: fits once
        tools.save(old, path)
        before = path.read_bytes()
        new = filled(["new"], 1_000_000)
        with pytest.raises(OSError) as e:
            tools.save(new, path)
        assert e.value.errno == 28                   # ENOSPC
        assert path.read_bytes() == before
        assert tools.load(path).check("old")
        assert os.listdir(where) == ["f.svf"]
    finally:
        subprocess.run(["umount", str(where)], check=False)


def test_a_save_killed_part_way_leaves_the_old_or_the_new_file(tmp_path):
    """A child saves a 120 MB filter over and over onto a file; it is killed
    at a random moment, several times.  The file always loads, as the old
    filter or the new one."""
    path = tmp_path / "f.svf"
    old = filled(["old"])
    tools.save(old, path)
    code = textwrap.dedent(f"""
        import os, sievrin, sievrin_tools as tools
        st = tools.state(sievrin.Bloom(100_000_000, 0.01))
        b = sievrin._init_tarnel_load_state(*st[:6], os.urandom(st.bytes), 1)
        b.add("new")
        print("ready", flush=True)
        while True:
            tools.save(b, {str(path)!r})
    """)
    for delay in (0.05, 0.3, 0.7, 1.1):
        child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE,
                                 text=True)
        try:
            assert child.stdout.readline() == "ready\n"
            time.sleep(delay)
        finally:
            child.kill()
            child.wait()
        got = tools.load(path)          # a damaged file would raise
        assert state(got) == state(old) or got.check("new")
    # A kill may leave a temporary of a short name beside the file (where
    # no unnamed file can be made), never a damaged file under its name.
    for name in os.listdir(tmp_path):
        assert name == "f.svf" or name.startswith(".sievrin-") and name.endswith(".tmp")


# --- the documentation ---------------------------------------------------------

def test_the_file_format_documents_run(tmp_path):
    import re
    text = (ROOT / "docs" / "file-format.md").read_text()
    blocks = re.findall(r"^```python\n(.*?)^```$", text, re.S | re.M)
    assert len(blocks) == 2     # one filter, and a sharded one
    for code in blocks:
        (tmp_path / "layout.py").write_text(code)
        result = subprocess.run([sys.executable, "layout.py"], cwd=tmp_path,
                                capture_output=True, text=True, timeout=60)
        assert result.returncode == 0, result.stderr
        expected = [line.split("#", 1)[1].strip() for line in code.splitlines()
                    if line.startswith("print(")]
        assert result.stdout.splitlines() == expected


# --- the sanitizer logs' reader -------------------------------------------------

LEAK = """==1==ERROR: LeakSanitizer: detected memory leaks

Direct leak of 64 byte(s) in 1 object(s) allocated from:
    #0 0x7f00 in malloc
    #1 0x7f01 in {frame}
    #2 0x7f02 in _PyEval_EvalFrameDefault Python/ceval.c:1

SUMMARY: AddressSanitizer: 64 byte(s) leaked in 1 allocation(s).
"""


RACE = """==================
WARNING: ThreadSanitizer: data race (pid=1)
  Write of size 8 at 0x7b0400000010 by thread T3:
    #0 {frame}
    #1 <null> <null> (libstdc++.so.6+0xd6df3)

  Previous read of size 8 at 0x7b0400000010 by main thread:
    #0 _PyEval_EvalFrameDefault Python/ceval.c:1 (python3+0x1)

SUMMARY: ThreadSanitizer: data race in x
==================
"""


@pytest.mark.parametrize("report", [LEAK, RACE], ids=["leak", "race"])
@pytest.mark.parametrize("frame, ours", [
    ("files_load /src/sievrin_files.cpp:1", True),
    ("load_fd /src/sievrin_files.cpp:1", True),
    ("bulk /src/sievrin_tools.cpp:1", True),
    ("batch_release /src/tarnel.h:1", True),
    ("merge_pair (/venv/sievrin_tools.cpython-312-x86_64-linux-gnu.so+0x1)", True),
    ("PyUnicode_New Objects/unicodeobject.c:1", False),
    ("XXH3_64bits /usr/include/xxhash.h:1", False),
])
def test_sanitizer_reports_count_every_project_source_as_ours(report, frame, ours):
    sys.path.insert(0, str(ROOT / "tools"))
    try:
        import sanitizer_reports as reports
    finally:
        sys.path.pop(0)
    findings, ignored = reports.scan(report.format(frame=frame))
    assert (len(findings), ignored) == ((1, 0) if ours else (0, 1))
