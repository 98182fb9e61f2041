/*
 * sievrin_threads.cpp - probe work of sievrin_tools on several threads:
 * the team of workers, the `threads` keyword, and the threaded bulk call
 * over a list, a tuple or an iterator (see sievrin_threads.h for the rule
 * that keeps other writers away from an array while the workers probe it).
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define BLOOM_INTERNAL   /* bloom_probe_hashes_shared and its divisor */
#include "bloom.h"

#include "tarnel.h"
#include "sievrin_bulk.h"
#include "sievrin_threads.h"
#include "sharded.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include <pthread.h>
#include <signal.h>
#include <sched.h>
#include <unistd.h>

/* --- the team ------------------------------------------------------------ */

struct probe_team : malloc_allocated {
    /* POSIX locks too: the C++ runtime's, statically linked into the
     * wheels, would bring its global operator new and delete along, and
     * export them. */
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t go = PTHREAD_COND_INITIALIZER;     /* a job started, or stop */
    pthread_cond_t ended = PTHREAD_COND_INITIALIZER;  /* the last worker left the job */
    /* POSIX threads rather than std::thread, whose state type the
     * module would otherwise export (a template of namespace std, which
     * keeps its default visibility). */
    pthread_t *workers = nullptr;      /* malloc'd, room for `threads` */
    int started = 0;                   /* workers made */
    int numbered = 0;                  /* workers that took their number */
    team_work work = nullptr;
    void *job = nullptr;
    Py_ssize_t n = 0;
    Py_ssize_t grain = 1;
    std::atomic<Py_ssize_t> next{0};   /* the first item not yet taken */
    unsigned long generation = 0;      /* jobs started */
    int busy = 0;                      /* workers still in the job */
    bool stop = false;
};

static void *team_worker(void *arg)
{
    probe_team *team = (probe_team *)arg;
    unsigned long seen = 0;
    pthread_mutex_lock(&team->lock);
    int me = team->numbered++;
    pthread_mutex_unlock(&team->lock);
    for (;;) {
        team_work work;
        void *job;
        Py_ssize_t n, grain;
        {
            pthread_mutex_lock(&team->lock);
            while (!team->stop && team->generation == seen)
                pthread_cond_wait(&team->go, &team->lock);
            if (team->stop) {
                pthread_mutex_unlock(&team->lock);
                return NULL;
            }
            seen = team->generation;
            work = team->work;
            job = team->job;
            n = team->n;
            grain = team->grain;
            pthread_mutex_unlock(&team->lock);
        }
        /* Pieces are taken in turn rather than split evenly beforehand, so
         * that a worker slowed by other load on its processor takes fewer. */
        for (;;) {
            Py_ssize_t begin = team->next.fetch_add(grain,
                                                    std::memory_order_relaxed);
            if (begin >= n)
                break;
            work(job, me, begin, n - begin < grain ? n : begin + grain);
        }
        pthread_mutex_lock(&team->lock);
        if (--team->busy == 0)
            pthread_cond_broadcast(&team->ended);
        pthread_mutex_unlock(&team->lock);
    }
}

probe_team *team_new(int threads)
{
    probe_team *team = new (std::nothrow) probe_team;
    if (team == nullptr)
        return nullptr;
    team->workers = (pthread_t *)malloc((size_t)threads * sizeof(pthread_t));
    if (team->workers == nullptr) {
        delete team;
        return nullptr;
    }
    /* The workers block every signal (they inherit the mask in force when
     * made), so that the system hands a signal to a thread of the
     * interpreter's, whose waits it interrupts. */
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        team_free(team);
        return nullptr;
    }
    int started = pthread_attr_setstacksize(&attr, team_stack_bytes) == 0;
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    for (int i = 0; i < threads && started; i++) {
        pthread_t t;
        started = pthread_create(&t, &attr, team_worker, team) == 0;
        if (started)
            team->workers[team->started++] = t;
    }
    pthread_sigmask(SIG_SETMASK, &old, NULL);
    pthread_attr_destroy(&attr);
    if (!started) {
        /* No thread to be had: those started are stopped. */
        team_free(team);
        return nullptr;
    }
    return team;
}

