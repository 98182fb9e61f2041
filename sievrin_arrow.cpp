/*
 * sievrin_arrow.cpp - update, check_many and count_present over an Arrow
 * column, and the boolean array (ArrowMask) that check_many answers with.
 *
 * The column comes through the Arrow PyCapsule interface: a stream
 * (__arrow_c_stream__, asked first) or one array (__arrow_c_array__).  The
 * structures are moved out of their capsules, so this module holds them,
 * and each is released once, when its values have been probed.  Every
 * chunk is checked whole before any of its values is probed; a stream's
 * later chunks are not asked for until the earlier ones are done (a stream
 * may be made as it is read, and buffering it would hold every chunk at
 * once), so a malformed chunk is refused after the chunks before it.
 *
 * Values are hashed in place from the exporter's buffers with the XXH64
 * that add hashes a str's UTF-8 or a bytes object with, so the bits are
 * those of a loop of add over the column's values.  Null values are
 * skipped by update and count_present, and answered null by check_many.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define BLOOM_INTERNAL   /* bloom_probe_hashes and its divisor cache */
#include "bloom.h"

#include "tarnel.h"
#include "sievrin_tools.h"
/* Of the bulk calls' shared parts only the naming of a failed item is
 * used here. */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#include "sievrin_bulk.h"
#pragma GCC diagnostic pop
#include "sievrin_arrow.h"
#include "sievrin_threads.h"
#include "sharded.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <atomic>
#include <climits>
#include <new>
#include <cstdlib>
#include <cstring>

/* --- the range work ------------------------------------------------------ */

/* Hashes a batch holds before the first half is probed, as the list path
 * does: the lines of the second half are fetched while the first is
 * tested. */
enum { arrow_batch = 64, arrow_run = 2 * arrow_batch };

template <int kind, bool nullable>
static long long probe_range(arrow_job *job, int64_t begin, int64_t end)
{
    const arrow_chunk *c = job->chunk;
    unsigned long long hashes[arrow_run];
    int64_t at[arrow_run];
    unsigned char found[arrow_run];
    unsigned char *answers = job->found;
    int add = job->add;
    int count = 0;
    long long present = 0;

    for (int64_t i = begin;; i++) {
        if (count == arrow_run || (i == end && count > 0)) {
            int n = i == end ? count : arrow_batch;
            if (job->probe(job->record, hashes, n, count - n, add,
                           job->divisor, add ? NULL : found) < 0) {
                job->unready = 1;
                return present;
            }
            if (!add) {
                for (int j = 0; j < n; j++)
                    present += found[j];
                if (answers != NULL) {
                    for (int j = 0; j < n; j++)
                        answers[at[j]] = found[j];
                }
            }
            count -= n;
            if (count > 0) {
                memmove(hashes, hashes + n, (size_t)count * sizeof hashes[0]);
                memmove(at, at + n, (size_t)count * sizeof at[0]);
            }
        }
        if (i == end)
            break;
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
        at[count] = i;
        hashes[count++] = XXH64(bytes, (size_t)len, BLOOM_SEED);
    }
    return present;
}

long long arrow_probe_range(arrow_job *job, int64_t begin, int64_t end)
{
    int nullable = job->chunk->validity != NULL;
    switch (job->chunk->kind) {
    case arrow_offsets32:
        return nullable ? probe_range<arrow_offsets32, true>(job, begin, end)
                        : probe_range<arrow_offsets32, false>(job, begin, end);
    case arrow_offsets64:
        return nullable ? probe_range<arrow_offsets64, true>(job, begin, end)
                        : probe_range<arrow_offsets64, false>(job, begin, end);
    default:
        return nullable ? probe_range<arrow_views, true>(job, begin, end)
                        : probe_range<arrow_views, false>(job, begin, end);
    }
}

enum { shard_piece = 2048 };

