/*
 * sievrin_bulk.cpp - update, check_many and count_present (sievrin_bulk.h):
 * the entry, which takes the filter through the view and the `threads`
 * keyword, and the calls over a list, a tuple or an iterator, whose values
 * the calling thread takes one at a time (source_take): hashed into a run
 * of one filter, into the runs of a sharded filter's shards, or held in
 * batches for the team.  An Arrow column goes to sievrin_arrow.cpp.
 *
 * Each call links a tarnel_bulk into every record it probes and holds the
 * hashes (or the bytes) of values it has taken but not yet probed.
 * Whatever else touches the filter meanwhile has the call probe what it
 * holds first (tarnel_settle), so each value meets the filter that a loop
 * of add or check would have shown it.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define BLOOM_INTERNAL
#include "bloom.h"

#include "tarnel.h"
#include "sievrin_view.h"
#include "sievrin_sources.h"
#include "sievrin_runner.h"
#include "sievrin_kernel.h"
#include "sievrin_bulk.h"
#include "sievrin_arrow.h"
#include "sharded.h"

#include <atomic>
#include <climits>
#include <cstring>
#include <new>

/* --- what every list call shares ---------------------------------------- */

/* check_many's answers, one byte each; they become a list at the end. */
typedef struct {
    unsigned char *found;   /* PyMem_Malloc'd */
    Py_ssize_t count;
    Py_ssize_t room;
} answer_buffer;

/* Room for `more` answers beyond those held: 0, or -1 with MemoryError. */
static int answers_reserve(answer_buffer *a, Py_ssize_t more)
{
    if (a->count + more <= a->room)
        return 0;
    Py_ssize_t room = a->room < 1024 ? 1024 : a->room;
    while (room < a->count + more)
        room *= 2;
    unsigned char *grown = (unsigned char *)PyMem_Realloc(a->found,
                                                          (size_t)room);
    if (grown == NULL) {
        PyErr_NoMemory();
        return -1;
    }
    a->found = grown;
    a->room = room;
    return 0;
}

static PyObject *answers_list(const answer_buffer *a)
{
    PyObject *list = PyList_New(a->count);
    if (list == NULL)
        return NULL;
    Py_ssize_t trues = 0;
    for (Py_ssize_t i = 0; i < a->count; i++) {
        trues += a->found[i];
        PyList_SET_ITEM(list, i, a->found[i] ? Py_True : Py_False);
    }
    /* The list's references to True and False, taken in loops of their
     * own: one increment after another of the same count would each wait
     * for the one before. */
    for (Py_ssize_t i = 0; i < trues; i++)
        Py_INCREF(Py_True);
    for (Py_ssize_t i = trues; i < a->count; i++)
        Py_INCREF(Py_False);
    return list;
}

static const answer_buffer no_answers = {NULL, 0, 0};

/* What a list call gives: None, the count, or the answers; or NULL, with
 * ValueError (`unready`, worded for func) when a member was found not
 * ready, or with the exception that stopped the source. */
static PyObject *list_result(const char *func, enum bulk_mode mode,
                             int filled, int unready, const char *unready_words,
                             Py_ssize_t present, const answer_buffer *answers)
{
    if (unready && (filled == 0 || !PyErr_Occurred())) {
        PyErr_Format(PyExc_ValueError, unready_words, func);
        return NULL;
    }
    if (filled != 0)
        return NULL;
    if (mode == bulk_update)
        Py_RETURN_NONE;
    if (mode == bulk_count)
        return PyLong_FromSsize_t(present);
    return answers_list(answers);
}

static const char *const unready_filter =
    "%s() argument 1 is a filter that is not ready";
static const char *const unready_shard =
    "%s() argument 1 has a shard that is not ready";

/* Probe the values that every bulk call linked from `head` holds, but
 * those of `self`: they were taken before the value in hand. */
static void settle_others(tarnel_bulk *self, tarnel_bulk *head)
{
    for (tarnel_bulk *b = head; b != NULL; b = b->next) {
        if (b != self)
            b->settle(b);
    }
}

/* --- one filter, one thread ------------------------------------------- */

/*
 * A value's bytes are hashed as soon as it is converted, and its buffer
 * released before the next value is asked for, so no pointer into a
 * value outlives the Python code that may run next (an iterator's
 * __next__, a __buffer__).  The hashes wait in a run and are probed
 * batch_size at a time, one batch behind the one being taken, so that the
 * lines of the next batch are fetched while one is tested.
 */
