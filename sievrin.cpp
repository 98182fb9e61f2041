/*
 * sievrin.cpp - the Python module: the Bloom type over one struct bloom
 * record, and its pickle support.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define BLOOM_INTERNAL   /* bloom_probe and its divisor cache */
#include "bloom.h"

#include "tarnel.h"

/* The module, with a reference of its own; read by __reduce__. */
extern "C" BLOOM_EXPORT PyObject *module_object;
PyObject *module_object = NULL;

static void release_record(struct bloom *record)
{
    if (record->ready)
        free(record->bf);
    free(record);
}

/* The record, or NULL with ValueError for an object __init__ never set up. */
static struct bloom *record_of(Tarnel *self)
{
    if (self->bloom_filter == NULL)
        PyErr_SetString(PyExc_ValueError, "Bloom object is not initialized");
    return self->bloom_filter;
}

static PyObject *tarnel_new(PyTypeObject *type, PyObject *args, PyObject *kwds)
{
    (void)args;
    (void)kwds;
    return type->tp_alloc(type, 0);
}

/*
 * Sizes that bloom_init rejects leave a live object whose record is not
 * ready, with no exception.  Sizes it accepts but whose array cannot be
 * allocated raise MemoryError instead: the record then holds a positive
 * byte count (a rejected size leaves it at 0 or below).  The new record is
 * made in full before the old one goes, so a failed re-run keeps the filter
 * the object had.
 */
static int tarnel_init(Tarnel *self, PyObject *args, PyObject *kwds)
{
    long size;
    double error_rate;
    (void)kwds;

    if (!PyArg_ParseTuple(args, "ld", &size, &error_rate))
        return -1;

    /* Zero-filled, so no field is ever read uninitialised, even after a
     * bloom_init that rejects its sizes and writes only ready, and the
     * divisor cache starts empty. */
    tarnel_record *allocation = (tarnel_record *)calloc(1, sizeof(tarnel_record));
    if (allocation == NULL) {
        PyErr_NoMemory();
        return -1;
    }
    struct bloom *record = &allocation->record;
    int entries = low32(size);
    if (bloom_init(record, entries, error_rate) != 0 &&
            entries >= 1000 && error_rate != 0 && record->bytes > 0) {
        free(allocation);
        PyErr_NoMemory();
        return -1;
    }

    struct bloom *old = self->bloom_filter;
    if (old != NULL) {
        /* The values that bulk calls still hold go to the filter they were
         * taken for; the calls go on over the new record. */
        tarnel_settle(old);
        *bulk_of(record) = *bulk_of(old);
        release_record(old);
    }
    self->bloom_filter = record;
    return 0;
}

static void tarnel_dealloc(Tarnel *self)
{
    if (self->bloom_filter != NULL)
        release_record(self->bloom_filter);
    Py_TYPE(self)->tp_free((PyObject *)self);
}

/*
 * add and check use the fast calling convention (METH_FASTCALL |
 * METH_KEYWORDS): the interpreter passes the arguments as an array, where
 * METH_VARARGS packed them into a new tuple for PyArg_ParseTuple to unpack,
 * which was most of the cost of a call.  The single-argument convention,
 * METH_O, is as fast, but has the interpreter word the errors for a wrong
 * number of arguments and refuse them before the record is looked at; here
 * the checks keep the order and the words of METH_VARARGS with "s#":
 * keywords, then the record, then the number of arguments, then the value.
 *
 * Converting the value may run Python code (a __buffer__) that re-runs
 * __init__ and replaces the record, so the record is taken only after it;
 * once set, a record is replaced but never removed.
 */
static int query_args(Tarnel *self, const char *name, PyObject *const *args,
                      Py_ssize_t nargs, PyObject *kwnames, tarnel_value *value)
{
    if (kwnames != NULL && PyTuple_GET_SIZE(kwnames) != 0) {
        PyErr_Format(PyExc_TypeError, "Bloom.%s() takes no keyword arguments",
                     name);
        return -1;
    }
    if (record_of(self) == NULL)
        return -1;
    if (nargs != 1) {
        PyErr_Format(PyExc_TypeError,
                     "function takes exactly 1 argument (%zd given)", nargs);
        return -1;
    }
    return tarnel_value_get(args[0], value);
}

static PyObject *tarnel_add(Tarnel *self, PyObject *const *args,
                            Py_ssize_t nargs, PyObject *kwnames)
{
    tarnel_value value;

    if (query_args(self, "add", args, nargs, kwnames, &value) < 0)
        return NULL;
    struct bloom *record = self->bloom_filter;
    tarnel_settle(record);
    bloom_probe(record, value.bytes, value.len, 1, divisor_of(record));
    tarnel_value_release(&value);
    Py_RETURN_NONE;
}

static PyObject *tarnel_check(Tarnel *self, PyObject *const *args,
                              Py_ssize_t nargs, PyObject *kwnames)
{
    tarnel_value value;

    if (query_args(self, "check", args, nargs, kwnames, &value) < 0)
        return NULL;
    struct bloom *record = self->bloom_filter;
    tarnel_settle(record);
    /* Every non-zero status, the not-ready -1 included, is True. */
    int status = bloom_probe(record, value.bytes, value.len, 0,
                             divisor_of(record));
    tarnel_value_release(&value);
    return PyBool_FromLong((long)status);
}

/* Pickling.  The state tuple is
 *   (entries, error, bits, bytes, hashes, bpe, array bytes, ready)
 * with each int field as its 32 bits read unsigned. */

