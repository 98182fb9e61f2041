"""The core's state loading, report, release and version text, called through
the exported symbols with ctypes."""
import ctypes
import os
import subprocess
import sys
import textwrap

import pytest

from conftest import (CHILD_TIME_SCALE, NOT_READY_MESSAGE as MESSAGE, Record,
                      needs_rlimit_as, oracle_array, run_ok)

TESTS_DIR = os.path.dirname(os.path.abspath(__file__))
FIELDS = [name for name, _ in Record._fields_]


def snapshot(rec):
    """Every field of the record (bf as an address) and, while it is ready,
    the contents of its array."""
    fields = {name: getattr(rec, name) for name in FIELDS}
    fields["bf"] = ctypes.cast(rec.bf, ctypes.c_void_p).value
    array = rec.array() if rec.ready else None
    return fields, array


def own_array(rec):
    """The record's own array as a source pointer for bloom_load_state."""
    return ctypes.cast(rec.bf, ctypes.c_char_p)


PREAMBLE = f"""
import ctypes, resource, sys
sys.path.insert(0, {TESTS_DIR!r})
from conftest import Record, address_space_cap, load_core
core = load_core()

def snap(rec):
    fields = [getattr(rec, n) for n, _ in Record._fields_ if n != "bf"]
    return fields, ctypes.cast(rec.bf, ctypes.c_void_p).value, rec.array()
"""


def run_core(code):
    """Run code in a fresh interpreter with `core` (the loaded shared object),
    `Record` and `snap` (a ready record's fields, array address and array);
    it must print ok."""
    return run_ok(PREAMBLE + textwrap.dedent(code))


@pytest.fixture
def sized(core, record):
    """A record that bloom_init sized for 1000 entries at 0.01."""
    assert core.bloom_init(record, 1000, 0.01) == 0
    return record