enum { batch_size = 64, run_size = 2 * batch_size };

struct one_run {
    tarnel_bulk link;        /* first member: settle is handed &link */
    Tarnel *self;            /* the filter, with a reference held */
    enum bulk_mode mode;
    int unready;             /* a probe found the record not ready */
    int count;               /* hashes held, not yet probed */
    unsigned long long hashes[run_size];
    answer_buffer answers;   /* check_many: room kept for run_size more */
    Py_ssize_t present;      /* count_present */

    static constexpr bool wants_exact = false;
    static constexpr bool checks_after = false;

    /* Probe the first n of the hashes held, the rest (if any) moving to
     * the front.  Needs no Python and cannot fail: a record found not
     * ready drops the values and marks the run.  Kept out of the loop
     * that takes the values (once a batch), as it was a function of its
     * own before: inlined, it took registers from the loop. */
    __attribute__((noinline)) void probe(int n)
    {
        struct bloom *record = self->bloom_filter;
        struct bloom_divisor *divisor = divisor_of(record);
        const kernel_target target = {&record, &divisor, 1, 0,
                                      mode == bulk_update, 0};

        if (n == 0)
            return;
        /* check_many's answers go straight to their buffer, which
         * answers_reserve keeps room for; count_present takes the count. */
        unsigned char *found = mode == bulk_check
            ? answers.found + answers.count : NULL;
        long long in = kernel_probe(&target, 0, hashes, n, count - n, found);
        if (in < 0)
            unready = 1;
        else if (mode == bulk_count)
            present += in;
        else if (mode == bulk_check)
            answers.count += n;
        count -= n;
        if (count > 0)
            memmove(hashes, hashes + n, (size_t)count * sizeof hashes[0]);
    }

    __attribute__((always_inline)) int room()
    {
        if (__builtin_expect(count == run_size, 0)) {
            probe(batch_size);
            if (unready || PyErr_CheckSignals() < 0)
                return -1;
        }
        if (mode == bulk_check && answers_reserve(&answers, run_size) < 0)
            return -1;
        return 0;
    }

    __attribute__((always_inline)) void hold(const char *bytes, int len)
    {
        /* Another bulk call over the filter (in another thread, whose
         * source let this one run) holds values taken before this one:
         * they are probed first, so values meet the filter in the order
         * they were taken. */
        tarnel_bulk *head = *bulk_of(self->bloom_filter);
        if (__builtin_expect(head != &link || link.next != NULL, 0))
            settle_others(&link, head);
        hashes[count++] = kernel_hash(bytes, len);
    }

};

static void one_settle(tarnel_bulk *link)
{
    one_run *run = (one_run *)link;
    run->probe(run->count);
}

static PyObject *one_bulk(const char *func, Tarnel *self, PyObject *values,
                          enum bulk_mode mode)
{
    one_run *run = (one_run *)PyMem_Malloc(sizeof(one_run));
    if (run == NULL)
        return PyErr_NoMemory();
    run->link.settle = one_settle;
    run->self = self;
    Py_INCREF(self);
    run->mode = mode;
    run->unready = 0;
    run->count = 0;
    run->answers = no_answers;
    run->present = 0;
    link_on(&run->link, self);

    source src;
    int filled = source_open(&src, values);
    if (filled == 0)
        filled = source_take(&src, *run);
    /* What was taken before a failure is still added, as by a loop; its
     * answers are not wanted. */
    if (filled == 0 || mode == bulk_update)
        run->probe(run->count);
    PyObject *result = list_result(func, mode, filled, run->unready,
                                   unready_filter, run->present,
                                   &run->answers);
    /* The filter from the run, not from a variable of this function's:
     * one fewer value kept across the loop, which wants its registers. */
    link_off(&run->link, run->self);
    Py_XDECREF(src.iter);
    Py_DECREF(run->self);
    PyMem_Free(run->answers.found);
    PyMem_Free(run);
    return result;
}

/* --- a sharded filter, one thread ---------------------------------------- */

/*
 * A sharded filter's call holds one run of hashes for each shard, linked
 * into that shard's record as a Bloom's run is into its own.  A shard's run
 * is probed whole once it is full, so that one batch of probes stays inside
 * one shard's array: the translations of its pages are then found in the
 * caches, where probes spread over every shard would each fetch them from
 * memory.  The runs share shard_hashes hashes between them, each at least
 * shard_run_min and at most shard_run_max.
 */