void team_start(probe_team *team, team_work work, void *job, Py_ssize_t n,
                Py_ssize_t grain)
{
    pthread_mutex_lock(&team->lock);
    team->work = work;
    team->job = job;
    team->n = n;
    team->grain = grain < 1 ? 1 : grain;
    team->next.store(0, std::memory_order_relaxed);
    team->busy = team->started;
    team->generation++;
    pthread_cond_broadcast(&team->go);
    pthread_mutex_unlock(&team->lock);
}

void team_wait(probe_team *team)
{
    pthread_mutex_lock(&team->lock);
    while (team->busy != 0)
        pthread_cond_wait(&team->ended, &team->lock);
    pthread_mutex_unlock(&team->lock);
}

void team_wait_released(probe_team *team)
{
    Py_BEGIN_ALLOW_THREADS
    team_wait(team);
    Py_END_ALLOW_THREADS
}

void team_run(probe_team *team, team_work work, void *job, Py_ssize_t n,
              Py_ssize_t grain)
{
    /* Started while the lock is held: a thread that takes it once it goes
     * and settles the record finds the job in flight and waits for it,
     * rather than freeing or unmapping the array under the workers. */
    team_start(team, work, job, n, grain);
    team_wait_released(team);
}

int team_size(const probe_team *team)
{
    return team->started;
}

void team_free(probe_team *team)
{
    if (team == nullptr)
        return;
    team_wait(team);
    pthread_mutex_lock(&team->lock);
    team->stop = true;
    pthread_cond_broadcast(&team->go);
    pthread_mutex_unlock(&team->lock);
    for (int i = 0; i < team->started; i++)
        pthread_join(team->workers[i], NULL);
    free(team->workers);
    pthread_cond_destroy(&team->ended);
    pthread_cond_destroy(&team->go);
    pthread_mutex_destroy(&team->lock);
    delete team;
}

static void team_link_settle(tarnel_bulk *link)
{
    team_wait(((team_link *)link)->team);
}

void team_link_on(team_link *l, Tarnel *self, probe_team *team)
{
    l->link.settle = team_link_settle;
    l->team = team;
    l->self = self;
    Py_INCREF(self);
    tarnel_bulk **head = bulk_of(self->bloom_filter);
    l->link.next = *head;
    *head = &l->link;
}

void team_link_off(team_link *l)
{
    tarnel_bulk **at = bulk_of(l->self->bloom_filter);
    while (*at != NULL && *at != &l->link)
        at = &(*at)->next;
    if (*at != NULL)
        *at = l->link.next;
    Py_DECREF(l->self);
}

/* --- the threads keyword --------------------------------------------------- */

int threads_args(const char *func, Py_ssize_t nargs, PyObject *kwnames,
                 PyObject *const *args, PyObject **threads)
{
    *threads = Py_None;
    Py_ssize_t nkw = kwnames == NULL ? 0 : PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t i = 0; i < nkw; i++) {
        PyObject *name = PyTuple_GET_ITEM(kwnames, i);
        if (PyUnicode_Check(name) &&
                PyUnicode_CompareWithASCIIString(name, "threads") == 0) {
            *threads = args[nargs + i];
            continue;
        }
        PyErr_Format(PyExc_TypeError,
                     "%s() got an unexpected keyword argument '%S'", func,
                     name);
        return -1;
    }
    return 0;
}

/* The processors this process may run on: its affinity mask where the
 * system has one (a container or taskset narrows it), else those online,
 * as os.cpu_count() counts them. */
static int processors(void)
{
#if defined(__linux__) && defined(CPU_COUNT)
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return CPU_COUNT(&set);
#endif
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n < 1 ? 1 : n > INT_MAX ? INT_MAX : (int)n;
}

