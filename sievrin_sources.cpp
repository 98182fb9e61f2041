/*
 * sievrin_sources.cpp - the sources of the bulk calls (sievrin_sources.h):
 * the naming of a list's failed item, and the reading of an Arrow column.
 *
 * The column comes through the Arrow PyCapsule interface: a stream
 * (__arrow_c_stream__, asked first) or one array (__arrow_c_array__).  The
 * structures are moved out of their capsules, so the call holds them, and
 * each is released once, when its values have been probed.  Every chunk is
 * checked whole before any of its values is probed; a stream's later
 * chunks are not asked for until the earlier ones are done (a stream may
 * be made as it is read, and buffering it would hold every chunk at once),
 * so a malformed chunk is refused after the chunks before it.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define BLOOM_INTERNAL
#include "bloom.h"

#include "tarnel.h"
#include "sievrin_sources.h"

#include <climits>
#include <cstdlib>
#include <cstring>

/* --- a list, a tuple or an iterator --------------------------------------- */

/* Add "(values item N)" to the pending exception raised by the conversion
 * of item `index`: a new exception of the same type whose message names
 * the item, with the original as its __cause__.  An exception type that
 * cannot be made from a message alone keeps the original exception, with
 * a note (3.11 on) naming the item.  Only an Exception is named: any
 * other BaseException (KeyboardInterrupt, SystemExit) passes as it is. */
void name_item(Py_ssize_t index)
{
    PyObject *type, *value, *tb;
    PyObject *renamed = NULL;

    if (!PyErr_ExceptionMatches(PyExc_Exception))
        return;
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

/* --- an Arrow column ---------------------------------------------------------- */

static PyObject *stream_name = NULL;   /* "__arrow_c_stream__", interned */
static PyObject *array_name = NULL;    /* "__arrow_c_array__" */

/* 1 when the type has the attribute, 0 when not, -1 with an exception. */
static int type_has(PyObject *values, PyObject *name)
{
    PyObject *found = PyObject_GetAttr((PyObject *)Py_TYPE(values), name);
    if (found != NULL) {
        Py_DECREF(found);
        return 1;
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError))
        return -1;
    PyErr_Clear();
    return 0;
}

int arrow_wanted(PyObject *values)
{
    if (PyList_CheckExact(values) || PyTuple_CheckExact(values) ||
            PyUnicode_Check(values) || PyBytes_Check(values))
        return 0;
    int has = type_has(values, stream_name);
    if (has == 0)
        has = type_has(values, array_name);
    if (has < 0) {
        /* Left to the list path, which meets the same type. */
        PyErr_Clear();
        return 0;
    }
    return has;
}

static const char *const types_taken =
    "string, large_string, binary, large_binary, string_view or binary_view";

/* The layout of the values of format `format`, or -1 with TypeError. */
static int kind_of(const char *func, const struct ArrowSchema *schema,
                   enum arrow_kind *kind)
{
    const char *f = schema->format == NULL ? "" : schema->format;
    if (schema->dictionary == NULL && schema->n_children == 0) {
        if (strcmp(f, "u") == 0 || strcmp(f, "z") == 0) {
            *kind = arrow_offsets32;
            return 0;
        }
        if (strcmp(f, "U") == 0 || strcmp(f, "Z") == 0) {
            *kind = arrow_offsets64;
            return 0;
        }
        if (strcmp(f, "vu") == 0 || strcmp(f, "vz") == 0) {
            *kind = arrow_views;
            return 0;
        }
    }
    PyErr_Format(PyExc_TypeError,
                 "%s() argument 2 must be one Arrow column of %s, not of "
                 "Arrow format '%.50s'%s", func, types_taken, f,
                 schema->dictionary != NULL ? " (dictionary-encoded)" : "");
    return -1;
}

/* The pointer a capsule named `name` holds, or NULL with ValueError. */
static void *capsule_pointer(const char *func, PyObject *capsule,
                             const char *name)
{
    if (!PyCapsule_IsValid(capsule, name)) {
        PyErr_Format(PyExc_ValueError, "%s() argument 2 gave no PyCapsule "
                     "named '%s'", func, name);
        return NULL;
    }
    return PyCapsule_GetPointer(capsule, name);
}

