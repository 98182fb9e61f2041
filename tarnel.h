/*
 * tarnel.h - what the sievrin and sievrin_tools modules both know of a
 * sievrin.Bloom object: its instance layout, the allocation behind its
 * record, how a value becomes bytes for the core, and which saved states
 * may be installed.  C++, for inclusion after <Python.h> (with
 * PY_SSIZE_T_CLEAN) and after bloom.h with BLOOM_INTERNAL defined.
 *
 * Everything here is static inline: each module compiles its own copy, so
 * neither exports anything for the other.
 */
#ifndef TARNEL_H
#define TARNEL_H

#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>

/* The instance struct of sievrin.Bloom. */
typedef struct {
    PyObject_HEAD
    struct bloom *bloom_filter;   /* owned; NULL until __init__ stores one */
} Tarnel;

/*
 * A bulk call of sievrin_tools (update, check_many, count_present) that is
 * running over a filter.  It holds the hashes of values it has taken but
 * not yet probed; whoever reads or writes the filter, or replaces its
 * record, first has it probe them (settle), so that every value meets the
 * filter as it was when the value was taken: the order of a loop of add or
 * check.  A filter may have several such calls at once (one's values may
 * come from a generator that runs another): they are chained by next.
 */
typedef struct tarnel_bulk tarnel_bulk;
struct tarnel_bulk {
    void (*settle)(tarnel_bulk *bulk);
    tarnel_bulk *next;
};

/* A record as the binding allocates it (calloc, released with free): the
 * record itself, then the cache that bloom_probe keeps for it, and the
 * bulk calls running over the filter.  bloom_filter points at the first
 * member, so the record and its allocation share one address. */
typedef struct {
    struct bloom record;
    struct bloom_divisor divisor;
    tarnel_bulk *bulk;   /* NULL when no bulk call runs */
} tarnel_record;

static inline struct bloom_divisor *divisor_of(struct bloom *record)
{
    return &((tarnel_record *)record)->divisor;
}

static inline tarnel_bulk **bulk_of(struct bloom *record)
{
    return &((tarnel_record *)record)->bulk;
}

/* Have every bulk call running over the record probe the values it holds.
 * Called before the record is read, written or replaced; runs no Python
 * code. */
__attribute__((noinline, cold)) static void tarnel_settle_all(tarnel_bulk *b)
{
    for (; b != NULL; b = b->next)
        b->settle(b);
}

static inline void tarnel_settle(struct bloom *record)
{
    tarnel_bulk *b = *bulk_of(record);
    if (__builtin_expect(b != NULL, 0))
        tarnel_settle_all(b);
}

/* Integers reach the core as the low 32 bits of the parsed long. */
static inline int low32(long v)
{
    return (int)(uint32_t)(unsigned long)v;
}

/* A field's 32 bits, read unsigned, as a long for Py_BuildValue. */
static inline long unsigned32(int v)
{
    return (long)(uint32_t)v;
}

/*
 * A value's bytes, converted as the "s#" format converts them: a str as its
 * UTF-8 bytes, or a read-only bytes-like object.  Unlike "s#", a buffer is
 * held until tarnel_value_release: an exporter written in Python
 * (__buffer__, 3.12 on) may hand out memory that nothing else keeps alive.
 */
typedef struct {
    const char *bytes;
    int len;
    Py_buffer view;   /* held while view.obj is not NULL */
} tarnel_value;

static inline void tarnel_value_release(tarnel_value *value)
{
    if (value->view.obj != NULL) {
        PyBuffer_Release(&value->view);
        value->view.obj = NULL;
    }
}

/*
 * Ask `obj` for its bytes as "s#" and "y#" take them from a bytes-like
 * object: only from an exporter without a release hook (one whose memory
 * stays put), as one simple, contiguous block.  1 with the buffer held,
 * 0 when the object is refused before it is asked (no Python code has run;
 * the caller words the error), -1 with an exception set.
 */
static inline int tarnel_buffer_get(PyObject *obj, Py_buffer *view)
{
    PyBufferProcs *procs = Py_TYPE(obj)->tp_as_buffer;

    view->obj = NULL;
    if (procs == NULL || procs->bf_getbuffer == NULL ||
            procs->bf_releasebuffer != NULL)
        return 0;
    if (PyObject_GetBuffer(obj, view, PyBUF_SIMPLE) < 0) {
        view->obj = NULL;
        return -1;
    }
    if (!PyBuffer_IsContiguous(view, 'C')) {
        PyBuffer_Release(view);
        view->obj = NULL;
        PyErr_Format(PyExc_TypeError, "must be contiguous buffer, not %.50s",
                     Py_TYPE(obj)->tp_name);
        return -1;
    }
    return 1;
}

