/*
 * sievrin_tools.cpp - the companion module of sievrin: bulk add and check,
 * unions and intersections of filters, counts, the state as a named tuple,
 * and a binary file format that loads without running code.
 *
 * It works on sievrin.Bloom objects through the layout in tarnel.h and
 * over its own copy of the core (bloom.cpp is compiled into this module
 * too, with nothing exported), so a value probes the same bits here as in
 * Bloom.add and Bloom.check.  Records are allocated only by sievrin: a new
 * filter is made by calling the Bloom type, then given its sizes and array
 * with bloom_load_state.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define BLOOM_INTERNAL   /* bloom_probe_many and its divisor cache */
#include "bloom.h"

#include "tarnel.h"

#include <cmath>
#include <cstdint>
#include <cstring>

/* sievrin.Bloom, the State named tuple, io.open and os.fstat, each with a
 * reference of this module's own, set at import. */
static PyObject *bloom_type = NULL;
static PyObject *state_type = NULL;
static PyObject *io_open = NULL;
static PyObject *os_fstat = NULL;

/* --- taking filters --------------------------------------------------- */

/* The object at argument position `pos` of `func` as a Bloom object with a
 * record, or NULL with TypeError (another type) or ValueError (no record,
 * as Bloom.__new__ leaves it). */
static Tarnel *as_bloom(PyObject *obj, const char *func, Py_ssize_t pos)
{
    /* The type cannot be subclassed: the exact type is the only one. */
    if ((PyObject *)Py_TYPE(obj) != bloom_type) {
        PyErr_Format(PyExc_TypeError,
                     "%s() argument %zd must be sievrin.Bloom, not %.200s",
                     func, pos, Py_TYPE(obj)->tp_name);
        return NULL;
    }
    if (((Tarnel *)obj)->bloom_filter == NULL) {
        PyErr_Format(PyExc_ValueError,
                     "%s() argument %zd is a Bloom object that is not "
                     "initialized", func, pos);
        return NULL;
    }
    return (Tarnel *)obj;
}

static int not_ready(const char *func, Py_ssize_t pos)
{
    PyErr_Format(PyExc_ValueError,
                 "%s() argument %zd is a filter that is not ready", func, pos);
    return -1;
}

