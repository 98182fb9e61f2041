/*
 * sievrin_tools.cpp - the companion module of sievrin: bulk add and check,
 * unions and intersections of filters, counts, the state as a named tuple,
 * and a binary file format that loads without running code (its reading
 * and writing are in sievrin_files.cpp).  Each function also takes the
 * sharded filter of sievrin_sharded.cpp where it takes a Bloom, shard by
 * shard.
 *
 * It works on sievrin.Bloom objects through the layout in tarnel.h and
 * over its own copy of the core (bloom.cpp is compiled into this module
 * too, with nothing exported), so a value probes the same bits here as in
 * Bloom.add and Bloom.check.  Records are allocated only by sievrin: a new
 * filter is made by calling the Bloom type with sizes it rejects, so that
 * no array is allocated, then given its sizes and one array at its final
 * size with bloom_state_make.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define BLOOM_INTERNAL   /* bloom_probe_hashes and its divisor cache */
#include "bloom.h"

#include "tarnel.h"
#include "sievrin_files.h"
#include "sievrin_tools.h"
#include "sievrin_bulk.h"
#include "sievrin_threads.h"
#include "sievrin_arrow.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>

/* sievrin.Bloom and the State and Sizes named tuples, each with a
 * reference of this module's own, set at import. */
PyObject *bloom_type = NULL;
static PyObject *state_type = NULL;
static PyObject *sizes_type = NULL;

/* --- taking filters --------------------------------------------------- */

/* The object at argument position `pos` of `func` as a Bloom object with a
 * record, or NULL with TypeError (another type) or ValueError (no record,
 * as Bloom.__new__ leaves it). */
static Tarnel *as_bloom(PyObject *obj, const char *func, Py_ssize_t pos)
{
    /* The type cannot be subclassed: the exact type is the only one.  A
     * mapped filter is read as a Bloom is; the calls that write refuse it
     * before they get here. */
    if (Py_TYPE(obj) == &mapped_type) {
        if (mapped_closed(obj, func, pos) < 0)
            return NULL;
    }
    else if ((PyObject *)Py_TYPE(obj) != bloom_type) {
        PyErr_Format(PyExc_TypeError,
                     "%s() argument %zd must be sievrin.Bloom, not %.200s",
                     func, pos, Py_TYPE(obj)->tp_name);
        return NULL;
    }
    struct bloom *record = ((Tarnel *)obj)->bloom_filter;
    if (record == NULL) {
        PyErr_Format(PyExc_ValueError,
                     "%s() argument %zd is a Bloom object that is not "
                     "initialized", func, pos);
        return NULL;
    }
    /* The values that bulk calls over the filter still hold are probed
     * before it is read or written here. */
    tarnel_settle(record);
    return (Tarnel *)obj;
}

static int not_ready(const char *func, Py_ssize_t pos)
{
    PyErr_Format(PyExc_ValueError,
                 "%s() argument %zd is a filter that is not ready", func, pos);
    return -1;
}

/* As as_bloom, and the record must be ready. */
struct bloom *ready_record(PyObject *obj, const char *func,
                                  Py_ssize_t pos)
{
    Tarnel *self = as_bloom(obj, func, pos);
    if (self == NULL)
        return NULL;
    if (!self->bloom_filter->ready) {
        not_ready(func, pos);
        return NULL;
    }
    return self->bloom_filter;
}

int exact_args(const char *func, Py_ssize_t nargs, Py_ssize_t want)
{
    if (nargs == want)
        return 0;
    PyErr_Format(PyExc_TypeError, "%s() takes exactly %zd argument%s (%zd "
                 "given)", func, want, want == 1 ? "" : "s", nargs);
    return -1;
}

/* --- bulk add and check ---------------------------------------------- */

/*
 * A value's bytes are hashed as soon as it is converted, and its buffer
 * released before the next value is asked for, so no pointer into a
 * value outlives the Python code that may run next (an iterator's
 * __next__, a __buffer__).  The hashes wait in a run and are probed
 * batch_size at a time, one batch behind the one being taken, so that the
 * lines of the next batch are fetched while one is tested.  Whatever else
 * touches the filter meanwhile has the run probe what it holds first
 * (tarnel_settle), so each value meets the filter that a loop of add or
 * check would have shown it.
 */
enum { batch_size = 64, run_size = 2 * batch_size };


typedef struct {
    tarnel_bulk link;        /* first member: settle is handed &link */
    Tarnel *self;            /* the filter, with a reference held */
    enum bulk_mode mode;
    int unready;             /* a probe found the record not ready */
    int count;               /* hashes held, not yet probed */
    unsigned long long hashes[run_size];
    answer_buffer answers;   /* check_many: room kept for run_size more */
    Py_ssize_t present;      /* count_present */
} bulk_run;

/* Probe the first n of the hashes held, the rest (if any) moving to the
 * front.  Needs no Python and cannot fail: a record found not ready drops
 * the values and marks the run. */
static void run_probe(bulk_run *run, int n)
{
    struct bloom *record = run->self->bloom_filter;
    int add = run->mode == bulk_update;

    if (n == 0)
        return;
    /* check_many's answers go straight to their buffer, which
     * answers_reserve keeps room for; count_present takes the count. */
    struct bloom_batch batch;
    memset(&batch, 0, sizeof batch);
    batch.layout = bloom_batch_hashes;
    batch.hashes = run->hashes;
    unsigned char *found = run->mode == bulk_check
        ? run->answers.found + run->answers.count : NULL;
    long long present = bloom_probe_batch(record, &batch, n, run->count - n,
                                          add, divisor_of(record), found);
    if (present < 0)
        run->unready = 1;
    else if (run->mode == bulk_count)
        run->present += present;
    else if (run->mode == bulk_check)
        run->answers.count += n;
    run->count -= n;
    if (run->count > 0)
        memmove(run->hashes, run->hashes + n,
                (size_t)run->count * sizeof run->hashes[0]);
}