/* What threads=None chooses.  A filter far larger than the processor's
 * last cache waits on memory for every probe, and more threads keep more
 * lines in flight, up to what the memory system serves (near 4 to 8
 * threads on the machines measured).  A filter within the caches is bound
 * by the hash and the probes themselves; there a write moves the line it
 * sets from the cache of one processor to another's on nearly every probe,
 * which costs more than it shares out, and where the calling thread takes
 * each value (a list or an iterator) it sets the pace before the workers
 * can: such calls stay on one thread, and a large filter gains little
 * from more than 8 threads behind it.  Values read in place (an Arrow
 * column) need no calling thread: there the memory system still served
 * more lines at 12 threads than at 8 on the machines measured.  Below a
 * few batches of values, starting threads costs more than it saves. */
enum { memory_bound_bytes = 64 << 20, large_min_values = 16384,
       small_min_values = 65536, most_taken_threads = 8,
       most_threads = 16, values_per_thread = 4096 };

int threads_count(const char *func, PyObject *threads, Py_ssize_t values,
                  unsigned long long filter_bytes, int writes,
                  int caller_takes)
{
    if (threads != Py_None) {
        if (!PyLong_Check(threads) || PyBool_Check(threads)) {
            PyErr_Format(PyExc_TypeError, "%s() argument 'threads' must be "
                         "int or None, not %.200s", func,
                         Py_TYPE(threads)->tp_name);
            return -1;
        }
        int overflow;
        long count = PyLong_AsLongAndOverflow(threads, &overflow);
        if (count == -1 && PyErr_Occurred())
            return -1;
        if (overflow < 0 || (overflow == 0 && count < 1)) {
            PyErr_Format(PyExc_ValueError, "%s() argument 'threads' must be "
                         "at least 1, not %R", func, threads);
            return -1;
        }
        if (overflow > 0 || count > threads_max) {
            PyErr_Format(PyExc_ValueError, "%s() argument 'threads' must be "
                         "at most %d, not %R", func, (int)threads_max,
                         threads);
            return -1;
        }
        return (int)count;
    }
    int large = filter_bytes >= (unsigned long long)memory_bound_bytes;
    if (!large && (writes || caller_takes))
        return 1;
    if (values >= 0 &&
            values < (large ? large_min_values : small_min_values))
        return 1;
    /* Threads gain only where processors are free to run them: those that
     * the system's load (runnable threads, over the last minute) leaves. */
    int count = processors();
    double load[1];
    if (getloadavg(load, 1) == 1 && load[0] > 0)
        count -= (int)load[0];
    int most = caller_takes ? most_taken_threads : most_threads;
    if (count > most)
        count = most;
    if (values >= 0 && values / values_per_thread < count)
        count = (int)(values / values_per_thread);
    return count < 1 ? 1 : count;
}

/* --- the threaded bulk call ------------------------------------------------ */

/*
 * The calling thread takes the values, holding the interpreter's lock as
 * the one-thread loop does, into a batch: the bytes of each value, copied
 * while no other code can change them (a long exact str or bytes, which
 * cannot change, is held by a reference instead; a long buffer of any
 * other kind is hashed at once).  A full batch goes to the workers, which
 * hash its values and probe them, while the calling thread fills the other
 * batch; it waits for the workers, with the lock released, only when that
 * one is full too.  So the values meet the filter in the order taken, a
 * batch at a time, and a settle (another call on the filter) finds at most
 * one batch in flight, which it waits for, and one being filled, which it
 * probes itself.
 */
enum { batch_values = 32768, batch_arena = 1 << 20, copied_max = 4096,
       piece_values = 1024 };

typedef struct {
    const char *bytes;          /* NULL: hash holds the value's hash */
    int len;
    unsigned long long hash;
} held_value;

typedef struct {
    held_value *values;         /* batch_values of them */
    int count;
    char *arena;                /* batch_arena bytes of copies */
    size_t used;
    PyObject **refs;            /* exact str and bytes read in place */
    int nrefs;
    Py_ssize_t first;           /* the position of values[0] among all taken */
} batch;

typedef struct threaded_call threaded_call;

typedef struct {
    tarnel_bulk link;           /* first member: settle is handed &link */
    threaded_call *call;
    Tarnel *self;               /* the member, with a reference held */
} call_link;

