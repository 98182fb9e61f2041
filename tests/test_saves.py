"""How save replaces a file: the new file's permissions from its first
moment, symbolic links (dangling ones too), long names, a directory that
cannot be written, and kills at random moments, on the usual file system and
on tmpfs.

Where the file system can make an unnamed file (O_TMPFILE), the new filter
is written into one and named only once it is complete; elsewhere into a
file with a short temporary name.  The second way is tested by starting the
child interpreter with a small preloaded library that answers every
O_TMPFILE open with EOPNOTSUPP, as such a file system does, and logs the
mode of every file created for a save."""
import errno
import os
import random
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import textwrap
import time

import pytest

import sievrin
import sievrin_tools as tools
from test_tools import filled

PAGE = os.sysconf("SC_PAGE_SIZE")

SHIM = r"""
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

/* Every open that creates a save's file is logged with its mode; with
 * SHIM_NO_TMPFILE set, an unnamed file is refused as a file system without
 * them refuses it. */
static int opened(int dir, const char *path, int flags, unsigned mode)
{
    int unnamed = (flags & O_TMPFILE) == O_TMPFILE;
    if (unnamed || ((flags & O_CREAT) && strstr(path, ".tmp") != NULL)) {
        const char *log = getenv("SHIM_LOG");
        if (log != NULL) {
            int fd = (int)syscall(SYS_openat, AT_FDCWD, log,
                                  O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
            if (fd >= 0) {
                dprintf(fd, "%s %o %s\n", unnamed ? "unnamed" : "named", mode, path);
                close(fd);
            }
        }
        if (unnamed && getenv("SHIM_NO_TMPFILE") != NULL) {
            errno = EOPNOTSUPP;
            return -1;
        }
    }
    return (int)syscall(SYS_openat, dir, path, flags, mode);
}

#define MODE_OF(flags) \
    unsigned mode = 0; \
    if ((flags) & (O_CREAT | __O_TMPFILE)) { \
        va_list ap; va_start(ap, flags); mode = va_arg(ap, unsigned); va_end(ap); \
    }

int open(const char *p, int flags, ...) { MODE_OF(flags) return opened(AT_FDCWD, p, flags, mode); }
int open64(const char *p, int flags, ...) { MODE_OF(flags) return opened(AT_FDCWD, p, flags, mode); }
int openat(int d, const char *p, int flags, ...) { MODE_OF(flags) return opened(d, p, flags, mode); }
int openat64(int d, const char *p, int flags, ...) { MODE_OF(flags) return opened(d, p, flags, mode); }
"""


@pytest.fixture(scope="module")
def shim(tmp_path_factory):
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        pytest.skip("the preloaded library needs a C compiler")
    where = tmp_path_factory.mktemp("shim")
    (where / "shim.c").write_text(SHIM)
    subprocess.run([cc, "-shared", "-fPIC", "-O1", "-o", str(where / "shim.so"),
                    str(where / "shim.c")], check=True)
    return where / "shim.so"


def child(code, shim=None, log=None, unnamed=True, timeout=120):
    """Run code in a child interpreter, with the library preloaded when
    shim is given (after the sanitizer's runtime, which must come first)."""
    env = dict(os.environ)
    if shim is not None:
        env["LD_PRELOAD"] = ":".join(filter(None, [env.get("LD_PRELOAD"), str(shim)]))
        env["SHIM_LOG"] = str(log)
        if not unnamed:
            env["SHIM_NO_TMPFILE"] = "1"
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env,
                          capture_output=True, text=True, timeout=timeout)
    assert proc.returncode == 0, proc.stdout + proc.stderr[-3000:]
    return proc.stdout


WAYS = ["unnamed", "named"]


def leftovers(where, *keep):
    return sorted(set(os.listdir(where)) - set(keep))


@pytest.mark.parametrize("way", WAYS)
def test_the_new_file_is_never_more_open_than_the_old(way, shim, tmp_path):
    """An old file of mode 0600: the new one is created with no bit the old
    one lacks (none for the group or others), so no reader can open it before
    it is complete and keep reading it; it ends with the old mode.  A new
    file takes what open() gives it."""
    log = tmp_path / "log"
    where = tmp_path / "d"
    where.mkdir()
    path = where / "f.svf"
    path.write_bytes(b"old")
    os.chmod(path, 0o600)
    child(f"""
        import os, sievrin_tools as tools, sievrin
        b = sievrin.Bloom(1000, 0.01)
        b.add("a")
        tools.save(b, {str(path)!r})
        os.umask(0o022)
        tools.save(b, {str(where / "new.svf")!r})
    """, shim, log, unnamed=way == "unnamed")
    made = [line.split() for line in log.read_text().splitlines()]
    # each save tries an unnamed file first; the named one follows if refused
    assert [kind for kind, _, _ in made] == (["unnamed"] * 2 if way == "unnamed"
                                             else ["unnamed", "named"] * 2), made
    half = len(made) // 2
    assert all(int(mode, 8) & ~0o600 == 0 for _, mode, _ in made[:half]), made
    assert stat.S_IMODE(path.stat().st_mode) == 0o600
    assert stat.S_IMODE((where / "new.svf").stat().st_mode) == 0o644
    assert tools.load(path).check("a")
    assert leftovers(where, "f.svf", "new.svf") == []
    if way == "named":
        # the short temporary name, never the target's name lengthened
        assert all(len(os.path.basename(m[2])) < 32 for m in made if m[0] == "named")