long long arrow_shard_range(arrow_shard_job *job, int64_t begin, int64_t end)
{
    const arrow_chunk *c = job->chunk;
    uint32_t shards = job->shards;
    int m = 0;
    for (int64_t i = begin; i < end; i++) {
        if (!arrow_valid(c, i))
            continue;
        int64_t len;
        const uint8_t *bytes = arrow_value(c, i, &len);
        job->index[m] = i;
        job->hashes[m++] = XXH64(bytes, (size_t)len, BLOOM_SEED);
    }

    /* In order of shard, each shard's values in the order taken. */
    int64_t *starts = job->starts;
    memset(starts, 0, ((size_t)shards + 1) * sizeof starts[0]);
    for (int j = 0; j < m; j++)
        starts[sharded_shard_of(job->hashes[j], shards) + 1]++;
    for (uint32_t s = 0; s < shards; s++)
        starts[s + 1] += starts[s];
    for (int j = 0; j < m; j++) {
        int64_t to = starts[sharded_shard_of(job->hashes[j], shards)]++;
        job->sorted[to] = job->hashes[j];
        job->sorted_index[to] = job->index[j];
    }

    unsigned char found[shard_piece];
    long long present = 0;
    int add = job->add;
    int64_t low = 0;
    for (uint32_t s = 0; s < shards; s++) {
        int64_t high = starts[s];   /* the end of shard s, after the moves */
        for (int64_t done = low; done < high; done += shard_piece) {
            int n = high - done < shard_piece ? (int)(high - done)
                                              : (int)shard_piece;
            if (job->probe(job->records[s], job->sorted + done, n,
                           (int)(high - done - n), add, job->divisors[s],
                           add ? NULL : found) < 0) {
                job->unready = 1;
                return present;
            }
            if (!add) {
                for (int j = 0; j < n; j++)
                    present += found[j];
                if (job->found != NULL) {
                    for (int j = 0; j < n; j++)
                        job->found[job->sorted_index[done + j]] = found[j];
                }
            }
        }
        low = high;
    }
    return present;
}

/* --- taking the column ------------------------------------------------- */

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

/* The column being read: a stream, or one array given once. */
typedef struct {
    struct ArrowArrayStream stream;   /* release NULL when there is none */
    struct ArrowArray array;          /* the chunk in hand, or released */
    int single;                       /* array holds the one array given */
    enum arrow_kind kind;
    int64_t *sizes;                   /* the chunk's view buffer sizes, as
                                         checked; PyMem_Malloc'd */
} arrow_source;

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

static void column_init(arrow_source *src)
{
    memset(src, 0, sizeof *src);
}

static void column_close(arrow_source *src)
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
static int column_open(const char *func, PyObject *values, arrow_source *src)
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
static int column_next(const char *func, arrow_source *src, arrow_chunk *c)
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

/* --- the answers of check_many ------------------------------------------ */

/* The bits of an ArrowMask, shared by the object and the arrays it has
 * exported, and freed by whichever lets go last: an exported array may be
 * released on any thread, without the interpreter's lock. */
typedef struct {
    long refs;                 /* atomic */
    int64_t length;
    int64_t null_count;
    int64_t room;              /* bits the buffers hold */
    uint8_t *values;           /* malloc'd */
    uint8_t *validity;         /* malloc'd; NULL when no value is null */
} mask_bits;

static void bits_drop(mask_bits *bits)
{
    if (bits != NULL && __atomic_sub_fetch(&bits->refs, 1,
                                           __ATOMIC_ACQ_REL) == 0) {
        free(bits->values);
        free(bits->validity);
        free(bits);
    }
}

/* Room for `more` bits: 0, or -1 with MemoryError. */
static int bits_reserve(mask_bits *bits, int64_t more)
{
    if (bits->length + more <= bits->room)
        return 0;
    int64_t room = bits->room < 4096 ? 4096 : bits->room;
    while (room < bits->length + more)
        room *= 2;
    size_t old = (size_t)(bits->room / 8), size = (size_t)(room / 8);
    uint8_t *values = (uint8_t *)realloc(bits->values, size);
    if (values == NULL) {
        PyErr_NoMemory();
        return -1;
    }
    bits->values = values;
    memset(values + old, 0, size - old);
    uint8_t *validity = (uint8_t *)realloc(bits->validity, size);
    if (validity == NULL) {
        PyErr_NoMemory();
        return -1;
    }
    bits->validity = validity;
    memset(validity + old, 0, size - old);
    bits->room = room;
    return 0;
}

/* The answers of the chunk's values [0, n) appended: found[i] for a
 * non-null value, null for a null one. */