struct threaded_call : malloc_allocated {
    enum bulk_mode mode;
    int sharded;
    Py_ssize_t n;               /* members */
    call_link *links;           /* one per member */
    int unready;                /* a member was found not ready */
    int threads;
    probe_team *team;           /* started with the first batch handed out */
    batch batches[2];
    int filling;                /* the batch being filled */
    int in_flight;              /* the other is with the workers */
    answer_buffer answers;      /* check_many: one per value taken */
    Py_ssize_t present;         /* count_present */
    std::atomic<Py_ssize_t> counted;   /* the workers' count_present */
    /* What the workers read, fixed while a batch is in flight. */
    struct bloom *records;      /* copies of the members' records */
    struct bloom_divisor *divisors;
    const batch *work;
};

static struct bloom *record_of_member(threaded_call *call, Py_ssize_t i)
{
    return call->links[i].self->bloom_filter;
}

static void hash_values(const held_value *v, int m, unsigned long long *out)
{
    for (int i = 0; i < m; i++)
        out[i] = v[i].bytes == NULL
            ? v[i].hash
            : XXH64(v[i].bytes, (size_t)v[i].len, BLOOM_SEED);
}

/* A piece of the batch in flight, on a worker: hashed, then probed with
 * the shared kernel.  A sharded filter's values are grouped by shard
 * first, so that each group's probes stay in one array and its lines are
 * fetched ahead as on one filter. */
static void piece_work(void *job, int, Py_ssize_t begin, Py_ssize_t end)
{
    threaded_call *call = (threaded_call *)job;
    const batch *b = call->work;
    int m = (int)(end - begin);
    int add = call->mode == bulk_update;
    unsigned long long hashes[piece_values];
    unsigned char found[piece_values];
    unsigned char *answers = call->mode == bulk_check
        ? call->answers.found + b->first + begin : NULL;

    hash_values(b->values + begin, m, hashes);
    if (!call->sharded) {
        bloom_probe_hashes_shared(&call->records[0], hashes, m, 0, add,
                                  &call->divisors[0],
                                  add ? NULL : answers != NULL ? answers
                                                               : found);
    }
    else {
        uint32_t shards = (uint32_t)call->n;
        uint16_t shard[piece_values];
        unsigned long long grouped[piece_values];
        short order[piece_values];
        int start[sharded_max_shards + 1];
        /* A counting sort by shard: start[s] is where shard s's values
         * begin in `grouped`. */
        memset(start, 0, sizeof start[0] * (shards + 1));
        for (int i = 0; i < m; i++) {
            shard[i] = (uint16_t)sharded_shard_of(hashes[i], shards);
            start[shard[i] + 1]++;
        }
        for (uint32_t s = 0; s < shards; s++)
            start[s + 1] += start[s];
        int fill[sharded_max_shards];
        memcpy(fill, start, sizeof fill[0] * shards);
        for (int i = 0; i < m; i++) {
            int at = fill[shard[i]]++;
            grouped[at] = hashes[i];
            order[at] = (short)i;
        }
        unsigned char got[piece_values];
        for (uint32_t s = 0; s < shards; s++) {
            int count = start[s + 1] - start[s];
            if (count == 0)
                continue;
            bloom_probe_hashes_shared(&call->records[s], grouped + start[s],
                                      count, 0, add, &call->divisors[s],
                                      add ? NULL : got + start[s]);
        }
        if (!add) {
            unsigned char *to = answers != NULL ? answers : found;
            for (int at = 0; at < m; at++)
                to[order[at]] = got[at];
        }
    }
    if (call->mode == bulk_count) {
        Py_ssize_t present = 0;
        for (int i = 0; i < m; i++)
            present += found[i];
        call->counted.fetch_add(present, std::memory_order_relaxed);
    }
}

/* Empty a batch: the references it held go (exact str and bytes, whose
 * release runs no Python code). */
static void batch_clear(batch *b)
{
    for (int i = 0; i < b->nrefs; i++)
        Py_DECREF(b->refs[i]);
    b->nrefs = 0;
    b->count = 0;
    b->used = 0;
}