void column_init(arrow_source *src)
{
    memset(src, 0, sizeof *src);
}

void column_close(arrow_source *src)
{
    if (src->array.release != NULL)
        src->array.release(&src->array);
    if (src->stream.release != NULL)
        src->stream.release(&src->stream);
    PyMem_Free(src->sizes);
}

static const char *stream_error(struct ArrowArrayStream *stream)
{
    const char *text = stream->get_last_error == NULL ? NULL
        : stream->get_last_error(stream);
    return text == NULL ? "no message" : text;
}

/* Take the column out of `values`: 0, or -1 with an exception. */
int column_open(const char *func, PyObject *values, arrow_source *src)
{
    int has = type_has(values, stream_name);
    if (has < 0)
        return -1;
    if (has) {
        PyObject *capsule = PyObject_CallMethodObjArgs(values, stream_name,
                                                       NULL);
        if (capsule == NULL)
            return -1;
        struct ArrowArrayStream *given = (struct ArrowArrayStream *)
            capsule_pointer(func, capsule, "arrow_array_stream");
        if (given != NULL && given->release == NULL) {
            PyErr_Format(PyExc_ValueError, "%s() argument 2 gave an Arrow "
                         "stream already released", func);
            given = NULL;
        }
        if (given != NULL) {
            /* Moved out: the capsule's destructor finds it released. */
            src->stream = *given;
            given->release = NULL;
        }
        Py_DECREF(capsule);
        if (given == NULL)
            return -1;

        struct ArrowSchema schema;
        memset(&schema, 0, sizeof schema);
        int failed = src->stream.get_schema(&src->stream, &schema);
        if (failed != 0) {
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_ValueError, "%s() argument 2: the Arrow "
                             "stream gave no schema (error %d: %s)", func,
                             failed, stream_error(&src->stream));
            return -1;
        }
        int kind = kind_of(func, &schema, &src->kind);
        if (schema.release != NULL)
            schema.release(&schema);
        return kind;
    }

    PyObject *pair = PyObject_CallMethodObjArgs(values, array_name, NULL);
    if (pair == NULL)
        return -1;
    if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2) {
        PyErr_Format(PyExc_ValueError, "%s() argument 2: __arrow_c_array__ "
                     "gave no pair of capsules", func);
        Py_DECREF(pair);
        return -1;
    }
    struct ArrowSchema *schema = (struct ArrowSchema *)capsule_pointer(
        func, PyTuple_GET_ITEM(pair, 0), "arrow_schema");
    struct ArrowArray *array = schema == NULL ? NULL
        : (struct ArrowArray *)capsule_pointer(func, PyTuple_GET_ITEM(pair, 1),
                                               "arrow_array");
    int result = -1;
    if (array != NULL && (schema->release == NULL || array->release == NULL))
        PyErr_Format(PyExc_ValueError, "%s() argument 2 gave an Arrow array "
                     "already released", func);
    else if (array != NULL && kind_of(func, schema, &src->kind) == 0) {
        src->array = *array;
        array->release = NULL;
        src->single = 1;
        result = 0;
    }
    /* The schema stays with its capsule, which releases it. */
    Py_DECREF(pair);
    return result;
}

/* ValueError for a malformed chunk: -1. */
static int malformed(const char *func, const char *what, long long at)
{
    if (at < 0)
        PyErr_Format(PyExc_ValueError, "%s() argument 2 is a malformed Arrow "
                     "array: %s", func, what);
    else
        PyErr_Format(PyExc_ValueError, "%s() argument 2 is a malformed Arrow "
                     "array: %s at value %lld", func, what, at);
    return -1;
}

/* Check the structure of the array against its format's layout and fill
 * *c: 0, or -1 with ValueError before anything of it is probed. */
