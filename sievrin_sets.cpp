/*
 * sievrin_sets.cpp - the sets of filters and the counts (sievrin_sets.h):
 * union, intersection, union_update, copies, fill_ratio, approx_len,
 * false_positive_rate, the state and is_ready.  A sharded filter is taken
 * shard by shard: the view gives its members, and a union of sharded
 * filters is the sharded filter of the unions of their columns of shards.
 *
 * Records are allocated only by sievrin: a new filter is made by calling
 * the Bloom type with sizes it rejects, so that no array is allocated,
 * then given its sizes and one array at its final size with
 * bloom_state_make.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define BLOOM_INTERNAL
#include "bloom.h"

#include "tarnel.h"
#include "sievrin_view.h"
#include "sievrin_sets.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>

/* The State and Sizes named tuples, each with a reference of this
 * module's own. */
static PyObject *state_type = NULL;
static PyObject *sizes_type = NULL;

/* --- sets of filters -------------------------------------------------- */

static struct bloom *record_at(PyObject *const *filters, Py_ssize_t i)
{
    return ((Tarnel *)filters[i])->bloom_filter;
}

/* dst |= src, or dst &= src when intersect; src may be dst. */
static void merge_into(unsigned char *dst, const unsigned char *src, size_t n,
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
static PyObject *combine(const char *func, PyObject *const *filters, Py_ssize_t n,
                  int intersect)
{
    if (view_arrays_checked(func, filters, n) < 0 ||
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

/* union and intersection of sharded filters: shard by shard, the
 * columns of shards combined as Bloom filters are. */
static PyObject *sharded_combine(const char *func, PyObject *const *args,
                                 Py_ssize_t n, int intersect)
{
    if (check_sharded(func, args, n) < 0)
        return NULL;
    PyObject **column = (PyObject **)PyMem_Malloc((size_t)n *
                                                  sizeof(PyObject *));
    if (column == NULL)
        return PyErr_NoMemory();
    Py_ssize_t shards = PyTuple_GET_SIZE(((ShardedBloom *)args[0])->shards);
    PyObject *result = NULL;
    PyObject *tuple = PyTuple_New(shards);
    if (tuple == NULL)
        goto done;
    for (Py_ssize_t s = 0; s < shards; s++) {
        /* combine may run Python code that changes a shard: it checks
         * each column again. */
        for (Py_ssize_t i = 0; i < n; i++)
            column[i] = PyTuple_GET_ITEM(((ShardedBloom *)args[i])->shards, s);
        PyObject *merged = combine(func, column, n, intersect);
        if (merged == NULL)
            goto done;
        PyTuple_SET_ITEM(tuple, s, merged);
    }
    result = view_sharded_new(kind_sharded, func,
                              ((ShardedBloom *)args[0])->entries,
                              ((ShardedBloom *)args[0])->error, tuple);
done:
    Py_XDECREF(tuple);
    PyMem_Free(column);
    return result;
}

static PyObject *combine_any(const char *func, PyObject *const *args,
                             Py_ssize_t nargs, int intersect)
{
    if (nargs > 0 && kind_is_sharded(view_kind(args[0])))
        return sharded_combine(func, args, nargs, intersect);
    return combine(func, args, nargs, intersect);
}

PyObject *sets_copy(PyObject *filter)
{
    return combine_any("copy", &filter, 1, 0);
}

/* copy(), __copy__ and __deepcopy__ of the filter types: a mapped
 * filter's is refused once it is closed. */
PyObject *sets_copy_method(PyObject *self, PyObject *unused)
{
    (void)unused;
    if (view_open(self) < 0)
        return NULL;
    return sets_copy(self);
}

PyObject *sets_deepcopy_method(PyObject *self, PyObject *memo)
{
    (void)memo;
    return sets_copy_method(self, NULL);
}

PyObject *sets_union(PyObject *module, PyObject *const *args,
                     Py_ssize_t nargs)
{
    (void)module;
    return combine_any("union", args, nargs, 0);
}

PyObject *sets_intersection(PyObject *module, PyObject *const *args,
                            Py_ssize_t nargs)
{
    (void)module;
    return combine_any("intersection", args, nargs, 1);
}

/* target |= each other, shard by shard for sharded filters; every check
 * is made before the first byte is written. */
PyObject *sets_union_update(PyObject *module, PyObject *const *args,
                            Py_ssize_t nargs)
{
    (void)module;
    if (nargs == 0) {
        PyErr_SetString(PyExc_TypeError,
                        "union_update() takes at least 1 argument (0 given)");
        return NULL;
    }
    if (view_refuse_read_only(args[0], "union_update", 1) < 0 ||
            view_arrays_checked("union_update", args, nargs) < 0)
        return NULL;
    int sharded = view_kind(args[0]) == kind_sharded;
    if ((sharded ? check_sharded("union_update", args, nargs)
                 : check_filters("union_update", args, nargs)) < 0)
        return NULL;
    Py_ssize_t shards = 1;
    Tarnel *const *targets = (Tarnel *const *)args;
    if (sharded)
        targets = sharded_members(args[0], &shards);
    for (Py_ssize_t s = 0; s < shards; s++) {
        struct bloom *target = targets[s]->bloom_filter;
        for (Py_ssize_t i = 1; i < nargs; i++) {
            Py_ssize_t count;
            Tarnel *const *others = sharded
                ? sharded_members(args[i], &count) : (Tarnel *const *)&args[i];
            merge_into(target->bf, others[sharded ? s : 0]->bloom_filter->bf,
                       (size_t)target->bytes, 0);
        }
    }
    Py_RETURN_NONE;
}

/* --- counts ----------------------------------------------------------- */

/* The set bits among the first `bits` of the array (only those that a
 * probe can reach), never reading past its `bytes` bytes. */
static uint64_t count_set(const struct bloom *record)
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

PyObject *sets_fill_ratio(PyObject *module, PyObject *bloom)
{
    (void)module;
    filter_view view;
    if (view_take(bloom, "fill_ratio", 1, view_ready, &view) < 0)
        return NULL;
    double set = 0.0, bits = 0.0;
    for (Py_ssize_t i = 0; i < view.n; i++) {
        struct bloom *record = view.members[i]->bloom_filter;
        if (record->bits > 0) {
            set += (double)count_set(record);
            bits += (double)record->bits;
        }
    }
    return PyFloat_FromDouble(bits > 0.0 ? set / bits : 0.0);
}

/* n = -(bits / hashes) ln(1 - set / bits), the count of distinct values
 * that leaves `set` of `bits` bits set on average.  A filter that probes
 * nothing (no bits, or no probes) has learnt nothing: 0.  A full array
 * fits any count: infinity. */
static double approx_count(const struct bloom *record)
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

/* The sum of the members' estimates: each shard holds the values its shard
 * rule gave it, and no value is in two. */
PyObject *sets_approx_len(PyObject *module, PyObject *bloom)
{
    (void)module;
    filter_view view;
    if (view_take(bloom, "approx_len", 1, view_ready, &view) < 0)
        return NULL;
    double sum = 0.0;
    for (Py_ssize_t i = 0; i < view.n; i++)
        sum += approx_count(view.members[i]->bloom_filter);
    return PyFloat_FromDouble(sum);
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
PyObject *sets_false_positive_rate(PyObject *module, PyObject *args,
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

PyObject *sets_state(PyObject *module, PyObject *bloom)
{
    (void)module;
    filter_view view;
    if (view_take(bloom, "state", 1, view_single, &view) < 0)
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
PyObject *sets_sizes(PyObject *module, PyObject *filter)
{
    (void)module;
    filter_sizes s;
    if (view_sizes(filter, "sizes", &s) < 0)
        return NULL;
    PyObject *fields = Py_BuildValue("(KdKKldln)", s.entries, s.error,
                                     s.bits, s.bytes, s.hashes, s.bpe,
                                     s.ready, s.shards);
    if (fields == NULL)
        return NULL;
    PyObject *result = PyObject_Call(sizes_type, fields, NULL);
    Py_DECREF(fields);
    return result;
}

PyObject *sets_is_ready(PyObject *module, PyObject *bloom)
{
    (void)module;
    filter_view view;
    if (view_take(bloom, "is_ready", 1, view_single, &view) < 0)
        return NULL;
    return PyBool_FromLong(view.members[0]->bloom_filter->ready != 0);
}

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

int sets_init(void)
{
    if (keep(&state_type, make_state_type(0)) < 0 ||
            keep(&sizes_type, make_state_type(1)) < 0)
        return -1;
    return 0;
}

int sets_add_types(PyObject *module)
{
    PyObject *tuples[] = {state_type, sizes_type};
    const char *names[] = {"State", "Sizes"};
    for (int i = 0; i < 2; i++) {
        Py_INCREF(tuples[i]);
        if (PyModule_AddObject(module, names[i], tuples[i]) < 0) {
            Py_DECREF(tuples[i]);
            return -1;
        }
    }
    return 0;
}