/* Wait for the batch in flight and take its results.  Needs the lock (for
 * the references), runs no Python code. */
static void call_land(threaded_call *call)
{
    if (!call->in_flight)
        return;
    team_wait(call->team);
    call->in_flight = 0;
    batch_clear(&call->batches[1 - call->filling]);
    call->present += call->counted.exchange(0, std::memory_order_relaxed);
}

/* Probe the batch being filled on this thread, with the plain kernel on
 * the members as they are now (no batch is in flight).  Needs no Python
 * code and cannot fail: a member found not ready drops the values and
 * marks the call. */
static void call_probe_filling(threaded_call *call)
{
    batch *b = &call->batches[call->filling];
    int add = call->mode == bulk_update;
    unsigned long long hashes[piece_values];
    unsigned char found[piece_values];

    for (int done = 0; done < b->count; done += piece_values) {
        int m = b->count - done < piece_values ? b->count - done
                                               : piece_values;
        hash_values(b->values + done, m, hashes);
        if (!call->sharded) {
            /* One filter: the piece at once, its lines fetched ahead. */
            struct bloom *record = record_of_member(call, 0);
            if (bloom_probe_hashes(record, hashes, m, 0, add,
                                   divisor_of(record), found) < 0) {
                call->unready = 1;
                memset(found, 0, (size_t)m);
            }
        }
        for (int i = 0; call->sharded && i < m; i++) {
            uint32_t s = sharded_shard_of(hashes[i], (uint32_t)call->n);
            struct bloom *record = record_of_member(call, s);
            if (bloom_probe_hashes(record, hashes + i, 1, 0, add,
                                   divisor_of(record), found + i) < 0) {
                call->unready = 1;
                found[i] = 0;
            }
        }
        if (call->mode == bulk_check)
            memcpy(call->answers.found + b->first + done, found, (size_t)m);
        else if (call->mode == bulk_count) {
            for (int i = 0; i < m; i++)
                call->present += found[i];
        }
    }
    Py_ssize_t next = b->first + b->count;
    batch_clear(b);
    b->first = next;
}

static void call_settle(tarnel_bulk *link)
{
    threaded_call *call = ((call_link *)link)->call;
    call_land(call);
    call_probe_filling(call);
}

/* The other bulk calls on any member hold values taken before the value
 * in hand: probe them first. */
static void call_settle_others(threaded_call *call)
{
    for (Py_ssize_t i = 0; i < call->n; i++) {
        tarnel_bulk *self = &call->links[i].link;
        tarnel_bulk *head = *bulk_of(record_of_member(call, i));
        if (head == self && self->next == NULL)
            continue;
        if (call->n == 1) {
            settle_others(self, head);
            continue;
        }
        /* A shard held twice by the filter has this call's other link on
         * its list: that one is skipped too. */
        for (tarnel_bulk *b = head; b != NULL; b = b->next) {
            if (b->settle != call_settle || ((call_link *)b)->call != call)
                b->settle(b);
        }
    }
}

/* Room in the answers for the batch being filled and a whole batch more,
 * taken while no batch is in flight (the workers write into them): 0, or
 * -1 with MemoryError. */
static int call_reserve(threaded_call *call)
{
    if (call->mode != bulk_check)
        return 0;
    batch *b = &call->batches[call->filling];
    call->answers.count = b->first;
    return answers_reserve(&call->answers, b->count + batch_values);
}

/*
 * Hand the batch being filled to the workers (starting them first, once)
 * and turn to the other, after the batch in flight has landed.  With the
 * lock held; the wait releases it.  0, or -1 with an exception (no
 * memory).  With no team to be had, the batch is probed here.
 */
