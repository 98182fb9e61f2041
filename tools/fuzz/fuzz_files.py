"""Coverage-guided fuzzer for the filter file format of sievrin_tools
(atheris / libFuzzer).

Each input makes a file from a small filter (ready, not ready, without
probes or bits, loaded from odd states), as version 2 (what dumps writes)
or version 1 (the format of earlier builds, with no checksums), damages it
(bits flipped, header fields set to edge values with or without the header
checksum made to match again, the array checksum made to match a changed
array, cut short, lengthened) and hands it to the loader through one of:
loads of bytes, a bytearray or a memoryview; load of a regular file; load
of a pipe (/dev/fd of an os.pipe, its writer closed or holding one more
byte); open_mapped of a regular file, which must refuse what loads
refuses (and version-1 files and filters that are not
ready besides), and otherwise answer as the loaded filter.

Other inputs build a file field by field from the fuzzer's bytes, with
checksums that match, so that the parser behind the checksums is reached:
a sharded filter's file (version 3) of members each a version-2 file of a
shard as dumps writes it, of another size, not ready, of version 1 or 3 or
another (its header checksum made to match), a whole sharded file nested
as a member, cut short or padded, or bytes; its header's shard count and
sizes those of its members or others, its members' checksum right or not;
and a single filter's file of version 1 or 2 whose fields are the fuzzer's
(the checksums made to match).  They go through the same deliveries.

Every load must give a filter or ValueError, and:
  * a version-2 file that loads is the file its filter dumps to, byte for
    byte; a version-1 file that loads dumps to the same array;
  * a file damaged without its checksums made to match again is refused;
  * a loaded filter saved and loaded again has the same state, and save
    leaves nothing but the target in its directory.
Anything else (an unexpected exception, a failed invariant, a sanitizer
report, a crash) is a finding.

Run it through `bash dev.sh fuzz` (FUZZ_TARGETS=files for this one alone).
"""
import math
import os
import struct
import sys
import tempfile
import traceback

import atheris
import xxhash

import sievrin
import sievrin_tools as tools
from fuzz_bloom import run_fuzzer

Bloom = sievrin.Bloom
LOAD = sievrin._init_tarnel_load_state
HEADER = struct.Struct("<8sIIdIIIId")      # the fields, before the checksums
SHARDED = struct.Struct("<8sIIQd")          # a sharded file's, before its checksums
MAGIC = b"SIEVRIN\0"
TMP = tempfile.mkdtemp(prefix="fuzz-files-")
PATH = os.path.join(TMP, "filter.svf")
SAVED = os.path.join(TMP, "saved")
os.mkdir(SAVED)
EDGES = [0, 1, 2, 3, 7, 8, 1075, 1076, 2**31 - 1, 2**31, 2**32 - 1]
FIELDS = [8, 12, 24, 28, 32, 36]           # the four-byte fields' offsets


def state(b):
    return b.__reduce__()[1]


def make_filter(fdp):
    kind = fdp.ConsumeIntInRange(0, 5)
    if kind == 0:
        return Bloom(fdp.ConsumeIntInRange(-5, 999), 0.01)      # not ready
    if kind == 1:
        return Bloom(1000, fdp.PickValueInList([1.0, 0.9999999, 0.9]))
    if kind == 2:
        s = list(state(Bloom(1000, 0.5)))
        s[0] = fdp.ConsumeIntInRange(0, 2**32 - 1)
        s[1] = fdp.PickValueInList([math.nan, math.inf, -0.0, 0.5])
        s[4] = fdp.ConsumeIntInRange(0, 40)
        s[7] = fdp.ConsumeIntInRange(1, 3)
        return LOAD(*s)
    b = Bloom(fdp.PickValueInList([1000, 1001, 3000]),
              fdp.PickValueInList([0.5, 0.1, 0.01]))
    for _ in range(fdp.ConsumeIntInRange(0, 5)):
        b.add(fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, 12)))
    return b