static int check_chunk(const char *func, enum arrow_kind kind,
                       const struct ArrowArray *a, arrow_chunk *c,
                       int64_t **sizes_copy)
{
    memset(c, 0, sizeof *c);
    c->kind = kind;
    if (a->length < 0 || a->offset < 0 || a->offset > INT64_MAX - 1 - a->length)
        return malformed(func, "length or offset out of range", -1);
    if (a->n_children != 0 || a->dictionary != NULL)
        return malformed(func, "children or a dictionary for a string "
                         "column", -1);
    /* Validity, then offsets and data, or views, data buffers and their
     * sizes. */
    if (a->n_buffers < 3 || (kind != arrow_views && a->n_buffers != 3) ||
            a->buffers == NULL)
        return malformed(func, "wrong number of buffers", -1);
    if (a->null_count < -1 || a->null_count > a->length)
        return malformed(func, "null count out of range", -1);
    c->length = a->length;
    c->first = a->offset;
    c->limit = a->length;
    if (a->null_count != 0)
        c->validity = (const uint8_t *)a->buffers[0];
    if (c->validity == NULL && a->null_count > 0)
        return malformed(func, "nulls counted but no validity bitmap", -1);
    if (a->length == 0)
        return 0;

    int64_t first = a->offset, n = a->length;
    if (kind == arrow_offsets32 || kind == arrow_offsets64) {
        c->data = (const uint8_t *)a->buffers[2];
        int64_t low, high;
        if (kind == arrow_offsets32) {
            const int32_t *o = (const int32_t *)a->buffers[1];
            if (o == NULL)
                return malformed(func, "no offsets buffer", -1);
            c->offsets32 = o;
            if (o[first] < 0)
                return malformed(func, "offset below 0", 0);
            for (int64_t i = 0; i < n; i++) {
                if (o[first + i + 1] < o[first + i])
                    return malformed(func, "offsets going back", i);
            }
            low = o[first];
            high = o[first + n];
        }
        else {
            const int64_t *o = (const int64_t *)a->buffers[1];
            if (o == NULL)
                return malformed(func, "no offsets buffer", -1);
            c->offsets64 = o;
            if (o[first] < 0)
                return malformed(func, "offset below 0", 0);
            for (int64_t i = 0; i < n; i++) {
                if (o[first + i + 1] < o[first + i])
                    return malformed(func, "offsets going back", i);
            }
            /* A value longer than add takes ends the chunk's values there:
             * those before it are probed, then it is refused. */
            for (int64_t i = 0; i < n; i++) {
                if (o[first + i + 1] - o[first + i] > INT_MAX &&
                        arrow_valid(c, i)) {
                    c->limit = i;
                    break;
                }
            }
            low = o[first];
            high = o[first + n];
        }
        if (c->data == NULL && high > low)
            return malformed(func, "no data buffer", -1);
        c->low = low;
        c->high = high;
        return 0;
    }

    /* Views: the data buffers come between the views and the last buffer,
     * which holds their sizes. */
    int64_t buffers = a->n_buffers - 3;
    if (buffers > INT32_MAX)
        return malformed(func, "wrong number of buffers", -1);
    c->views = (const uint8_t *)a->buffers[1];
    c->variadic = (const uint8_t *const *)(a->buffers + 2);
    const int64_t *sizes = (const int64_t *)a->buffers[a->n_buffers - 1];
    if (c->views == NULL)
        return malformed(func, "no views buffer", -1);
    if (sizes == NULL && buffers > 0)
        return malformed(func, "no buffer sizes", -1);
    /* The sizes as they are now, for the reads after this check. */
    PyMem_Free(*sizes_copy);
    *sizes_copy = (int64_t *)PyMem_Malloc(((size_t)buffers + 1) *
                                          sizeof(int64_t));
    if (*sizes_copy == NULL) {
        PyErr_NoMemory();
        return -1;
    }
    if (buffers > 0)
        memcpy(*sizes_copy, sizes, (size_t)buffers * sizeof(int64_t));
    sizes = *sizes_copy;
    c->sizes = sizes;
    c->buffers = (int32_t)buffers;
    for (int64_t i = 0; i < n; i++) {
        if (!arrow_valid(c, i))
            continue;
        const uint8_t *view = c->views + 16 * (first + i);
        int32_t len, buffer, at;
        memcpy(&len, view, 4);
        if (len < 0)
            return malformed(func, "view of negative length", i);
        if (len <= 12)
            continue;
        memcpy(&buffer, view + 8, 4);
        memcpy(&at, view + 12, 4);
        if (buffer < 0 || buffer >= buffers)
            return malformed(func, "view of a buffer that is not there", i);
        if (at < 0 || (int64_t)at + len > sizes[buffer])
            return malformed(func, "view past the end of its buffer", i);
        if (c->variadic[buffer] == NULL)
            return malformed(func, "no data buffer", i);
    }
    return 0;
}

