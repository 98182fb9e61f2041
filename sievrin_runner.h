/*
 * sievrin_runner.h - where the probe work of sievrin_tools runs: on the
 * calling thread or on a team of worker threads, and the one place of the
 * module that lets the interpreter's lock go.  Also the links of a call
 * into the records it probes, and the thread count of the bulk calls.
 * C++, for inclusion after <Python.h>, bloom.h with BLOOM_INTERNAL
 * defined and tarnel.h.  Called by the bulk calls (their
 * work), the files and the mapped filters (their system calls); takes
 * nothing from the other rooms.
 *
 * The rule that keeps other writers away from an array while work probes
 * it without the lock:
 *
 *   A call links a tarnel_bulk into each record it probes, with the lock
 *   held.  Work is marked in flight BEFORE the lock is let go
 *   (runner_run, runner_start), and a link's settle waits until nothing is
 *   in flight (the work needs no lock to end).  Every reader or writer of a
 *   record (add, check, __reduce__, _populate, __init__, dumps, save,
 *   union, close, the other bulk calls, ...) settles it first, and so sees
 *   no work in flight until it lets the lock go.  A call that only reads
 *   passes over the links of other reading calls (runner_settle_others),
 *   so that several threads can check one filter at once.
 *
 * The work runs no Python code and touches no Python object: it reads
 * bytes that the calling thread made safe to read (copied, held by a
 * reference to an immutable object, or an Arrow buffer held by the call)
 * and probes copies of the records taken while the lock was held.  On the
 * team it probes with the shared kernel (bloom_probe_hashes_shared), whose
 * atomic OR loses no bit to another worker.
 */
#ifndef SIEVRIN_RUNNER_H
#define SIEVRIN_RUNNER_H

#include <cstdlib>
#include <new>

/* A base for the C++ objects of the module: made by `new (std::nothrow)`
 * and freed by `delete` through malloc and free, so that the module never
 * takes the C++ runtime's global operator new and delete, which a
 * statically linked runtime (the wheels') would export. */
struct malloc_allocated {
    static void *operator new(size_t size, const std::nothrow_t &) noexcept
    {
        return malloc(size);
    }
    static void operator delete(void *p) noexcept { free(p); }
    static void operator delete(void *p, const std::nothrow_t &) noexcept
    {
        free(p);
    }
};

/* --- the thread count ----------------------------------------------------- */

/* The most threads a call may be given. */
enum { threads_max = 1024 };

/*
 * How many threads a bulk call runs on: `threads` an int of 1 to
 * threads_max (a bool refused, as any object that is not an int), or None
 * to choose from the number of values (-1 when not known beforehand), the
 * filter's array bytes (the sum over its shards), whether the call writes
 * (update), whether the calling thread takes every value itself (a list
 * or an iterator, not values read in place by the workers), and the
 * processors this process may run on.  The count, or -1 with TypeError or
 * ValueError.  Runs no Python code.
 */
int threads_count(const char *func, PyObject *threads, Py_ssize_t values,
                  unsigned long long filter_bytes, int writes,
                  int caller_takes);

/* The first look at the processors' idle time, against which threads=None
 * measures the next (see idle_processors in sievrin_runner.cpp): called
 * once by the module's initialisation, so that the first call has a
 * window to read.  Cannot fail. */
void threads_init(void);

/* The thread count that the calling thread's last bulk call (update,
 * check_many, count_present) was given or chose: its `threads`, or what
 * None chose; 1 for a call that None left on one thread; 0 before any.
 * Each thread of the interpreter has its own (threads_count sets it). */
int threads_last(void);

/* --- the links ------------------------------------------------------------- */

/* A call's place on the record of one member that it probes: linked into
 * the record's list of bulk calls, so that whatever touches the record
 * has the call settle first.  Made for a runner (runner_link) and for the
 * bulk calls' team (sievrin_bulk.cpp), each with its own settle. */
typedef struct {
    tarnel_bulk link;           /* first member: settle is handed &link */
    void *owner;                /* the call the place is of */
    Tarnel *self;               /* the member, with a reference held */
} member_link;

/* Put `link` first on the list of bulk calls of self's record, or take it
 * off (the record may have been replaced since it was put on: the list
 * moves with the filter).  With the lock held; runs no Python code. */