static void run_settle(tarnel_bulk *link)
{
    bulk_run *run = (bulk_run *)link;
    run_probe(run, run->count);
}


/* Take the run off its filter's list of bulk calls (the record may have
 * been replaced since it was put on: the list moves with the filter). */
static void run_unlink(bulk_run *run)
{
    tarnel_bulk **at = bulk_of(run->self->bloom_filter);
    while (*at != NULL && *at != &run->link)
        at = &(*at)->next;
    if (*at != NULL)
        *at = run->link.next;
}

/* The values of the source, hashed into the run as they are taken: 0 at
 * the source's end, -1 with an exception (the values before a failure are
 * still held, to be probed by an update). */
static int run_fill(bulk_run *run, source *src)
{
    for (;;) {
        if (run->count == run_size) {
            run_probe(run, batch_size);
            if (run->unready || PyErr_CheckSignals() < 0)
                return -1;
        }
        if (run->mode == bulk_check &&
                answers_reserve(&run->answers, run_size) < 0)
            return -1;

        PyObject *item;
        int owned;
        tarnel_value value;
        int got = source_value(src, &item, &owned, &value, NULL);
        if (got <= 0)
            return got;
        /* Another bulk call over the filter (in another thread, whose
         * source let this one run) holds values taken before this one:
         * they are probed first, so values meet the filter in the order
         * they were taken. */
        tarnel_bulk *head = *bulk_of(run->self->bloom_filter);
        if (head != &run->link || run->link.next != NULL)
            settle_others(&run->link, head);
        /* The value is in the run before anything is released: a
         * release may run Python code (a __del__) that touches the
         * filter, and the value then goes before it, as in a loop. */
        run->hashes[run->count++] = XXH64(value.bytes, (size_t)value.len,
                                          BLOOM_SEED);
        tarnel_value_release(&value);
        if (owned)
            Py_DECREF(item);
    }
}

/* update, check_many and count_present: mode says which, and what the
 * result is (None, a list of bools, an int). */
static PyObject *bulk(const char *func, PyObject *const *args,
                      Py_ssize_t nargs, enum bulk_mode mode,
                      PyObject *threads)
{
    struct bloom *record;
    if (exact_args(func, nargs, 2) < 0 ||
            (record = ready_record(args[0], func, 1)) == NULL)
        return NULL;
    PyObject *values = args[1];
    Py_ssize_t known = PyList_CheckExact(values) || PyTuple_CheckExact(values)
        ? Py_SIZE(values) : -1;
    int count = threads_count(func, threads, known,
                              (unsigned long long)(uint32_t)record->bytes,
                              mode == bulk_update, 1);
    if (count < 0)
        return NULL;
    if (count > 1)
        return threaded_bulk(func, (Tarnel *const *)args, 1, 0, values, mode,
                             count, "%s() argument 1 is a filter that is "
                             "not ready");

    bulk_run *run = (bulk_run *)PyMem_Malloc(sizeof(bulk_run));
    if (run == NULL)
        return PyErr_NoMemory();
    run->link.settle = run_settle;
    run->self = (Tarnel *)args[0];
    Py_INCREF(run->self);
    run->mode = mode;
    run->unready = 0;
    run->count = 0;
    run->answers.found = NULL;
    run->answers.count = 0;
    run->answers.room = 0;
    run->present = 0;
    tarnel_bulk **head = bulk_of(run->self->bloom_filter);
    run->link.next = *head;
    *head = &run->link;

    PyObject *result = NULL;
    source src;
    int filled = source_open(&src, args[1]);
    if (filled == 0)
        filled = run_fill(run, &src);
    /* What was taken before a failure is still added, as by a loop; its
     * answers are not wanted. */
    if (filled == 0 || mode == bulk_update)
        run_probe(run, run->count);
    if (run->unready && (filled == 0 || !PyErr_Occurred()))
        not_ready(func, 1);
    else if (filled == 0 && mode == bulk_update) {
        Py_INCREF(Py_None);
        result = Py_None;
    }
    else if (filled == 0 && mode == bulk_count)
        result = PyLong_FromSsize_t(run->present);
    else if (filled == 0)
        result = answers_list(&run->answers);

    run_unlink(run);
    Py_XDECREF(src.iter);
    Py_DECREF(run->self);
    PyMem_Free(run->answers.found);
    PyMem_Free(run);
    return result;
}

/* The entry of update, check_many and count_present: the keyword
 * `threads`, then the kind of filter. */
static PyObject *bulk_entry(const char *func, PyObject *const *args,
                            Py_ssize_t nargs, PyObject *kwnames,
                            enum bulk_mode mode)
{
    PyObject *threads;
    if (threads_args(func, nargs, kwnames, args, &threads) < 0)
        return NULL;
    if (nargs == 2 && mode == bulk_update &&
            mapped_refuse(args[0], func, 1) < 0)
        return NULL;
    if (nargs == 2 && arrow_wanted(args[1]))
        return arrow_bulk(func, args, mode, threads);
    if (nargs == 2 && is_sharded(args[0]))
        return sharded_bulk(func, args, mode, threads);
    return bulk(func, args, nargs, mode, threads);
}

static PyObject *tools_update(PyObject *module, PyObject *const *args,
                              Py_ssize_t nargs, PyObject *kwnames)
{
    (void)module;
    return bulk_entry("update", args, nargs, kwnames, bulk_update);
}

static PyObject *tools_check_many(PyObject *module, PyObject *const *args,
                                  Py_ssize_t nargs, PyObject *kwnames)
{
    (void)module;
    return bulk_entry("check_many", args, nargs, kwnames, bulk_check);
}