enum { shard_hashes = 1 << 20, shard_run_min = 64, shard_run_max = 1 << 17,
       shard_probe_piece = 2048 };

struct shard_call;

typedef struct {
    tarnel_bulk link;              /* first member: settle is handed &link */
    Tarnel *self;                  /* the shard, with a reference held */
    shard_call *call;
    int count;                     /* hashes held, not yet probed */
    unsigned long long *hashes;    /* room for call->room of them */
    Py_ssize_t *at;                /* check_many: each answer's place */
} shard_run;

static void shard_run_probe(shard_run *run);

struct shard_call {
    enum bulk_mode mode;
    int unready;                   /* a probe found a shard not ready */
    int room;                      /* the hashes a run holds */
    answer_buffer answers;         /* check_many: a place for every value
                                      taken, in the order taken */
    Py_ssize_t present;            /* count_present */
    unsigned long long *hashes;    /* every run's, PyMem_Malloc'd */
    Py_ssize_t *at;                /* every run's places, or NULL */
    Py_ssize_t taken;              /* values held so far */
    shard_run *last;               /* the run of the value taken last */
    uint32_t shards;
    shard_run runs[1];             /* shards of them */

    __attribute__((always_inline)) int room_for_one()
    {
        if (mode == bulk_check) {
            answers.count = taken;
            if (answers_reserve(&answers, 1) < 0)
                return -1;
        }
        return 0;
    }

    __attribute__((always_inline)) void hold(const char *bytes, int len)
    {
        unsigned long long hash = kernel_hash(bytes, len);
        shard_run *run = &runs[sharded_shard_of(hash, shards)];
        /* Other bulk calls over this shard hold values taken before this
         * one: they are probed first (a shard held twice by the filter has
         * its other run among them). */
        tarnel_bulk *head = *bulk_of(run->self->bloom_filter);
        if (head != &run->link || run->link.next != NULL)
            settle_others(&run->link, head);
        if (at != NULL)
            run->at[run->count] = taken;
        taken++;
        run->hashes[run->count++] = hash;
        last = run;
    }

    __attribute__((always_inline)) int after()
    {
        if (last->count == room) {
            shard_run_probe(last);
            if (unready || PyErr_CheckSignals() < 0)
                return -1;
        }
        return 0;
    }
};

/* source_take's sink: the call's own names for its three steps. */
struct shard_sink {
    static constexpr bool wants_exact = false;
    static constexpr bool checks_after = true;
    shard_call *call;
    __attribute__((always_inline)) int room() { return call->room_for_one(); }
    __attribute__((always_inline)) void hold(const char *b, int n) { call->hold(b, n); }
    __attribute__((always_inline)) int after() { return call->after(); }
};

/* Probe every hash the run holds, shard_probe_piece at a time.  Needs no
 * Python and cannot fail: a shard found not ready drops the values and
 * marks the call. */
static void shard_run_probe(shard_run *run)
{
    shard_call *call = run->call;
    struct bloom *record = run->self->bloom_filter;
    struct bloom_divisor *divisor = divisor_of(record);
    unsigned char found[shard_probe_piece];
    int add = call->mode == bulk_update;
    const kernel_target target = {&record, &divisor, 1, 0, add, 0};
    int n = run->count;

    run->count = 0;
    for (int done = 0; done < n; done += shard_probe_piece) {
        int m = n - done < shard_probe_piece ? n - done : shard_probe_piece;
        long long in = kernel_probe(&target, 0, run->hashes + done, m,
                                    n - done - m,
                                    call->mode == bulk_check ? found : NULL);
        if (in < 0) {
            call->unready = 1;
            return;
        }
        if (call->mode == bulk_count)
            call->present += in;
        else if (call->mode == bulk_check) {
            for (int i = 0; i < m; i++)
                call->answers.found[run->at[done + i]] = found[i];
        }
    }
}

static void shard_run_settle(tarnel_bulk *link)
{
    shard_run_probe((shard_run *)link);
}

