/*
 * sievrin_sharded.cpp - sievrin_tools.ShardedBloom (sievrin_sharded.h): a
 * filter made of several sievrin.Bloom filters (its shards), for more
 * values than one filter's 32-bit bit count holds, and what it shares with
 * MappedShardedBloom, the same layout over mapped shards.
 *
 * A value is hashed once, with the XXH64 (seed 66) that probes it; the
 * hash picks the shard (sharded.h) and gives the probes inside it, so a
 * value meets its shard exactly as Bloom.add and Bloom.check on that shard
 * would have it.  The shards are ordinary Bloom objects, made by calling
 * the type; the module's functions take a sharded filter wherever they
 * take a Bloom, shard by shard, through the filter view.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define BLOOM_INTERNAL
#include "bloom.h"

#include "tarnel.h"
#include "sievrin_view.h"
#include "sievrin_kernel.h"
#include "sievrin_sets.h"
#include "sievrin_sharded.h"
#include "sharded.h"

#include <climits>
#include <cmath>
#include <cstdint>

/* The module, with a reference of this file's own: __reduce__ names its
 * unpickling function. */
static PyObject *tools_module = NULL;

/* --- the type's making ------------------------------------------------- */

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
    PyObject *self = view_sharded_new(kind_sharded, "ShardedBloom", total,
                                      error, tuple);
    Py_DECREF(tuple);
    return self;
}

static void sharded_dealloc(PyObject *self)
{
    Py_XDECREF(((ShardedBloom *)self)->shards);
    PyObject_Free(self);
}

/* add (add 1) and check (add 0) of one value, on either sharded kind: its
 * hash picks the shard and probes it, as the shard's own add or check
 * would. */
static PyObject *sharded_probe(PyObject *self, PyObject *arg, int add)
{
    tarnel_value value;
    if (tarnel_value_get(arg, &value) < 0)
        return NULL;
    unsigned long long hash = kernel_hash(value.bytes, value.len);
    tarnel_value_release(&value);

    Py_ssize_t n;
    Tarnel *const *shards = sharded_members(self, &n);
    uint32_t i = sharded_shard_of(hash, (uint32_t)n);
    /* The conversion may have run Python code that closed a mapped
     * filter: the shard is looked at only now. */
    if (view_open((PyObject *)shards[i]) < 0)
        return NULL;
    struct bloom *record = shards[i]->bloom_filter;
    tarnel_settle(record);
    struct bloom_divisor *divisor = divisor_of(record);
    const kernel_target target = {&record, &divisor, 1, 0, add, 0};
    unsigned char found;
    if (kernel_probe(&target, 0, &hash, 1, 0, &found) < 0) {
        PyErr_Format(PyExc_ValueError,
                     "ShardedBloom.%s(): shard %u is a filter that is not "
                     "ready", add ? "add" : "check", (unsigned)i);
        return NULL;
    }
    if (add)
        Py_RETURN_NONE;
    return PyBool_FromLong(found);
}

static PyObject *sharded_add(PyObject *self, PyObject *value)
{
    return sharded_probe(self, value, 1);
}

PyObject *sharded_check(PyObject *self, PyObject *value)
{
    return sharded_probe(self, value, 0);
}

static int sharded_contains(PyObject *self, PyObject *value)
{
    PyObject *found = sharded_probe(self, value, 0);
    if (found == NULL)
        return -1;
    int answer = found == Py_True;
    Py_DECREF(found);
    return answer;
}

/* Pickling: sievrin_tools._sharded_load(entries, error, shards), the
 * shards pickled as every Bloom is, array and all; a mapped filter's
 * shards reduce as Bloom objects do, so its pickle is the loaded
 * filter's. */
PyObject *sharded_reduce(PyObject *obj, PyObject *unused)
{
    (void)unused;
    ShardedBloom *self = (ShardedBloom *)obj;
    if (view_kind(obj) == kind_sharded
            ? view_writable("__reduce__", obj) < 0 : view_open(obj) < 0)
        return NULL;
    PyObject *func = PyObject_GetAttrString(tools_module, "_sharded_load");
    if (func == NULL)
        return NULL;
    PyObject *result = Py_BuildValue("(O(KdO))", func, self->entries,
                                     self->error, self->shards);
    Py_DECREF(func);
    return result;
}