static void bits_append(mask_bits *bits, const arrow_chunk *c,
                        const unsigned char *found, int64_t n)
{
    uint64_t at = (uint64_t)bits->length;
    for (int64_t i = 0; i < n; i++, at++) {
        if (!arrow_valid(c, i)) {
            bits->null_count++;
            continue;
        }
        bits->validity[at >> 3] |= (uint8_t)(1u << (at & 7));
        bits->values[at >> 3] |= (uint8_t)((found[i] & 1u) << (at & 7));
    }
    bits->length += n;
}

typedef struct {
    PyObject_HEAD
    mask_bits *bits;
} ArrowMask;

/* An exported array's own part: its buffer pointers and its hold on the
 * bits. */
typedef struct {
    const void *buffers[2];
    mask_bits *bits;
} mask_export;

static void export_release(struct ArrowArray *array)
{
    mask_export *e = (mask_export *)array->private_data;
    bits_drop(e->bits);
    free(e);
    array->release = NULL;
}

static void schema_release(struct ArrowSchema *schema)
{
    schema->release = NULL;
}

static void array_capsule_free(PyObject *capsule)
{
    struct ArrowArray *array = (struct ArrowArray *)PyCapsule_GetPointer(
        capsule, "arrow_array");
    if (array == NULL) {
        PyErr_WriteUnraisable(capsule);
        return;
    }
    if (array->release != NULL)
        array->release(array);
    free(array);
}

static void schema_capsule_free(PyObject *capsule)
{
    struct ArrowSchema *schema = (struct ArrowSchema *)PyCapsule_GetPointer(
        capsule, "arrow_schema");
    if (schema == NULL) {
        PyErr_WriteUnraisable(capsule);
        return;
    }
    if (schema->release != NULL)
        schema->release(schema);
    free(schema);
}

static PyObject *schema_capsule(void)
{
    struct ArrowSchema *schema = (struct ArrowSchema *)calloc(
        1, sizeof *schema);
    if (schema == NULL)
        return PyErr_NoMemory();
    schema->format = "b";
    schema->name = "";
    schema->flags = ARROW_FLAG_NULLABLE;
    schema->release = schema_release;
    PyObject *capsule = PyCapsule_New(schema, "arrow_schema",
                                      schema_capsule_free);
    if (capsule == NULL)
        free(schema);
    return capsule;
}

static PyObject *mask_c_array(ArrowMask *self, PyObject *args,
                              PyObject *kwargs)
{
    static const char *keywords[] = {"requested_schema", NULL};
    PyObject *requested = Py_None;
    /* The answers are booleans only: a requested schema is not followed,
     * which the interface allows. */
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:__arrow_c_array__",
                                     (char **)keywords, &requested))
        return NULL;
    PyObject *schema = schema_capsule();
    if (schema == NULL)
        return NULL;
    struct ArrowArray *array = (struct ArrowArray *)calloc(1, sizeof *array);
    mask_export *e = (mask_export *)malloc(sizeof *e);
    if (array == NULL || e == NULL) {
        free(array);
        free(e);
        Py_DECREF(schema);
        return PyErr_NoMemory();
    }
    mask_bits *bits = self->bits;
    __atomic_add_fetch(&bits->refs, 1, __ATOMIC_RELAXED);
    e->bits = bits;
    e->buffers[0] = bits->null_count > 0 ? bits->validity : NULL;
    e->buffers[1] = bits->values;
    array->length = bits->length;
    array->null_count = bits->null_count;
    array->offset = 0;
    array->n_buffers = 2;
    array->n_children = 0;
    array->buffers = e->buffers;
    array->release = export_release;
    array->private_data = e;
    PyObject *capsule = PyCapsule_New(array, "arrow_array",
                                      array_capsule_free);
    if (capsule == NULL) {
        export_release(array);
        free(array);
        Py_DECREF(schema);
        return NULL;
    }
    return Py_BuildValue("(NN)", schema, capsule);
}

static PyObject *mask_c_schema(ArrowMask *self, PyObject *unused)
{
    (void)self;
    (void)unused;
    return schema_capsule();
}

static Py_ssize_t mask_len(ArrowMask *self)
{
    return (Py_ssize_t)self->bits->length;
}

static PyObject *mask_repr(ArrowMask *self)
{
    return PyUnicode_FromFormat("<sievrin_tools.ArrowMask of %lld values, "
                                "%lld null>", (long long)self->bits->length,
                                (long long)self->bits->null_count);
}

