/*
 * sievrin_sources.h - where the values of sievrin_tools' bulk calls come
 * from: a list, a tuple or an iterator, taken a value at a time with the
 * interpreter's lock held, and a column, read a chunk at a time in place,
 * its values given as byte spans (or, for a dictionary, as the hashes of
 * its values) that any thread may read.  A column is an Arrow array or
 * stream of strings, binaries, integers, fixed_size_binary or a dictionary
 * of these; a frame's column named by column= (the child of an Arrow
 * struct, the others released unread; a pandas frame's Series; a Polars
 * LazyFrame's streaming batches); or a NumPy integer array's buffer.  One
 * decoding step, the check of each chunk, turns every encoding into what
 * the kernel loops over.  Each source keeps its own rules: when Python
 * code may run (a list's value is hashed or copied before the next
 * conversion; a stream's next chunk is asked for only once the last is
 * done), what is refused before anything is probed (a malformed chunk, a
 * value over 2 GiB, a type not taken), and nulls.  A new kind of input is
 * a new source here.  C++, for inclusion after <Python.h>, bloom.h with
 * BLOOM_INTERNAL defined, and tarnel.h.  Called by the bulk calls; takes
 * nothing from the other rooms.
 */
#ifndef SIEVRIN_SOURCES_H
#define SIEVRIN_SOURCES_H

#include <climits>
#include <cstdint>
#include <cstring>

#include "sievrin_kernel.h"   /* kernel_span: what a source gives */

/* --- a list, a tuple or an iterator --------------------------------------- */

/* Where the values come from: an exact list or tuple, read by index (its
 * length read again for every item, since a conversion may change it), or
 * an iterator. */
typedef struct {
    PyObject *seq;    /* borrowed from the call's arguments, or NULL */
    PyObject *iter;   /* owned, or NULL */
    Py_ssize_t taken; /* items handed out so far */
} source;

static inline int source_open(source *src, PyObject *values)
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

/* 1 with the next item in *item, 0 at the end, -1 with an exception.  An
 * item of a list or tuple is borrowed (*owned 0): the caller takes a
 * reference before any Python code can run; an iterator's is owned. */
static inline int source_next(source *src, PyObject **item, int *owned)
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
        *owned = 0;
    }
    else {
        *item = PyIter_Next(src->iter);
        if (*item == NULL)
            return PyErr_Occurred() ? -1 : 0;
        *owned = 1;
    }
    src->taken++;
    return 1;
}

/* Add "(values item N)" to the pending exception raised by the conversion
 * of item `index`: a new exception of the same type whose message names
 * the item, with the original as its __cause__.  An exception type that
 * cannot be made from a message alone keeps the original exception, with
 * a note (3.11 on) naming the item.  Only an Exception is named: any
 * other BaseException (KeyboardInterrupt, SystemExit) passes as it is. */
void name_item(Py_ssize_t index);

/* An item of source_take's that is not ASCII text: converted by
 * tarnel_value_get (which may run Python code), handed to the sink, its
 * buffer and the reference released: 0, or -1 with an exception and the
 * item named (`index`, its place in the values).  `owned` as source_next
 * gives it; `iterated` when the values come from an iterator.  An exact
 * str or bytes (no Python code ran to give its bytes, and none can change
 * them) is handed with the item as its `exact`.  Kept out of
 * source_take's loop, and given no pointer to the source, so that the
 * loop keeps the source and no converted value across its steps in
 * memory: inlined, the buffer and flags took the registers of the common
 * case, ASCII text. */
template <class Sink>
static __attribute__((noinline)) int source_convert(PyObject *item,
                                                    int owned,
                                                    Py_ssize_t index,
                                                    int iterated, Sink &sink)
{
    if (!owned)
        Py_INCREF(item);
    tarnel_value value;
    if (tarnel_value_get(item, &value) < 0) {
        Py_DECREF(item);
        name_item(index);
        return -1;
    }
    if constexpr (Sink::wants_exact) {
        int exact = PyUnicode_CheckExact(item) || PyBytes_CheckExact(item);
        sink.hold(value.bytes, value.len, exact ? item : NULL,
                  !exact || iterated);
    }
    else
        sink.hold(value.bytes, value.len);
    tarnel_value_release(&value);
    Py_DECREF(item);
    return 0;
}

