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
#include "sharded.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <climits>
#include <cmath>

/* The module, with a reference of this file's own: __reduce__ names its
 * unpickling function. */
static PyObject *tools_module = NULL;

/* ceil(entries / shards), for entries >= 1. */
static unsigned long long share_of(unsigned long long entries,
                                   unsigned long long shards)
{
    return entries / shards + (entries % shards != 0);
}

PyObject *sharded_from_shards(const char *func, unsigned long long entries,
                              double error, PyObject *shards)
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
    if (entries < 1) {
        PyErr_Format(PyExc_ValueError, "%s() entries must be at least 1",
                     func);
        return NULL;
    }
    if (check_filters(func, PySequence_Fast_ITEMS(shards), n) < 0)
        return NULL;
    struct bloom *first = ((Tarnel *)PyTuple_GET_ITEM(shards, 0))->bloom_filter;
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
        return NULL;
    }
    ShardedBloom *self = PyObject_New(ShardedBloom, &sharded_type);
    if (self == NULL)
        return NULL;
    self->entries = entries;
    self->error = error;
    Py_INCREF(shards);
    self->shards = shards;
    return (PyObject *)self;
}

/* A new ready Bloom object of `share` entries at `error`: a new reference,
 * Py_None (borrowed) when the core does not make such a filter ready, or
 * NULL with an exception (MemoryError when its array cannot be had). */
static PyObject *ready_filter(unsigned long long share, double error)
{
    if (share < 1000 || share > INT_MAX)
        return Py_None;
    PyObject *filter = PyObject_CallFunction(bloom_type, "Ld",
                                             (long long)share, error);
    if (filter == NULL || ((Tarnel *)filter)->bloom_filter->ready)
        return filter;
    Py_DECREF(filter);
    return Py_None;
}

static PyObject *not_sized(unsigned long long entries, double error,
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
                     share_of(entries, (unsigned long long)shards));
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
        shards = PyLong_AsLong(shards_arg);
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

    /* The first shard decides: with no count given, counts from the guess
     * up are tried until its filter is ready. */
    long n = shards;
    PyObject *first = Py_None;
    if (shards != 0)
        first = ready_filter(share_of(total, (unsigned long long)n), error);
    else {
        long guess = shards_guess(total, error);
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
        return not_sized(total, error, shards);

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
              "shards left out, the fewest whose filters are each ready.",
    .tp_methods = sharded_methods,
    .tp_getset = sharded_getset,
    .tp_new = sharded_new,
};
#pragma GCC diagnostic pop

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
    Py_INCREF(module);
    PyObject *old = tools_module;
    tools_module = module;
    Py_XDECREF(old);
    return 0;
}