static void mask_dealloc(ArrowMask *self)
{
    bits_drop(self->bits);
    PyObject_Free(self);
}

static PyObject *mask_new_type(PyTypeObject *type, PyObject *args,
                               PyObject *kwargs)
{
    (void)type;
    (void)args;
    (void)kwargs;
    PyErr_SetString(PyExc_TypeError, "cannot create "
                    "'sievrin_tools.ArrowMask' instances: check_many makes "
                    "them");
    return NULL;
}

static PyMethodDef mask_methods[] = {
    {"__arrow_c_array__", (PyCFunction)(void (*)(void))mask_c_array,
     METH_VARARGS | METH_KEYWORDS,
     "__arrow_c_array__($self, /, requested_schema=None)\n--\n\n"
     "The answers as an Arrow boolean array (schema and array capsules),\n"
     "sharing the mask's buffers."},
    {"__arrow_c_schema__", (PyCFunction)mask_c_schema, METH_NOARGS,
     "__arrow_c_schema__($self, /)\n--\n\n"
     "The Arrow schema of the answers: a boolean column."},
    {NULL, NULL, 0, NULL}
};

static PySequenceMethods mask_as_sequence = {
    .sq_length = (lenfunc)mask_len,
    .sq_concat = NULL, .sq_repeat = NULL, .sq_item = NULL,
    .was_sq_slice = NULL, .sq_ass_item = NULL, .was_sq_ass_slice = NULL,
    .sq_contains = NULL, .sq_inplace_concat = NULL,
    .sq_inplace_repeat = NULL,
};

/* Slots left out of the initialiser are empty. */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
static PyTypeObject mask_type = {
    .ob_base = PyVarObject_HEAD_INIT(NULL, 0)
    .tp_name = "sievrin_tools.ArrowMask",
    .tp_basicsize = sizeof(ArrowMask),
    .tp_dealloc = (destructor)mask_dealloc,
    .tp_repr = (reprfunc)mask_repr,
    .tp_as_sequence = &mask_as_sequence,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = "check_many's answers for an Arrow column: an Arrow boolean\n"
              "array, null where the value was null, given through\n"
              "__arrow_c_array__ (pyarrow.array(mask), polars.Series(mask)).",
    .tp_methods = mask_methods,
    .tp_new = mask_new_type,
};
#pragma GCC diagnostic pop

int arrow_add_type(PyObject *module)
{
    stream_name = PyUnicode_InternFromString("__arrow_c_stream__");
    array_name = PyUnicode_InternFromString("__arrow_c_array__");
    if (stream_name == NULL || array_name == NULL ||
            PyType_Ready(&mask_type) < 0)
        return -1;
    Py_INCREF(&mask_type);
    if (PyModule_AddObject(module, "ArrowMask", (PyObject *)&mask_type) < 0) {
        Py_DECREF(&mask_type);
        return -1;
    }
    return 0;
}

/* --- the calls ---------------------------------------------------------- */

/* Values probed between two looks at the filter and at signals. */
enum { arrow_span = 1 << 16 };

/* The filter's records for the next span: settled (the values other bulk
 * calls hold go first), ready, read again since Python code may have
 * re-initialised a filter.  0, or -1 with ValueError. */
static int take_records(const char *func, PyObject *filter, int sharded,
                        struct bloom **records, struct bloom_divisor **divisors)
{
    Py_ssize_t n = 1;
    Tarnel *const *members = sharded ? sharded_members(filter, &n)
                                     : (Tarnel *const *)&filter;
    for (Py_ssize_t i = 0; i < n; i++) {
        struct bloom *record = members[i]->bloom_filter;
        tarnel_settle(record);
        if (!record->ready) {
            if (sharded)
                PyErr_Format(PyExc_ValueError, "%s() argument 1 has a shard "
                             "(%zd) that is not ready", func, i);
            else
                PyErr_Format(PyExc_ValueError, "%s() argument 1 is a filter "
                             "that is not ready", func);
            return -1;
        }
        records[i] = record;
        divisors[i] = divisor_of(record);
    }
    return 0;
}

