/*
 * sievrin_sharded.cpp - sievrin_tools.ShardedBloom: a filter made of
 * several sievrin.Bloom filters (its shards), for more values than one
 * filter's 32-bit bit count holds.
 *
 * A value is hashed once, with the XXH64 (seed 66) that probes it; the
 * hash picks the shard (sharded.h) and gives the probes inside it, so a
 * value meets its shard exactly as Bloom.add and Bloom.check on that shard
 * would have it.  The shards are ordinary Bloom objects, made by calling
 * the type; the module's functions (sievrin_tools.cpp) take a sharded
 * filter wherever they take a Bloom, shard by shard.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define BLOOM_INTERNAL   /* bloom_probe_hashes and its divisor cache */
#include "bloom.h"

#include "tarnel.h"
#include "sievrin_tools.h"
#include "sievrin_bulk.h"
#include "sievrin_threads.h"
#include "sharded.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <climits>
#include <cmath>

/* The module, with a reference of this file's own: __reduce__ names its
 * unpickling function. */
static PyObject *tools_module = NULL;

/* --- bulk calls over a sharded filter --------------------------------- */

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

typedef struct shard_call shard_call;

typedef struct {
    tarnel_bulk link;              /* first member: settle is handed &link */
    Tarnel *self;                  /* the shard, with a reference held */
    shard_call *call;
    int count;                     /* hashes held, not yet probed */
    unsigned long long *hashes;    /* room for call->room of them */
    Py_ssize_t *at;                /* check_many: each answer's place */
} shard_run;

struct shard_call {
    enum bulk_mode mode;
    int unready;                   /* a probe found a shard not ready */
    int room;                      /* the hashes a run holds */
    answer_buffer answers;         /* check_many: a place for every value
                                      taken, in the order taken */
    Py_ssize_t present;            /* count_present */
    unsigned long long *hashes;    /* every run's, PyMem_Malloc'd */
    Py_ssize_t *at;                /* every run's places, or NULL */
    uint32_t shards;
    shard_run runs[1];             /* shards of them */
};

/* Probe every hash the run holds, shard_probe_piece at a time.  Needs no
 * Python and cannot fail: a shard found not ready drops the values and
 * marks the call. */