static PyObject *tools_count_present(PyObject *module, PyObject *const *args,
                                     Py_ssize_t nargs, PyObject *kwnames)
{
    (void)module;
    return bulk_entry("count_present", args, nargs, kwnames, bulk_count);
}

static PyObject *tools_last_threads(PyObject *module, PyObject *unused)
{
    (void)module;
    (void)unused;
    return PyLong_FromLong(threads_last());
}

/* --- sets of filters -------------------------------------------------- */

int same_double(double x, double y)
{
    return memcmp(&x, &y, sizeof x) == 0;
}

/* How check_members names filter i of its list in a message: as an
 * argument of the call, as a shard of a sharded filter, or as shard
 * `shard` of argument i + 1. */
static PyObject *member_name(const member_names *how, Py_ssize_t i)
{
    if (how->shards)
        return PyUnicode_FromFormat("shard %zd", i);
    if (how->shard >= 0)
        return PyUnicode_FromFormat("shard %zd of argument %zd", how->shard,
                                    i + 1);
    return PyUnicode_FromFormat("argument %zd", i + 1);
}

/* ValueError: filter i differs from the first in `field`, the values given
 * as Python objects (references taken over, NULL after a failure). */
static int member_differs(const char *func, const member_names *how,
                          Py_ssize_t i, const char *field, PyObject *mine,
                          PyObject *first)
{
    PyObject *name = member_name(how, i);
    PyObject *name0 = member_name(how, 0);
    if (name != NULL && name0 != NULL && mine != NULL && first != NULL)
        PyErr_Format(PyExc_ValueError, "%s() %U differs from %U in %s: %R, "
                     "not %R", func, name, name0, field, mine, first);
    Py_XDECREF(name);
    Py_XDECREF(name0);
    Py_XDECREF(mine);
    Py_XDECREF(first);
    return -1;
}

static int int_differs(const char *func, const member_names *how,
                       Py_ssize_t i, const char *field, int x, int y)
{
    return member_differs(func, how, i, field,
                          PyLong_FromLong(unsigned32(y)),
                          PyLong_FromLong(unsigned32(x)));
}

static int double_differs(const char *func, const member_names *how,
                          Py_ssize_t i, const char *field, double x, double y)
{
    return member_differs(func, how, i, field, PyFloat_FromDouble(y),
                          PyFloat_FromDouble(x));
}

/* Filter i as a ready record, named as `how` names it. */
static struct bloom *member_record(PyObject *const *filters, Py_ssize_t i,
                                   const char *func, const member_names *how)
{
    if (!how->shards && how->shard < 0)
        return ready_record(filters[i], func, i + 1);
    PyObject *obj = filters[i];
    /* A mapped filter's shards are read as a Bloom's are (a ShardedBloom
     * refuses them before it gets here). */
    int bloomlike = (PyObject *)Py_TYPE(obj) == bloom_type ||
                    Py_TYPE(obj) == &mapped_type;
    struct bloom *record = bloomlike ? ((Tarnel *)obj)->bloom_filter : NULL;
    if (record != NULL) {
        tarnel_settle(record);
        if (record->ready)
            return record;
    }
    PyObject *name = member_name(how, i);
    if (name == NULL)
        return NULL;
    if (!bloomlike)
        PyErr_Format(PyExc_TypeError, "%s() %U must be sievrin.Bloom, not "
                     "%.200s", func, name, Py_TYPE(obj)->tp_name);
    else
        PyErr_Format(PyExc_ValueError, "%s() %U is a filter that is not "
                     "ready", func, name);
    Py_DECREF(name);
    return NULL;
}

/* 0 when every one of the n filters is a ready Bloom object with the sizes
 * of the first (entries, error, bits, bytes, hashes, bpe; the two floats
 * bit for bit), else -1 with TypeError or ValueError naming the filter, as
 * `how` names them, and the difference. */
int check_members(const char *func, PyObject *const *filters, Py_ssize_t n,
                  const member_names *how)
{
    if (n == 0) {
        PyErr_Format(PyExc_ValueError, "%s() needs at least one filter", func);
        return -1;
    }
    struct bloom *first = member_record(filters, 0, func, how);
    if (first == NULL)
        return -1;
    for (Py_ssize_t i = 1; i < n; i++) {
        struct bloom *other = member_record(filters, i, func, how);
        if (other == NULL)
            return -1;
        if (other->entries != first->entries)
            return int_differs(func, how, i, "entries", first->entries,
                               other->entries);
        if (!same_double(other->error, first->error))
            return double_differs(func, how, i, "error", first->error,
                                  other->error);
        if (other->bits != first->bits)
            return int_differs(func, how, i, "bits", first->bits,
                               other->bits);
        if (other->bytes != first->bytes)
            return int_differs(func, how, i, "bytes", first->bytes,
                               other->bytes);
        if (other->hashes != first->hashes)
            return int_differs(func, how, i, "hashes", first->hashes,
                               other->hashes);
        if (!same_double(other->bpe, first->bpe))
            return double_differs(func, how, i, "bpe", first->bpe,
                                  other->bpe);
    }
    return 0;
}

int check_filters(const char *func, PyObject *const *filters, Py_ssize_t n)
{
    const member_names arguments = {0, -1};
    return check_members(func, filters, n, &arguments);
}

static struct bloom *record_at(PyObject *const *filters, Py_ssize_t i)
{
    return ((Tarnel *)filters[i])->bloom_filter;
}

/* dst |= src, or dst &= src when intersect; src may be dst. */
void merge_into(unsigned char *dst, const unsigned char *src, size_t n,
                int intersect)
{
    if (intersect) {
        for (size_t i = 0; i < n; i++)
            dst[i] &= src[i];
    }
    else {
        for (size_t i = 0; i < n; i++)
            dst[i] |= src[i];
    }
}