/*
 * A span of a chunk on the workers: each takes pieces of it in turn and
 * probes them with the shared kernel (an atomic OR a bit), over copies of
 * the records taken when the span began; the team's links on the records
 * keep every other reader and writer waiting meanwhile.
 */
enum { arrow_threaded_span = 1 << 20, arrow_piece = 4096 };

struct arrow_threaded : malloc_allocated {
    const arrow_chunk *chunk;
    int64_t base;                   /* the span's first value */
    int add;
    int sharded;
    uint32_t shards;
    unsigned char *found;
    struct bloom *records = nullptr;    /* copies, one a member */
    struct bloom_divisor *divisors = nullptr;
    struct bloom **record_at = nullptr; /* &records[i], for arrow_shard_job */
    struct bloom_divisor **divisor_at = nullptr;
    std::atomic<long long> present;
    std::atomic<int> unready;
    /* A sharded filter's buffers for a piece, a set for each worker (kept
     * off the workers' stacks, which a piece's would fill): hashes and
     * sorted, index and sorted_index, arrow_piece each, then shards + 1
     * starts.  malloc'd, as is the array of them; NULL until the team is
     * made. */
    void **scratch = nullptr;
    int scratch_sets = 0;
};

/* The bytes of a worker's scratch set for `shards` shards. */
static size_t scratch_bytes(uint32_t shards)
{
    return 2 * arrow_piece * sizeof(unsigned long long) +
        (2 * (size_t)arrow_piece + shards + 1) * sizeof(int64_t);
}

static int probe_shared(struct bloom *bloom, const unsigned long long *hashes,
                        int count, int ahead, int add,
                        struct bloom_divisor *divisor, unsigned char *found)
{
    return bloom_probe_hashes_shared(bloom, hashes, count, ahead, add,
                                     divisor, found);
}

static void arrow_piece_work(void *arg, int worker, Py_ssize_t begin,
                             Py_ssize_t end)
{
    arrow_threaded *t = (arrow_threaded *)arg;
    int64_t from = t->base + begin, to = t->base + end;
    long long present;
    int unready;
    if (!t->sharded) {
        arrow_job job = {t->chunk, &t->records[0], &t->divisors[0], t->add,
                         t->found, probe_shared, 0};
        present = arrow_probe_range(&job, from, to);
        unready = job.unready;
    }
    else {
        /* Buffers of the worker's own for the piece. */
        char *set = (char *)t->scratch[worker];
        unsigned long long *hashes = (unsigned long long *)set;
        int64_t *index = (int64_t *)(hashes + 2 * arrow_piece);
        int64_t *starts = index + 2 * arrow_piece;
        arrow_shard_job job;
        memset(&job, 0, sizeof job);
        job.chunk = t->chunk;
        job.records = t->record_at;
        job.divisors = t->divisor_at;
        job.shards = t->shards;
        job.add = t->add;
        job.found = t->found;
        job.probe = probe_shared;
        job.hashes = hashes;
        job.sorted = hashes + arrow_piece;
        job.index = index;
        job.sorted_index = index + arrow_piece;
        job.starts = starts;
        present = arrow_shard_range(&job, from, to);
        unready = job.unready;
    }
    t->present.fetch_add(present, std::memory_order_relaxed);
    if (unready)
        t->unready.store(1, std::memory_order_relaxed);
}

PyObject *arrow_bulk(const char *func, PyObject *const *args,
                     enum bulk_mode mode, PyObject *threads)
{
    PyObject *filter = args[0];
    int sharded = is_sharded(filter);
    Py_ssize_t n = 1;
    if (sharded) {
        if (ready_shards(filter, func, 1, &n) == NULL)
            return NULL;
    }
    else if (ready_record(filter, func, 1) == NULL)
        return NULL;
    Tarnel *const *members = sharded ? sharded_members(filter, &n)
                                     : (Tarnel *const *)&args[0];
    unsigned long long filter_bytes = 0;
    for (Py_ssize_t i = 0; i < n; i++)
        filter_bytes += (uint32_t)members[i]->bloom_filter->bytes;
    /* The values are read in place by the workers: only the chunks' sizes
     * are not known beforehand. */
    int thread_count = threads_count(func, threads, -1, filter_bytes,
                                     mode == bulk_update, 0);
    if (thread_count < 0)
        return NULL;
    probe_team *team = NULL;
    team_link *links = NULL;
    arrow_threaded *work = NULL;