/* The refusal of `args` by the interpreter's own parser with `format`, so
 * that the words are the interpreter's.  Only for arguments that the parser
 * refuses without running Python code of theirs. */
static inline int tarnel_refuse(PyObject *args, const char *format, ...)
{
    va_list outputs;
    va_start(outputs, format);
    int parsed = PyArg_VaParse(args, format, outputs);
    va_end(outputs);
    if (parsed)
        PyErr_SetString(PyExc_TypeError,
                        "expected str or a read-only bytes-like object");
    return -1;
}

/*
 * 0 with *value filled in, or -1 with an exception set (and nothing held).
 * Exact str and bytes are read in place.  The length must fit the core's int.
 */
static inline int tarnel_value_get(PyObject *arg, tarnel_value *value)
{
    Py_ssize_t size;

    value->view.obj = NULL;
    if (PyUnicode_CheckExact(arg)) {
        value->bytes = PyUnicode_AsUTF8AndSize(arg, &size);
        if (value->bytes == NULL)
            return -1;
    }
    else if (PyBytes_CheckExact(arg)) {
        value->bytes = PyBytes_AS_STRING(arg);
        size = PyBytes_GET_SIZE(arg);
    }
    else if (PyUnicode_Check(arg)) {
        value->bytes = PyUnicode_AsUTF8AndSize(arg, &size);
        if (value->bytes == NULL)
            return -1;
    }
    else {
        int got = tarnel_buffer_get(arg, &value->view);
        if (got < 0)
            return -1;
        if (got == 0) {
            PyObject *args = PyTuple_Pack(1, arg);
            if (args == NULL)
                return -1;
            const char *bytes;
            tarnel_refuse(args, "s#", &bytes, &size);
            Py_DECREF(args);
            return -1;
        }
        value->bytes = (const char *)value->view.buf;
        size = value->view.len;
    }
    if (size > INT_MAX) {
        tarnel_value_release(value);
        PyErr_SetString(PyExc_OverflowError,
                        "value is longer than 2147483647 bytes");
        return -1;
    }
    value->len = (int)size;
    return 0;
}

/*
 * The most probes that sizing gives.  bloom_init sets hashes to
 * ceil(bpe * 0.693147180559945) with bpe = -ln(error) / 0.480453013918201,
 * which grows as error shrinks; the smallest positive error is the least
 * subnormal double, 2^-1074, for which -ln(error) = 1074 ln 2 = 744.44...,
 * bpe = 1549.45... and the product 1074.0000000000002 (just above 1074,
 * since 0.693147180559945^2 / 0.480453013918201 is a hair over ln 2), so
 * ceil gives 1075.  An error above 1 gives a negative bpe and, for a record
 * that comes out ready, a count of 0.  A saved state that claims more probes
 * was made by no filter, and each call on it would run them all.
 */
enum { tarnel_max_hashes = 1075 };

/*
 * Refuse, with ValueError naming the fault, sizes that no filter made or
 * under which the array (array_len bytes) could be read or probed out of
 * bounds.  0 when they may be installed.
 */
static inline int tarnel_state_check(int bits, int bytes, int hashes,
                                     int ready, Py_ssize_t array_len)
{
    if (bytes < 0) {
        PyErr_Format(PyExc_ValueError, "state byte count %d is negative",
                     bytes);
        return -1;
    }
    if (array_len < bytes) {
        PyErr_Format(PyExc_ValueError,
                     "state array holds %zd bytes, fewer than its byte "
                     "count %d", array_len, bytes);
        return -1;
    }
    if (ready != 0) {
        /* Probing reaches every index below bits, hashes times per value; a
         * ready state that probes must hold them all.  bits 0 probes
         * nothing. */
        if (hashes != 0 && bits < 0) {
            PyErr_Format(PyExc_ValueError, "state bit count %d is negative",
                         bits);
            return -1;
        }
        if (hashes != 0 && bytes < bits / 8 + (bits % 8 != 0)) {
            PyErr_Format(PyExc_ValueError,
                         "state bit count %d needs more than its %d bytes",
                         bits, bytes);
            return -1;
        }
        if ((uint32_t)hashes > (uint32_t)tarnel_max_hashes) {
            PyErr_Format(PyExc_ValueError,
                         "state hash count %lu is above %d, the most that "
                         "sizing gives", unsigned32(hashes),
                         (int)tarnel_max_hashes);
            return -1;
        }
    }
    return 0;
}