static PyObject *tarnel_reduce(Tarnel *self, PyObject *unused)
{
    (void)unused;
    if (record_of(self) == NULL)
        return NULL;

    PyObject *func = PyObject_GetAttrString(module_object,
                                            "_init_tarnel_load_state");
    if (func == NULL)
        return NULL;
    /* The lookup may run Python code (a module __getattr__) that re-runs
     * __init__: take the record only now. */
    struct bloom *record = self->bloom_filter;
    tarnel_settle(record);

    /* A record that is not ready holds no array: its state carries none,
     * with a byte count of 0, and restores to a filter that is not ready. */
    const char *array = record->ready ? (const char *)record->bf : "";
    int bytes = record->ready ? record->bytes : 0;

    PyObject *result = Py_BuildValue(
        "(O(ldllldy#l))", func,
        unsigned32(record->entries), record->error,
        unsigned32(record->bits), unsigned32(bytes),
        unsigned32(record->hashes), record->bpe,
        array, (Py_ssize_t)bytes, unsigned32(record->ready));
    Py_DECREF(func);
    return result;
}

static PyObject *tarnel_populate(Tarnel *self, PyObject *args)
{
    tarnel_state state;

    if (record_of(self) == NULL || tarnel_state_parse(args, &state) < 0)
        return NULL;
    /* Parsing may run Python code (__index__, __float__, __buffer__) that
     * re-runs __init__ and replaces the record: take it only now.  The
     * array stays held until the copy is made. */
    struct bloom *record = self->bloom_filter;
    tarnel_settle(record);

    int loaded = tarnel_load(record, state.bits, state.bytes, state.hashes,
                             state.bpe, (const unsigned char *)state.array.buf,
                             state.ready);
    tarnel_state_release(&state);
    if (loaded < 0)
        return NULL;

    Py_INCREF(self);
    return (PyObject *)self;
}

static PyMethodDef tarnel_methods[] = {
    {"add", (PyCFunction)(void (*)(void))tarnel_add,
     METH_FASTCALL | METH_KEYWORDS,
     "add(value)\n\n@type value: string\n"
     "@param value: Value to add to the bloomfilter\n"},
    {"check", (PyCFunction)(void (*)(void))tarnel_check,
     METH_FASTCALL | METH_KEYWORDS,
     "check(value)\n\n@type value: string\n"
     "@param value: Value to check in the bloomfilter\n"},
    {"_populate", (PyCFunction)(void (*)(void))tarnel_populate, METH_VARARGS,
     "Helper method to deserialize tarnel"},
    {"__reduce__", (PyCFunction)(void (*)(void))tarnel_reduce, METH_NOARGS,
     "Necessary for pickling objects"},
    {NULL, NULL, 0, NULL}
};

/* Slots left out of the initialiser are empty. */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
static PyTypeObject bloom_TarnelType = {
    .ob_base = PyVarObject_HEAD_INIT(NULL, 0)
    .tp_name = "sievrin.Bloom",
    .tp_basicsize = sizeof(Tarnel),
    .tp_itemsize = 0,
    .tp_dealloc = (destructor)tarnel_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = "sievrin\n",
    .tp_methods = tarnel_methods,
    .tp_init = (initproc)tarnel_init,
    .tp_new = tarnel_new,
};
#pragma GCC diagnostic pop

static PyObject *init_tarnel_load_state(PyObject *module, PyObject *args)
{
    tarnel_state state;
    (void)module;

    /* Checked here as well as in _populate, so that a state that would be
     * refused makes no object. */
    if (tarnel_state_parse(args, &state) < 0)
        return NULL;
    tarnel_state_release(&state);

    PyObject *obj = tarnel_new_filter((PyObject *)&bloom_TarnelType,
                                      state.entries, state.error);
    if (obj == NULL)
        return NULL;

    PyObject *populate = PyObject_GetAttrString(obj, "_populate");
    if (populate == NULL) {
        Py_DECREF(obj);
        return NULL;
    }
    PyObject *result = PyObject_Call(populate, args, NULL);
    Py_DECREF(populate);
    Py_DECREF(obj);
    return result;
}

static PyMethodDef sievrin_funcs[] = {
    {"_init_tarnel_load_state", init_tarnel_load_state, METH_VARARGS,
     "Unpickle helper method"},
    {NULL, NULL, 0, NULL}
};

static struct PyModuleDef sievrin_mod = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "sievrin",
    .m_doc = NULL,
    .m_size = -1,
    .m_methods = sievrin_funcs,
    .m_slots = NULL,
    .m_traverse = NULL,
    .m_clear = NULL,
    .m_free = NULL,
};

/* Marked for export: the module is built with hidden visibility, and before
 * 3.9 PyMODINIT_FUNC carries no visibility of its own. */
extern "C" BLOOM_EXPORT PyObject *PyInit_sievrin(void)
{
    PyObject *m = PyModule_Create2(&sievrin_mod, 1013);
    if (m == NULL)
        return NULL;
    if (PyType_Ready(&bloom_TarnelType) < 0)
        goto fail;
    Py_INCREF(&bloom_TarnelType);
    if (PyModule_AddObject(m, "Bloom", (PyObject *)&bloom_TarnelType) < 0) {
        Py_DECREF(&bloom_TarnelType);
        goto fail;
    }
    if (PyModule_AddStringConstant(m, "__version__", SIEVRIN_VERSION) < 0)
        goto fail;
    Py_INCREF(m);
    module_object = m;
    return m;

fail:
    Py_DECREF(m);
    return NULL;
}