def as_version_1(data):
    """The version-1 file of the filter that dumps to `data`."""
    fields = list(HEADER.unpack_from(data))
    fields[1] = 1
    return HEADER.pack(*fields) + data[64:]


def rechecksum(data):
    """`data` (version 2) with both checksums made to match its fields and
    array again, or None.  dumps writes them: of the filter that
    _init_tarnel_load_state makes from the same fields and array, which
    keeps every field as it is given (so dumps gives back the same fields),
    when it takes them."""
    if len(data) < 64:
        return None
    _, _, entries, error, bits, nbytes, hashes, ready, bpe = HEADER.unpack_from(data)
    try:
        b = LOAD(entries, error, bits, nbytes, hashes, bpe, data[64:], ready)
    except (ValueError, OverflowError, MemoryError):
        return None
    fixed = tools.dumps(b)
    return fixed if fixed[8:48] == data[8:48] and fixed[64:] == data[64:] else None


def damage(fdp, data):
    """(damaged data, whether its checksums still vouch for it)."""
    vouched = {bytes(data)}      # what the checksums match
    data = bytearray(data)
    for _ in range(fdp.ConsumeIntInRange(0, 3)):
        kind = fdp.ConsumeIntInRange(0, 4)
        if kind == 0 and data:
            i = fdp.ConsumeIntInRange(0, 8 * len(data) - 1)
            data[i >> 3] ^= 1 << (i & 7)
        elif kind == 1:
            del data[fdp.ConsumeIntInRange(0, len(data)):]
        elif kind == 2:
            data += fdp.ConsumeBytes(fdp.ConsumeIntInRange(1, 8))
        elif kind == 3 and len(data) >= 40:
            field = fdp.PickValueInList(FIELDS)
            value = fdp.PickValueInList(EDGES + [len(data) - 64, len(data) - 48])
            data[field:field + 4] = struct.pack("<I", value % 2**32)
        elif kind == 4 and len(data) > 64 and data[8:12] == b"\2\0\0\0":
            # the array changed, and the checksums made to match it again
            i = fdp.ConsumeIntInRange(64, len(data) - 1)
            data[i] ^= fdp.ConsumeIntInRange(1, 255)
            fixed = rechecksum(bytes(data))
            if fixed is not None:
                data = bytearray(fixed)
                vouched.add(fixed)
    return bytes(data), bytes(data) in vouched


# The bytes that the last deliver() handed over.
delivered = [b""]


def mapped(data):
    """open_mapped of the file: it refuses what loads refuses, and also
    version-1 files and filters that are not ready (nothing to map)."""
    # A new file each time, renamed into place: a file that an earlier
    # filter may still map is never cut short under it.
    with open(PATH + ".new", "wb") as f:
        f.write(data)
    os.replace(PATH + ".new", PATH + ".mapped")
    try:
        return tools.open_mapped(PATH + ".mapped")
    except ValueError as e:
        try:
            tools.loads(data)
        except ValueError:
            # loads refuses it too (its words may name another of the
            # file's faults: the checks run in another order)
            pass
        else:
            assert "version 1" in str(e) or "not ready" in str(e), e
        raise


def deliver(fdp, data):
    delivered[0] = data
    how = fdp.ConsumeIntInRange(0, 6)
    if how == 6:
        return mapped(data)
    if how == 0:
        return tools.loads(data)
    if how == 1:
        return tools.loads(bytearray(data))
    if how == 2:
        return tools.loads(memoryview(b"#" + data)[1:])
    if how == 3:
        with open(PATH, "wb") as f:
            f.write(data)
        return tools.load(PATH)
    # A pipe: the whole file fits its buffer, so it is written first.
    r, w = os.pipe()
    try:
        extra = how == 5 and fdp.ConsumeBool()
        delivered[0] = data + (b"x" if extra else b"")
        os.write(w, delivered[0])
        os.close(w)
        w = -1
        return tools.load(f"/dev/fd/{r}")
    finally:
        os.close(r)
        if w >= 0:
            os.close(w)


