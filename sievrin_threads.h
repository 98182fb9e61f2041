/*
 * sievrin_threads.h - running probe work of sievrin_tools on several
 * threads: a team of worker threads that split a range of work between
 * them, the `threads` keyword of the bulk calls, and the threaded bulk
 * call over a list or an iterator (sievrin_threads.cpp).  C++, for
 * inclusion after <Python.h>, bloom.h with BLOOM_INTERNAL defined,
 * tarnel.h and sievrin_bulk.h.
 *
 * The workers run no Python code and touch no Python object: they read
 * bytes that the calling thread made safe to read (copied, or held by a
 * reference to an immutable object) and probe arrays with the shared
 * kernel (bloom_probe_hashes_shared), whose atomic OR loses no bit to
 * another worker.  Nothing here relies on the interpreter's lock between
 * the workers; what keeps every other writer of an array away from it
 * while the workers probe it is the bulk list of its record:
 *
 *   A threaded call links a tarnel_bulk into each record it probes.  A
 *   batch is handed to the workers only by a thread that holds the
 *   interpreter's lock, after the other bulk calls on the record have
 *   settled; the link's settle waits for the batch in flight to end (the
 *   workers need no lock to end it), then probes whatever the call holds
 *   that was not yet handed out.  Every reader or writer of a record
 *   (add, check, __reduce__, _populate, __init__, dumps, save, union,
 *   intersection, union_update, fill_ratio, ...) settles it first, and so
 *   sees no batch in flight until it lets the lock go.
 */
#ifndef SIEVRIN_THREADS_H
#define SIEVRIN_THREADS_H

#include <cstdlib>
#include <new>

/* A base for the C++ objects of the threaded calls: made by `new
 * (std::nothrow)` and freed by `delete` through malloc and free, so that
 * the module never takes the C++ runtime's global operator new and delete,
 * which a statically linked runtime (the wheels') would export. */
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

/* --- the team ------------------------------------------------------------ */

typedef struct probe_team probe_team;

/* A piece of a job: the items [begin, end) of its range, on the worker
 * numbered `worker` (0 to team_size - 1), for a job that keeps scratch
 * memory of its own for each worker. */
typedef void (*team_work)(void *job, int worker, Py_ssize_t begin,
                          Py_ssize_t end);

/* The stack each worker is made with: room for the deepest work (the
 * piece buffers of the threaded list call, near 30 KiB, the kernel's
 * frames and the sanitizer builds' larger ones) several times over.  It
 * is stated rather than left to the system, whose default goes from
 * 128 KiB (musl) to whatever RLIMIT_STACK says (glibc); a job keeps
 * larger buffers on the heap, a set for each worker. */
enum { team_stack_bytes = 256 << 10 };

/* A team of `threads` worker threads (at least 1), idle until a job is
 * started; NULL, with no exception set, when they cannot all be started
 * (the caller then does the work on its own thread). */
probe_team *team_new(int threads);

/* Start `work` over [0, n) on the team, in pieces of `grain` items that
 * the workers take in turn, and return at once.  The job started before
 * must have ended (team_wait).  Needs no lock and runs no Python code. */
void team_start(probe_team *team, team_work work, void *job, Py_ssize_t n,
                Py_ssize_t grain);

/* Wait until the job started last has ended (at once when none runs).
 * Needs no lock: a thread holding the interpreter's lock may wait here,
 * since the workers never take it. */
void team_wait(probe_team *team);

/* team_wait with the interpreter's lock released, for a caller that
 * holds it: the one way the threaded calls let the lock go, and only
 * after team_start, so that the job is in flight (and a settle on another
 * thread waits for it) before any other thread can run. */
void team_wait_released(probe_team *team);

/* team_start with the lock held, then team_wait_released: for a caller
 * that holds the lock, and has made sure (by a settle that waits, see
 * above) that no other code writes what the job reads or probes. */
void team_run(probe_team *team, team_work work, void *job, Py_ssize_t n,
              Py_ssize_t grain);

/* The number of workers. */
int team_size(const probe_team *team);

/* Wait for the job in flight, stop the workers and free the team.  NULL
 * is taken. */
void team_free(probe_team *team);

/*
 * A team's place on a record's bulk list, for a caller that hands its own
 * batches to the team (team_run) while holding values of no Python
 * object: its settle waits for the batch in flight.  Link it before the
 * first batch, with the lock held, and unlink it after the last (the
 * record may have been replaced meanwhile: the list moves with the
 * filter).  A reference to `self` is held while linked.
 */
typedef struct {
    tarnel_bulk link;       /* first member: settle is handed &link */
    probe_team *team;
    Tarnel *self;
} team_link;

void team_link_on(team_link *l, Tarnel *self, probe_team *team);
void team_link_off(team_link *l);

/* --- the threads keyword --------------------------------------------------- */

/* The most threads a call may be given. */
enum { threads_max = 1024 };

/*
 * The keywords of update, check_many and count_present in the fast calling
 * convention (the nargs positional arguments are the caller's to count):
 * `threads` alone.  0 with *threads set to its object (None when it is not
 * given; borrowed), or -1 with TypeError.  Runs no Python code.
 */
int threads_args(const char *func, Py_ssize_t nargs, PyObject *kwnames,
                 PyObject *const *args, PyObject **threads);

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

/* --- the threaded bulk call ------------------------------------------------ */

/*
 * update, check_many and count_present (mode) over the `n` filters
 * `members` (one Bloom, or the shards of a ShardedBloom, sharded 1: a
 * value goes to the shard sharded.h gives), the values from `values`, on
 * `threads` (2 or more) workers: what the one-thread call gives, with the
 * same bits set, the same answers in the same order, the same exceptions
 * naming the same items and the same handling of signals (between
 * batches).  Every member must be ready when called.  `unready` words the
 * error for a member found not ready during the call.
 */
PyObject *threaded_bulk(const char *func, Tarnel *const *members,
                        Py_ssize_t n, int sharded, PyObject *values,
                        enum bulk_mode mode, int threads,
                        const char *unready);

#endif /* SIEVRIN_THREADS_H */