/* The next chunk, checked, in *c: 1, 0 at the end, -1 with an exception.
 * The chunk before is released first. */
int column_next(const char *func, arrow_source *src, arrow_chunk *c)
{
    if (src->single) {
        if (src->single == 2)
            return 0;
        src->single = 2;
    }
    else {
        if (src->array.release != NULL)
            src->array.release(&src->array);
        memset(&src->array, 0, sizeof src->array);
        int failed = src->stream.get_next(&src->stream, &src->array);
        if (failed != 0) {
            src->array.release = NULL;
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_ValueError, "%s() argument 2: the Arrow "
                             "stream failed (error %d: %s)", func, failed,
                             stream_error(&src->stream));
            return -1;
        }
        if (src->array.release == NULL)
            return 0;
    }
    return check_chunk(func, src->kind, &src->array, c, &src->sizes) < 0
        ? -1 : 1;
}

int sources_init(void)
{
    stream_name = PyUnicode_InternFromString("__arrow_c_stream__");
    array_name = PyUnicode_InternFromString("__arrow_c_array__");
    return stream_name == NULL || array_name == NULL ? -1 : 0;
}

template <int kind, bool nullable>
static int spans_of(const arrow_chunk *c, int64_t *at, int64_t end,
                    kernel_span *spans, int64_t *index, int room)
{
    int m = 0;
    int64_t i = *at;
    for (; i < end && m < room; i++) {
        if (nullable && !arrow_valid(c, i))
            continue;
        int64_t len;
        const uint8_t *bytes;
        if (kind == arrow_offsets32)
            bytes = arrow_span_of(c, c->offsets32[c->first + i],
                                  c->offsets32[c->first + i + 1], &len);
        else if (kind == arrow_offsets64)
            bytes = arrow_span_of(c, c->offsets64[c->first + i],
                                  c->offsets64[c->first + i + 1], &len);
        else
            bytes = arrow_value(c, i, &len);
        spans[m].bytes = (const char *)bytes;
        spans[m].len = (int)len;   /* below the chunk's limit: at most INT_MAX */
        index[m++] = i;
    }
    *at = i;
    return m;
}

int chunk_spans(const arrow_chunk *c, int64_t *at, int64_t end,
                kernel_span *spans, int64_t *index, int room)
{
    int nullable = c->validity != NULL;
    switch (c->kind) {
    case arrow_offsets32:
        return nullable
            ? spans_of<arrow_offsets32, true>(c, at, end, spans, index, room)
            : spans_of<arrow_offsets32, false>(c, at, end, spans, index, room);
    case arrow_offsets64:
        return nullable
            ? spans_of<arrow_offsets64, true>(c, at, end, spans, index, room)
            : spans_of<arrow_offsets64, false>(c, at, end, spans, index, room);
    default:
        return nullable
            ? spans_of<arrow_views, true>(c, at, end, spans, index, room)
            : spans_of<arrow_views, false>(c, at, end, spans, index, room);
    }
}

int chunk_batch(const arrow_chunk *c, int64_t begin, struct bloom_batch *batch)
{
    if (c->validity != NULL || c->kind == arrow_views)
        return 0;
    memset(batch, 0, sizeof *batch);
    if (c->kind == arrow_offsets32) {
        batch->layout = bloom_batch_offsets32;
        batch->offsets = c->offsets32 + c->first + begin;
    }
    else {
        batch->layout = bloom_batch_offsets64;
        batch->offsets = c->offsets64 + c->first + begin;
    }
    batch->data = c->data;
    batch->low = c->low;
    batch->high = c->high;
    return 1;
}