    PyObject *result = NULL;
    mask_bits *bits = NULL;
    unsigned char *found = NULL;
    int64_t found_room = 0;
    long long present = 0;
    int64_t taken = 0;   /* values of the chunks before this one */
    arrow_shard_job shard;
    memset(&shard, 0, sizeof shard);
    struct bloom **records = (struct bloom **)PyMem_Malloc(
        (size_t)n * sizeof(struct bloom *));
    struct bloom_divisor **divisors = (struct bloom_divisor **)PyMem_Malloc(
        (size_t)n * sizeof(struct bloom_divisor *));
    arrow_source src;
    column_init(&src);
    /* The filter and the column are the caller's; the filter is held so
     * that Python code run by the stream cannot free it. */
    Py_INCREF(filter);
    if (records == NULL || divisors == NULL) {
        PyErr_NoMemory();
        goto done;
    }
    if (thread_count > 1) {
        links = (team_link *)PyMem_Calloc((size_t)n, sizeof(team_link));
        work = new (std::nothrow) arrow_threaded;
        if (links == NULL || work == NULL) {
            PyErr_NoMemory();
            goto done;
        }
        work->records = (struct bloom *)PyMem_Malloc((size_t)n *
                                                     sizeof(struct bloom));
        work->divisors = (struct bloom_divisor *)PyMem_Malloc(
            (size_t)n * sizeof(struct bloom_divisor));
        work->record_at = (struct bloom **)PyMem_Malloc(
            (size_t)n * sizeof(struct bloom *));
        work->divisor_at = (struct bloom_divisor **)PyMem_Malloc(
            (size_t)n * sizeof(struct bloom_divisor *));
        if (work->records == NULL || work->divisors == NULL ||
                work->record_at == NULL || work->divisor_at == NULL) {
            PyErr_NoMemory();
            goto done;
        }
        for (Py_ssize_t i = 0; i < n; i++) {
            work->record_at[i] = &work->records[i];
            work->divisor_at[i] = &work->divisors[i];
        }
        work->sharded = sharded;
        work->shards = (uint32_t)n;
        work->add = mode == bulk_update;
    }
    if (sharded) {
        shard.hashes = (unsigned long long *)PyMem_Malloc(
            2 * arrow_shard_span * sizeof(unsigned long long));
        shard.index = (int64_t *)PyMem_Malloc(
            2 * arrow_shard_span * sizeof(int64_t));
        shard.starts = (int64_t *)PyMem_Malloc(((size_t)n + 1) *
                                               sizeof(int64_t));
        if (shard.hashes == NULL || shard.index == NULL ||
                shard.starts == NULL) {
            PyErr_NoMemory();
            goto done;
        }
        shard.sorted = shard.hashes + arrow_shard_span;
        shard.sorted_index = shard.index + arrow_shard_span;
        shard.shards = (uint32_t)n;
        shard.add = mode == bulk_update;
        shard.probe = bloom_probe_hashes;
    }
    if (mode == bulk_check) {
        bits = (mask_bits *)calloc(1, sizeof *bits);
        if (bits == NULL) {
            PyErr_NoMemory();
            goto done;
        }
        bits->refs = 1;
        if (bits_reserve(bits, 1) < 0)
            goto done;
    }
    if (column_open(func, args[1], &src) < 0)
        goto done;