void link_on(tarnel_bulk *link, Tarnel *self);
void link_off(tarnel_bulk *link, Tarnel *self);

/* The places of `owner` on the n members, each settled by `settle` and
 * linked on, a reference to each member held: PyMem_Malloc'd, or NULL with
 * MemoryError.  With the lock held. */
member_link *member_links_new(Tarnel *const *members, Py_ssize_t n,
                              void (*settle)(tarnel_bulk *), void *owner);

/* Every place unlinked and its member released, in order, then the array
 * freed (NULL taken).  Releasing a member may run Python code: the owner
 * has nothing left in flight or held. */
void member_links_free(member_link *links, Py_ssize_t n);

/* Settle the other bulk calls linked on the members of the n places: all
 * of them but the owner's own places (a shard held twice by a sharded
 * filter has the owner's other place on its list too), and with
 * `pass_readers` set, but reading runners too.  With the lock held. */
void member_links_settle_others(const member_link *links, Py_ssize_t n,
                                int pass_readers);

/* --- the runner ------------------------------------------------------------ */

typedef struct runner runner;

/* A piece of a job: the items [begin, end) of its range, on the thread
 * numbered `worker` (0 to runner_threads - 1; 0 on the calling thread),
 * for a job that keeps scratch memory of its own for each thread. */
typedef void (*runner_work)(void *job, int worker, Py_ssize_t begin,
                            Py_ssize_t end);

/* The stack each worker is made with: room for the deepest work (the
 * piece buffers of the threaded list call, near 30 KiB, the kernel's
 * frames and the sanitizer builds' larger ones) several times over.  It
 * is stated rather than left to the system, whose default goes from
 * 128 KiB (musl) to whatever RLIMIT_STACK says (glibc); a job keeps
 * larger buffers on the heap, a set for each worker. */
enum { team_stack_bytes = 256 << 10 };

/* A runner on `threads` threads: a team of that many workers (idle until
 * work is started) when threads is 2 or more and they can all be started,
 * else the calling thread.  NULL with MemoryError. */
runner *runner_new(int threads);

/* The threads the work runs on: 1 for the calling thread. */
int runner_threads(const runner *r);

/* Wait for the work in flight, unlink the runner, stop the workers, free.
 * NULL is taken. */
void runner_free(runner *r);

/* Link the runner into the records of the n members (a reference to each
 * is held while linked), for a call that reads only (reads 1) or writes:
 * 0, or -1 with MemoryError.  With the lock held, before the first work;
 * runner_free unlinks (the records may have been replaced meanwhile: the
 * list moves with the filter). */
int runner_link(runner *r, Tarnel *const *members, Py_ssize_t n, int reads);

/* Settle the other bulk calls on the linked records, so that the values
 * they hold meet the filter first and none of theirs is in flight; a
 * reading runner passes over other reading runners.  With the lock held;
 * runs no Python code. */
void runner_settle_others(runner *r);

/* Whether `link` is the place of a reading runner (see above). */
int runner_link_reads(const tarnel_bulk *link);

/* Run `work` over [0, n), in pieces of `grain` items that the workers
 * take in turn (or all of it on the calling thread): marked in flight, the
 * lock let go while it runs and taken again after.  For a caller that
 * holds the lock, has linked the runner and settled the others. */
void runner_run(runner *r, runner_work work, void *job, Py_ssize_t n,
                Py_ssize_t grain);

/* runner_run on a team, in two halves: runner_start marks the work in
 * flight and returns at once, the lock still held (the caller goes on,
 * say taking the next values); runner_wait lets the lock go until it has
 * ended (at once when none runs), runner_land waits with it held (for a
 * settle).  Only for runner_threads(r) > 1. */
void runner_start(runner *r, runner_work work, void *job, Py_ssize_t n,
                  Py_ssize_t grain);
void runner_wait(runner *r);
void runner_land(runner *r);

/* fn(arg) with the lock let go: a system call or a pass over memory that
 * no other code can reach, touching no Python object and no filter. */
void runner_blocking(void (*fn)(void *), void *arg);

#endif /* SIEVRIN_RUNNER_H */