static void shard_run_probe(shard_run *run)
{
    shard_call *call = run->call;
    struct bloom *record = run->self->bloom_filter;
    unsigned char found[shard_probe_piece];
    int add = call->mode == bulk_update;
    int n = run->count;

    run->count = 0;
    for (int done = 0; done < n; done += shard_probe_piece) {
        int m = n - done < shard_probe_piece ? n - done : shard_probe_piece;
        if (bloom_probe_hashes(record, run->hashes + done, m, n - done - m,
                               add, divisor_of(record),
                               add ? NULL : found) < 0) {
            call->unready = 1;
            return;
        }
        if (call->mode == bulk_count) {
            for (int i = 0; i < m; i++)
                call->present += found[i];
        }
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

/* The values of the source, hashed as they are taken and held in their
 * shards' runs: 0 at the source's end, -1 with an exception (the values
 * before a failure are still held, to be probed by an update). */
static int shard_fill(shard_call *call, source *src)
{
    for (;;) {
        if (call->mode == bulk_check) {
            call->answers.count = src->taken;
            if (answers_reserve(&call->answers, 1) < 0)
                return -1;
        }

        PyObject *item;
        int owned;
        tarnel_value value;
        int got = source_value(src, &item, &owned, &value, NULL);
        if (got <= 0)
            return got;
        unsigned long long hash = XXH64(value.bytes, (size_t)value.len,
                                        BLOOM_SEED);
        shard_run *run = &call->runs[sharded_shard_of(hash, call->shards)];
        /* Other bulk calls over this shard hold values taken before this
         * one: they are probed first (a shard held twice by the filter has
         * its other run among them). */
        tarnel_bulk *head = *bulk_of(run->self->bloom_filter);
        if (head != &run->link || run->link.next != NULL)
            settle_others(&run->link, head);
        /* In the run before anything is released, as in a Bloom's loop. */
        if (call->at != NULL)
            run->at[run->count] = src->taken - 1;
        run->hashes[run->count++] = hash;
        tarnel_value_release(&value);
        if (owned)
            Py_DECREF(item);
        if (run->count == call->room) {
            shard_run_probe(run);
            if (call->unready || PyErr_CheckSignals() < 0)
                return -1;
        }
    }
}

static void shard_run_unlink(shard_run *run)
{
    tarnel_bulk **at = bulk_of(run->self->bloom_filter);
    while (*at != NULL && *at != &run->link)
        at = &(*at)->next;
    if (*at != NULL)
        *at = run->link.next;
}

/* update, check_many and count_present over a sharded filter; what the
 * call gives back is that of bulk(). */
PyObject *sharded_bulk(const char *func, PyObject *const *args,
                       enum bulk_mode mode, PyObject *threads)
{
    Py_ssize_t n;
    Tarnel *const *shards = ready_shards(args[0], func, 1, &n);
    if (shards == NULL)
        return NULL;
    unsigned long long bytes = 0;
    for (Py_ssize_t i = 0; i < n; i++)
        bytes += (uint32_t)shards[i]->bloom_filter->bytes;
    Py_ssize_t known = PyList_CheckExact(args[1]) ||
            PyTuple_CheckExact(args[1]) ? Py_SIZE(args[1]) : -1;
    int count = threads_count(func, threads, known, bytes,
                              mode == bulk_update, 1);
    if (count < 0)
        return NULL;
    if (count > 1)
        return threaded_bulk(func, shards, n, 1, args[1], mode, count,
                             "%s() argument 1 has a shard that is not "
                             "ready");

    shard_call *call = (shard_call *)PyMem_Malloc(
        offsetof(shard_call, runs) + (size_t)n * sizeof(shard_run));
    if (call == NULL)
        return PyErr_NoMemory();
    /* A list or tuple needs no more room than its values spread evenly
     * (a run that fills early is probed early); an iterator's length is
     * not known. */
    Py_ssize_t room = shard_hashes / n;
    if (PyList_CheckExact(args[1]) || PyTuple_CheckExact(args[1])) {
        Py_ssize_t even = Py_SIZE(args[1]) / n + shard_run_min;
        room = even < room ? even : room;
    }
    room = room < (Py_ssize_t)shard_run_min ? (Py_ssize_t)shard_run_min
        : room > (Py_ssize_t)shard_run_max ? (Py_ssize_t)shard_run_max : room;
    call->mode = mode;
    call->unready = 0;
    call->room = (int)room;
    call->answers.found = NULL;
    call->answers.count = 0;
    call->answers.room = 0;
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
        run->self = shards[i];
        Py_INCREF(run->self);
        run->call = call;
        run->count = 0;
        run->hashes = call->hashes + i * room;
        run->at = call->at == NULL ? NULL : call->at + i * room;
        tarnel_bulk **head = bulk_of(run->self->bloom_filter);
        run->link.next = *head;
        *head = &run->link;
    }

    PyObject *result = NULL;
    source src;
    int filled = source_open(&src, args[1]);
    if (filled == 0)
        filled = shard_fill(call, &src);
    /* What was taken before a failure is still added, as by a loop. */
    if (filled == 0 || mode == bulk_update) {
        for (Py_ssize_t i = 0; i < n; i++)
            shard_run_probe(&call->runs[i]);
    }
    call->answers.count = src.taken;
    if (call->unready && (filled == 0 || !PyErr_Occurred()))
        PyErr_Format(PyExc_ValueError, "%s() argument 1 has a shard that "
                     "is not ready", func);
    else if (filled == 0 && mode == bulk_update) {
        Py_INCREF(Py_None);
        result = Py_None;
    }
    else if (filled == 0 && mode == bulk_count)
        result = PyLong_FromSsize_t(call->present);
    else if (filled == 0)
        result = answers_list(&call->answers);

    for (Py_ssize_t i = 0; i < n; i++) {
        shard_run_unlink(&call->runs[i]);
        Py_DECREF(call->runs[i].self);
    }
    Py_XDECREF(src.iter);
    PyMem_Free(call->answers.found);
    PyMem_Free(call->hashes);
    PyMem_Free(call->at);
    PyMem_Free(call);
    return result;
}

/* --- the type ---------------------------------------------------------- */

/* ceil(entries / shards), for entries >= 1. */
static unsigned long long share_of(unsigned long long entries,
                                   unsigned long long shards)
{
    return entries / shards + (entries % shards != 0);
}

/* Whether the n shards make a filter of `entries` at `error`: Bloom
 * objects, ready, of the same sizes, the first (so each) sized for entries
 * / n rounded up at error.  0, or -1 with TypeError or ValueError naming
 * the shard.  The one rule of the readers (loads, load, unpickling) and
 * the writers (dumps, save, pickling), so that a filter that is written is
 * read back. */
static int shards_make(const char *func, unsigned long long entries,
                       double error, PyObject *const *shards, Py_ssize_t n)
{
    const member_names names = {1, -1};
    if (check_members(func, shards, n, &names) < 0)
        return -1;
    struct bloom *first = ((Tarnel *)shards[0])->bloom_filter;
    unsigned long long share = share_of(entries, (unsigned long long)n);
    if ((unsigned long long)(uint32_t)first->entries != share ||
            !same_double(first->error, error)) {
        PyObject *e = PyFloat_FromDouble(first->error);
        if (e != NULL)
            PyErr_Format(PyExc_ValueError,
                         "%s() shards of %lu entries at error %R do not "
                         "make a filter of %llu entries in %zd shards", func,
                         unsigned32(first->entries), e, entries, n);
        Py_XDECREF(e);
        return -1;
    }
    return 0;
}

PyObject *sharded_from_shards(const char *func, unsigned long long entries,
                              double error, PyObject *shards)
{
    return sharded_make(&sharded_type, func, entries, error, shards);
}

PyObject *sharded_make(PyTypeObject *type, const char *func,
                       unsigned long long entries, double error,
                       PyObject *shards)
{
    if (!PyTuple_CheckExact(shards)) {
        PyErr_Format(PyExc_TypeError, "%s() shards must be a tuple, not "
                     "%.200s", func, Py_TYPE(shards)->tp_name);
        return NULL;
    }
    Py_ssize_t n = PyTuple_GET_SIZE(shards);
    if (n < 1 || n > sharded_max_shards) {
        PyErr_Format(PyExc_ValueError, "%s() takes 1 to %d shards, not %zd",
                     func, (int)sharded_max_shards, n);
        return NULL;
    }
    /* A ShardedBloom writes its shards: a mapped shard, whose pages are
     * read-only, is never one of them.  (A MappedShardedBloom is made only
     * by open_mapped, of its own MappedBloom shards.) */
    for (Py_ssize_t i = 0; type == &sharded_type && i < n; i++) {
        if (mapped_refuse(PyTuple_GET_ITEM(shards, i), func, i + 1) < 0)
            return NULL;
    }
    if (entries < 1) {
        PyErr_Format(PyExc_ValueError, "%s() entries must be at least 1",
                     func);
        return NULL;
    }
    if (shards_make(func, entries, error, PySequence_Fast_ITEMS(shards), n)
            < 0)
        return NULL;
    ShardedBloom *self = PyObject_New(ShardedBloom, type);
    if (self == NULL)
        return NULL;
    self->entries = entries;
    self->error = error;
    Py_INCREF(shards);
    self->shards = shards;
    return (PyObject *)self;
}

int sharded_sizes(PyObject *obj, const char *func, filter_sizes *out)
{
    if (mapped_closed(obj, func, 1) < 0)
        return -1;
    ShardedBloom *self = (ShardedBloom *)obj;
    Py_ssize_t n;
    Tarnel *const *shards = sharded_members(obj, &n);
    /* The totals hold only while every shard is the one it was made as. */
    if (shards_make(func, self->entries, self->error,
                    PySequence_Fast_ITEMS(self->shards), n) < 0)
        return -1;
    const struct bloom *first = shards[0]->bloom_filter;
    out->entries = self->entries;
    out->error = self->error;
    out->bits = 0;
    out->bytes = 0;
    for (Py_ssize_t i = 0; i < n; i++) {
        out->bits += (uint32_t)shards[i]->bloom_filter->bits;
        out->bytes += (uint32_t)shards[i]->bloom_filter->bytes;
    }
    out->hashes = unsigned32(first->hashes);
    out->bpe = first->bpe;
    out->ready = 1;
    out->shards = n;
    return 0;
}

int sharded_writable(const char *func, PyObject *obj)
{
    ShardedBloom *self = (ShardedBloom *)obj;
    if (shards_make(func, self->entries, self->error,
                    PySequence_Fast_ITEMS(self->shards),
                    PyTuple_GET_SIZE(self->shards)) == 0)
        return 0;
    /* The shard is named; say why that stops the write. */
    if (!PyErr_ExceptionMatches(PyExc_ValueError))
        return -1;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    PyObject *text = value != NULL ? PyObject_Str(value) : NULL;
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    if (text == NULL)
        return -1;
    PyErr_Format(PyExc_ValueError,
                 "%U: the shards no longer make the filter this ShardedBloom "
                 "was sized as (a shard was sized anew), so it would not load "
                 "back; nothing is written", text);
    Py_DECREF(text);
    return -1;
}

/* The fewest entries the core makes a ready filter for. */
enum { least_share = 1000 };

/* A new ready Bloom object of `share` entries at `error`: a new reference,
 * Py_None (borrowed) when the core does not make such a filter ready, or
 * NULL with an exception (MemoryError when its array cannot be had). */
static PyObject *ready_filter(unsigned long long share, double error)
{
    if (share < least_share || share > INT_MAX)
        return Py_None;
    PyObject *filter = PyObject_CallFunction(bloom_type, "Ld",
                                             (long long)share, error);
    if (filter == NULL || ((Tarnel *)filter)->bloom_filter->ready)
        return filter;
    Py_DECREF(filter);
    return Py_None;
}

/* The ValueError for ShardedBloom(entries, error, shards) (shards 0 when
 * left out), whose shards of `total` entries in all are not ready. */
static PyObject *not_sized(unsigned long long entries,
                           unsigned long long total, double error,
                           long shards)
{
    PyObject *e = PyFloat_FromDouble(error);
    if (e == NULL)
        return NULL;
    if (shards == 0)
        PyErr_Format(PyExc_ValueError,
                     "ShardedBloom(%llu, %R): no count of shards up to %d "
                     "gives filters that are ready (each takes 1000 to "
                     "2147483647 entries, an error rate between 0 and 1, and "
                     "fewer than 2^31 bits)", entries, e,
                     (int)sharded_max_shards);
    else
        PyErr_Format(PyExc_ValueError,
                     "ShardedBloom(%llu, %R, shards=%ld): filters of %llu "
                     "entries at this error rate are not ready (each takes "
                     "1000 to 2147483647 entries, an error rate between 0 "
                     "and 1, and fewer than 2^31 bits)", entries, e, shards,
                     share_of(total, (unsigned long long)shards));
    Py_DECREF(e);
    return NULL;
}

/* The fewest shards that a filter of `entries` at `error` needs, as the
 * core sizes one (bits = entries * -ln(error) / ln(2)^2 below 2^31): a
 * first guess, which the caller tries and raises until the shard it makes
 * is ready. */
static long shards_guess(unsigned long long entries, double error)
{
    double bpe = -(log(error) / 0.480453013918201);
    double guess = ceil((double)entries * bpe / 2147483647.0);
    if (!(guess >= 1.0))
        return 1;
    return guess > (double)sharded_max_shards ? (long)sharded_max_shards + 1
                                              : (long)guess;
}

/*
 * Whether shards of `share` entries at `error` keep their rate, full, within
 * 2 % of the rate they are sized for: probes taken mod bits favour the
 * lowest 2^32 mod bits bits (probe_rate), which the shards of a large
 * filter feel (a single filter of 2 * 10^8 entries at 1 % gives 1.11 %) and
 * smaller shards do not.  The rate sized for is error, or the rate that the
 * same sizes give with even probes where that is higher (the sizing rounds
 * hashes up and bits down, which no shard count changes).
 */
static int share_even(unsigned long long share, double error)
{
    int bits, hashes;
    if (share > INT_MAX ||
            bloom_sizing((long long)share, error, &bits, &hashes) < 0)
        return 0;
    double sized = probe_rate(bits, hashes, (double)share, 1);
    if (sized < error)
        sized = error;
    return probe_rate(bits, hashes, (double)share, 0) <= 1.02 * sized;
}

static PyObject *sharded_new(PyTypeObject *type, PyObject *args,
                             PyObject *kwds)
{
    static const char *keywords[] = {"entries", "error", "shards", NULL};
    long long entries;
    double error;
    PyObject *shards_arg = Py_None;
    (void)type;

    if (!PyArg_ParseTupleAndKeywords(args, kwds, "Ld|O:ShardedBloom",
                                     (char **)keywords, &entries, &error,
                                     &shards_arg))
        return NULL;
    if (entries < 1) {
        PyErr_Format(PyExc_ValueError,
                     "ShardedBloom() entries must be at least 1, not %lld",
                     entries);
        return NULL;
    }
    long shards = 0;
    if (shards_arg != Py_None) {
        /* An integer only: before 3.10 PyLong_AsLong would truncate a
         * float through its __int__. */
        PyObject *count = PyNumber_Index(shards_arg);
        if (count == NULL)
            return NULL;
        shards = PyLong_AsLong(count);
        Py_DECREF(count);
        if (shards == -1 && PyErr_Occurred())
            return NULL;
        if (shards < 1 || shards > sharded_max_shards) {
            PyErr_Format(PyExc_ValueError,
                         "ShardedBloom() shards must be 1 to %d, not %ld",
                         (int)sharded_max_shards, shards);
            return NULL;
        }
    }
    unsigned long long total = (unsigned long long)entries;
    /* Shares below the smallest ready filter get that filter, which holds
     * fewer values at a lower rate than error: the filter is then sized
     * for (and its entries say) least_share in each shard.  Its files and
     * pickles are those of a filter asked for with those entries. */
    unsigned long long least = shards != 0 ? (unsigned long long)shards : 1;
    if (share_of(total, least) < least_share)
        total = least * least_share;

    /* The first shard decides: with no count given, counts from the guess
     * up are tried until its filter is ready; from the first count whose
     * shards probe evenly enough, when some count does. */
    long n = shards;
    PyObject *first = Py_None;
    if (shards != 0)
        first = ready_filter(share_of(total, (unsigned long long)n), error);
    else {
        long guess = shards_guess(total, error);
        for (long even = guess; even <= sharded_max_shards; even++) {
            if (share_even(share_of(total, (unsigned long long)even),
                           error)) {
                guess = even;
                break;
            }
        }
        for (n = guess; n <= sharded_max_shards && n < guess + 4; n++) {
            first = ready_filter(share_of(total, (unsigned long long)n),
                                 error);
            if (first != Py_None)
                break;
        }
    }
    if (first == NULL)
        return NULL;
    if (first == Py_None)
        return not_sized((unsigned long long)entries, total, error, shards);

    PyObject *tuple = PyTuple_New(n);
    if (tuple == NULL) {
        Py_DECREF(first);
        return NULL;
    }
    PyTuple_SET_ITEM(tuple, 0, first);
    for (Py_ssize_t i = 1; i < n; i++) {
        PyObject *filter = ready_filter(share_of(total, (unsigned long long)n),
                                        error);
        if (filter == Py_None) {
            /* The first of these sizes was ready: the core has no other
             * reason to refuse them. */
            PyErr_SetString(PyExc_SystemError, "a shard was not ready");
            filter = NULL;
        }
        if (filter == NULL) {
            Py_DECREF(tuple);
            return NULL;
        }
        PyTuple_SET_ITEM(tuple, i, filter);
    }
    PyObject *self = sharded_from_shards("ShardedBloom", total, error, tuple);
    Py_DECREF(tuple);
    return self;
}

static void sharded_dealloc(ShardedBloom *self)
{
    Py_XDECREF(self->shards);
    PyObject_Free(self);
}

/* add (add 1) and check (add 0) of one value: its hash picks the shard and
 * probes it, as the shard's own add or check would. */
static PyObject *sharded_probe(ShardedBloom *self, PyObject *arg, int add)
{
    tarnel_value value;
    if (tarnel_value_get(arg, &value) < 0)
        return NULL;
    unsigned long long hash = XXH64(value.bytes, (size_t)value.len,
                                    BLOOM_SEED);
    tarnel_value_release(&value);

    Py_ssize_t n;
    Tarnel *const *shards = sharded_members((PyObject *)self, &n);
    uint32_t i = sharded_shard_of(hash, (uint32_t)n);
    struct bloom *record = shards[i]->bloom_filter;
    tarnel_settle(record);
    unsigned char found;
    if (bloom_probe_hashes(record, &hash, 1, 0, add, divisor_of(record),
                           &found) < 0) {
        PyErr_Format(PyExc_ValueError,
                     "ShardedBloom.%s(): shard %u is a filter that is not "
                     "ready", add ? "add" : "check", (unsigned)i);
        return NULL;
    }
    if (add)
        Py_RETURN_NONE;
    return PyBool_FromLong(found);
}

static PyObject *sharded_add(ShardedBloom *self, PyObject *value)
{
    return sharded_probe(self, value, 1);
}

static PyObject *sharded_check(ShardedBloom *self, PyObject *value)
{
    return sharded_probe(self, value, 0);
}

static int sharded_contains(ShardedBloom *self, PyObject *value)
{
    PyObject *found = sharded_probe(self, value, 0);
    if (found == NULL)
        return -1;
    int answer = found == Py_True;
    Py_DECREF(found);
    return answer;
}

/* Pickling: sievrin_tools._sharded_load(entries, error, shards), the
 * shards pickled as every Bloom is, array and all. */
static PyObject *sharded_reduce(ShardedBloom *self, PyObject *unused)
{
    (void)unused;
    if (sharded_writable("__reduce__", (PyObject *)self) < 0)
        return NULL;
    PyObject *func = PyObject_GetAttrString(tools_module, "_sharded_load");
    if (func == NULL)
        return NULL;
    PyObject *result = Py_BuildValue("(O(KdO))", func, self->entries,
                                     self->error, self->shards);
    Py_DECREF(func);
    return result;
}

/* Copies, shallow or deep, are whole filters of their own, as a Bloom's
 * are: the shards are copied. */
static PyObject *sharded_copy_method(ShardedBloom *self, PyObject *unused)
{
    (void)unused;
    return sharded_copy((PyObject *)self);
}

static PyObject *sharded_repr(ShardedBloom *self)
{
    Py_ssize_t n;
    Tarnel *const *shards = sharded_members((PyObject *)self, &n);
    struct bloom *first = shards[0]->bloom_filter;
    PyObject *error = PyFloat_FromDouble(self->error);
    if (error == NULL)
        return NULL;
    PyObject *repr = PyUnicode_FromFormat(
        "sievrin_tools.ShardedBloom(%llu, %R, shards=%zd): %zd filters of "
        "%lu entries, %lu bits and %lu hashes", self->entries, error, n, n,
        unsigned32(first->entries), unsigned32(first->bits),
        unsigned32(first->hashes));
    Py_DECREF(error);
    return repr;
}

static PyObject *get_shards(ShardedBloom *self, void *closure)
{
    (void)closure;
    Py_INCREF(self->shards);
    return self->shards;
}

static PyObject *get_entries(ShardedBloom *self, void *closure)
{
    (void)closure;
    return PyLong_FromUnsignedLongLong(self->entries);
}

static PyObject *get_error(ShardedBloom *self, void *closure)
{
    (void)closure;
    return PyFloat_FromDouble(self->error);
}

static PyMethodDef sharded_methods[] = {
    {"add", (PyCFunction)sharded_add, METH_O,
     "add($self, value, /)\n--\n\n"
     "Add a value (str or a read-only bytes-like object) to the shard its\n"
     "hash picks."},
    {"check", (PyCFunction)sharded_check, METH_O,
     "check($self, value, /)\n--\n\n"
     "Whether the value may have been added: its shard's check."},
    {"__reduce__", (PyCFunction)sharded_reduce, METH_NOARGS,
     "__reduce__($self, /)\n--\n\nThe shards, for pickling."},
    {"__copy__", (PyCFunction)sharded_copy_method, METH_NOARGS,
     "__copy__($self, /)\n--\n\nA new filter holding copies of the shards."},
    {"__deepcopy__", (PyCFunction)sharded_copy_method, METH_O,
     "__deepcopy__($self, memo, /)\n--\n\n"
     "A new filter holding copies of the shards."},
    {NULL, NULL, 0, NULL}
};

static PyGetSetDef sharded_getset[] = {
    {"shards", (getter)get_shards, NULL,
     "The tuple of the sievrin.Bloom filters that hold the values.", NULL},
    {"entries", (getter)get_entries, NULL,
     "The number of entries the filter was sized for.", NULL},
    {"error", (getter)get_error, NULL,
     "The target false-positive rate.", NULL},
    {NULL, NULL, NULL, NULL, NULL}
};

static PySequenceMethods sharded_as_sequence = {
    .sq_length = NULL,
    .sq_concat = NULL,
    .sq_repeat = NULL,
    .sq_item = NULL,
    .was_sq_slice = NULL,
    .sq_ass_item = NULL,
    .was_sq_ass_slice = NULL,
    .sq_contains = (objobjproc)sharded_contains,
    .sq_inplace_concat = NULL,
    .sq_inplace_repeat = NULL,
};

/* Slots left out of the initialiser are empty. */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject sharded_type = {
    .ob_base = PyVarObject_HEAD_INIT(NULL, 0)
    .tp_name = "sievrin_tools.ShardedBloom",
    .tp_basicsize = sizeof(ShardedBloom),
    .tp_itemsize = 0,
    .tp_dealloc = (destructor)sharded_dealloc,
    .tp_repr = (reprfunc)sharded_repr,
    .tp_as_sequence = &sharded_as_sequence,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = "ShardedBloom(entries, error, shards=None)\n--\n\n"
              "A Bloom filter for entries past what one sievrin.Bloom\n"
              "holds: `shards` Bloom filters, each sized for its share of\n"
              "entries at error, a value's XXH64 picking its shard.  With\n"
              "shards left out, the fewest whose filters are each ready and\n"
              "each within 2 % of error (see false_positive_rate).  A share\n"
              "below 1000 entries gets a filter of 1000, the smallest ready\n"
              "one, and entries then counts 1000 a shard.",
    .tp_methods = sharded_methods,
    .tp_getset = sharded_getset,
    .tp_new = sharded_new,
};
#pragma GCC diagnostic pop

/* --- the module's functions over sharded filters ---------------------- */

Tarnel *const *ready_shards(PyObject *obj, const char *func, Py_ssize_t pos,
                            Py_ssize_t *n)
{
    if (mapped_closed(obj, func, pos) < 0)
        return NULL;
    Tarnel *const *shards = sharded_members(obj, n);
    for (Py_ssize_t i = 0; i < *n; i++) {
        struct bloom *record = shards[i]->bloom_filter;
        tarnel_settle(record);
        if (!record->ready) {
            PyErr_Format(PyExc_ValueError,
                         "%s() argument %zd has a shard (%zd) that is not "
                         "ready", func, pos, i);
            return NULL;
        }
    }
    return shards;
}

/* Argument i of a call on sharded filters: a ShardedBloom whose entries,
 * error and shard count are those of the first. */
static ShardedBloom *same_sizing(const char *func, PyObject *const *args,
                                 Py_ssize_t i)
{
    PyObject *obj = args[i];
    if (!is_sharded(obj)) {
        PyErr_Format(PyExc_TypeError,
                     "%s() argument %zd must be sievrin_tools.ShardedBloom, "
                     "not %.200s", func, i + 1, Py_TYPE(obj)->tp_name);
        return NULL;
    }
    ShardedBloom *first = (ShardedBloom *)args[0];
    ShardedBloom *other = (ShardedBloom *)obj;
    Py_ssize_t n = PyTuple_GET_SIZE(other->shards);
    Py_ssize_t n0 = PyTuple_GET_SIZE(first->shards);
    if (n != n0) {
        PyErr_Format(PyExc_ValueError,
                     "%s() argument %zd is not sized as argument 1: it has "
                     "%zd shards, not %zd", func, i + 1, n, n0);
        return NULL;
    }
    if (other->entries != first->entries) {
        PyErr_Format(PyExc_ValueError,
                     "%s() argument %zd is not sized as argument 1: it is "
                     "sized for %llu entries, not %llu", func, i + 1,
                     other->entries, first->entries);
        return NULL;
    }
    if (!same_double(other->error, first->error)) {
        PyObject *e = PyFloat_FromDouble(other->error);
        PyObject *e0 = PyFloat_FromDouble(first->error);
        if (e != NULL && e0 != NULL)
            PyErr_Format(PyExc_ValueError,
                         "%s() argument %zd is not sized as argument 1: its "
                         "error is %R, not %R", func, i + 1, e, e0);
        Py_XDECREF(e);
        Py_XDECREF(e0);
        return NULL;
    }
    return other;
}

/* Shard s of each of the n sharded filters, into column[0 .. n). */
static void shard_column(PyObject *const *args, Py_ssize_t n, Py_ssize_t s,
                         PyObject **column)
{
    for (Py_ssize_t i = 0; i < n; i++)
        column[i] = PyTuple_GET_ITEM(((ShardedBloom *)args[i])->shards, s);
}

/* Every argument sized as the first, every shard column of the same sizes
 * and ready: the column buffer (PyMem_Malloc'd, n entries) and the shard
 * count, or NULL. */
static PyObject **check_sharded(const char *func, PyObject *const *args,
                                Py_ssize_t n, Py_ssize_t *shards)
{
    for (Py_ssize_t i = 0; i < n; i++) {
        Py_ssize_t count;
        if (same_sizing(func, args, i) == NULL ||
                ready_shards(args[i], func, i + 1, &count) == NULL)
            return NULL;
    }
    PyObject **column = (PyObject **)PyMem_Malloc((size_t)n *
                                                  sizeof(PyObject *));
    if (column == NULL) {
        PyErr_NoMemory();
        return NULL;
    }
    *shards = PyTuple_GET_SIZE(((ShardedBloom *)args[0])->shards);
    for (Py_ssize_t s = 0; s < *shards; s++) {
        const member_names names = {0, s};
        shard_column(args, n, s, column);
        if (check_members(func, column, n, &names) < 0) {
            PyMem_Free(column);
            return NULL;
        }
    }
    return column;
}

/* union and intersection of sharded filters: shard by shard. */
PyObject *sharded_combine(const char *func, PyObject *const *args,
                          Py_ssize_t n, int intersect)
{
    Py_ssize_t shards;
    PyObject **column = check_sharded(func, args, n, &shards);
    if (column == NULL)
        return NULL;
    PyObject *result = NULL;
    PyObject *tuple = PyTuple_New(shards);
    if (tuple == NULL)
        goto done;
    for (Py_ssize_t s = 0; s < shards; s++) {
        /* combine may run Python code that changes a shard: it checks
         * each column again. */
        shard_column(args, n, s, column);
        PyObject *merged = combine(func, column, n, intersect);
        if (merged == NULL)
            goto done;
        PyTuple_SET_ITEM(tuple, s, merged);
    }
    result = sharded_from_shards(func, ((ShardedBloom *)args[0])->entries,
                                 ((ShardedBloom *)args[0])->error, tuple);
done:
    Py_XDECREF(tuple);
    PyMem_Free(column);
    return result;
}

PyObject *sharded_copy(PyObject *sharded)
{
    return sharded_combine("copy", &sharded, 1, 0);
}

/* target |= each other, shard by shard; every check is made before the
 * first byte is written. */
PyObject *sharded_union_update(PyObject *const *args, Py_ssize_t n)
{
    Py_ssize_t shards;
    PyObject **column = check_sharded("union_update", args, n, &shards);
    if (column == NULL)
        return NULL;
    for (Py_ssize_t s = 0; s < shards; s++) {
        shard_column(args, n, s, column);
        struct bloom *target = ((Tarnel *)column[0])->bloom_filter;
        for (Py_ssize_t i = 1; i < n; i++)
            merge_into(target->bf, ((Tarnel *)column[i])->bloom_filter->bf,
                       (size_t)target->bytes, 0);
    }
    PyMem_Free(column);
    Py_RETURN_NONE;
}

/* The share of set bits over all the shards' arrays. */
PyObject *sharded_fill_ratio(PyObject *filter)
{
    Py_ssize_t n;
    Tarnel *const *shards = ready_shards(filter, "fill_ratio", 1, &n);
    if (shards == NULL)
        return NULL;
    double set = 0.0, bits = 0.0;
    for (Py_ssize_t i = 0; i < n; i++) {
        struct bloom *record = shards[i]->bloom_filter;
        if (record->bits > 0) {
            set += (double)count_set(record);
            bits += (double)record->bits;
        }
    }
    return PyFloat_FromDouble(bits > 0.0 ? set / bits : 0.0);
}

/* The sum of the shards' estimates, each as approx_len gives it for a
 * Bloom: each shard holds the values its shard rule gave it, and no value
 * is in two. */
PyObject *sharded_approx_len(PyObject *filter)
{
    Py_ssize_t n;
    Tarnel *const *shards = ready_shards(filter, "approx_len", 1, &n);
    if (shards == NULL)
        return NULL;
    double sum = 0.0;
    for (Py_ssize_t i = 0; i < n; i++)
        sum += approx_count(shards[i]->bloom_filter);
    return PyFloat_FromDouble(sum);
}

/* _sharded_load(entries, error, shards): the sharded filter that
 * ShardedBloom.__reduce__ describes. */
static PyObject *tools_sharded_load(PyObject *module, PyObject *args)
{
    (void)module;
    PyObject *entries_obj, *shards;
    double error;
    if (!PyArg_ParseTuple(args, "O!dO!:_sharded_load", &PyLong_Type,
                          &entries_obj, &error, &PyTuple_Type, &shards))
        return NULL;
    unsigned long long entries = PyLong_AsUnsignedLongLong(entries_obj);
    if (entries == (unsigned long long)-1 && PyErr_Occurred())
        return NULL;
    return sharded_from_shards("_sharded_load", entries, error, shards);
}

static PyMethodDef sharded_funcs[] = {
    {"_sharded_load", (PyCFunction)tools_sharded_load, METH_VARARGS,
     "_sharded_load($module, entries, error, shards, /)\n--\n\n"
     "The sharded filter of a pickle: ShardedBloom.__reduce__() gives the\n"
     "arguments."},
    {NULL, NULL, 0, NULL}
};

int sharded_add_type(PyObject *module)
{
    if (PyType_Ready(&sharded_type) < 0)
        return -1;
    Py_INCREF(&sharded_type);
    if (PyModule_AddObject(module, "ShardedBloom",
                           (PyObject *)&sharded_type) < 0) {
        Py_DECREF(&sharded_type);
        return -1;
    }
    if (PyModule_AddFunctions(module, sharded_funcs) < 0)
        return -1;
    Py_INCREF(module);
    PyObject *old = tools_module;
    tools_module = module;
    Py_XDECREF(old);
    return 0;
}