class TestLoad:
    def test_loaded_sizes_replace_the_sized_ones(self, core, sized, capfd):
        source = bytes(13)
        core.bloom_load_state(sized, 100, 13, 3, 1.25, source, 1)
        assert (sized.bits, sized.bytes, sized.hashes, sized.bpe, sized.ready) \
            == (100, 13, 3, 1.25, 1)
        assert (sized.entries, sized.error) == (1000, 0.01)
        assert sized.array() == source

        # Probing now works on 100 bits with 3 probes.
        values = [b"abc", b"", b"sievrin", b"\x00\x01"]
        for value in values:
            core.bloom_add(sized, value, len(value))
        assert sized.array() == oracle_array(values, 100, 13, 3)

        capfd.readouterr()
        core.bloom_print(sized)
        lines = capfd.readouterr().out.splitlines()
        assert lines[1:] == [" ->entries = 1000", " ->error = 0.010000",
                             " ->bits = 100", " ->bits per elem = 1.250000",
                             " ->bytes = 13", " ->hash functions = 3"]

    def test_array_is_a_private_copy_of_the_source(self, core, sized):
        original = bytes(range(256)) * 4 + bytes(175)
        source = ctypes.create_string_buffer(original, 1199)
        core.bloom_load_state(sized, 9585, 1199, 7, 9.5, source, 1)
        assert ctypes.cast(sized.bf, ctypes.c_void_p).value \
            != ctypes.addressof(source)
        ctypes.memset(source, 0xFF, 1199)
        assert sized.array() == original

    def test_source_longer_than_bytes_copies_only_bytes(self, core, sized):
        source = bytes(range(1, 65))
        core.bloom_load_state(sized, 64, 8, 2, 4.0, source, 1)
        assert sized.bytes == 8
        assert sized.array() == source[:8]

    @pytest.mark.parametrize("ready", [1, 2])
    def test_zero_bytes(self, core, sized, ready, capfd):
        core.bloom_load_state(sized, 0, 0, 0, 0.0, b"", ready)
        assert (sized.bits, sized.bytes, sized.hashes, sized.ready) \
            == (0, 0, 0, ready)
        assert sized.bf  # an empty array, not a null pointer
        capfd.readouterr()
        # hashes 0: every value may be present, nothing printed
        assert core.bloom_check(sized, b"abc", 3) == 1
        assert core.bloom_add(sized, b"abc", 3) == 1
        assert capfd.readouterr().out == ""

    def test_ready_zero_keeps_no_array(self, core, sized, capfd):
        source = b"\xff" * 1199
        core.bloom_load_state(sized, 9585, 1199, 7, 9.5, source, 0)
        assert (sized.bits, sized.bytes, sized.hashes, sized.bpe, sized.ready) \
            == (9585, 1199, 7, 9.5, 0)
        assert not sized.bf
        capfd.readouterr()
        assert core.bloom_check(sized, b"abc", 3) == -1
        assert core.bloom_add(sized, b"abc", 3) == -1
        line = MESSAGE.format(hex(ctypes.addressof(sized)))
        assert capfd.readouterr().out == line * 2

    def test_ready_two_counts_as_ready(self, core, sized, capfd):
        core.bloom_load_state(sized, 9585, 1199, 7, 9.5, bytes(1199), 2)
        assert sized.ready == 2
        capfd.readouterr()
        assert core.bloom_check(sized, b"abc", 3) == 0
        assert core.bloom_add(sized, b"abc", 3) == 0
        assert core.bloom_check(sized, b"abc", 3) == 1
        assert capfd.readouterr().out == ""
        assert sized.array() == oracle_array([b"abc"], 9585, 1199, 7)

    def test_reloading_own_array_keeps_its_contents(self, core, sized):
        for i in range(200):
            value = b"value %d" % i
            core.bloom_add(sized, value, len(value))
        before = sized.array()
        assert before.count(0) < 1199
        for _ in range(3):
            core.bloom_load_state(sized, sized.bits, sized.bytes, sized.hashes,
                                  sized.bpe, own_array(sized), 1)
            assert sized.array() == before
        assert core.bloom_check(sized, b"value 7", 7) == 1

    def test_reloading_own_array_in_a_fresh_process(self):
        # The same under a fresh allocator, where a release before the copy
        # would hand the same block straight back, zero-filled.
        run_core("""
            rec = Record()
            core.bloom_init(rec, 1000, 0.01)
            for i in range(300):
                v = b"v%d" % i
                core.bloom_add(rec, v, len(v))
            before = rec.array()
            src = ctypes.cast(rec.bf, ctypes.c_char_p)
            core.bloom_load_state(rec, rec.bits, rec.bytes, rec.hashes,
                                  rec.bpe, src, 1)
            assert rec.array() == before
            core.bloom_free(rec)
            print("ok")
        """)

    @pytest.mark.parametrize("ready", [0, 1])
    @pytest.mark.parametrize("nbytes", [-1, -1199, -2**31])
    def test_negative_bytes_leave_the_record_as_it_was(self, nbytes, ready):
        # Apart: a load that released the array and then gave up would
        # leave a ready record pointing at freed memory.
        run_core(f"""
            rec = Record()
            core.bloom_init(rec, 1000, 0.01)
            core.bloom_add(rec, b"abc", 3)
            before = snap(rec)
            core.bloom_load_state(rec, 16, {nbytes}, 3, 2.0, b"\\xff" * 64,
                                  {ready})
            assert snap(rec) == before, (snap(rec)[:2], before[:2])
            assert core.bloom_check(rec, b"abc", 3) == 1
            core.bloom_free(rec)
            print("ok")
        """)

    # States whose array does not hold every bit that probing reaches, and
    # a NULL source with bytes to copy: the load is refused and the record
    # stays as it was, so later probes stay inside its own array.  Apart,
    # as a load that went through would read or write outside an array.
    @pytest.mark.parametrize("bits, nbytes, hashes, source", [
        (2**31 - 1, 1, 7, "b'\\xff'"),
        (16, 1, 7, "b'\\xff'"),
        (9, 1, 1, "b'\\xff'"),
        (9585, 0, 7, "b''"),
        (-1, 1199, 7, "bytes(1199)"),
        (-2**31, 8, 3, "bytes(8)"),
        (16, 5, 7, "None"),
        (0, 5, 7, "None"),
    ], ids=["bits 2**31-1", "bits 16 bytes 1", "bits 9 bytes 1",
            "bytes 0", "bits -1", "bits -2**31", "NULL source",
            "NULL source, no bits"])
    @pytest.mark.parametrize("ready", [1, 2, 0])
    def test_uncovering_state_is_refused(self, bits, nbytes, hashes, source,
                                         ready):
        covered = bits >= 0 and nbytes >= -(-bits // 8)
        refused = source == "None" or (ready and not covered)
        run_core(f"""
            rec = Record()
            core.bloom_init(rec, 1000, 0.01)
            core.bloom_add(rec, b"abc", 3)
            before = snap(rec)
            core.bloom_load_state(rec, {bits}, {nbytes}, {hashes}, 1.0,
                                  {source}, {ready})
            if {refused}:
                assert snap(rec) == before, (snap(rec)[0], before[0])
                assert core.bloom_check(rec, b"abc", 3) == 1
                assert core.bloom_add(rec, b"abd", 3) == 0
                assert core.bloom_check(rec, b"abd", 3) == 1
            else:
                assert rec.ready == 0 and not rec.bf
            core.bloom_free(rec)
            print("ok")
        """)

    # Sizes that probe nothing need no array to cover them.
    @pytest.mark.parametrize("bits, nbytes, hashes", [
        (2**31 - 1, 1, 0), (0, 0, 7), (-5, 0, 0), (9592, 1199, 7)])
    def test_states_that_probe_inside_their_array_load(self, bits, nbytes,
                                                       hashes):
        run_core(f"""
            rec = Record()
            core.bloom_init(rec, 1000, 0.01)
            core.bloom_load_state(rec, {bits}, {nbytes}, {hashes}, 1.0,
                                  b"\\x00" * {nbytes}, 1)
            assert (rec.ready, rec.bits, rec.bytes, rec.hashes) == \\
                (1, {bits}, {nbytes}, {hashes})
            core.bloom_add(rec, b"abc", 3)
            assert core.bloom_check(rec, b"abc", 3) == 1
            core.bloom_free(rec)
            print("ok")
        """)

    @needs_rlimit_as
    def test_failed_allocation_leaves_the_record_as_it_was(self):
        run_core("""
            rec = Record()
            core.bloom_init(rec, 1000, 0.01)
            core.bloom_add(rec, b"abc", 3)
            before = snap(rec)
            size = 1 << 30
            source = bytes(size)            # the load reads all of it
            with address_space_cap(256 << 20):
                try:
                    bytearray(size)
                except MemoryError:
                    pass
                else:
                    raise AssertionError("the limit lets 1 GiB through")
                core.bloom_load_state(rec, 2**31 - 1, size, 7, 9.5, source, 1)
            assert snap(rec) == before, (snap(rec)[0], before[0])
            assert core.bloom_check(rec, b"abc", 3) == 1
            assert core.bloom_check(rec, b"abd", 3) == 0
            core.bloom_free(rec)
            print("ok")
        """)

    def test_repeated_loads_do_not_accumulate_arrays(self):
        # 2000 loads of 1 MiB: an array kept per load would cost 2 GB. The
        # loads alternate with ready 0 ones, which must not keep a copy
        # either (a not-ready record releases nothing later).
        run_core("""
            size = 1 << 20
            source = b"\\x5a" * size
            def rss():
                with open("/proc/self/statm") as f:
                    return int(f.read().split()[1]) * resource.getpagesize()
            rec = Record()
            core.bloom_init(rec, 1000, 0.01)
            for i in range(2000):
                if i == 100:
                    base = rss()
                core.bloom_load_state(rec, 8 * size, size, 7, 1.0, source, 1)
                core.bloom_load_state(rec, 8 * size, size, 7, 1.0, source, 0)
            core.bloom_load_state(rec, 8 * size, size, 7, 1.0, source, 1)
            assert rec.array() == source
            growth = rss() - base
            print("growth", growth)
            assert growth < 200 << 20, growth
            core.bloom_free(rec)
            print("ok")
        """)


class TestFree:
    # Apart: a release too many aborts the process in the allocator.
    def test_free_then_load(self):
        proc = run_core("""
            rec = Record()
            core.bloom_init(rec, 1000, 0.01)
            core.bloom_add(rec, b"abc", 3)
            saved = rec.array()
            address = ctypes.cast(rec.bf, ctypes.c_void_p).value
            core.bloom_free(rec)
            assert rec.ready == 0
            assert ctypes.cast(rec.bf, ctypes.c_void_p).value == address
            assert (rec.entries, rec.bits, rec.bytes, rec.hashes) \\
                == (1000, 9585, 1199, 7)
            print(hex(ctypes.addressof(rec)), flush=True)
            assert core.bloom_check(rec, b"abc", 3) == -1
            assert core.bloom_add(rec, b"abc", 3) == -1

            core.bloom_load_state(rec, 9585, 1199, 7, 9.5, saved, 1)
            assert rec.ready == 1
            assert rec.array() == saved
            assert core.bloom_check(rec, b"abc", 3) == 1
            assert core.bloom_check(rec, b"abd", 3) == 0
            core.bloom_free(rec)
            print("ok")
        """)
        address, *rest = proc.stdout.splitlines()
        assert rest == [MESSAGE.format(address).rstrip("\n")] * 2 + ["ok"]

    def test_free_twice_releases_once(self):
        run_core("""
            for setup in ("init", "load", "load2", "load0", "rejected"):
                rec = Record()
                core.bloom_init(rec, 1000, 0.01)
                if setup == "load":
                    core.bloom_load_state(rec, 64, 8, 3, 1.0, bytes(8), 1)
                elif setup == "load2":
                    core.bloom_load_state(rec, 64, 8, 3, 1.0, bytes(8), 2)
                elif setup == "load0":
                    core.bloom_load_state(rec, 64, 8, 3, 1.0, bytes(8), 0)
                elif setup == "rejected":
                    core.bloom_free(rec)
                    core.bloom_init(rec, 999, 0.01)
                core.bloom_free(rec)
                assert rec.ready == 0
                core.bloom_free(rec)
                assert rec.ready == 0
                # and the allocator is still sound
                blocks = [ctypes.create_string_buffer(1199) for _ in range(50)]
            print("ok")
        """)


class TestReport:
    def test_report_of_a_sized_record(self, core, sized, capfd):
        capfd.readouterr()
        core.bloom_print(sized)
        assert capfd.readouterr().out == (
            f"bloom at {hex(ctypes.addressof(sized))}\n"
            " ->entries = 1000\n"
            " ->error = 0.010000\n"
            " ->bits = 9585\n"
            " ->bits per elem = 9.585058\n"
            " ->bytes = 1199\n"
            " ->hash functions = 7\n"
        )

    def test_report_prints_fields_of_a_record_that_is_not_ready(self, core,
                                                                record, capfd):
        assert core.bloom_init(record, 1000, 2.0) == 1
        capfd.readouterr()
        core.bloom_print(record)
        assert capfd.readouterr().out.splitlines()[1:] == [
            " ->entries = 1000", " ->error = 2.000000", " ->bits = -1442",
            " ->bits per elem = -1.442695", " ->bytes = -179",
            " ->hash functions = -1",
        ]

    def test_report_changes_nothing(self, core, sized):
        core.bloom_add(sized, b"abc", 3)
        before = snapshot(sized)
        core.bloom_print(sized)
        assert snapshot(sized) == before


@pytest.mark.parametrize("call, lines", [
    ("core.bloom_print(rec)", 7),
    ("core.bloom_free(rec); core.bloom_check(rec, b'abc', 3)", 1),
], ids=["report", "not-ready message"])
def test_output_is_flushed_by_the_call(call, lines):
    # With stdout a pipe, C output that the call leaves in its buffer is
    # lost at _exit.
    env = {k: v for k, v in os.environ.items() if k != "PYTHONUNBUFFERED"}
    code = textwrap.dedent(f"""
        import ctypes, os, sys
        sys.path.insert(0, {TESTS_DIR!r})
        from conftest import Record, address_space_cap, load_core
        core = load_core()
        rec = Record()
        core.bloom_init(rec, 1000, 0.01)
        {call}
        os._exit(0)
    """)
    proc = subprocess.run([sys.executable, "-c", code], env=env,
                          capture_output=True, text=True,
                          timeout=60 * CHILD_TIME_SCALE)
    out = proc.stdout.splitlines()
    assert len(out) == lines, proc.stdout + proc.stderr
    assert out[0].startswith(("bloom at 0x", "bloom_check_add() -> bloom at 0x"))


def test_version_text(core):
    fn = core["bloom_version"]
    fn.restype = ctypes.c_void_p
    fn.argtypes = []
    addresses = {fn() for _ in range(5)}
    assert len(addresses) == 1
    for _ in range(5):
        assert core.bloom_version() == b"BLOOM_VERSION"