/*
 * Every value of src handed to `sink`, in order, as the bytes of a value
 * converted while nothing else can run.  The sink is a class with:
 *
 *   wants_exact  a constant: whether hold takes `exact` and `code_ran`
 *                (else it is hold(bytes, len)), and checks_after, whether
 *                the sink has an after(): a loop passes no more than its
 *                sink uses, so that what it keeps stays in registers
 *   int room()   before each value: make room for one more (probe a full
 *                batch, handle signals); 0, or -1 to stop (with an
 *                exception, or with a filter found not ready)
 *   void hold(const char *bytes, int len, PyObject *exact, int code_ran)
 *   (or hold(bytes, len))
 *                the value's bytes, readable until hold returns; `exact`
 *                the exact str or bytes that holds them (they cannot
 *                change while a reference is held) or NULL; `code_ran`
 *                when Python code may have run since the value before (an
 *                iterator's __next__, a conversion), which may have
 *                started another bulk call over the filter
 *   int after()  after the value's buffer and item are released; 0, or -1
 *
 * 0 at the source's end, -1 with an exception (or as room and after
 * stop).  The one loop of the one-thread, sharded and threaded calls:
 * inlined into each with its sink.
 */
template <class Sink>
static inline __attribute__((always_inline)) int source_take(source *src,
                                                            Sink &sink)
{
    for (;;) {
        if (sink.room() < 0)
            return -1;
        PyObject *item;
        int owned;
        int got = source_next(src, &item, &owned);
        if (got <= 0)
            return got;
        /* The value is held (hashed, copied or referenced) before anything
         * is released: a release may run Python code (a __del__) that
         * touches the filter, and the value then goes before it, as in a
         * loop of add.  ASCII text is its own UTF-8, stored right after
         * the object's header: read in place, with no call that could run
         * Python code, so a borrowed item needs no reference of its own;
         * any other item is converted out of line. */
        if (PyUnicode_CheckExact(item) && PyUnicode_IS_COMPACT_ASCII(item) &&
                PyUnicode_GET_LENGTH(item) <= INT_MAX) {
            const char *bytes = (const char *)PyUnicode_DATA(item);
            int len = (int)PyUnicode_GET_LENGTH(item);
            if constexpr (Sink::wants_exact)
                sink.hold(bytes, len, item, src->iter != NULL);
            else
                sink.hold(bytes, len);
            if (owned)
                Py_DECREF(item);
        }
        else if (source_convert(item, owned, src->taken - 1,
                                src->iter != NULL, sink) < 0)
            return -1;
        if constexpr (Sink::checks_after) {
            if (sink.after() < 0)
                return -1;
        }
    }
}

/* --- an Arrow column -------------------------------------------------------- */

/* --- the Arrow C data interface --------------------------------------- */

#define ARROW_FLAG_NULLABLE 2

struct ArrowSchema {
    const char *format;
    const char *name;
    const char *metadata;
    int64_t flags;
    int64_t n_children;
    struct ArrowSchema **children;
    struct ArrowSchema *dictionary;
    void (*release)(struct ArrowSchema *);
    void *private_data;
};

struct ArrowArray {
    int64_t length;
    int64_t null_count;
    int64_t offset;
    int64_t n_buffers;
    int64_t n_children;
    const void **buffers;
    struct ArrowArray **children;
    struct ArrowArray *dictionary;
    void (*release)(struct ArrowArray *);
    void *private_data;
};

struct ArrowArrayStream {
    int (*get_schema)(struct ArrowArrayStream *, struct ArrowSchema *out);
    int (*get_next)(struct ArrowArrayStream *, struct ArrowArray *out);
    const char *(*get_last_error)(struct ArrowArrayStream *);
    void (*release)(struct ArrowArrayStream *);
    void *private_data;
};

/* --- one chunk ---------------------------------------------------------- */

/* How a chunk's values are laid out: string and binary (32-bit offsets),
 * large_string and large_binary (64-bit), string_view and binary_view, and
 * values of one width (the integer types, hashed as their little-endian
 * bytes at the column's width, and fixed_size_binary). */
enum arrow_kind { arrow_offsets32, arrow_offsets64, arrow_views,
                  arrow_fixed };

/* What a column's format says of its values: their layout, and for a
 * dictionary-encoded column the width of its indices (0: not one) and the
 * layout of its dictionary's values. */
typedef struct {
    enum arrow_kind kind;
    int width;          /* arrow_fixed: bytes a value */
    int index_width;    /* a dictionary's indices: 1, 2, 4 or 8 bytes */
    int index_signed;
} arrow_layout;