def test_an_existing_files_mode_is_kept_set_id_bits_included(tmp_path):
    """As a user without privilege (nobody, when the tests run as root),
    whose writes clear the set-id bits of a file: the new file gets the old
    mode once it is written."""
    where = tempfile.mkdtemp(dir="/tmp")     # usable by another user
    try:
        if os.geteuid() == 0:
            os.chown(where, 65534, 65534)
        out = child(f"""
            import os, sievrin, sievrin_tools as tools
            b = sievrin.Bloom(1000, 0.01)
            b.add("a")
            if os.geteuid() == 0:
                os.setgid(65534)
                os.setuid(65534)
            for mode in (0o4755, 0o2750, 0o6700, 0o444, 0o604):
                path = os.path.join({where!r}, oct(mode))
                tools.save(b, path)
                os.chmod(path, mode)
                tools.save(b, path)
                print(oct(os.stat(path).st_mode & 0o7777), tools.load(path).check("a"),
                      flush=True)
            os._exit(0)         # see test_a_directory_that_cannot_be_written_says_why
        """)
        assert out.split() == ["0o4755", "True", "0o2750", "True", "0o6700", "True",
                               "0o444", "True", "0o604", "True"]
        assert len(os.listdir(where)) == 5
    finally:
        shutil.rmtree(where)


def test_a_save_creates_the_file_that_an_open_for_writing_would(tmp_path):
    """Through symbolic links, dangling ones included: the file the last
    link names is made (as open(path, "wb") makes it), the links stay."""
    other = tmp_path / "other"
    other.mkdir()
    (tmp_path / "rel").symlink_to("real.svf")
    (tmp_path / "abs").symlink_to(other / "far.svf")
    (tmp_path / "chain").symlink_to("rel2")
    (tmp_path / "rel2").symlink_to("other/../other/end.svf")
    (other / "up").symlink_to("../up.svf")
    cases = {"rel": tmp_path / "real.svf", "abs": other / "far.svf",
             "chain": other / "end.svf", "other/up": tmp_path / "up.svf"}
    for link, made in cases.items():
        assert not made.exists()
        tools.save(filled(["a"]), tmp_path / link)
        assert (tmp_path / link).is_symlink() and made.is_file()
        assert tools.load(made).check("a")
        # and saved over again, through the link, now that it names a file
        tools.save(filled(["b"]), tmp_path / link)
        assert (tmp_path / link).is_symlink() and tools.load(made).check("b")
    assert sorted(os.listdir(other)) == ["end.svf", "far.svf", "up"]


@pytest.mark.parametrize("target, error", [
    ("missing-dir/f.svf", FileNotFoundError),
    ("loop1", OSError),
])
def test_a_link_that_leads_nowhere_is_an_error_naming_the_path(target, error, tmp_path):
    link = tmp_path / "link"
    link.symlink_to(target)
    (tmp_path / "loop1").symlink_to("loop2")
    (tmp_path / "loop2").symlink_to("loop1")
    with pytest.raises(error) as e:
        tools.save(filled(["a"]), link)
    assert e.value.filename == str(link)
    assert sorted(os.listdir(tmp_path)) == ["link", "loop1", "loop2"]


@pytest.mark.parametrize("way", WAYS)
@pytest.mark.parametrize("length", [240, 255])
def test_names_as_long_as_the_system_allows(way, length, shim, tmp_path):
    name = "n" * (length - 4) + ".svf"
    child(f"""
        import sievrin_tools as tools, sievrin
        for value in ("a", "b"):
            b = sievrin.Bloom(1000, 0.01)
            b.add(value)
            tools.save(b, {str(tmp_path / name)!r})
            assert tools.load({str(tmp_path / name)!r}).check(value)
    """, shim, tmp_path / "log", unnamed=way == "unnamed")
    assert leftovers(tmp_path, name, "log") == []