def xxh3(data):
    return xxhash.xxh3_64_intdigest(bytes(data))


def v2_file(fields, array):
    """A version-2 file of these header fields (HEADER's nine, the version
    among them) and array, with both checksums made to match."""
    head = HEADER.pack(*fields) + struct.pack("<Q", xxh3(array))
    return head + struct.pack("<Q", xxh3(head)) + array


def sharded_file(members, n, entries, error, members_sum=None):
    """A version-3 file of these member files, its header checksum right,
    its members' checksum that of the 8 bytes at offset 56 of each (what
    of them there is) unless given."""
    if members_sum is None:
        sums = b"".join(m[56:64].ljust(8, b"\0") for m in members)
        members_sum = xxh3(sums)
    head = SHARDED.pack(MAGIC, 3, n % 2**32, entries % 2**64, error)
    head += struct.pack("<Q", members_sum % 2**64)
    return head + struct.pack("<Q", xxh3(head)) + b"".join(members)


def member(fdp, share, error):
    """One member of a sharded file: mostly a shard as dumps writes it."""
    kind = fdp.ConsumeIntInRange(0, 15)
    if kind <= 8:
        b = Bloom(share, error)
        for _ in range(fdp.ConsumeIntInRange(0, 3)):
            b.add(fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, 8)))
        return tools.dumps(b)
    if kind == 9:   # sizes that disagree
        return tools.dumps(Bloom(fdp.PickValueInList([share + 1, 1000, 2000]),
                                 fdp.PickValueInList([error, 0.5, 0.1])))
    if kind == 10:   # not ready
        return tools.dumps(Bloom(fdp.ConsumeIntInRange(0, 999), error))
    if kind == 11:   # another version, the header checksum made to match
        data = tools.dumps(Bloom(share, error))
        fields = list(HEADER.unpack_from(data))
        fields[1] = fdp.PickValueInList([1, 3, 4, 2**32 - 1])
        data = v2_file(fields, data[64:])
        if fdp.ConsumeBool():   # a 48-byte header's worth, or a little more
            data = data[:48 + fdp.ConsumeIntInRange(0, 16)]
        return data
    if kind == 12:   # a sharded file nested as a member
        return tools.dumps(tools.ShardedBloom(2 * share, error, shards=2))
    if kind in (13, 14):   # cut short or padded
        data = tools.dumps(Bloom(share, error))
        if fdp.ConsumeBool():
            return data[:fdp.ConsumeIntInRange(0, len(data))]
        return data + fdp.ConsumeBytes(fdp.ConsumeIntInRange(1, 8))
    return fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, 80))


def crafted_sharded(fdp):
    count = fdp.ConsumeIntInRange(1, 4)
    error = fdp.PickValueInList([0.5, 0.1, 0.01])
    share = fdp.PickValueInList([1000, 1001, 1500])
    members = [member(fdp, share, error) for _ in range(count)]
    n = count
    if fdp.ConsumeIntInRange(0, 3) == 0:   # a count that disagrees
        n = fdp.PickValueInList([0, count - 1, count + 1, 1024, 1025, 2**32 - 1])
    entries = share * count
    if fdp.ConsumeIntInRange(0, 3) == 0:   # entries that disagree
        entries = fdp.PickValueInList([0, 1, entries - share, entries + 1,
                                       2**64 - 1])
    if fdp.ConsumeIntInRange(0, 3) == 0:
        error = fdp.PickValueInList([math.nan, 0.0, 1.0, error * 2])
    members_sum = fdp.ConsumeIntInRange(0, 2**64 - 1) \
        if fdp.ConsumeIntInRange(0, 7) == 0 else None
    return sharded_file(members, n, entries, error, members_sum)


