/*
 * sievrin_arrow.cpp - update, check_many and count_present over an Arrow
 * column (sievrin_arrow.h), and the boolean array (ArrowMask) that
 * check_many answers with.
 *
 * The column is read chunk by chunk (sievrin_sources.cpp), and each chunk
 * a span at a time: the records are taken (settled, ready) with the lock
 * held, the span is marked in flight and its values hashed in place from
 * the exporter's buffers and probed with the lock released (the runner),
 * on this thread or on the team, with the XXH64 that add hashes a str's
 * UTF-8 or a bytes object with, so the bits are those of a loop of add
 * over the column's values (an integer's: its little-endian bytes at the
 * column's width; a dictionary's: its value's, hashed once by the
 * source).  Null values are skipped by update and
 * count_present, and answered null by check_many.  Between spans pending
 * signals are handled and the records taken again.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define BLOOM_INTERNAL
#include "bloom.h"

#include "tarnel.h"
#include "sievrin_view.h"
#include "sievrin_sources.h"
#include "sievrin_runner.h"
#include "sievrin_kernel.h"
#include "sievrin_arrow.h"
#include "sievrin_answers.h"
#include "sharded.h"

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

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
    int64_t i = 0;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    if (c->validity == NULL && (at & 7) == 0) {
        /* No nulls, on a byte boundary: eight answers (bytes of 0 or 1,
         * read as one little-endian word) become one byte of the mask by
         * a multiplication that gathers bit 0 of byte i into bit i of
         * the top byte, and the validity bytes are all set.  A serial
         * pass after the workers, so it is kept short. */
        int64_t whole = n & ~(int64_t)7;
        for (; i < whole; i += 8) {
            uint64_t eight;
            memcpy(&eight, found + i, 8);
            bits->values[(at + (uint64_t)i) >> 3] =
                (uint8_t)(((eight & 0x0101010101010101ull) *
                           0x0102040810204080ull) >> 56);
        }
        memset(bits->validity + (at >> 3), 0xff, (size_t)(whole >> 3));
        at += (uint64_t)whole;
    }
#endif
    for (; i < n; i++, at++) {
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
    if (PyType_Ready(&mask_type) < 0)
        return -1;
    Py_INCREF(&mask_type);
    if (PyModule_AddObject(module, "ArrowMask", (PyObject *)&mask_type) < 0) {
        Py_DECREF(&mask_type);
        return -1;
    }
    return 0;
}

/* --- the calls ---------------------------------------------------------- */

/* Values probed between two looks at the filter and at signals: on this
 * thread, and on the team, which the calling thread then waits for (its
 * slowest worker): 4M values (about 12 ms on 8 threads over a filter past
 * the caches) keep that wait rare beside the work (on 8 threads of a
 * shared machine, over 10M values and a 100M-entry filter, spans of 4M
 * took 0.90 (update) and 0.81 (check_many) of the time that spans of 1M
 * took, in an A/B).  A chunk of fewer than team_min values is not
 * worth the team's start.  A sharded span is grouped by shard shard_room
 * values at a time on this thread, so that each shard's probes stay
 * together; the team's workers group a piece at a time. */
enum { one_span = 1 << 16, team_span = 1 << 22, team_grain = 4096,
       team_min = 4 * team_grain, shard_room = 1 << 16 };

/* Room for a batch of a chunk's values: their spans, their indices in the
 * chunk, their answers, and the kernel's scratch. */
typedef struct {
    kernel_span *spans;
    int64_t *index;
    unsigned char *answers;
    kernel_scratch scratch;
} span_room;

/* One span of a chunk: the values [base + begin, base + end) of the work's
 * range, probed into copies of the records taken when it began. */
struct span_job : malloc_allocated {
    const arrow_chunk *chunk = nullptr;
    int64_t base = 0;
    kernel_target target;
    unsigned char *found = nullptr;   /* check: found[i] for value i */
    span_room room;                   /* the calling thread's */
    span_room *rooms = nullptr;       /* the team's, one a worker (kept off
                                         their stacks); PyMem_Malloc'd */
    int nrooms = 0;
    std::atomic<long long> present{0};
    std::atomic<int> unready{0};
};

/* Hash and probe the non-null values [from, to) of the chunk: on one
 * record a chunk of offsets with no nulls as it lies; any other a batch
 * of the room at a time, gathered into spans (the valid values only), the
 * answers going back to the values' places. */