static int call_dispatch(threaded_call *call)
{
    if (call->in_flight) {
        /* The lock is let go while the workers finish: other threads run,
         * and may settle the call meanwhile (then nothing is in flight, and
         * the batch being filled may have been probed). */
        team_wait_released(call->team);
        call_land(call);
    }
    if (call_reserve(call) < 0)
        return -1;
    batch *b = &call->batches[call->filling];
    if (b->count == 0)
        return 0;
    if (call->team == NULL && call->threads > 1) {
        call->team = team_new(call->threads);
        if (call->team == NULL)
            call->threads = 1;   /* none to be had: this thread probes */
    }
    /* Other calls' values go first, and none of theirs may be in flight. */
    call_settle_others(call);
    for (Py_ssize_t i = 0; i < call->n; i++) {
        struct bloom *record = record_of_member(call, i);
        if (!record->ready)
            call->unready = 1;
        call->records[i] = *record;
        bloom_divisor_fill(&call->divisors[i], record);
    }
    if (call->team == NULL || call->unready) {
        call_probe_filling(call);
        return 0;
    }
    call->work = b;
    call->counted.store(0, std::memory_order_relaxed);
    team_start(call->team, piece_work, call, b->count, piece_values);
    call->in_flight = 1;
    call->filling = 1 - call->filling;
    batch *next = &call->batches[call->filling];
    next->first = b->first + b->count;
    return 0;
}

/* Put the value at `bytes` (len bytes; `owner` the exact str or bytes
 * holding them, or NULL for memory that lasts only as long as the value's
 * buffer is held) into the batch being filled: copied when short, read in
 * place through a new reference to `owner`, or else hashed now. */
static void call_hold(threaded_call *call, const char *bytes, int len,
                      PyObject *owner)
{
    batch *b = &call->batches[call->filling];
    held_value *v = &b->values[b->count++];
    if (len <= copied_max) {
        memcpy(b->arena + b->used, bytes, (size_t)len);
        v->bytes = b->arena + b->used;
        b->used += (size_t)len;
    }
    else if (owner != NULL) {
        Py_INCREF(owner);
        b->refs[b->nrefs++] = owner;
        v->bytes = bytes;
    }
    else {
        v->bytes = NULL;
        v->hash = XXH64(bytes, (size_t)len, BLOOM_SEED);
    }
    v->len = len;
}

/* The batch being filled has no room for one more value: in itself, or,
 * for check_many, in the answers reserved (a settle that probed the batch
 * moved its start on). */
static int call_full(const threaded_call *call)
{
    const batch *b = &call->batches[call->filling];
    return b->count == batch_values ||
        b->used + copied_max > (size_t)batch_arena ||
        (call->mode == bulk_check &&
         b->first + b->count >= call->answers.room);
}

/* The values of the source, held in batches as they are taken: 0 at the
 * source's end, -1 with an exception (the values before a failure are still
 * held, to be probed by an update). */
static int call_fill(threaded_call *call, source *src)
{
    for (;;) {
        if (call_full(call)) {
            if (call_dispatch(call) < 0 || call->unready ||
                    PyErr_CheckSignals() < 0)
                return -1;
        }
        PyObject *item;
        int owned, fast;
        tarnel_value value;
        int got = source_value(src, &item, &owned, &value, &fast);
        if (got <= 0)
            return got;
        /* The bytes of an exact str or bytes cannot change: the item is
         * held instead of a copy. */
        PyObject *owner = fast ? item : NULL;
        /* Python code may have run (an iterator's __next__, a __buffer__)
         * and started another bulk call on a member: its values go first,
         * as in the one-thread loop. */
        if (!fast || src->iter != NULL)
            call_settle_others(call);
        call_hold(call, value.bytes, value.len, owner);
        tarnel_value_release(&value);
        if (owned)
            Py_DECREF(item);
    }
}

static int batch_init(batch *b)
{
    b->values = (held_value *)PyMem_Malloc(batch_values * sizeof(held_value));
    b->arena = (char *)PyMem_Malloc(batch_arena);
    b->refs = (PyObject **)PyMem_Malloc(batch_values * sizeof(PyObject *));
    b->count = 0;
    b->used = 0;
    b->nrefs = 0;
    b->first = 0;
    return b->values == NULL || b->arena == NULL || b->refs == NULL ? -1 : 0;
}