/* dst = a | b, or a & b when intersect, in one pass over fresh memory. */
static void merge_pair(unsigned char *dst, const unsigned char *a,
                       const unsigned char *b, size_t n, int intersect)
{
    if (intersect) {
        for (size_t i = 0; i < n; i++)
            dst[i] = a[i] & b[i];
    }
    else {
        for (size_t i = 0; i < n; i++)
            dst[i] = a[i] | b[i];
    }
}

/* union and intersection: a new filter of the sizes shared by all, whose
 * array is made at its final size and written once from the first two
 * arrays, then merged with each further one. */
PyObject *combine(const char *func, PyObject *const *filters, Py_ssize_t n,
                  int intersect)
{
    if (mapped_writable(func, filters, n) < 0 ||
            check_filters(func, filters, n) < 0)
        return NULL;
    struct bloom *first = record_at(filters, 0);
    PyObject *result = tarnel_blank_filter(bloom_type, first->entries,
                                           first->error);
    if (result == NULL)
        return NULL;
    /* The constructor can run Python code (a collection's finalizers) that
     * re-runs __init__ on a filter given here: check them all again and
     * read the records only now. */
    if (check_filters(func, filters, n) < 0)
        goto fail;
    first = record_at(filters, 0);
    {
        struct bloom *record = ((Tarnel *)result)->bloom_filter;
        const unsigned char *source = n == 1 ? first->bf : NULL;
        if (tarnel_load(record, first->bits, first->bytes, first->hashes,
                        first->bpe, source, 1) < 0)
            goto fail;
        size_t size = (size_t)record->bytes;
        if (n > 1)
            merge_pair(record->bf, first->bf, record_at(filters, 1)->bf, size,
                       intersect);
        for (Py_ssize_t i = 2; i < n; i++)
            merge_into(record->bf, record_at(filters, i)->bf, size,
                       intersect);
    }
    return result;

fail:
    Py_DECREF(result);
    return NULL;
}

static PyObject *tools_union(PyObject *module, PyObject *const *args,
                             Py_ssize_t nargs)
{
    (void)module;
    if (nargs > 0 && is_sharded(args[0]))
        return sharded_combine("union", args, nargs, 0);
    return combine("union", args, nargs, 0);
}

static PyObject *tools_intersection(PyObject *module, PyObject *const *args,
                                    Py_ssize_t nargs)
{
    (void)module;
    if (nargs > 0 && is_sharded(args[0]))
        return sharded_combine("intersection", args, nargs, 1);
    return combine("intersection", args, nargs, 1);
}

static PyObject *tools_union_update(PyObject *module, PyObject *const *args,
                                    Py_ssize_t nargs)
{
    (void)module;
    if (nargs == 0) {
        PyErr_SetString(PyExc_TypeError,
                        "union_update() takes at least 1 argument (0 given)");
        return NULL;
    }
    if (mapped_refuse(args[0], "union_update", 1) < 0 ||
            mapped_writable("union_update", args, nargs) < 0)
        return NULL;
    if (Py_TYPE(args[0]) == &sharded_type)
        return sharded_union_update(args, nargs);
    if (check_filters("union_update", args, nargs) < 0)
        return NULL;
    struct bloom *target = record_at(args, 0);
    for (Py_ssize_t i = 1; i < nargs; i++)
        merge_into(target->bf, record_at(args, i)->bf, (size_t)target->bytes,
                   0);
    Py_RETURN_NONE;
}

/* --- counts ----------------------------------------------------------- */

/* The set bits among the first `bits` of the array (only those that a
 * probe can reach), never reading past its `bytes` bytes. */
uint64_t count_set(const struct bloom *record)
{
    if (record->bits <= 0 || record->bytes <= 0)
        return 0;
    uint64_t nbits = (uint64_t)(uint32_t)record->bits;
    uint64_t have = 8 * (uint64_t)(uint32_t)record->bytes;
    if (nbits > have)
        nbits = have;
    const unsigned char *bf = record->bf;
    size_t whole = (size_t)(nbits / 8);
    uint64_t set = 0;
    size_t i = 0;
    for (; i + 8 <= whole; i += 8) {
        uint64_t word;
        memcpy(&word, bf + i, sizeof word);
        set += (uint64_t)__builtin_popcountll(word);
    }
    for (; i < whole; i++)
        set += (uint64_t)__builtin_popcount(bf[i]);
    if (nbits % 8)
        set += (uint64_t)__builtin_popcount(bf[whole] &
                                            ((1u << (nbits % 8)) - 1));
    return set;
}

static PyObject *tools_fill_ratio(PyObject *module, PyObject *bloom)
{
    (void)module;
    if (is_sharded(bloom))
        return sharded_fill_ratio(bloom);
    struct bloom *record = ready_record(bloom, "fill_ratio", 1);
    if (record == NULL)
        return NULL;
    if (record->bits <= 0)
        return PyFloat_FromDouble(0.0);
    return PyFloat_FromDouble((double)count_set(record) /
                              (double)record->bits);
}

/* n = -(bits / hashes) ln(1 - set / bits), the count of distinct values
 * that leaves `set` of `bits` bits set on average.  A filter that probes
 * nothing (no bits, or no probes) has learnt nothing: 0.  A full array
 * fits any count: infinity. */
double approx_count(const struct bloom *record)
{
    uint32_t hashes = (uint32_t)record->hashes;
    if (record->bits <= 0 || hashes == 0)
        return 0.0;
    double bits = (double)record->bits;
    double set = (double)count_set(record);
    if (set >= bits)
        return INFINITY;
    return -(bits / (double)hashes) * log1p(-set / bits);
}

