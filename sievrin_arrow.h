/*
 * sievrin_arrow.h - Arrow columns as the values of sievrin_tools' bulk
 * calls: the structures of the Arrow C data interface (a fixed ABI, written
 * out here, so nothing of Arrow is needed to build), one chunk of a column
 * checked and described for reading in place, and the work of probing a
 * range of a chunk's values.  C++, for inclusion after <Python.h>, bloom.h
 * with BLOOM_INTERNAL defined, tarnel.h and sievrin_bulk.h.
 *
 * The range work (arrow_probe_range, arrow_shard_range) uses no Python and
 * holds nothing between calls: it may run on any thread, with or without
 * the interpreter's lock, on ranges of one chunk split between threads
 * (given a probe function that is safe to share).
 */
#ifndef SIEVRIN_ARROW_H
#define SIEVRIN_ARROW_H

#include <cstdint>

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
 * large_string and large_binary (64-bit), string_view and binary_view. */
enum arrow_kind { arrow_offsets32, arrow_offsets64, arrow_views };

/* A chunk whose structure has been checked (arrow_check_chunk): value i
 * (0 <= i < length, the array's offset already applied) is read in place
 * from the exporter's buffers.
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
    const uint8_t *validity;    /* NULL when no value is null */
    const int32_t *offsets32;   /* arrow_offsets32, indexed by slot */
    const int64_t *offsets64;   /* arrow_offsets64 */
    const uint8_t *data;        /* the offset layouts' bytes */
    int64_t low, high;          /* the offsets of the first and past the last
                                   value, as checked */
    const uint8_t *views;       /* arrow_views: 16 bytes a slot */
    const uint8_t *const *variadic; /* arrow_views: the data buffers */
    const int64_t *sizes;       /* their sizes, as checked (a copy) */
    int32_t buffers;            /* how many */
    int64_t limit;              /* values before the first non-null one longer
                                   than INT_MAX bytes (length when none) */
} arrow_chunk;

static inline int arrow_valid(const arrow_chunk *c, int64_t i)
{
    if (c->validity == NULL)
        return 1;
    uint64_t slot = (uint64_t)(c->first + i);
    return (c->validity[slot >> 3] >> (slot & 7)) & 1;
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

/* Where value i's bytes are, with their count in *len. */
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

/* --- the range work ------------------------------------------------------ */

/* bloom_probe_batch, or a function with its contract. */
typedef long long (*arrow_probe_fn)(struct bloom *bloom,
                                    const struct bloom_batch *batch,
                                    long long count, long long ahead, int add,
                                    struct bloom_divisor *divisor,
                                    unsigned char *found);

/* The values of one chunk probed in one filter. */
typedef struct {
    const arrow_chunk *chunk;
    struct bloom *record;          /* ready */
    struct bloom_divisor *divisor; /* filled for the record */
    int add;
    unsigned char *found;          /* check: the answer for value i at
                                      found[i], null values' left as they are;
                                      else NULL */
    arrow_probe_fn probe;
    int unready;                   /* set when probe found the record not ready */
} arrow_job;

/* Hash and probe the non-null values begin <= i < end (end <= limit) of
 * the job's chunk, in order: how many of them were found present. */
long long arrow_probe_range(arrow_job *job, int64_t begin, int64_t end);

/* The values of one chunk probed in a sharded filter's shards: each range
 * is hashed, its hashes put in order of shard, and each shard's probed in
 * turn, so that one shard's probes stay together. */
enum { arrow_shard_span = 1 << 16 };

typedef struct {
    const arrow_chunk *chunk;
    struct bloom *const *records;  /* the shards' records, all ready */
    struct bloom_divisor *const *divisors;
    uint32_t shards;
    int add;
    unsigned char *found;          /* as in arrow_job */
    arrow_probe_fn probe;
    int unready;
    /* Room for arrow_shard_span values, and shards + 1 counts; the caller's
     * to give (one set a thread). */
    unsigned long long *hashes, *sorted;
    int64_t *index, *sorted_index;
    int64_t *starts;
} arrow_shard_job;

/* As arrow_probe_range for end - begin <= arrow_shard_span. */
long long arrow_shard_range(arrow_shard_job *job, int64_t begin, int64_t end);

/* --- the calls ---------------------------------------------------------- */

/* 1 when the bulk calls should read `values` as an Arrow column: it is not
 * an exact list, tuple, str or bytes, and its type has __arrow_c_stream__
 * or __arrow_c_array__. */
int arrow_wanted(PyObject *values);

/* update, check_many or count_present (mode) over the Bloom or ShardedBloom
 * args[0] and the Arrow column args[1], on the threads that the keyword
 * `threads` (its object, None when not given) asks for: None, an
 * ArrowMask, an int; or NULL with an exception. */
PyObject *arrow_bulk(const char *func, PyObject *const *args,
                     enum bulk_mode mode, PyObject *threads);

/* Ready sievrin_tools.ArrowMask and add it to the module: 0, or -1. */
int arrow_add_type(PyObject *module);

#endif /* SIEVRIN_ARROW_H */