static void probe_values(span_job *job, int64_t from, int64_t to,
                         span_room *room)
{
    long long present = 0;
    int unready = 0;
    struct bloom_batch batch;
    if (!job->target.sharded && chunk_batch(job->chunk, from, &batch)) {
        present = kernel_direct(&job->target, &batch, to - from,
                                job->found != NULL ? job->found + from
                                                   : NULL);
        unready = present < 0;
    }
    else {
        unsigned char *answers = job->found != NULL ? room->answers : NULL;
        for (int64_t at = from; at < to;) {
            int m = chunk_spans(job->chunk, &at, to, room->spans,
                                room->index, room->scratch.room);
            if (m == 0)
                continue;
            long long got = kernel_batch(&job->target, room->spans, m,
                                         answers, &room->scratch);
            if (got < 0) {
                unready = 1;
                break;
            }
            present += got;
            if (answers != NULL) {
                for (int j = 0; j < m; j++)
                    job->found[room->index[j]] = answers[j];
            }
        }
    }
    if (unready)
        job->unready.store(1, std::memory_order_relaxed);
    else
        job->present.fetch_add(present, std::memory_order_relaxed);
}

static void span_work(void *arg, int worker, Py_ssize_t begin,
                      Py_ssize_t end)
{
    span_job *job = (span_job *)arg;
    probe_values(job, job->base + begin, job->base + end,
                 job->target.shared ? &job->rooms[worker] : &job->room);
}

/* A thread's room for `values` at a time: 0, or -1 with MemoryError. */
static int room_new(span_room *room, int values)
{
    room->spans = (kernel_span *)PyMem_Malloc((size_t)values *
                                              sizeof(kernel_span));
    room->index = (int64_t *)PyMem_Malloc((size_t)values * sizeof(int64_t));
    room->answers = (unsigned char *)PyMem_Malloc((size_t)values);
    if (room->spans == NULL || room->index == NULL || room->answers == NULL ||
            kernel_scratch_new(&room->scratch, values) < 0) {
        PyMem_Free(room->spans);
        PyMem_Free(room->index);
        PyMem_Free(room->answers);
        room->spans = NULL;
        room->index = NULL;
        room->answers = NULL;
        PyErr_NoMemory();
        return -1;
    }
    return 0;
}

static void room_free(span_room *room)
{
    if (room->spans == NULL)
        return;
    PyMem_Free(room->spans);
    PyMem_Free(room->index);
    PyMem_Free(room->answers);
    kernel_scratch_free(&room->scratch);
}

/* The records for the next span, into the job's copies: settled (the
 * values other bulk calls hold go first, and none of theirs is in flight),
 * ready, read again since Python code may have re-initialised a filter.
 * 0, or -1 with ValueError. */
static int take_records(const char *func, filter_view *view, runner *r,
                        struct bloom *records, struct bloom_divisor *divisors)
{
    runner_settle_others(r);
    if (view_members_ready(view, func, 1, 0) < 0)
        return -1;
    for (Py_ssize_t i = 0; i < view->n; i++) {
        struct bloom *record = view->members[i]->bloom_filter;
        records[i] = *record;
        bloom_divisor_fill(&divisors[i], record);
    }
    return 0;
}