static PyObject *tools_approx_len(PyObject *module, PyObject *bloom)
{
    (void)module;
    if (is_sharded(bloom))
        return sharded_approx_len(bloom);
    struct bloom *record = ready_record(bloom, "approx_len", 1);
    if (record == NULL)
        return NULL;
    return PyFloat_FromDouble(approx_count(record));
}

/* --- the rate a filter gives ----------------------------------------- */

int bloom_sizing(long long entries, double error, int *bits, int *hashes)
{
    /* The expressions of bloom_init, which sizes without asking whether
     * the sizes probe evenly; the tests hold the two to the same sizes. */
    if (entries < 1000 || entries > INT_MAX || error == 0)
        return -1;
    double bpe = -(log(error) / 0.480453013918201);
    double product = (double)entries * bpe;
    if (!(product > -2147483649.0 && product < 2147483648.0))
        return -1;
    *bits = (int)product;
    int bytes = *bits / 8 + (*bits % 8 != 0);
    if (bytes < 0)
        return -1;
    double h = ceil(bpe * 0.693147180559945);
    *hashes = h > -2147483649.0 && h < 2147483648.0 ? (int)h : 0;
    return 0;
}

/*
 * Probe i of a value is (a + i*b) mod 2^32 mod bits with a and b its hash's
 * halves, so each probe is one of the 2^32 residues, taken mod bits: the r
 * = 2^32 mod bits lowest bits receive q + 1 residues each (q = 2^32 div
 * bits), the others q.  After `values` values the bits of each class are
 * set with the probability that none of the values * hashes probes missed
 * them, and a value not added finds a probe's bit set with the mean of the
 * two fills weighted by the residues that lead to each; its probes are
 * taken as independent.  With `even` the probes are spread as though bits
 * divided 2^32 (the rate sizing aims at).
 */
double probe_rate(int bits, int hashes, double values, int even)
{
    if (bits <= 0 || hashes == 0)
        return 1.0;   /* nothing is ruled out */
    if (!(values > 0.0))
        return 0.0;
    const double span = 4294967296.0;
    double probes = values * (double)(uint32_t)hashes;
    double found;
    if (even)
        found = -expm1(probes * log1p(-1.0 / (double)bits));
    else {
        uint64_t q = (UINT64_C(1) << 32) / (uint32_t)bits;
        uint64_t r = (UINT64_C(1) << 32) % (uint32_t)bits;
        double low = (double)(q + 1) / span, high = (double)q / span;
        found = (double)r * low * -expm1(probes * log1p(-low));
        if (q > 0)
            found += (double)((uint32_t)bits - r) * high *
                     -expm1(probes * log1p(-high));
    }
    return pow(found, (double)(uint32_t)hashes);
}

/* false_positive_rate(entries, error, values=None) */
static PyObject *tools_false_positive_rate(PyObject *module, PyObject *args,
                                           PyObject *kwds)
{
    static const char *keywords[] = {"entries", "error", "values", NULL};
    long long entries;
    double error;
    PyObject *values_arg = Py_None;
    (void)module;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "Ld|O:false_positive_rate",
                                     (char **)keywords, &entries, &error,
                                     &values_arg))
        return NULL;
    double values = (double)entries;
    if (values_arg != Py_None) {
        PyObject *count = PyNumber_Index(values_arg);
        if (count == NULL)
            return NULL;
        values = PyLong_AsDouble(count);
        if (values == -1.0 && PyErr_Occurred()) {
            /* Past a double's range: read its sign alone. */
            PyObject *zero = NULL;
            int negative = -1;
            if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
                PyErr_Clear();
                zero = PyLong_FromLong(0);
                if (zero != NULL)
                    negative = PyObject_RichCompareBool(count, zero, Py_LT);
            }
            Py_XDECREF(zero);
            values = negative ? -1.0 : INFINITY;
            if (negative < 0) {
                Py_DECREF(count);
                return NULL;
            }
        }
        Py_DECREF(count);
        if (values < 0.0) {
            PyErr_SetString(PyExc_ValueError,
                            "false_positive_rate() values must not be "
                            "negative");
            return NULL;
        }
    }
    if (entries < 1000 || entries > INT_MAX) {
        PyErr_Format(PyExc_ValueError, "false_positive_rate() entries must "
                     "be 1000 to 2147483647, not %lld", entries);
        return NULL;
    }
    int bits, hashes;
    if (bloom_sizing(entries, error, &bits, &hashes) < 0) {
        PyObject *e = PyFloat_FromDouble(error);
        if (e != NULL)
            PyErr_Format(PyExc_ValueError, "false_positive_rate(): "
                         "sievrin.Bloom(%lld, %R) is not a ready filter (it "
                         "takes an error rate above 0 and sizes of fewer "
                         "than 2^31 bits)", entries, e);
        Py_XDECREF(e);
        return NULL;
    }
    return PyFloat_FromDouble(probe_rate(bits, hashes, values, 0));
}

/* --- the state -------------------------------------------------------- */

static PyObject *tools_state(PyObject *module, PyObject *bloom)
{
    (void)module;
    if (as_bloom(bloom, "state", 1) == NULL)
        return NULL;
    PyObject *reduced = PyObject_CallMethod(bloom, "__reduce__", NULL);
    if (reduced == NULL)
        return NULL;
    PyObject *result = NULL;
    if (!PyTuple_Check(reduced) || PyTuple_GET_SIZE(reduced) != 2 ||
            !PyTuple_Check(PyTuple_GET_ITEM(reduced, 1)))
        PyErr_SetString(PyExc_SystemError,
                        "Bloom.__reduce__() gave no state tuple");
    else
        result = PyObject_Call(state_type, PyTuple_GET_ITEM(reduced, 1), NULL);
    Py_DECREF(reduced);
    return result;
}