static void batch_free(batch *b)
{
    batch_clear(b);
    PyMem_Free(b->values);
    PyMem_Free(b->arena);
    PyMem_Free(b->refs);
}

static void call_unlink(call_link *l)
{
    tarnel_bulk **at = bulk_of(l->self->bloom_filter);
    while (*at != NULL && *at != &l->link)
        at = &(*at)->next;
    if (*at != NULL)
        *at = l->link.next;
}

PyObject *threaded_bulk(const char *func, Tarnel *const *members,
                        Py_ssize_t n, int sharded, PyObject *values,
                        enum bulk_mode mode, int threads,
                        const char *unready)
{
    threaded_call *call = new (std::nothrow) threaded_call;
    if (call == NULL)
        return PyErr_NoMemory();
    call->mode = mode;
    call->sharded = sharded;
    call->n = n;
    call->unready = 0;
    call->threads = threads;
    call->team = NULL;
    call->filling = 0;
    call->in_flight = 0;
    call->answers.found = NULL;
    call->answers.count = 0;
    call->answers.room = 0;
    call->present = 0;
    call->work = NULL;
    call->links = (call_link *)PyMem_Malloc((size_t)n * sizeof(call_link));
    call->records = (struct bloom *)PyMem_Malloc((size_t)n *
                                                 sizeof(struct bloom));
    call->divisors = (struct bloom_divisor *)PyMem_Malloc(
        (size_t)n * sizeof(struct bloom_divisor));
    int made = batch_init(&call->batches[0]);
    made |= batch_init(&call->batches[1]);
    if (call->links == NULL || call->records == NULL ||
            call->divisors == NULL || made < 0) {
        batch_free(&call->batches[0]);
        batch_free(&call->batches[1]);
        PyMem_Free(call->links);
        PyMem_Free(call->records);
        PyMem_Free(call->divisors);
        delete call;
        return PyErr_NoMemory();
    }
    for (Py_ssize_t i = 0; i < n; i++) {
        call_link *l = &call->links[i];
        l->link.settle = call_settle;
        l->call = call;
        l->self = members[i];
        Py_INCREF(l->self);
        tarnel_bulk **head = bulk_of(l->self->bloom_filter);
        l->link.next = *head;
        *head = &l->link;
    }

    PyObject *result = NULL;
    source src;
    int filled = source_open(&src, values);
    if (filled == 0 && call_reserve(call) < 0)
        filled = -1;
    if (filled == 0)
        filled = call_fill(call, &src);
    /* What was taken before a failure is still added, as by a loop; its
     * answers are not wanted.  The last batch goes to the workers when it
     * is worth their start. */
    if (filled == 0 || mode == bulk_update) {
        batch *last = &call->batches[call->filling];
        if (!call->unready && last->count >= piece_values) {
            int sent = call_dispatch(call);
            if (sent < 0 && filled == 0)
                filled = -1;
        }
        if (call->in_flight)
            team_wait_released(call->team);
        call_land(call);
        if (filled == 0 || mode == bulk_update)
            call_probe_filling(call);
    }
    else {
        call_land(call);
    }
    if (call->unready && (filled == 0 || !PyErr_Occurred()))
        PyErr_Format(PyExc_ValueError, unready, func);
    else if (filled == 0 && mode == bulk_update) {
        Py_INCREF(Py_None);
        result = Py_None;
    }
    else if (filled == 0 && mode == bulk_count)
        result = PyLong_FromSsize_t(call->present);
    else if (filled == 0) {
        call->answers.count = call->batches[call->filling].first;
        result = answers_list(&call->answers);
    }

    for (Py_ssize_t i = 0; i < n; i++) {
        call_unlink(&call->links[i]);
        Py_DECREF(call->links[i].self);
    }
    team_free(call->team);
    Py_XDECREF(src.iter);
    batch_free(&call->batches[0]);
    batch_free(&call->batches[1]);
    PyMem_Free(call->answers.found);
    PyMem_Free(call->links);
    PyMem_Free(call->records);
    PyMem_Free(call->divisors);
    delete call;
    return result;
}