    for (;;) {
        arrow_chunk chunk;
        int got = column_next(func, &src, &chunk);
        if (got < 0)
            goto done;
        if (got == 0)
            break;
        if (mode == bulk_check) {
            if (bits_reserve(bits, chunk.length) < 0)
                goto done;
            if (chunk.length > found_room) {
                PyMem_Free(found);
                found = (unsigned char *)PyMem_Malloc((size_t)chunk.length);
                if (found == NULL) {
                    found_room = 0;
                    PyErr_NoMemory();
                    goto done;
                }
                found_room = chunk.length;
            }
        }
        /* A chunk of a few pieces is probed on this thread: starting the
         * workers would cost more. */
        int threaded = work != NULL && chunk.limit >= 4 * arrow_piece;
        if (threaded && team == NULL) {
            team = team_new(thread_count);
            if (team == NULL) {
                threaded = 0;
                thread_count = 1;   /* none to be had: this thread probes */
            }
            else {
                for (Py_ssize_t i = 0; i < n; i++)
                    team_link_on(&links[i], members[i], team);
                if (sharded) {
                    int sets = team_size(team);
                    work->scratch = (void **)calloc((size_t)sets,
                                                    sizeof(void *));
                    if (work->scratch == NULL) {
                        PyErr_NoMemory();
                        goto done;
                    }
                    work->scratch_sets = sets;
                    for (int i = 0; i < sets; i++) {
                        work->scratch[i] = malloc(
                            scratch_bytes(work->shards));
                        if (work->scratch[i] == NULL) {
                            PyErr_NoMemory();
                            goto done;
                        }
                    }
                }
            }
        }
        int64_t span = threaded ? (int64_t)arrow_threaded_span
                       : sharded ? (int64_t)arrow_shard_span
                                 : (int64_t)arrow_span;
        for (int64_t begin = 0; begin < chunk.limit; begin += span) {
            int64_t end = chunk.limit - begin < span ? chunk.limit
                                                     : begin + span;
            if (take_records(func, filter, sharded, records, divisors) < 0)
                goto done;
            int unready;
            if (threaded) {
                for (Py_ssize_t i = 0; i < n; i++) {
                    work->records[i] = *records[i];
                    bloom_divisor_fill(&work->divisors[i], records[i]);
                }
                work->chunk = &chunk;
                work->base = begin;
                work->found = found;
                work->present.store(0, std::memory_order_relaxed);
                work->unready.store(0, std::memory_order_relaxed);
                team_run(team, arrow_piece_work, work, end - begin,
                         arrow_piece);
                present += work->present.load(std::memory_order_relaxed);
                unready = work->unready.load(std::memory_order_relaxed);
            }
            else if (sharded) {
                shard.chunk = &chunk;
                shard.records = records;
                shard.divisors = divisors;
                shard.found = found;
                present += arrow_shard_range(&shard, begin, end);
                unready = shard.unready;
            }
            else {
                arrow_job job = {&chunk, records[0], divisors[0],
                                 mode == bulk_update, found,
                                 bloom_probe_hashes, 0};
                present += arrow_probe_range(&job, begin, end);
                unready = job.unready;
            }
            if (unready) {
                /* take_records found it ready and nothing ran since. */
                PyErr_Format(PyExc_SystemError, "%s(): a filter became "
                             "unready mid-probe", func);
                goto done;
            }
            if (PyErr_CheckSignals() < 0)
                goto done;
        }
        if (chunk.limit < chunk.length) {
            /* The values before it are in; the long one is refused as add
             * refuses it. */
            PyErr_SetString(PyExc_OverflowError,
                            "value is longer than 2147483647 bytes");
            name_item((Py_ssize_t)(taken + chunk.limit));
            goto done;
        }
        if (mode == bulk_check)
            bits_append(bits, &chunk, found, chunk.length);
        taken += chunk.length;
    }

    if (mode == bulk_update) {
        Py_INCREF(Py_None);
        result = Py_None;
    }
    else if (mode == bulk_count)
        result = PyLong_FromLongLong(present);
    else {
        ArrowMask *mask = PyObject_New(ArrowMask, &mask_type);
        if (mask != NULL) {
            if (bits->null_count == 0) {
                free(bits->validity);
                bits->validity = NULL;
            }
            mask->bits = bits;
            bits = NULL;
            result = (PyObject *)mask;
        }
    }

done:
    if (team != NULL) {
        for (Py_ssize_t i = 0; i < n; i++)
            team_link_off(&links[i]);
        team_free(team);
    }
    if (work != NULL) {
        for (int i = 0; i < work->scratch_sets; i++)
            free(work->scratch[i]);
        free(work->scratch);
        PyMem_Free(work->records);
        PyMem_Free(work->divisors);
        PyMem_Free(work->record_at);
        PyMem_Free(work->divisor_at);
        delete work;
    }
    PyMem_Free(links);
    column_close(&src);
    bits_drop(bits);
    PyMem_Free(found);
    PyMem_Free(shard.hashes);
    PyMem_Free(shard.index);
    PyMem_Free(shard.starts);
    PyMem_Free(records);
    PyMem_Free(divisors);
    Py_DECREF(filter);
    return result;
}