static PyObject *shard_bulk(const char *func, const filter_view *view,
                            PyObject *values, enum bulk_mode mode)
{
    Py_ssize_t n = view->n;
    shard_call *call = (shard_call *)PyMem_Malloc(
        offsetof(shard_call, runs) + (size_t)n * sizeof(shard_run));
    if (call == NULL)
        return PyErr_NoMemory();
    /* A list or tuple needs no more room than its values spread evenly
     * (a run that fills early is probed early); an iterator's length is
     * not known. */
    Py_ssize_t room = shard_hashes / n;
    if (PyList_CheckExact(values) || PyTuple_CheckExact(values)) {
        Py_ssize_t even = Py_SIZE(values) / n + shard_run_min;
        room = even < room ? even : room;
    }
    room = room < (Py_ssize_t)shard_run_min ? (Py_ssize_t)shard_run_min
        : room > (Py_ssize_t)shard_run_max ? (Py_ssize_t)shard_run_max : room;
    call->mode = mode;
    call->unready = 0;
    call->room = (int)room;
    call->answers = no_answers;
    call->present = 0;
    call->shards = (uint32_t)n;
    call->hashes = (unsigned long long *)PyMem_Malloc(
        (size_t)n * (size_t)room * sizeof call->hashes[0]);
    call->at = mode != bulk_check ? NULL : (Py_ssize_t *)PyMem_Malloc(
        (size_t)n * (size_t)room * sizeof call->at[0]);
    if (call->hashes == NULL || (mode == bulk_check && call->at == NULL)) {
        PyMem_Free(call->hashes);
        PyMem_Free(call->at);
        PyMem_Free(call);
        return PyErr_NoMemory();
    }
    for (Py_ssize_t i = 0; i < n; i++) {
        shard_run *run = &call->runs[i];
        run->link.settle = shard_run_settle;
        run->self = view->members[i];
        Py_INCREF(run->self);
        run->call = call;
        run->count = 0;
        run->hashes = call->hashes + i * room;
        run->at = call->at == NULL ? NULL : call->at + i * room;
        link_on(&run->link, run->self);
    }

    source src;
    call->taken = 0;
    shard_sink sink = {call};
    int filled = source_open(&src, values);
    if (filled == 0)
        filled = source_take(&src, sink);
    /* What was taken before a failure is still added, as by a loop. */
    if (filled == 0 || mode == bulk_update) {
        for (Py_ssize_t i = 0; i < n; i++)
            shard_run_probe(&call->runs[i]);
    }
    call->answers.count = src.taken;
    PyObject *result = list_result(func, mode, filled, call->unready,
                                   unready_shard, call->present,
                                   &call->answers);
    for (Py_ssize_t i = 0; i < n; i++) {
        link_off(&call->runs[i].link, call->runs[i].self);
        Py_DECREF(call->runs[i].self);
    }
    Py_XDECREF(src.iter);
    PyMem_Free(call->answers.found);
    PyMem_Free(call->hashes);
    PyMem_Free(call->at);
    PyMem_Free(call);
    return result;
}

/* --- on the team ---------------------------------------------------------- */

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
enum { batch_values = 32768, batch_arena = 1 << 20, copied_max = 4096 };

typedef struct {
    kernel_span *values;        /* batch_values of them */
    int count;
    char *arena;                /* batch_arena bytes of copies */
    size_t used;
    PyObject **refs;            /* exact str and bytes read in place */
    int nrefs;
    Py_ssize_t first;           /* the position of values[0] among all taken */
} batch;

static void call_settle(tarnel_bulk *link);

struct team_call : malloc_allocated {
    enum bulk_mode mode;
    int sharded;
    Py_ssize_t n;               /* members */
    member_link *links;         /* one per member, owned by the call */
    int unready;                /* a member was found not ready */
    int threads;
    runner *team;               /* made with the first batch handed out */
    batch batches[2];
    int filling;                /* the batch being filled */
    int in_flight;              /* the other is with the workers */
    answer_buffer answers;      /* check_many: one per value taken */
    Py_ssize_t present;         /* count_present */
    std::atomic<Py_ssize_t> counted;   /* the workers' count_present */
    /* What the workers read, fixed while a batch is in flight. */
    struct bloom *records;      /* copies of the members' records */
    struct bloom_divisor *divisors;
    struct bloom **record_at;   /* &records[i] */
    struct bloom_divisor **divisor_at;
    const batch *work;

    static constexpr bool wants_exact = true;
    static constexpr bool checks_after = false;
    inline int room();
    inline void hold(const char *bytes, int len, PyObject *owner,
                     int code_ran);
};

static struct bloom *record_of_member(team_call *call, Py_ssize_t i)
{
    return call->links[i].self->bloom_filter;
}