/* A chunk whose structure has been checked (column_next): value i
 * (0 <= i < length, the array's offset already applied) is read in place
 * from the exporter's buffers, or, for a dictionary-encoded chunk, is the
 * dictionary's value that its index names, given by that value's hash
 * (each value of the dictionary is hashed once, when the chunk is
 * checked).
 *
 * Python code can run between the check and the reads (a signal handler
 * between two ranges, another thread while the lock is released), and an
 * exporter's buffers may be writable (a pyarrow buffer over a bytearray):
 * every read is held to the bounds the check found, so a buffer changed
 * after the check gives other bytes to hash, never a read outside it. */
typedef struct {
    enum arrow_kind kind;
    int64_t length;
    int64_t first;              /* the array's offset: value i is slot first + i */
    int64_t vfirst;             /* value i's bit in validity: vfirst + i */
    const uint8_t *validity;    /* NULL when no value is null; for a column
                                   of a frame or a dictionary, the nulls of
                                   the frame's rows and of the dictionary's
                                   values merged in (a copy) */
    const int32_t *offsets32;   /* arrow_offsets32, indexed by slot */
    const int64_t *offsets64;   /* arrow_offsets64 */
    const uint8_t *data;        /* the offset layouts' bytes; arrow_fixed:
                                   slot s at data + s * width */
    int width;                  /* arrow_fixed */
    int64_t low, high;          /* the offsets of the first and past the last
                                   value, as checked */
    const uint8_t *views;       /* arrow_views: 16 bytes a slot */
    const uint8_t *const *variadic; /* arrow_views: the data buffers */
    const int64_t *sizes;       /* their sizes, as checked (a copy) */
    int32_t buffers;            /* how many */
    int64_t limit;              /* values before the first non-null one longer
                                   than INT_MAX bytes (length when none) */
    /* A dictionary-encoded chunk: the index of slot s is the
     * index_width-byte integer at indices + s * index_width, each checked
     * to name one of the dictionary's values, whose hash is hashes[index]. */
    int index_width;            /* 0: not dictionary-encoded */
    int index_signed;
    const uint8_t *indices;
    const unsigned long long *hashes;
    int64_t entries;            /* the dictionary's values (hashes holds at
                                   least one) */
} arrow_chunk;

static inline int arrow_valid(const arrow_chunk *c, int64_t i)
{
    if (c->validity == NULL)
        return 1;
    uint64_t slot = (uint64_t)(c->vfirst + i);
    return (c->validity[slot >> 3] >> (slot & 7)) & 1;
}

/* The index that slot `slot` of a dictionary-encoded chunk holds. */
static inline int64_t arrow_index(const arrow_chunk *c, int64_t slot)
{
    const uint8_t *p = c->indices + slot * c->index_width;
    switch (c->index_width) {
    case 1:
        return c->index_signed ? (int64_t)*(const int8_t *)p : (int64_t)*p;
    case 2: {
        uint16_t v;
        memcpy(&v, p, 2);
        return c->index_signed ? (int64_t)(int16_t)v : (int64_t)v;
    }
    case 4: {
        uint32_t v;
        memcpy(&v, p, 4);
        return c->index_signed ? (int64_t)(int32_t)v : (int64_t)v;
    }
    default: {
        uint64_t v;
        memcpy(&v, p, 8);
        /* An unsigned index past INT64_MAX is out of range either way. */
        return (int64_t)(v > (uint64_t)INT64_MAX && !c->index_signed
                         ? (uint64_t)-1 : v);
    }
    }
}

/* The bytes [start, end) of the offset layouts' data, held to the checked
 * bounds: where they begin, with their count in *len. */
static inline const uint8_t *arrow_span_of(const arrow_chunk *c,
                                           int64_t start, int64_t end,
                                           int64_t *len)
{
    start = start < c->low ? c->low : start > c->high ? c->high : start;
    end = end < start ? start : end > c->high ? c->high : end;
    *len = end - start;
    return c->data + start;
}

/* Where value i's bytes are, with their count in *len (not for a
 * dictionary-encoded chunk, whose values are its dictionary's). */
static inline const uint8_t *arrow_value(const arrow_chunk *c, int64_t i,
                                         int64_t *len)
{
    int64_t slot = c->first + i;
    switch (c->kind) {
    case arrow_offsets32:
        return arrow_span_of(c, c->offsets32[slot], c->offsets32[slot + 1],
                             len);
    case arrow_offsets64:
        return arrow_span_of(c, c->offsets64[slot], c->offsets64[slot + 1],
                             len);
    case arrow_fixed:
        *len = c->width;
        return c->data + slot * c->width;
    default: {
        const uint8_t *view = c->views + 16 * slot;
        int32_t n;
        memcpy(&n, view, 4);
        if (n <= 12) {
            *len = n < 0 ? 0 : n;
            return view + 4;
        }
        int32_t buffer, at;
        memcpy(&buffer, view + 8, 4);
        memcpy(&at, view + 12, 4);
        if ((uint32_t)buffer >= (uint32_t)c->buffers || at < 0 ||
                (int64_t)at + n > c->sizes[buffer]) {
            *len = 0;
            return view;
        }
        *len = n;
        return c->variadic[buffer] + at;
    }
    }
}