PyObject *arrow_bulk(const char *func, const filter_view *taken,
                     PyObject *values, PyObject *column, enum bulk_mode mode,
                     PyObject *threads)
{
    /* The view is the call's own: its members are read again for each
     * span. */
    filter_view view = *taken;
    if (!view.sharded)
        view.members = (Tarnel *const *)&view.obj;
    Py_ssize_t n = view.n;
    int add = mode == bulk_update;
    /* The values are read in place by the workers: only the chunks' sizes
     * are not known beforehand. */
    int thread_count = threads_count(func, threads, -1, view_bytes(&view),
                                     add, 0);
    if (thread_count < 0)
        return NULL;

    PyObject *result = NULL;
    PyObject *filter = view.obj;
    runner *one = NULL, *team = NULL;
    span_job *job = NULL;
    struct bloom *records = NULL;
    struct bloom_divisor *divisors = NULL;
    struct bloom **record_at = NULL;
    struct bloom_divisor **divisor_at = NULL;
    mask_bits *bits = NULL;
    unsigned char *found = NULL;
    int64_t found_room = 0;
    long long present = 0;
    int64_t taken_values = 0;   /* values of the chunks before this one */
    PyObject *model = NULL;   /* what the answer is made like, if not
                                 values */
    arrow_source src;
    column_init(&src);
    /* The filter and the column are the caller's; the filter is held so
     * that Python code run by the stream cannot free it. */
    Py_INCREF(filter);
    job = new (std::nothrow) span_job;
    records = (struct bloom *)PyMem_Malloc((size_t)n * sizeof(struct bloom));
    divisors = (struct bloom_divisor *)PyMem_Malloc(
        (size_t)n * sizeof(struct bloom_divisor));
    record_at = (struct bloom **)PyMem_Malloc((size_t)n *
                                              sizeof(struct bloom *));
    divisor_at = (struct bloom_divisor **)PyMem_Malloc(
        (size_t)n * sizeof(struct bloom_divisor *));
    if (job == NULL || records == NULL || divisors == NULL ||
            record_at == NULL || divisor_at == NULL) {
        PyErr_NoMemory();
        goto done;
    }
    job->room.spans = NULL;
    for (Py_ssize_t i = 0; i < n; i++) {
        record_at[i] = &records[i];
        divisor_at[i] = &divisors[i];
    }
    job->target = {record_at, divisor_at, (uint32_t)n, view.sharded, add, 0};
    if (room_new(&job->room, view.sharded ? (int)shard_room
                                          : (int)kernel_piece) < 0)
        goto done;
    one = runner_new(1);
    if (one == NULL || runner_link(one, view.members, n, !add) < 0)
        goto done;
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
    if (column_open(func, values, column, &src) < 0)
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
        int threaded = thread_count > 1 && chunk.limit >= team_min;
        if (threaded && team == NULL) {
            team = runner_new(thread_count);
            if (team == NULL || runner_link(team, view.members, n, !add) < 0)
                goto done;
            int sets = runner_threads(team);
            job->rooms = (span_room *)PyMem_Calloc((size_t)sets,
                                                   sizeof(span_room));
            if (job->rooms == NULL) {
                PyErr_NoMemory();
                goto done;
            }
            for (; job->nrooms < sets; job->nrooms++) {
                if (room_new(&job->rooms[job->nrooms], view.sharded
                             ? (int)team_grain : (int)kernel_piece) < 0)
                    goto done;
            }
        }
        if (threaded && runner_threads(team) < 2) {
            threaded = 0;
            thread_count = 1;   /* none to be had: this thread probes */
        }
        runner *r = threaded ? team : one;
        int64_t span = threaded ? (int64_t)team_span : (int64_t)one_span;
        job->chunk = &chunk;
        job->found = found;
        job->target.shared = threaded;
        for (int64_t begin = 0; begin < chunk.limit; begin += span) {
            int64_t end = chunk.limit - begin < span ? chunk.limit
                                                     : begin + span;
            if (take_records(func, &view, r, records, divisors) < 0)
                goto done;
            job->base = begin;
            job->present.store(0, std::memory_order_relaxed);
            runner_run(r, span_work, job, end - begin, team_grain);
            present += job->present.load(std::memory_order_relaxed);
            if (job->unready.load(std::memory_order_relaxed)) {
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
            name_item((Py_ssize_t)(taken_values + chunk.limit));
            goto done;
        }
        if (mode == bulk_check)
            bits_append(bits, &chunk, found, chunk.length);
        taken_values += chunk.length;
    }

    if (mode == bulk_update) {
        Py_INCREF(Py_None);
        result = Py_None;
    }
    else if (mode == bulk_count)
        result = PyLong_FromLongLong(present);
    else if (src.numbers.obj != NULL) {
        /* A NumPy array is answered with a list, as when it was read item
         * by item. */
        result = PyList_New((Py_ssize_t)bits->length);
        for (int64_t i = 0; result != NULL && i < bits->length; i++) {
            PyObject *answer = (bits->values[i >> 3] >> (i & 7)) & 1
                ? Py_True : Py_False;
            Py_INCREF(answer);
            PyList_SET_ITEM(result, (Py_ssize_t)i, answer);
        }
    }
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
    /* A pandas frame's column was read as its Series, which the answer
     * takes the kind (and the index) of. */
    if (src.held != NULL) {
        model = src.held;
        Py_INCREF(model);
    }
    runner_free(team);
    runner_free(one);
    if (job != NULL) {
        room_free(&job->room);
        for (int i = 0; i < job->nrooms; i++)
            room_free(&job->rooms[i]);
        PyMem_Free(job->rooms);
        delete job;
    }
    column_close(&src);
    bits_drop(bits);
    PyMem_Free(found);
    PyMem_Free(records);
    PyMem_Free(divisors);
    PyMem_Free(record_at);
    PyMem_Free(divisor_at);
    Py_DECREF(filter);
    if (result != NULL && mode == bulk_check) {
        /* Given in the column's own kind once nothing is held. */
        PyObject *answer = model != NULL ? answer_like(model, result)
            : column != NULL ? answer_like_column(values, column, result)
            : answer_like(values, result);
        Py_DECREF(result);
        result = answer;
    }
    Py_XDECREF(model);
    return result;
}