/* A piece of the batch in flight, on a worker: hashed, then probed with
 * the shared kernel into the copies of the records. */
static void piece_work(void *job, int, Py_ssize_t begin, Py_ssize_t end)
{
    team_call *call = (team_call *)job;
    const batch *b = call->work;
    int m = (int)(end - begin);
    kernel_piece_room room;
    kernel_scratch scratch = kernel_scratch_on(&room);
    const kernel_target target = {call->record_at, call->divisor_at,
                                  (uint32_t)call->n, call->sharded,
                                  call->mode == bulk_update, 1};
    unsigned char *answers = call->mode == bulk_check
        ? call->answers.found + b->first + begin : NULL;

    long long present = kernel_batch(&target, b->values + begin, m, answers,
                                     &scratch);
    if (call->mode == bulk_count && present > 0)
        call->counted.fetch_add((Py_ssize_t)present,
                                std::memory_order_relaxed);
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

/* Take the results of the batch in flight, which has ended.  Needs the
 * lock (for the references), runs no Python code. */
static void call_landed(team_call *call)
{
    if (!call->in_flight)
        return;
    call->in_flight = 0;
    batch_clear(&call->batches[1 - call->filling]);
    call->present += call->counted.exchange(0, std::memory_order_relaxed);
}

/* Probe the batch being filled on this thread, with the plain kernel on
 * the members as they are now (no batch is in flight).  Needs no Python
 * code and cannot fail: a member found not ready drops the values and
 * marks the call. */
static void call_probe_filling(team_call *call)
{
    batch *b = &call->batches[call->filling];
    kernel_piece_room room;
    kernel_scratch scratch = kernel_scratch_on(&room);
    /* The live records, not the workers' copies: nothing is in flight. */
    struct bloom *live[sharded_max_shards];
    struct bloom_divisor *live_divisors[sharded_max_shards];
    for (Py_ssize_t i = 0; i < call->n; i++) {
        live[i] = record_of_member(call, i);
        live_divisors[i] = divisor_of(live[i]);
    }
    const kernel_target target = {live, live_divisors, (uint32_t)call->n,
                                  call->sharded, call->mode == bulk_update, 0};

    for (int done = 0; done < b->count; done += kernel_piece) {
        int m = b->count - done < kernel_piece ? b->count - done
                                               : kernel_piece;
        unsigned char *answers = call->mode == bulk_check
            ? call->answers.found + b->first + done : NULL;
        long long in = kernel_batch(&target, b->values + done, m, answers,
                                    &scratch);
        if (in < 0) {
            call->unready = 1;
            if (answers != NULL && !call->sharded)
                memset(answers, 0, (size_t)m);
        }
        else if (call->mode == bulk_count)
            call->present += in;
    }
    Py_ssize_t next = b->first + b->count;
    batch_clear(b);
    b->first = next;
}

static void call_settle(tarnel_bulk *link)
{
    team_call *call = (team_call *)((member_link *)link)->owner;
    if (call->in_flight)
        runner_land(call->team);
    call_landed(call);
    call_probe_filling(call);
}

/* The other bulk calls on any member hold values taken before the value
 * in hand: probe them first.  Kept out of the loop that takes the values,
 * which calls it only after Python code may have run. */
static __attribute__((noinline)) void call_settle_others(team_call *call)
{
    member_links_settle_others(call->links, call->n, 0);
}

/* Room in the answers for the batch being filled and a whole batch more,
 * taken while no batch is in flight (the workers write into them): 0, or
 * -1 with MemoryError. */
static int call_reserve(team_call *call)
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
static int call_dispatch(team_call *call)
{
    if (call->in_flight) {
        /* The lock is let go while the workers finish: other threads run,
         * and may settle the call meanwhile (then nothing is in flight, and
         * the batch being filled may have been probed). */
        runner_wait(call->team);
        call_landed(call);
    }
    if (call_reserve(call) < 0)
        return -1;
    batch *b = &call->batches[call->filling];
    if (b->count == 0)
        return 0;
    if (call->team == NULL && call->threads > 1) {
        call->team = runner_new(call->threads);
        if (call->team == NULL)
            return -1;
        if (runner_threads(call->team) < 2)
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
    if (call->threads < 2 || call->unready) {
        call_probe_filling(call);
        return 0;
    }
    call->work = b;
    call->counted.store(0, std::memory_order_relaxed);
    runner_start(call->team, piece_work, call, b->count, kernel_piece);
    call->in_flight = 1;
    call->filling = 1 - call->filling;
    batch *next = &call->batches[call->filling];
    next->first = b->first + b->count;
    return 0;
}

/* The batch being filled has no room for one more value (in itself, or,
 * for check_many, in the answers reserved: a settle that probed the batch
 * moved its start on): it goes to the workers. */
inline __attribute__((always_inline)) int team_call::room()
{
    const batch *b = &batches[filling];
    if (b->count == batch_values ||
            b->used + copied_max > (size_t)batch_arena ||
            (mode == bulk_check && b->first + b->count >= answers.room)) {
        if (call_dispatch(this) < 0 || unready || PyErr_CheckSignals() < 0)
            return -1;
    }
    return 0;
}

/* Put the value into the batch being filled: copied when short, read in
 * place through a new reference to `owner` (an exact str or bytes), or
 * else hashed now. */
inline __attribute__((always_inline)) void
team_call::hold(const char *bytes, int len, PyObject *owner, int code_ran)
{
    /* Python code may have run (an iterator's __next__, a __buffer__) and
     * started another bulk call on a member: its values go first, as in
     * the one-thread loop. */
    if (code_ran)
        call_settle_others(this);
    batch *b = &batches[filling];
    kernel_span *v = &b->values[b->count++];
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
        v->hash = kernel_hash(bytes, len);
    }
    v->len = len;
}

static int batch_init(batch *b)
{
    b->values = (kernel_span *)PyMem_Malloc(batch_values * sizeof(kernel_span));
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

static void team_call_free(team_call *call)
{
    batch_free(&call->batches[0]);
    batch_free(&call->batches[1]);
    PyMem_Free(call->answers.found);
    PyMem_Free(call->records);
    PyMem_Free(call->divisors);
    PyMem_Free(call->record_at);
    PyMem_Free(call->divisor_at);
    delete call;
}

static PyObject *team_bulk(const char *func, const filter_view *view,
                           PyObject *values, enum bulk_mode mode, int threads)
{
    Py_ssize_t n = view->n;
    team_call *call = new (std::nothrow) team_call;
    if (call == NULL)
        return PyErr_NoMemory();
    call->mode = mode;
    call->sharded = view->sharded;
    call->n = n;
    call->unready = 0;
    call->threads = threads;
    call->team = NULL;
    call->filling = 0;
    call->in_flight = 0;
    call->answers = no_answers;
    call->present = 0;
    call->work = NULL;
    call->links = NULL;
    call->records = (struct bloom *)PyMem_Malloc((size_t)n *
                                                 sizeof(struct bloom));
    call->divisors = (struct bloom_divisor *)PyMem_Malloc(
        (size_t)n * sizeof(struct bloom_divisor));
    call->record_at = (struct bloom **)PyMem_Malloc(
        (size_t)n * sizeof(struct bloom *));
    call->divisor_at = (struct bloom_divisor **)PyMem_Malloc(
        (size_t)n * sizeof(struct bloom_divisor *));
    int made = batch_init(&call->batches[0]);
    made |= batch_init(&call->batches[1]);
    if (call->records == NULL || call->divisors == NULL || call->record_at == NULL ||
            call->divisor_at == NULL || made < 0) {
        team_call_free(call);
        return PyErr_NoMemory();
    }
    for (Py_ssize_t i = 0; i < n; i++) {
        call->record_at[i] = &call->records[i];
        call->divisor_at[i] = &call->divisors[i];
    }
    call->links = member_links_new(view->members, n, call_settle, call);
    if (call->links == NULL) {
        team_call_free(call);
        return NULL;
    }

    source src;
    int filled = source_open(&src, values);
    if (filled == 0 && call_reserve(call) < 0)
        filled = -1;
    if (filled == 0)
        filled = source_take(&src, *call);
    /* What was taken before a failure is still added, as by a loop; its
     * answers are not wanted.  The last batch goes to the workers when it
     * is worth their start. */
    if (filled == 0 || mode == bulk_update) {
        batch *last = &call->batches[call->filling];
        if (!call->unready && last->count >= kernel_piece) {
            int sent = call_dispatch(call);
            if (sent < 0 && filled == 0)
                filled = -1;
        }
        if (call->in_flight)
            runner_wait(call->team);
        call_landed(call);
        if (filled == 0 || mode == bulk_update)
            call_probe_filling(call);
    }
    else {
        if (call->in_flight)
            runner_land(call->team);
        call_landed(call);
    }
    call->answers.count = call->batches[call->filling].first;
    PyObject *result = list_result(func, mode, filled, call->unready,
                                   call->sharded ? unready_shard
                                                 : unready_filter,
                                   call->present, &call->answers);

    member_links_free(call->links, n);
    runner_free(call->team);
    Py_XDECREF(src.iter);
    team_call_free(call);
    return result;
}

/* --- the entry ----------------------------------------------------------- */

/* The keywords `threads` (Py_None when not given) and `column` (NULL
 * when not given): 0, or -1 with TypeError for any other. */
static int bulk_keywords(const char *func, Py_ssize_t nargs,
                         PyObject *kwnames, PyObject *const *args,
                         PyObject **threads, PyObject **column)
{
    *threads = Py_None;
    *column = NULL;
    Py_ssize_t nkw = kwnames == NULL ? 0 : PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t i = 0; i < nkw; i++) {
        PyObject *name = PyTuple_GET_ITEM(kwnames, i);
        if (PyUnicode_Check(name) &&
                PyUnicode_CompareWithASCIIString(name, "threads") == 0)
            *threads = args[nargs + i];
        else if (PyUnicode_Check(name) &&
                 PyUnicode_CompareWithASCIIString(name, "column") == 0)
            *column = args[nargs + i];
        else {
            PyErr_Format(PyExc_TypeError,
                         "%s() got an unexpected keyword argument '%S'",
                         func, name);
            return -1;
        }
    }
    return 0;
}

/* The keywords, the filter through the view (a read-only one refused by
 * update), then the source: a column (Arrow, a frame's, a NumPy array),
 * or values taken one at a time, on one thread or the team. */
static PyObject *bulk_entry(const char *func, PyObject *const *args,
                            Py_ssize_t nargs, PyObject *kwnames,
                            enum bulk_mode mode)
{
    PyObject *threads, *column_name;
    if (bulk_keywords(func, nargs, kwnames, args, &threads,
                      &column_name) < 0 ||
            exact_args(func, nargs, 2) < 0)
        return NULL;
    if (mode == bulk_update &&
            view_refuse_read_only(args[0], func, 1) < 0)
        return NULL;
    PyObject *values = args[1];
    int column = arrow_wanted(values);
    if (!column && column_name != NULL) {
        PyErr_Format(PyExc_TypeError, "%s() column= names a column of a "
                     "frame, not of %.50s", func, Py_TYPE(values)->tp_name);
        return NULL;
    }
    filter_view view;
    if (view_take(args[0], func, 1, view_ready, &view) < 0)
        return NULL;
    if (column)
        return arrow_bulk(func, &view, values, column_name, mode, threads);
    Py_ssize_t known = PyList_CheckExact(values) || PyTuple_CheckExact(values)
        ? Py_SIZE(values) : -1;
    int count = threads_count(func, threads, known, view_bytes(&view),
                              mode == bulk_update, 1);
    if (count < 0)
        return NULL;
    if (count > 1)
        return team_bulk(func, &view, values, mode, count);
    if (view.sharded)
        return shard_bulk(func, &view, values, mode);
    return one_bulk(func, view.members[0], values, mode);
}

PyObject *update_call(PyObject *module, PyObject *const *args,
                      Py_ssize_t nargs, PyObject *kwnames)
{
    (void)module;
    return bulk_entry("update", args, nargs, kwnames, bulk_update);
}

PyObject *check_many_call(PyObject *module, PyObject *const *args,
                          Py_ssize_t nargs, PyObject *kwnames)
{
    (void)module;
    return bulk_entry("check_many", args, nargs, kwnames, bulk_check);
}

PyObject *count_present_call(PyObject *module, PyObject *const *args,
                             Py_ssize_t nargs, PyObject *kwnames)
{
    (void)module;
    return bulk_entry("count_present", args, nargs, kwnames, bulk_count);
}

PyObject *last_threads_call(PyObject *module, PyObject *unused)
{
    (void)module;
    (void)unused;
    return PyLong_FromLong(threads_last());
}

int bulk_add_types(PyObject *module)
{
    if (sources_init() < 0 || arrow_add_type(module) < 0)
        return -1;
    threads_init();
    return 0;
}