def test_a_directory_that_cannot_be_written_says_why(tmp_path):
    """A file the process may write, in a directory it may not: the file is
    not written in place (a crash would leave it half written), and the
    error says why."""
    where = tempfile.mkdtemp(dir="/tmp")     # searchable by another user
    try:
        path = os.path.join(where, "f.svf")
        tools.save(filled(["old"]), path)
        before = open(path, "rb").read()
        os.chmod(path, 0o666)
        if os.geteuid() == 0:       # root writes every directory: the child is nobody
            os.chown(where, 65534, 65534)
            os.chown(path, 65534, 65534)
        os.chmod(where, 0o555)
        out = child(f"""
            import errno, os, sievrin, sievrin_tools as tools
            b = sievrin.Bloom(1000, 0.01)
            b.add("new")
            if os.geteuid() == 0:
                os.setgid(65534)
                os.setuid(65534)
            try:
                tools.save(b, {path!r})
            except PermissionError as e:
                assert e.errno == errno.EACCES
                print(e, flush=True)
            # As another user the process may no longer read its own maps,
            # which a sanitizer's leak check at exit needs.
            os._exit(0)
        """)
        assert out == (f"[Errno 13] Permission denied: {path!r}: the directory is not "
                       "writable, so the file cannot be replaced atomically\n")
        assert open(path, "rb").read() == before
        assert os.listdir(where) == ["f.svf"]
    finally:
        os.chmod(where, 0o755)
        shutil.rmtree(where)


def test_os_errors_name_the_path(tmp_path):
    (tmp_path / "file").write_bytes(b"x")
    for path, error in [(tmp_path / "missing" / "f.svf", FileNotFoundError),
                        (tmp_path / "file" / "f.svf", NotADirectoryError),
                        (str(tmp_path) + "/", IsADirectoryError)]:
        with pytest.raises(error) as e:
            tools.save(filled(["a"]), path)
        assert e.value.filename == str(path)
    with pytest.raises(IsADirectoryError) as e:
        tools.load(tmp_path)
    assert e.value.filename == str(tmp_path)


# --- kills ----------------------------------------------------------------------

# The size of the filters the kill test saves: 120 MB unless
# SIEVRIN_KILL_TEST_MB asks for more (1000 for the 1 GB run, which wants
# flock /tmp/sievrin-bigmem.lock around it on a shared machine).
KILL_MB = int(os.environ.get("SIEVRIN_KILL_TEST_MB", "120"))


def tmpfs_dir():
    if not os.path.isdir("/dev/shm") or not os.access("/dev/shm", os.W_OK):
        pytest.skip("no writable /dev/shm")
    with open("/proc/mounts") as f:
        if not any(line.split()[1] == "/dev/shm" and line.split()[2] == "tmpfs"
                   for line in f):
            pytest.skip("/dev/shm is not a tmpfs")
    return tempfile.mkdtemp(dir="/dev/shm")


@pytest.mark.parametrize("fs", ["usual", "tmpfs"])
def test_kills_at_random_moments_leave_the_old_or_the_new_file_and_nothing_else(fs, tmp_path):
    """A child saves two large filters (sharded ones past 200 MB) by turns
    onto one file and is killed (SIGKILL) at random moments of a save.  The
    file always loads, as the old filter or one of the two, and nothing else
    of more than a page is left in the directory, but for a kill in the
    instant between naming the complete new file and the rename: that leaves
    the new file whole under its temporary name."""
    where = str(tmp_path) if fs == "usual" else tmpfs_dir()
    try:
        path = os.path.join(where, "f.svf")
        tools.save(filled(["old"]), path)
        entries = KILL_MB * 1_000_000 * 8 // 10 // 10 * 10    # about 1.2 bytes each
        code = textwrap.dedent(f"""
            import sys, time, sievrin, sievrin_tools as tools
            filters = []
            for value in ("a", "b"):
                # one filter, or shards of at most 200 MB (a filter holds
                # fewer than 2^31 bits)
                b = (sievrin.Bloom({entries}, 0.01) if {KILL_MB} <= 200 else
                     tools.ShardedBloom({entries}, 0.01, shards={-(-KILL_MB // 200)}))
                b.add(value)
                filters.append(b)
            for turn in range(10**9):
                start = time.monotonic()
                tools.save(filters[turn % 2], {path!r})
                print(time.monotonic() - start, flush=True)
        """)
        rng = random.Random()
        seed = rng.randrange(2**32)
        rng.seed(seed)
        for kill in range(5 if KILL_MB <= 200 else 3):
            proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE,
                                    text=True)
            try:
                took = float(proc.stdout.readline())       # one whole save
                time.sleep(rng.uniform(0, 1.2 * took))     # into the next
            finally:
                proc.kill()
                proc.wait()
            got = tools.load(path)              # a damaged file would raise
            answers = [got.check(v) for v in ("old", "a", "b")]
            assert answers.count(True) == 1, (seed, answers)
            del got
            left = {name: os.path.getsize(os.path.join(where, name))
                    for name in leftovers(where, "f.svf")}
            for name, size in left.items():
                if size <= PAGE:
                    continue
                assert re.fullmatch(r"\.sievrin-[0-9a-f]{8}\.tmp", name), (seed, left)
                whole = tools.load(os.path.join(where, name))
                assert [whole.check(v) for v in ("a", "b")].count(True) == 1, (seed, left)
                del whole
                os.unlink(os.path.join(where, name))
    finally:
        if fs == "tmpfs":
            shutil.rmtree(where)