/* The column being read: a stream, one array given once, a frame's
 * column (a stream or array of a struct, its one child read), the
 * batches of a Polars LazyFrame (each a frame), or a NumPy integer array
 * (its buffer).  Holds the structures moved out of their capsules;
 * column_close releases each once. */
typedef struct {
    struct ArrowArrayStream stream;   /* release NULL when there is none */
    struct ArrowArray array;          /* the chunk in hand (a frame's: the
                                         child moved out of it), or
                                         released */
    int single;                       /* array holds the one array given */
    arrow_layout layout;
    int child;                        /* the frame's column read, or -1 */
    PyObject *name;                   /* column=, or NULL (borrowed) */
    PyObject *batches;                /* a LazyFrame's batches (owned), or
                                         NULL */
    PyObject *held;                   /* a pandas frame's column (owned),
                                         read in place of the frame, or
                                         NULL */
    Py_buffer numbers;                /* a NumPy array's; obj NULL when none */
    int64_t *sizes;                   /* the chunk's view buffer sizes, as
                                         checked; PyMem_Malloc'd */
    uint8_t *validity;                /* the merged nulls; PyMem_Malloc'd */
    int64_t validity_room;            /* bytes */
    unsigned long long *hashes;       /* the dictionary's; PyMem_Malloc'd */
    uint8_t *entries;                 /* each dictionary value: 0 null, 1
                                         hashed, 2 too long to take */
    int64_t entries_room;
} arrow_source;

/* Intern the names looked up on a column's type: 0, or -1.  At import. */
int sources_init(void);

/* 1 when the bulk calls should read `values` as a column (Arrow, a
 * LazyFrame's or a NumPy integer array's): it is not an exact list, tuple,
 * str or bytes, and its type has __arrow_c_stream__ or __arrow_c_array__,
 * or it is a Polars LazyFrame (a type with collect_schema and collect), or
 * a NumPy array (a type with __array_interface__) whose buffer is
 * one-dimensional, contiguous integers in little-endian order.  Runs no
 * code of the column's own, but NumPy's export of its buffer. */
int arrow_wanted(PyObject *values);

/* Take the column out of `values` (argument 2 of `func`), its format
 * checked: 0, or -1 with an exception (close the source either way).
 * `column` (column=, or NULL) names the frame's column to read: a frame
 * without it is refused (TypeError naming its columns), as is column=
 * with a column (TypeError) or a name the frame does not have
 * (ValueError naming its columns).  Runs the exporter's Python code. */
void column_init(arrow_source *src);
int column_open(const char *func, PyObject *values, PyObject *column,
                arrow_source *src);
void column_close(arrow_source *src);

/* The next chunk, its structure checked whole before anything of it is
 * probed (a dictionary's values hashed), in *c: 1, 0 at the end, -1 with
 * an exception (ValueError for a malformed chunk).  The chunk before is
 * released first; a stream may run Python code to give the next.  A
 * frame's chunk keeps only its column: the others are released at once,
 * their buffers not read. */
int column_next(const char *func, arrow_source *src, arrow_chunk *c);

/* The spans of the non-null values from *at up to end (end <= limit) of
 * the chunk, at most `room` of them, into spans with each one's value
 * index in index: how many; *at moves past the last value looked at.  A
 * dictionary-encoded chunk's spans are its values' hashes.  Reads only
 * the exporter's buffers and the source's copies, within the checked
 * bounds: any thread, no lock. */
int chunk_spans(const arrow_chunk *c, int64_t *at, int64_t end,
                kernel_span *spans, int64_t *index, int room);

/* The values from `begin` of a chunk of offsets with no nulls, as the
 * core's kernel reads them in place (each offset held to the checked
 * bounds): 1 with *batch filled, or 0 for a chunk that must be gathered
 * into spans (nulls, views, values of one width, a dictionary). */
int chunk_batch(const arrow_chunk *c, int64_t begin, struct bloom_batch *batch);

#endif /* SIEVRIN_SOURCES_H */