/* The sizes of any filter, read from the records: what state() gives but
 * the array, which a state copies whole.  A Bloom's fields are those of
 * its state tuple, bit for bit (a filter that is not ready has 0 bytes
 * there); a sharded filter's are its totals. */
static PyObject *tools_sizes(PyObject *module, PyObject *filter)
{
    (void)module;
    filter_sizes s;
    if (is_sharded(filter)) {
        if (sharded_sizes(filter, "sizes", &s) < 0)
            return NULL;
    }
    else {
        Tarnel *self = as_bloom(filter, "sizes", 1);
        if (self == NULL)
            return NULL;
        const struct bloom *record = self->bloom_filter;
        s.entries = (unsigned long long)unsigned32(record->entries);
        s.error = record->error;
        s.bits = (unsigned long long)unsigned32(record->bits);
        s.bytes = record->ready ? (unsigned long long)unsigned32(record->bytes)
                                : 0;
        s.hashes = unsigned32(record->hashes);
        s.bpe = record->bpe;
        s.ready = unsigned32(record->ready);
        s.shards = 1;
    }
    PyObject *fields = Py_BuildValue("(KdKKldln)", s.entries, s.error,
                                     s.bits, s.bytes, s.hashes, s.bpe,
                                     s.ready, s.shards);
    if (fields == NULL)
        return NULL;
    PyObject *result = PyObject_Call(sizes_type, fields, NULL);
    Py_DECREF(fields);
    return result;
}

static PyObject *tools_is_ready(PyObject *module, PyObject *bloom)
{
    (void)module;
    Tarnel *self = as_bloom(bloom, "is_ready", 1);
    if (self == NULL)
        return NULL;
    return PyBool_FromLong(self->bloom_filter->ready != 0);
}

/* --- files (sievrin_files.cpp) ------------------------------------------ */

/* A Bloom object (whose record the values of running bulk calls reach
 * first) or a ShardedBloom, for the file functions. */
static int file_filter(PyObject *obj, const char *func)
{
    if (is_sharded(obj))
        return mapped_closed(obj, func, 1);
    return as_bloom(obj, func, 1) == NULL ? -1 : 0;
}

static PyObject *tools_dumps(PyObject *module, PyObject *filter)
{
    (void)module;
    if (file_filter(filter, "dumps") < 0)
        return NULL;
    return files_dumps(&filter);
}

int file_kind_check(const char *func, PyObject **kind)
{
    if (*kind == Py_None)
        *kind = NULL;
    if (*kind != NULL && *kind != bloom_type &&
            *kind != (PyObject *)&sharded_type) {
        PyErr_Format(PyExc_TypeError, "%s() argument 'kind' must be "
                     "sievrin.Bloom, sievrin_tools.ShardedBloom or None, not "
                     "%R", func, *kind);
        return -1;
    }
    return 0;
}

/* load and loads take, as the keyword `kind`, the kind of filter the caller
 * expects (file_kind_check).  0 with *kind set (borrowed; NULL for either
 * kind), or -1 with TypeError. */
static int file_kind(const char *func, PyObject *const *args, Py_ssize_t nargs,
                     PyObject *kwnames, PyObject **kind)
{
    *kind = NULL;
    if (exact_args(func, nargs, 1) < 0)
        return -1;
    Py_ssize_t nkw = kwnames == NULL ? 0 : PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t i = 0; i < nkw; i++) {
        PyObject *name = PyTuple_GET_ITEM(kwnames, i);
        if (PyUnicode_CompareWithASCIIString(name, "kind") != 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword "
                         "argument '%U'", func, name);
            return -1;
        }
        *kind = args[nargs + i];
    }
    return file_kind_check(func, kind);
}

PyObject *of_kind(const char *func, const char *source, PyObject *filter,
                  PyObject *kind)
{
    if (filter == NULL || kind == NULL)
        return filter;
    int sharded = is_sharded(filter);
    if (sharded == (kind == (PyObject *)&sharded_type))
        return filter;
    PyErr_Format(PyExc_TypeError, "%s(): the %s holds a %s, not the %s that "
                 "kind asks for", func, source,
                 sharded ? "sievrin_tools.ShardedBloom" : "sievrin.Bloom",
                 sharded ? "sievrin.Bloom" : "sievrin_tools.ShardedBloom");
    Py_DECREF(filter);
    return NULL;
}

static PyObject *tools_loads(PyObject *module, PyObject *const *args,
                             Py_ssize_t nargs, PyObject *kwnames)
{
    (void)module;
    PyObject *kind;
    if (file_kind("loads", args, nargs, kwnames, &kind) < 0)
        return NULL;
    return of_kind("loads", "data", files_loads(bloom_type, args[0]), kind);
}

static PyObject *tools_save(PyObject *module, PyObject *const *args,
                            Py_ssize_t nargs)
{
    (void)module;
    if (exact_args("save", nargs, 2) < 0 || file_filter(args[0], "save") < 0 ||
            files_save(&args[0], args[1]) < 0)
        return NULL;
    Py_RETURN_NONE;
}

static PyObject *tools_save_shards(PyObject *module, PyObject *args)
{
    (void)module;
    PyObject *shards, *path;
    long long entries;
    double error;
    Py_ssize_t count;
    if (!PyArg_ParseTuple(args, "OOLdn:save_shards", &shards, &path, &entries,
                          &error, &count))
        return NULL;
    if (entries < 1) {
        PyErr_Format(PyExc_ValueError,
                     "save_shards() entries must be at least 1, not %lld",
                     entries);
        return NULL;
    }
    if (files_save_shards(shards, path, (unsigned long long)entries, error,
                          count) < 0)
        return NULL;
    Py_RETURN_NONE;
}