/* The state tuple, parsed:
 *   (entries, error, bits, bytes, hashes, bpe, array, ready)
 * The array is held as a buffer until tarnel_state_release. */
typedef struct {
    int entries;
    double error;
    int bits;
    int bytes;
    int hashes;
    double bpe;
    Py_buffer array;   /* held while array.obj is not NULL */
    int ready;
} tarnel_state;

/*
 * Parse the eight state elements and refuse a state that no filter made or
 * whose array could be read or probed out of bounds.  0 on success, with the
 * array held; -1 with an exception set and nothing held.  Every conversion
 * that can run Python code (__index__, __float__, __buffer__) runs here, so
 * a caller reads an object's record only after this returns.
 */
static inline int tarnel_state_parse(PyObject *args, tarnel_state *state)
{
    long entries, bits, bytes, hashes, ready;
    PyObject *array;

    state->array.obj = NULL;
    if (!PyArg_ParseTuple(args, "ldllldOl", &entries, &state->error, &bits,
                          &bytes, &hashes, &state->bpe, &array, &ready))
        return -1;
    /* Element 7 is taken as "y#" takes it, but held. */
    int got = tarnel_buffer_get(array, &state->array);
    if (got < 0)
        return -1;
    if (got == 0) {
        const char *bf;
        Py_ssize_t bf_size;
        return tarnel_refuse(args, "ldllldy#l", &entries, &state->error,
                             &bits, &bytes, &hashes, &state->bpe, &bf,
                             &bf_size, &ready);
    }
    state->entries = low32(entries);
    state->bits = low32(bits);
    state->bytes = low32(bytes);
    state->hashes = low32(hashes);
    state->ready = low32(ready);

    if (tarnel_state_check(state->bits, state->bytes, state->hashes,
                           state->ready, state->array.len) < 0)
        goto fail;
    return 0;

fail:
    PyBuffer_Release(&state->array);
    state->array.obj = NULL;
    return -1;
}

static inline void tarnel_state_release(tarnel_state *state)
{
    if (state->array.obj != NULL) {
        PyBuffer_Release(&state->array);
        state->array.obj = NULL;
    }
}

/*
 * A new Bloom object made by calling `type` (sievrin.Bloom) with entries and
 * error, its record carrying them even when the constructor rejects them,
 * so that the filter reduces to the state it was made from.  New
 * reference, or NULL.  The constructor runs no Python code of a caller's.
 */
static inline PyObject *tarnel_new_filter(PyObject *type, int entries,
                                          double error)
{
    PyObject *pair = Py_BuildValue("(ld)", unsigned32(entries), error);
    if (pair == NULL)
        return NULL;
    PyObject *obj = PyObject_Call(type, pair, NULL);
    Py_DECREF(pair);
    if (obj == NULL)
        return NULL;
    struct bloom *record = ((Tarnel *)obj)->bloom_filter;
    record->entries = entries;
    record->error = error;
    return obj;
}

/*
 * bloom_state_make on a record, with sizes that tarnel_state_check passed:
 * 0, or -1 with MemoryError when the array could not be allocated (the
 * record is then left as it was).  `array` NULL leaves the new array's
 * bytes for the caller to write.
 */
static inline int tarnel_load(struct bloom *record, int bits, int bytes,
                              int hashes, double bpe,
                              const unsigned char *array, int ready)
{
    switch (bloom_state_make(record, bits, bytes, hashes, bpe, array, ready)) {
    case bloom_ok:
        return 0;
    case bloom_no_memory:
        PyErr_NoMemory();
        return -1;
    default:
        PyErr_SetString(PyExc_SystemError, "a checked state was refused");
        return -1;
    }
}

/*
 * A new Bloom object made by calling `type` (sievrin.Bloom) with sizes
 * that the constructor rejects, so that it allocates no array, given
 * entries and error afterwards: a filter that is not ready, for
 * tarnel_load to give its sizes and array at their final size.  New
 * reference, or NULL.
 */
static inline PyObject *tarnel_blank_filter(PyObject *type, int entries,
                                            double error)
{
    PyObject *obj = tarnel_new_filter(type, 0, 0.0);
    if (obj == NULL)
        return NULL;
    struct bloom *record = ((Tarnel *)obj)->bloom_filter;
    record->entries = entries;
    record->error = error;
    return obj;
}

#endif /* TARNEL_H */