def crafted_single(fdp):
    """A version-1 or -2 file whose fields are the fuzzer's."""
    fields = [MAGIC, fdp.PickValueInList([1, 2])]
    fields += [fdp.PickValueInList(EDGES + [1000, 3000]),
               fdp.PickValueInList([0.01, 0.5, 1.0, 0.0, -0.0, math.nan,
                                    math.inf, 5e-324])]
    nbytes = fdp.ConsumeIntInRange(0, 64)
    bits = fdp.PickValueInList([8 * nbytes, 8 * nbytes - 1, 8 * nbytes + 1,
                                0, 2**31 - 1, 2**31, 2**32 - 1])
    fields += [bits % 2**32,
               fdp.PickValueInList([nbytes, nbytes + 1, 0, 2**31, 2**32 - 1]),
               fdp.PickValueInList(EDGES), fdp.PickValueInList([0, 1, 2, 2**32 - 1]),
               fdp.PickValueInList([0.0, 9.585, math.nan, -1.0])]
    array = fdp.ConsumeBytes(nbytes)
    if fields[1] == 1:
        return HEADER.pack(*fields) + array
    return v2_file(fields, array)


def run_crafted(fdp):
    sharded = fdp.ConsumeBool()
    blob = crafted_sharded(fdp) if sharded else crafted_single(fdp)
    if fdp.ConsumeIntInRange(0, 3) == 0:
        blob, _ = damage(fdp, blob)
    if len(blob) > 8192:
        return
    try:
        c = deliver(fdp, blob)
    except ValueError:
        return
    # Loaded: the file must be one that a filter writes (version 1 aside),
    # and the filter one that is written and read back the same.
    if blob[8:12] != b"\1\0\0\0":
        assert tools.dumps(c) == delivered[0], "a crafted file loads as another"
        loaded_sharded = type(c) in (tools.ShardedBloom, tools.MappedShardedBloom)
        assert loaded_sharded == (blob[8:12] == b"\3\0\0\0")
    else:
        # (a pipe may have held one more byte, which a version-1 array,
        # with no checksum, takes as its own)
        assert tools.dumps(c)[64:] == delivered[0][48:], \
            "a version-1 file lost its array"
    assert tools.dumps(tools.loads(tools.dumps(c))) == tools.dumps(c)


def run_program(fdp):
    if fdp.ConsumeIntInRange(0, 2) == 0:
        return run_crafted(fdp)
    b = make_filter(fdp)
    data = tools.dumps(b)
    version = 1 if fdp.ConsumeIntInRange(0, 3) == 0 else 2
    if version == 1:
        data = as_version_1(data)
    if len(data) > 8192:
        return
    blob, intact = damage(fdp, data)
    try:
        c = deliver(fdp, blob)
    except ValueError:
        return
    # Loaded: the file must be one that a filter writes.
    if blob[8:12] == b"\2\0\0\0":
        assert tools.dumps(c) == blob, "a loaded file dumps to other bytes"
        assert intact or version == 1, "a damaged file loaded"
    else:
        assert blob[8:12] == b"\1\0\0\0", "a file of another version loaded"
        assert tools.dumps(c)[64:] == delivered[0][48:], \
            "a version-1 file lost its array"
    if version == 2 and blob[8:12] == b"\2\0\0\0" and blob == data:
        assert repr(state(c)) == repr(state(b))
    target = os.path.join(SAVED, "f.svf")
    tools.save(c, target)
    assert repr(state(tools.load(target))) == repr(state(c))
    assert os.listdir(SAVED) == ["f.svf"], os.listdir(SAVED)


def TestOneInput(data):
    try:
        run_program(atheris.FuzzedDataProvider(data))
    except BaseException:
        traceback.print_exc(file=sys.stderr)
        raise


def main():
    run_fuzzer(TestOneInput, __file__)


if __name__ == "__main__":
    main()