static PyObject *tools_load(PyObject *module, PyObject *const *args,
                            Py_ssize_t nargs, PyObject *kwnames)
{
    (void)module;
    PyObject *kind;
    if (file_kind("load", args, nargs, kwnames, &kind) < 0)
        return NULL;
    return of_kind("load", "file", files_load(bloom_type, args[0]), kind);
}

/* --- the module ------------------------------------------------------- */

#define FASTCALL(f) (PyCFunction)(void (*)(void))(f), METH_FASTCALL
#define FASTCALL_KW(f) (PyCFunction)(void (*)(void))(f), \
    METH_FASTCALL | METH_KEYWORDS

static PyMethodDef tools_funcs[] = {
    {"update", FASTCALL_KW(tools_update),
     "update($module, bloom, values, /, *, threads=None)\n--\n\n"
     "Add every value of an iterable of str or read-only bytes-like\n"
     "objects: the filter ends as a loop of bloom.add over the same\n"
     "iterable leaves it.  An Arrow column of strings or binaries\n"
     "(__arrow_c_stream__ or __arrow_c_array__) is read in place, its\n"
     "nulls skipped.  threads: how many threads hash and probe (None:\n"
     "chosen from the sizes and the processors; 1: this one)."},
    {"check_many", FASTCALL_KW(tools_check_many),
     "check_many($module, bloom, values, /, *, threads=None)\n--\n\n"
     "A list holding bloom.check(value) for every value of the iterable:\n"
     "the answers of a loop of bloom.check over it.  For an Arrow column,\n"
     "a boolean column of its own kind, null where the value is null: a\n"
     "pyarrow BooleanArray or ChunkedArray, a Polars Series, a pandas\n"
     "Series (bool[pyarrow], the column's index); from any other\n"
     "producer an ArrowMask.  threads: as for update."},
    {"count_present", FASTCALL_KW(tools_count_present),
     "count_present($module, bloom, values, /, *, threads=None)\n--\n\n"
     "How many values of the iterable bloom.check answers True for (an\n"
     "Arrow column's nulls are not counted).  threads: as for update."},
    {"last_threads", (PyCFunction)tools_last_threads, METH_NOARGS,
     "last_threads($module, /)\n--\n\n"
     "How many threads the last update, check_many or count_present of\n"
     "the calling thread ran on: the threads it was given, or what\n"
     "threads=None chose (from the processors of this process's affinity\n"
     "mask that are idle); 0 before any such call on this thread."},
    {"union", FASTCALL(tools_union),
     "union($module, /, *filters)\n--\n\n"
     "A new filter holding every value of any of the filters, which must\n"
     "be ready and of the same sizes: the bitwise OR of their arrays."},
    {"intersection", FASTCALL(tools_intersection),
     "intersection($module, /, *filters)\n--\n\n"
     "A new filter whose array is the bitwise AND of the filters' arrays,\n"
     "which must be ready and of the same sizes."},
    {"union_update", FASTCALL(tools_union_update),
     "union_update($module, target, /, *others)\n--\n\n"
     "Add the values of the other filters to target, in place."},
    {"approx_len", (PyCFunction)tools_approx_len, METH_O,
     "approx_len($module, bloom, /)\n--\n\n"
     "The estimated number of distinct values added, from the share of set\n"
     "bits: -(bits / hashes) * ln(1 - set / bits)."},
    {"fill_ratio", (PyCFunction)tools_fill_ratio, METH_O,
     "fill_ratio($module, bloom, /)\n--\n\n"
     "The share of the filter's bits that are set."},
    {"false_positive_rate", (PyCFunction)(void (*)(void))tools_false_positive_rate,
     METH_VARARGS | METH_KEYWORDS,
     "false_positive_rate($module, /, entries, error, values=None)\n--\n\n"
     "The false-positive rate of sievrin.Bloom(entries, error) once it holds\n"
     "`values` distinct values (entries when None).  Probe i of a value is\n"
     "(a + i*b) mod 2^32 mod bits, so where 2^32 is not close to a multiple\n"
     "of bits the lowest 2^32 mod bits bits take one residue more than the\n"
     "others and fill sooner: filters of 10^9 bits or so answer True up to\n"
     "a fifth more often than error.  The rate counts that in."},
    {"state", (PyCFunction)tools_state, METH_O,
     "state($module, bloom, /)\n--\n\n"
     "The filter's state tuple, bloom.__reduce__()[1], as a State."},
    {"sizes", (PyCFunction)tools_sizes, METH_O,
     "sizes($module, bloom, /)\n--\n\n"
     "The filter's sizes as a Sizes: the fields of state() but the array,\n"
     "read without copying it.  For a sharded filter its entries and error,\n"
     "the bits and bytes of all its shards, the hashes and bpe of each, and\n"
     "the shard count (1 for a Bloom)."},
    {"is_ready", (PyCFunction)tools_is_ready, METH_O,
     "is_ready($module, bloom, /)\n--\n\n"
     "Whether the filter holds a usable array."},
    {"dumps", (PyCFunction)tools_dumps, METH_O,
     "dumps($module, bloom, /)\n--\n\n"
     "The filter in the sievrin filter file format, as bytes."},
    {"loads", FASTCALL_KW(tools_loads),
     "loads($module, data, /, *, kind=None)\n--\n\n"
     "A new filter from bytes in the sievrin filter file format; ValueError\n"
     "for anything malformed.  Runs no code from the data.  kind\n"
     "(sievrin.Bloom or ShardedBloom) is the kind expected: TypeError for\n"
     "the other."},
    {"save", FASTCALL(tools_save),
     "save($module, bloom, path, /)\n--\n\n"
     "Write the filter to the file at path (str or os.PathLike)."},
    {"save_shards", (PyCFunction)tools_save_shards, METH_VARARGS,
     "save_shards($module, shards, path, entries, error, count, /)\n--\n\n"
     "Write a sharded filter's file at path from its count shards, taken in\n"
     "order from the iterable shards: each a sievrin.Bloom, the bytes of its\n"
     "file (dumps), or an (index, shard) pair.  They must make\n"
     "ShardedBloom(entries, error, count); one is held at a time.  The file\n"
     "is the one save writes of that ShardedBloom, replaced as save replaces\n"
     "it."},
    {"load", FASTCALL_KW(tools_load),
     "load($module, path, /, *, kind=None)\n--\n\n"
     "A new filter from the file at path (str or os.PathLike).  kind\n"
     "(sievrin.Bloom or ShardedBloom) is the kind expected: TypeError for\n"
     "the other."},
    {NULL, NULL, 0, NULL}
};