/* As as_bloom, and the record must be ready. */
static struct bloom *ready_record(PyObject *obj, const char *func,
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

static int exact_args(const char *func, Py_ssize_t nargs, Py_ssize_t want)
{
    if (nargs == want)
        return 0;
    PyErr_Format(PyExc_TypeError, "%s() takes exactly %zd argument%s (%zd "
                 "given)", func, want, want == 1 ? "" : "s", nargs);
    return -1;
}

/* --- bulk add and check ---------------------------------------------- */

/* Values are converted a batch at a time, then probed in one call: every
 * conversion of a batch, with whatever Python code it runs, is over before
 * the record is read. */
enum { batch_size = 64 };

typedef struct {
    PyObject *items[batch_size];         /* references held until probed */
    tarnel_value values[batch_size];     /* buffers held until probed */
    struct bloom_value spans[batch_size];
    unsigned char found[batch_size];
    int count;
} batch;

static void batch_release(batch *b)
{
    for (int i = 0; i < b->count; i++) {
        tarnel_value_release(&b->values[i]);
        Py_DECREF(b->items[i]);
    }
    b->count = 0;
}

/* Where the values come from: an exact list or tuple, read by index (its
 * length read again for every item, since a conversion may change it), or
 * an iterator. */
typedef struct {
    PyObject *seq;    /* borrowed from the call's arguments, or NULL */
    PyObject *iter;   /* owned, or NULL */
    Py_ssize_t taken; /* items handed out so far */
} source;

static int source_open(source *src, PyObject *values)
{
    src->taken = 0;
    src->seq = NULL;
    src->iter = NULL;
    if (PyList_CheckExact(values) || PyTuple_CheckExact(values)) {
        src->seq = values;
        return 0;
    }
    src->iter = PyObject_GetIter(values);
    return src->iter == NULL ? -1 : 0;
}

enum { item_ahead = 8 };

/* 1 with a new reference in *item, 0 at the end, -1 with an exception. */
static int source_next(source *src, PyObject **item)
{
    if (src->seq != NULL) {
        Py_ssize_t size = PySequence_Fast_GET_SIZE(src->seq);
        if (src->taken >= size)
            return 0;
        PyObject **items = PySequence_Fast_ITEMS(src->seq);
        /* The objects of a long list are rarely all in the caches: fetch
         * the one a few items ahead (its header and the first bytes of a
         * str's text) while this one is converted. */
        if (src->taken + item_ahead < size) {
            const char *ahead = (const char *)items[src->taken + item_ahead];
            __builtin_prefetch(ahead);
            __builtin_prefetch(ahead + 64);
        }
        *item = items[src->taken];
        Py_INCREF(*item);
    }
    else {
        *item = PyIter_Next(src->iter);
        if (*item == NULL)
            return PyErr_Occurred() ? -1 : 0;
    }
    src->taken++;
    return 1;
}

/* Add "(values item N)" to the pending exception raised by the conversion
 * of item `index`: a new exception of the same type whose message names
 * the item, with the original as its __cause__.  An exception type that
 * cannot be made from a message alone keeps the original exception, with
 * a note (3.11 on) naming the item. */
static void name_item(Py_ssize_t index)
{
    PyObject *type, *value, *tb;
    PyObject *renamed = NULL;

    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (value == NULL) {
        PyErr_Restore(type, value, tb);
        return;
    }
    if (tb != NULL)
        PyException_SetTraceback(value, tb);

    if (type == PyExc_UnicodeEncodeError) {
        /* Its message is made from its fields: the item goes in the reason. */
        PyObject *encoding = PyUnicodeEncodeError_GetEncoding(value);
        PyObject *object = PyUnicodeEncodeError_GetObject(value);
        PyObject *reason = PyUnicodeEncodeError_GetReason(value);
        Py_ssize_t start, end;
        if (encoding != NULL && object != NULL && reason != NULL &&
                PyUnicodeEncodeError_GetStart(value, &start) == 0 &&
                PyUnicodeEncodeError_GetEnd(value, &end) == 0)
            renamed = PyObject_CallFunction(
                type, "OOnnN", encoding, object, start, end,
                PyUnicode_FromFormat("%U (values item %zd)", reason, index));
        Py_XDECREF(encoding);
        Py_XDECREF(object);
        Py_XDECREF(reason);
    }
    else {
        PyObject *message = PyUnicode_FromFormat("%S (values item %zd)",
                                                 value, index);
        if (message != NULL) {
            renamed = PyObject_CallFunctionObjArgs(type, message, NULL);
            Py_DECREF(message);
        }
    }

    if (renamed != NULL && (PyObject *)Py_TYPE(renamed) == type) {
        /* SetCause takes the reference to value. */
        PyException_SetCause(renamed, value);
        Py_XDECREF(tb);
        PyErr_Restore(type, renamed, NULL);
        return;
    }
    if (renamed == NULL)
        PyErr_Clear();
    Py_XDECREF(renamed);
    if (PyObject_HasAttrString(value, "add_note")) {
        PyObject *done = PyObject_CallMethod(value, "add_note", "N",
                                             PyUnicode_FromFormat(
                                                 "values item %zd", index));
        if (done == NULL)
            PyErr_Clear();
        Py_XDECREF(done);
    }
    PyErr_Restore(type, value, tb);
}

typedef struct {
    unsigned char *found;   /* PyMem_Malloc'd */
    Py_ssize_t count;
    Py_ssize_t room;
} answer_buffer;

static int answers_append(answer_buffer *a, const unsigned char *found,
                          int count)
{
    if (a->count + count > a->room) {
        Py_ssize_t room = a->room < 1024 ? 1024 : a->room;
        while (room < a->count + count)
            room *= 2;
        unsigned char *grown = (unsigned char *)PyMem_Realloc(a->found,
                                                              (size_t)room);
        if (grown == NULL) {
            PyErr_NoMemory();
            return -1;
        }
        a->found = grown;
        a->room = room;
    }
    memcpy(a->found + a->count, found, (size_t)count);
    a->count += count;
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

enum bulk_mode { bulk_check, bulk_update, bulk_count };

/* update, check_many and count_present: mode says which, and what the
 * result is (None, a list of bools, an int). */
static PyObject *bulk(const char *func, PyObject *const *args,
                      Py_ssize_t nargs, enum bulk_mode mode)
{
    if (exact_args(func, nargs, 2) < 0 ||
            ready_record(args[0], func, 1) == NULL)
        return NULL;
    Tarnel *self = (Tarnel *)args[0];
    int add = mode == bulk_update;

    source src;
    if (source_open(&src, args[1]) < 0)
        return NULL;
    /* check_many's answers, one byte each, become a list at the end. */
    answer_buffer answers = {NULL, 0, 0};
    Py_ssize_t present = 0;
    batch b;
    b.count = 0;

    for (int done = 0; !done;) {
        /* -1: no failure; -2: the iterator failed; else the failed item. */
        Py_ssize_t failed = -1;
        while (b.count < batch_size) {
            PyObject *item;
            int got = source_next(&src, &item);
            if (got <= 0) {
                done = 1;
                if (got < 0)
                    failed = -2;
                break;
            }
            tarnel_value *value = &b.values[b.count];
            if (tarnel_value_get(item, value) < 0) {
                Py_DECREF(item);
                failed = src.taken - 1;
                done = 1;
                break;
            }
            b.items[b.count] = item;
            b.spans[b.count].bytes = value->bytes;
            b.spans[b.count].len = value->len;
            b.count++;
        }

        /* The values before a failure are still added; answers for them
         * are not wanted. */
        int stop = failed != -1;
        if (b.count > 0 && (!stop || add)) {
            /* Read only now: a conversion may have re-run __init__. */
            struct bloom *record = self->bloom_filter;
            if (!record->ready) {
                if (!stop)
                    not_ready(func, 1);
                stop = 1;
            }
            else {
                bloom_probe_many(record, b.spans, b.count, add,
                                 divisor_of(record), add ? NULL : b.found);
            }
            if (mode == bulk_count && !stop) {
                for (int i = 0; i < b.count; i++)
                    present += b.found[i];
            }
            else if (mode == bulk_check && !stop &&
                     answers_append(&answers, b.found, b.count) < 0)
                stop = 1;
        }
        batch_release(&b);
        if (failed >= 0)
            name_item(failed);
        if (stop)
            goto fail;
    }
    Py_XDECREF(src.iter);
    if (mode == bulk_update)
        Py_RETURN_NONE;
    if (mode == bulk_count)
        return PyLong_FromSsize_t(present);
    {
        PyObject *list = answers_list(&answers);
        PyMem_Free(answers.found);
        return list;
    }

fail:
    Py_XDECREF(src.iter);
    PyMem_Free(answers.found);
    return NULL;
}

static PyObject *tools_update(PyObject *module, PyObject *const *args,
                              Py_ssize_t nargs)
{
    (void)module;
    return bulk("update", args, nargs, bulk_update);
}

static PyObject *tools_check_many(PyObject *module, PyObject *const *args,
                                  Py_ssize_t nargs)
{
    (void)module;
    return bulk("check_many", args, nargs, bulk_check);
}

static PyObject *tools_count_present(PyObject *module, PyObject *const *args,
                                     Py_ssize_t nargs)
{
    (void)module;
    return bulk("count_present", args, nargs, bulk_count);
}

/* --- sets of filters -------------------------------------------------- */

static int same_double(double x, double y)
{
    return memcmp(&x, &y, sizeof x) == 0;
}

static int int_differs(const char *func, Py_ssize_t pos, const char *field,
                       int x, int y)
{
    PyErr_Format(PyExc_ValueError,
                 "%s() argument %zd differs from argument 1 in %s: %lu, not "
                 "%lu", func, pos, field, unsigned32(y), unsigned32(x));
    return -1;
}

static int double_differs(const char *func, Py_ssize_t pos, const char *field,
                          double x, double y)
{
    PyObject *fx = PyFloat_FromDouble(x);
    PyObject *fy = PyFloat_FromDouble(y);
    if (fx != NULL && fy != NULL)
        PyErr_Format(PyExc_ValueError,
                     "%s() argument %zd differs from argument 1 in %s: %R, "
                     "not %R", func, pos, field, fy, fx);
    Py_XDECREF(fx);
    Py_XDECREF(fy);
    return -1;
}

/* 0 when every one of the n filters is a ready Bloom object with the sizes
 * of the first (entries, error, bits, bytes, hashes, bpe; the two floats
 * bit for bit), else -1 with TypeError or ValueError naming the argument
 * and the difference. */
static int check_filters(const char *func, PyObject *const *filters,
                         Py_ssize_t n)
{
    if (n == 0) {
        PyErr_Format(PyExc_ValueError, "%s() needs at least one filter", func);
        return -1;
    }
    struct bloom *first = ready_record(filters[0], func, 1);
    if (first == NULL)
        return -1;
    for (Py_ssize_t i = 1; i < n; i++) {
        struct bloom *other = ready_record(filters[i], func, i + 1);
        if (other == NULL)
            return -1;
        if (other->entries != first->entries)
            return int_differs(func, i + 1, "entries", first->entries,
                               other->entries);
        if (!same_double(other->error, first->error))
            return double_differs(func, i + 1, "error", first->error,
                                  other->error);
        if (other->bits != first->bits)
            return int_differs(func, i + 1, "bits", first->bits, other->bits);
        if (other->bytes != first->bytes)
            return int_differs(func, i + 1, "bytes", first->bytes,
                               other->bytes);
        if (other->hashes != first->hashes)
            return int_differs(func, i + 1, "hashes", first->hashes,
                               other->hashes);
        if (!same_double(other->bpe, first->bpe))
            return double_differs(func, i + 1, "bpe", first->bpe, other->bpe);
    }
    return 0;
}

static struct bloom *record_at(PyObject *const *filters, Py_ssize_t i)
{
    return ((Tarnel *)filters[i])->bloom_filter;
}

/* dst |= src, or dst &= src when intersect; src may be dst. */
static void merge_into(unsigned char *dst, const unsigned char *src,
                       size_t n, int intersect)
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

/* union and intersection: a new filter of the sizes shared by all, whose
 * array is the first's merged with each of the others'. */
static PyObject *combine(const char *func, PyObject *const *filters,
                         Py_ssize_t n, int intersect)
{
    if (check_filters(func, filters, n) < 0)
        return NULL;
    struct bloom *first = record_at(filters, 0);
    PyObject *result = tarnel_new_filter(bloom_type, first->entries,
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
        if (tarnel_load(record, first->bits, first->bytes, first->hashes,
                      first->bpe, first->bf, 1) < 0)
            goto fail;
        for (Py_ssize_t i = 1; i < n; i++)
            merge_into(record->bf, record_at(filters, i)->bf,
                       (size_t)record->bytes, intersect);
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
    return combine("union", args, nargs, 0);
}

static PyObject *tools_intersection(PyObject *module, PyObject *const *args,
                                    Py_ssize_t nargs)
{
    (void)module;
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

static PyObject *tools_fill_ratio(PyObject *module, PyObject *bloom)
{
    (void)module;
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
static PyObject *tools_approx_len(PyObject *module, PyObject *bloom)
{
    (void)module;
    struct bloom *record = ready_record(bloom, "approx_len", 1);
    if (record == NULL)
        return NULL;
    uint32_t hashes = (uint32_t)record->hashes;
    if (record->bits <= 0 || hashes == 0)
        return PyFloat_FromDouble(0.0);
    double bits = (double)record->bits;
    double set = (double)count_set(record);
    if (set >= bits)
        return PyFloat_FromDouble(INFINITY);
    return PyFloat_FromDouble(-(bits / (double)hashes) * log1p(-set / bits));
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

static PyObject *tools_is_ready(PyObject *module, PyObject *bloom)
{
    (void)module;
    Tarnel *self = as_bloom(bloom, "is_ready", 1);
    if (self == NULL)
        return NULL;
    return PyBool_FromLong(self->bloom_filter->ready != 0);
}

/* --- files -------------------------------------------------------------

   A filter file (docs/file-format.md): a 48-byte header, then the array.

     offset  size  field
          0     8  magic, the bytes "SIEVRIN\0"
          8     4  format version, 1
         12     4  entries
         16     8  error, an IEEE 754 double
         24     4  bits
         28     4  bytes: the array's length
         32     4  hashes
         36     4  ready
         40     8  bpe, an IEEE 754 double
         48 bytes  the array

   Every number is little-endian; the four-byte ones are the fields' 32 bits
   read unsigned, as in the state tuple.  A filter that is not ready is
   written with bytes 0 and no array, as its state tuple carries it, and
   read only so.  The file is exactly 48 + bytes long. */

static const unsigned char file_magic[8] = {'S', 'I', 'E', 'V', 'R', 'I', 'N', 0};
enum { file_version = 1, header_size = 48 };

typedef struct {
    int entries;
    double error;
    int bits;
    int bytes;
    int hashes;
    int ready;
    double bpe;
} file_header;

static void put32(unsigned char *p, int v)
{
    uint32_t u = (uint32_t)v;
    for (int i = 0; i < 4; i++)
        p[i] = (unsigned char)(u >> (8 * i));
}

static void put64(unsigned char *p, double d)
{
    uint64_t u;
    memcpy(&u, &d, sizeof u);
    for (int i = 0; i < 8; i++)
        p[i] = (unsigned char)(u >> (8 * i));
}

static int get32(const unsigned char *p)
{
    uint32_t u = 0;
    for (int i = 0; i < 4; i++)
        u |= (uint32_t)p[i] << (8 * i);
    return (int)u;
}

static double get64(const unsigned char *p)
{
    uint64_t u = 0;
    for (int i = 0; i < 8; i++)
        u |= (uint64_t)p[i] << (8 * i);
    double d;
    memcpy(&d, &u, sizeof d);
    return d;
}

static void header_write(unsigned char *p, const struct bloom *record,
                         int bytes)
{
    memcpy(p, file_magic, sizeof file_magic);
    put32(p + 8, file_version);
    put32(p + 12, record->entries);
    put64(p + 16, record->error);
    put32(p + 24, record->bits);
    put32(p + 28, bytes);
    put32(p + 32, record->hashes);
    put32(p + 36, record->ready);
    put64(p + 40, record->bpe);
}

/* Parse the first `len` bytes of a file: 0 with *h filled in, or -1 with
 * ValueError for a short header, another magic or another version. */
static int header_read(const unsigned char *p, Py_ssize_t len, file_header *h)
{
    Py_ssize_t head = len < 8 ? len : 8;
    if (memcmp(p, file_magic, (size_t)head) != 0) {
        PyErr_SetString(PyExc_ValueError,
                        "not a sievrin filter file (wrong magic)");
        return -1;
    }
    if (len < header_size) {
        PyErr_Format(PyExc_ValueError,
                     "truncated filter file: %zd bytes, shorter than its "
                     "%d-byte header", len, (int)header_size);
        return -1;
    }
    uint32_t version = (uint32_t)get32(p + 8);
    if (version != file_version) {
        PyErr_Format(PyExc_ValueError,
                     "filter file version %lu is not supported (this module "
                     "reads version %d)", (unsigned long)version,
                     (int)file_version);
        return -1;
    }
    h->entries = get32(p + 12);
    h->error = get64(p + 16);
    h->bits = get32(p + 24);
    h->bytes = get32(p + 28);
    h->hashes = get32(p + 32);
    h->ready = get32(p + 36);
    h->bpe = get64(p + 40);
    return 0;
}

/* The module's state checks on the sizes, given array_len bytes after the
 * header, which must be exactly the array. */
static int header_check(const file_header *h, Py_ssize_t array_len)
{
    if (tarnel_state_check(h->bits, h->bytes, h->hashes, h->ready,
                           array_len) < 0)
        return -1;
    if (h->ready == 0 && h->bytes != 0) {
        /* As dumps writes it, so that a file that loads is the file its
         * filter dumps to. */
        PyErr_Format(PyExc_ValueError,
                     "filter file of a filter that is not ready has a "
                     "%d-byte array, not none", h->bytes);
        return -1;
    }
    if (array_len > h->bytes) {
        PyErr_Format(PyExc_ValueError,
                     "filter file holds %zd bytes after its %d-byte array",
                     array_len - h->bytes, h->bytes);
        return -1;
    }
    return 0;
}

/* A new filter from a checked header and its array. */
static PyObject *filter_from(const file_header *h, const unsigned char *array)
{
    PyObject *obj = tarnel_new_filter(bloom_type, h->entries, h->error);
    if (obj == NULL)
        return NULL;
    if (tarnel_load(((Tarnel *)obj)->bloom_filter, h->bits, h->bytes,
                  h->hashes, h->bpe, array, h->ready) < 0) {
        Py_DECREF(obj);
        return NULL;
    }
    return obj;
}

static PyObject *tools_dumps(PyObject *module, PyObject *bloom)
{
    (void)module;
    Tarnel *self = as_bloom(bloom, "dumps", 1);
    if (self == NULL)
        return NULL;
    for (;;) {
        struct bloom *record = self->bloom_filter;
        int bytes = record->ready ? record->bytes : 0;
        PyObject *data = PyBytes_FromStringAndSize(
            NULL, (Py_ssize_t)header_size + bytes);
        if (data == NULL)
            return NULL;
        /* The record is read again after the allocation; should it have
         * changed size meanwhile, the bytes are made anew. */
        record = self->bloom_filter;
        if ((record->ready ? record->bytes : 0) != bytes) {
            Py_DECREF(data);
            continue;
        }
        unsigned char *p = (unsigned char *)PyBytes_AS_STRING(data);
        header_write(p, record, bytes);
        if (bytes > 0)
            memcpy(p + header_size, record->bf, (size_t)bytes);
        return data;
    }
}

static PyObject *tools_loads(PyObject *module, PyObject *data)
{
    (void)module;
    Py_buffer view;
    if (PyObject_GetBuffer(data, &view, PyBUF_SIMPLE) < 0)
        return NULL;
    PyObject *result = NULL;
    file_header h;
    const unsigned char *p = (const unsigned char *)view.buf;
    if (header_read(p, view.len, &h) == 0 &&
            header_check(&h, view.len - header_size) == 0)
        result = filter_from(&h, p + header_size);
    PyBuffer_Release(&view);
    return result;
}

/* str or os.PathLike (bytes too, as the os functions take them) as a path
 * for io.open; an int, which io.open would take as a file descriptor, is
 * refused.  New reference, or NULL. */
static PyObject *path_of(PyObject *path)
{
    return PyOS_FSPath(path);
}

/* Close `file`; when an exception is already pending it stays, and an
 * error from close is dropped. */
static int close_file(PyObject *file, int failed)
{
    PyObject *type, *value, *tb;
    if (failed)
        PyErr_Fetch(&type, &value, &tb);
    PyObject *closed = PyObject_CallMethod(file, "close", NULL);
    Py_XDECREF(closed);
    if (failed) {
        if (closed == NULL)
            PyErr_Clear();
        PyErr_Restore(type, value, tb);
        return -1;
    }
    return closed == NULL ? -1 : 0;
}

static PyObject *tools_save(PyObject *module, PyObject *const *args,
                            Py_ssize_t nargs)
{
    if (exact_args("save", nargs, 2) < 0 ||
            as_bloom(args[0], "save", 1) == NULL)
        return NULL;
    PyObject *path = path_of(args[1]);
    if (path == NULL)
        return NULL;
    PyObject *data = tools_dumps(module, args[0]);
    PyObject *file = NULL;
    int failed = 1;
    if (data != NULL)
        file = PyObject_CallFunction(io_open, "Os", path, "wb");
    if (file != NULL) {
        PyObject *written = PyObject_CallMethod(file, "write", "O", data);
        failed = written == NULL;
        Py_XDECREF(written);
        failed = close_file(file, failed) < 0;
        Py_DECREF(file);
    }
    Py_XDECREF(data);
    Py_DECREF(path);
    if (failed)
        return NULL;
    Py_RETURN_NONE;
}

/* `size` bytes read from `file` (fewer at its end): a new bytes object, or
 * NULL. */
static PyObject *read_bytes(PyObject *file, Py_ssize_t size)
{
    PyObject *got = PyObject_CallMethod(file, "read", "n", size);
    if (got != NULL && !PyBytes_Check(got)) {
        PyErr_SetString(PyExc_TypeError, "read() did not return bytes");
        Py_CLEAR(got);
    }
    return got;
}

/* The bytes that follow the header in a regular file, from its size, or -1
 * when the file has no size to go by (a pipe or a device).  The size comes
 * from os.fstat rather than the C library's own fstat, whose symbol is
 * versioned for a newer C library than anything else here needs. */
static Py_ssize_t array_length(PyObject *file)
{
    int fd = PyObject_AsFileDescriptor(file);
    if (fd < 0) {
        PyErr_Clear();
        return -1;
    }
    PyObject *st = PyObject_CallFunction(os_fstat, "i", fd);
    if (st == NULL) {
        PyErr_Clear();
        return -1;
    }
    PyObject *mode = PyObject_GetAttrString(st, "st_mode");
    PyObject *size = PyObject_GetAttrString(st, "st_size");
    Py_DECREF(st);
    Py_ssize_t length = -1;
    if (mode != NULL && size != NULL) {
        long m = PyLong_AsLong(mode);
        Py_ssize_t n = PyLong_AsSsize_t(size);
        /* S_IFMT and S_IFREG, as every POSIX system numbers them */
        if (!PyErr_Occurred() && (m & 0170000) == 0100000)
            length = n - (Py_ssize_t)header_size;
    }
    PyErr_Clear();
    Py_XDECREF(mode);
    Py_XDECREF(size);
    return length;
}

/* Read the `size` bytes of a new filter's array from `file` straight into
 * the array: 0, or -1 with an exception (ValueError when the file ends
 * first).  The filter is the caller's own, seen by no other code yet, so
 * nothing can replace the array while it is read into. */
static int read_array(PyObject *file, unsigned char *array, Py_ssize_t size,
                      const file_header *h)
{
    Py_ssize_t done = 0;
    while (done < size) {
        PyObject *view = PyMemoryView_FromMemory((char *)array + done,
                                                 size - done, PyBUF_WRITE);
        if (view == NULL)
            return -1;
        PyObject *got = PyObject_CallMethod(file, "readinto", "O", view);
        Py_DECREF(view);
        if (got == NULL)
            return -1;
        /* None (no data yet, from a non-blocking file) counts as the end. */
        Py_ssize_t n = got == Py_None ? 0 : PyLong_AsSsize_t(got);
        Py_DECREF(got);
        if (n < 0 && PyErr_Occurred())
            return -1;
        if (n <= 0)
            break;
        done += n;
    }
    if (done < size) {
        /* Truncated: the state check words it. */
        tarnel_state_check(h->bits, h->bytes, h->hashes, h->ready, done);
        return -1;
    }
    return 0;
}

/* After the header, a file without a size (a pipe, a device): the array is
 * read for as long as the header says, memory taken only as it arrives,
 * and checked once read. */
static PyObject *load_unsized(PyObject *file, const file_header *h)
{
    PyObject *array = read_bytes(file, h->bytes);
    if (array == NULL)
        return NULL;
    PyObject *result = NULL;
    PyObject *rest = NULL;
    if (header_check(h, PyBytes_GET_SIZE(array)) == 0)
        rest = read_bytes(file, 1);
    if (rest != NULL) {
        if (PyBytes_GET_SIZE(rest) != 0)
            PyErr_Format(PyExc_ValueError,
                         "filter file holds bytes after its %d-byte array",
                         h->bytes);
        else
            result = filter_from(
                h, (const unsigned char *)PyBytes_AS_STRING(array));
        Py_DECREF(rest);
    }
    Py_DECREF(array);
    return result;
}

/* The filter of a file that is open for reading.  Its header is read and
 * checked against the file's size before anything else, so that a header
 * which claims more than the file holds reads nothing more; the array is
 * then read into the new filter's own, with no copy held beside it. */
static PyObject *load_from(PyObject *file)
{
    PyObject *head = read_bytes(file, header_size);
    if (head == NULL)
        return NULL;
    file_header h;
    int ok = header_read((const unsigned char *)PyBytes_AS_STRING(head),
                         PyBytes_GET_SIZE(head), &h) == 0;
    Py_DECREF(head);
    if (!ok)
        return NULL;
    Py_ssize_t have = array_length(file);
    if (have < 0)
        return load_unsized(file, &h);
    if (header_check(&h, have) < 0)
        return NULL;

    PyObject *obj = tarnel_new_filter(bloom_type, h.entries, h.error);
    if (obj == NULL)
        return NULL;
    /* The sizes are installed from zeros (memory that calloc maps without
     * touching, for a large array), then the array is read over them. */
    unsigned char *zeros = (unsigned char *)calloc(
        h.bytes > 0 ? (size_t)h.bytes : 1, 1);
    if (zeros == NULL) {
        PyErr_NoMemory();
        goto fail;
    }
    {
        struct bloom *record = ((Tarnel *)obj)->bloom_filter;
        int loaded = tarnel_load(record, h.bits, h.bytes, h.hashes, h.bpe, zeros,
                               h.ready);
        free(zeros);
        /* A filter that is not ready has no array (header_check saw to
         * bytes 0). */
        if (loaded < 0 ||
                (h.ready != 0 && read_array(file, record->bf, h.bytes, &h) < 0))
            goto fail;
    }
    {
        /* The file may have grown since its size was taken. */
        PyObject *rest = read_bytes(file, 1);
        if (rest == NULL)
            goto fail;
        Py_ssize_t extra = PyBytes_GET_SIZE(rest);
        Py_DECREF(rest);
        if (extra != 0) {
            PyErr_Format(PyExc_ValueError,
                         "filter file holds bytes after its %d-byte array",
                         h.bytes);
            goto fail;
        }
    }
    return obj;

fail:
    Py_DECREF(obj);
    return NULL;
}

static PyObject *tools_load(PyObject *module, PyObject *path_arg)
{
    (void)module;
    PyObject *path = path_of(path_arg);
    if (path == NULL)
        return NULL;
    PyObject *file = PyObject_CallFunction(io_open, "Os", path, "rb");
    Py_DECREF(path);
    if (file == NULL)
        return NULL;
    PyObject *result = load_from(file);
    if (close_file(file, result == NULL) < 0)
        Py_CLEAR(result);
    Py_DECREF(file);
    return result;
}

/* --- the module ------------------------------------------------------- */

#define FASTCALL(f) (PyCFunction)(void (*)(void))(f), METH_FASTCALL

static PyMethodDef tools_funcs[] = {
    {"update", FASTCALL(tools_update),
     "update($module, bloom, values, /)\n--\n\n"
     "Add every value of an iterable of str or read-only bytes-like\n"
     "objects, as bloom.add would one after the other."},
    {"check_many", FASTCALL(tools_check_many),
     "check_many($module, bloom, values, /)\n--\n\n"
     "A list holding bloom.check(value) for every value of the iterable."},
    {"count_present", FASTCALL(tools_count_present),
     "count_present($module, bloom, values, /)\n--\n\n"
     "How many values of the iterable bloom.check answers True for."},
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
    {"state", (PyCFunction)tools_state, METH_O,
     "state($module, bloom, /)\n--\n\n"
     "The filter's state tuple, bloom.__reduce__()[1], as a State."},
    {"is_ready", (PyCFunction)tools_is_ready, METH_O,
     "is_ready($module, bloom, /)\n--\n\n"
     "Whether the filter holds a usable array."},
    {"dumps", (PyCFunction)tools_dumps, METH_O,
     "dumps($module, bloom, /)\n--\n\n"
     "The filter in the sievrin filter file format, as bytes."},
    {"loads", (PyCFunction)tools_loads, METH_O,
     "loads($module, data, /)\n--\n\n"
     "A new filter from bytes in the sievrin filter file format; ValueError\n"
     "for anything malformed.  Runs no code from the data."},
    {"save", FASTCALL(tools_save),
     "save($module, bloom, path, /)\n--\n\n"
     "Write the filter to the file at path (str or os.PathLike)."},
    {"load", (PyCFunction)tools_load, METH_O,
     "load($module, path, /)\n--\n\n"
     "A new filter from the file at path (str or os.PathLike)."},
    {NULL, NULL, 0, NULL}
};

static struct PyModuleDef tools_mod = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "sievrin_tools",
    .m_doc = "Bulk operations, sets of filters, counts and files for "
             "sievrin.Bloom.",
    .m_size = -1,
    .m_methods = tools_funcs,
    .m_slots = NULL,
    .m_traverse = NULL,
    .m_clear = NULL,
    .m_free = NULL,
};

/* The State named tuple: collections.namedtuple of the state's fields. */
static PyObject *make_state_type(void)
{
    PyObject *collections = PyImport_ImportModule("collections");
    if (collections == NULL)
        return NULL;
    PyObject *namedtuple = PyObject_GetAttrString(collections, "namedtuple");
    Py_DECREF(collections);
    if (namedtuple == NULL)
        return NULL;
    PyObject *args = Py_BuildValue("(s[ssssssss])", "State", "entries",
                                   "error", "bits", "bytes", "hashes", "bpe",
                                   "array", "ready");
    PyObject *kwargs = Py_BuildValue("{ss}", "module", "sievrin_tools");
    PyObject *type = NULL;
    if (args != NULL && kwargs != NULL)
        type = PyObject_Call(namedtuple, args, kwargs);
    Py_XDECREF(args);
    Py_XDECREF(kwargs);
    Py_DECREF(namedtuple);
    return type;
}

/* `name` of the module `module_name`, new reference, or NULL. */
static PyObject *import_attr(const char *module_name, const char *name)
{
    PyObject *module = PyImport_ImportModule(module_name);
    if (module == NULL)
        return NULL;
    PyObject *attr = PyObject_GetAttrString(module, name);
    Py_DECREF(module);
    return attr;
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
    if (keep(&bloom_type, import_attr("sievrin", "Bloom")) < 0)
        return NULL;
    if (!PyType_Check(bloom_type)) {
        PyErr_SetString(PyExc_ImportError, "sievrin.Bloom is not a type");
        return NULL;
    }
    if (keep(&state_type, make_state_type()) < 0 ||
            keep(&io_open, import_attr("io", "open")) < 0 ||
            keep(&os_fstat, import_attr("os", "fstat")) < 0)
        return NULL;

    PyObject *m = PyModule_Create(&tools_mod);
    if (m == NULL)
        return NULL;
    Py_INCREF(state_type);
    if (PyModule_AddObject(m, "State", state_type) < 0) {
        Py_DECREF(state_type);
        Py_DECREF(m);
        return NULL;
    }
    if (PyModule_AddStringConstant(m, "__version__", SIEVRIN_VERSION) < 0) {
        Py_DECREF(m);
        return NULL;
    }
    return m;
}