/* The repr of either sharded kind. */
static PyObject *sharded_repr(PyObject *obj)
{
    ShardedBloom *self = (ShardedBloom *)obj;
    Py_ssize_t n;
    Tarnel *const *shards = sharded_members(obj, &n);
    struct bloom *first = shards[0]->bloom_filter;
    PyObject *error = PyFloat_FromDouble(self->error);
    if (error == NULL)
        return NULL;
    PyObject *repr;
    if (view_kind(obj) == kind_mapped_sharded)
        repr = PyUnicode_FromFormat(
            "<sievrin_tools.MappedShardedBloom%s: %llu entries at %R in %zd "
            "shards of %lu bits and %lu hashes>",
            view_closed(obj) ? " (closed)" : "", self->entries, error, n,
            unsigned32(first->bits), unsigned32(first->hashes));
    else
        repr = PyUnicode_FromFormat(
            "sievrin_tools.ShardedBloom(%llu, %R, shards=%zd): %zd filters "
            "of %lu entries, %lu bits and %lu hashes", self->entries, error,
            n, n, unsigned32(first->entries), unsigned32(first->bits),
            unsigned32(first->hashes));
    Py_DECREF(error);
    return repr;
}

PyObject *sharded_get(PyObject *obj, void *closure)
{
    ShardedBloom *self = (ShardedBloom *)obj;
    switch ((int)(intptr_t)closure) {
    case sharded_f_entries:
        return PyLong_FromUnsignedLongLong(self->entries);
    case sharded_f_error:
        return PyFloat_FromDouble(self->error);
    case sharded_f_closed:
        return PyBool_FromLong(view_closed(obj));
    default:   /* sharded_f_shards */
        Py_INCREF(self->shards);
        return self->shards;
    }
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
    {"__copy__", (PyCFunction)sets_copy_method, METH_NOARGS,
     "__copy__($self, /)\n--\n\nA new filter holding copies of the shards."},
    {"__deepcopy__", (PyCFunction)sets_deepcopy_method, METH_O,
     "__deepcopy__($self, memo, /)\n--\n\n"
     "A new filter holding copies of the shards."},
    {NULL, NULL, 0, NULL}
};

static PyGetSetDef sharded_getset[] = {
    SHARDED_FIELD("shards", sharded_f_shards,
                  "The tuple of the sievrin.Bloom filters that hold the values."),
    SHARDED_FIELD("entries", sharded_f_entries,
                  "The number of entries the filter was sized for."),
    SHARDED_FIELD("error", sharded_f_error, "The target false-positive rate."),
    {NULL, NULL, NULL, NULL, NULL}
};

/* Slots left out of the initialiser are empty. */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
static PySequenceMethods sharded_as_sequence = {
    .sq_contains = (objobjproc)sharded_contains,
};
PyTypeObject sharded_type = {
    .ob_base = PyVarObject_HEAD_INIT(NULL, 0)
};
#pragma GCC diagnostic pop

void sharded_type_fill(PyTypeObject *type, const char *name, const char *doc,
                       PyMethodDef *methods, PyGetSetDef *getset)
{
    type->tp_name = name;
    type->tp_basicsize = sizeof(ShardedBloom);
    type->tp_itemsize = 0;
    type->tp_dealloc = sharded_dealloc;
    type->tp_repr = sharded_repr;
    type->tp_as_sequence = &sharded_as_sequence;
    type->tp_flags = Py_TPFLAGS_DEFAULT;
    type->tp_doc = doc;
    type->tp_methods = methods;
    type->tp_getset = getset;
}

int sharded_add_type(PyObject *module)
{
    sharded_type_fill(
        &sharded_type, "sievrin_tools.ShardedBloom",
        "ShardedBloom(entries, error, shards=None)\n--\n\n"
        "A Bloom filter for entries past what one sievrin.Bloom\n"
        "holds: `shards` Bloom filters, each sized for its share of\n"
        "entries at error, a value's XXH64 picking its shard.  With\n"
        "shards left out, the fewest whose filters are each ready and\n"
        "each within 2 % of error (see false_positive_rate).  A share\n"
        "below 1000 entries gets a filter of 1000, the smallest ready\n"
        "one, and entries then counts 1000 a shard.",
        sharded_methods, sharded_getset);
    sharded_type.tp_new = sharded_new;
    if (PyType_Ready(&sharded_type) < 0)
        return -1;
    Py_INCREF(&sharded_type);
    if (PyModule_AddObject(module, "ShardedBloom",
                           (PyObject *)&sharded_type) < 0) {
        Py_DECREF(&sharded_type);
        return -1;
    }
    Py_INCREF(module);
    PyObject *old = tools_module;
    tools_module = module;
    Py_XDECREF(old);
    return 0;
}

/* _sharded_load(entries, error, shards): the sharded filter that
 * ShardedBloom.__reduce__ describes. */
PyObject *sharded_load(PyObject *module, PyObject *args)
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
    return view_sharded_new(kind_sharded, "_sharded_load", entries, error,
                            shards);
}