static struct PyModuleDef tools_mod = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "sievrin_tools",
    .m_doc = "Bulk operations, sets of filters, counts and files for "
             "sievrin.Bloom, and ShardedBloom for filters past 2^31 bits.",
    .m_size = -1,
    .m_methods = tools_funcs,
    .m_slots = NULL,
    .m_traverse = NULL,
    .m_clear = NULL,
    .m_free = NULL,
};

/* The State named tuple, collections.namedtuple of the state's fields
 * (sizes 0), or the Sizes one (sizes 1): the same but the array, and the
 * shard count after them. */
static PyObject *make_state_type(int sizes)
{
    PyObject *collections = PyImport_ImportModule("collections");
    if (collections == NULL)
        return NULL;
    PyObject *namedtuple = PyObject_GetAttrString(collections, "namedtuple");
    Py_DECREF(collections);
    if (namedtuple == NULL)
        return NULL;
    PyObject *args = sizes
        ? Py_BuildValue("(s[ssssssss])", "Sizes", "entries", "error", "bits",
                        "bytes", "hashes", "bpe", "ready", "shards")
        : Py_BuildValue("(s[ssssssss])", "State", "entries", "error", "bits",
                        "bytes", "hashes", "bpe", "array", "ready");
    PyObject *kwargs = Py_BuildValue("{ss}", "module", "sievrin_tools");
    PyObject *type = NULL;
    if (args != NULL && kwargs != NULL)
        type = PyObject_Call(namedtuple, args, kwargs);
    Py_XDECREF(args);
    Py_XDECREF(kwargs);
    Py_DECREF(namedtuple);
    return type;
}

/*
 * The type of sievrin's Bloom objects, found through the module's own
 * definition rather than its names, which Python code may rebind: the
 * module's unpickling function, taken from its method table, makes a
 * filter, and the filter's type is the one.  New reference, or NULL with
 * ImportError when sievrin is not the extension module.
 */
static PyObject *real_bloom_type(void)
{
    PyObject *module = PyImport_ImportModule("sievrin");
    if (module == NULL)
        return NULL;
    PyModuleDef *def = PyModule_Check(module) ? PyModule_GetDef(module) : NULL;
    PyMethodDef *load = NULL;
    if (def != NULL && def->m_name != NULL &&
            strcmp(def->m_name, "sievrin") == 0 && def->m_methods != NULL) {
        for (PyMethodDef *m = def->m_methods; m->ml_name != NULL; m++) {
            if (strcmp(m->ml_name, "_init_tarnel_load_state") == 0 &&
                    m->ml_flags == METH_VARARGS)
                load = m;
        }
    }
    PyObject *type = NULL;
    if (load == NULL) {
        PyErr_SetString(PyExc_ImportError,
                        "sievrin is not the sievrin extension module");
    }
    else {
        /* The state of a filter that is not ready: no array. */
        PyObject *state = Py_BuildValue("(ldllldy#l)", 1000L, 0.01, 0L, 0L,
                                        0L, 0.0, "", (Py_ssize_t)0, 0L);
        PyObject *filter = state == NULL ? NULL : load->ml_meth(module, state);
        Py_XDECREF(state);
        if (filter != NULL) {
            type = (PyObject *)Py_TYPE(filter);
            Py_INCREF(type);
            Py_DECREF(filter);
        }
    }
    Py_DECREF(module);
    return type;
}

/* Store `value` (a new reference, or NULL) in a global, releasing what it
 * held: 0, or -1 when value is NULL. */
static int keep(PyObject **global, PyObject *value)
{
    if (value == NULL)
        return -1;
    PyObject *old = *global;
    *global = value;
    Py_XDECREF(old);
    return 0;
}

/* Marked for export: the module is built with hidden visibility, and before
 * 3.9 PyMODINIT_FUNC carries no visibility of its own. */
extern "C" __attribute__((visibility("default"))) PyObject *
PyInit_sievrin_tools(void)
{
    if (keep(&bloom_type, real_bloom_type()) < 0)
        return NULL;
    if (keep(&state_type, make_state_type(0)) < 0 ||
            keep(&sizes_type, make_state_type(1)) < 0)
        return NULL;

    PyObject *m = PyModule_Create(&tools_mod);
    if (m == NULL)
        return NULL;
    PyObject *tuples[] = {state_type, sizes_type};
    const char *names[] = {"State", "Sizes"};
    for (int i = 0; i < 2; i++) {
        Py_INCREF(tuples[i]);
        if (PyModule_AddObject(m, names[i], tuples[i]) < 0) {
            Py_DECREF(tuples[i]);
            Py_DECREF(m);
            return NULL;
        }
    }
    if (PyModule_AddStringConstant(m, "__version__", SIEVRIN_VERSION) < 0) {
        Py_DECREF(m);
        return NULL;
    }
    if (sharded_add_type(m) < 0 || arrow_add_type(m) < 0) {
        Py_DECREF(m);
        return NULL;
    }
    if (mapped_add_types(m) < 0) {
        Py_DECREF(m);
        return NULL;
    }
    threads_init();
    return m;
}
