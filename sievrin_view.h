/*
 * sievrin_view.h - the filter view of sievrin_tools: the one room that
 * knows the four kinds of filter (sievrin.Bloom, ShardedBloom, MappedBloom,
 * MappedShardedBloom), their layouts and their type objects.  Every part of
 * the module (the bulk calls, the sets and counts, the files, ShardedBloom,
 * the mapped filters) asks it for a plain view of a filter argument, with
 * the checks that every call makes, and never tests a filter's type itself.
 * C++, for inclusion after <Python.h>, bloom.h with BLOOM_INTERNAL defined,
 * and tarnel.h.
 *
 * Takes nothing from the other rooms of the module but the core: the type
 * objects of the parts are handed to it at import (view_init).
 */
#ifndef SIEVRIN_VIEW_H
#define SIEVRIN_VIEW_H

#include <stdint.h>

/* sievrin.Bloom, with a reference of the module's own, set by view_init. */
extern PyObject *bloom_type;

/* A sharded filter: a tuple of Bloom objects (MappedBloom ones for a
 * MappedShardedBloom) of the same sizes, made by the type and never
 * replaced, each sized for its share of `entries` at `error`. */
typedef struct {
    PyObject_HEAD
    unsigned long long entries;
    double error;
    PyObject *shards;   /* an exact tuple of 1 to sharded_max_shards */
} ShardedBloom;

/* A read-only filter over a mapped file, laid out as a Bloom object
 * (Tarnel) whose record is embedded, with the divisor cache and the list
 * of bulk calls that tarnel.h keeps after it.  The mapping is the mapped
 * part's; the view knows only that the filter is closed once it is NULL. */
typedef struct mapping mapping;
typedef struct {
    PyObject_HEAD
    struct bloom *bloom_filter;   /* &rec.record, always */
    tarnel_record rec;
    mapping *map;                 /* NULL once closed */
    uint64_t file_sum;            /* the array's checksum in the file */
    int verified;                 /* the array hashed to file_sum */
} MappedBloom;

enum filter_kind {
    kind_other = 0,       /* not a filter */
    kind_bloom,           /* sievrin.Bloom */
    kind_sharded,         /* ShardedBloom */
    kind_mapped,          /* MappedBloom */
    kind_mapped_sharded   /* MappedShardedBloom */
};

/* The module room, at import: the three types of the parts, and
 * sievrin.Bloom, found through the sievrin module's own definition rather
 * than its names, which Python code may rebind.  0, or -1 with an
 * exception (ImportError when sievrin is not the extension module). */
int view_init(PyTypeObject *sharded, PyTypeObject *mapped,
              PyTypeObject *mapped_sharded);

/* The type object of a kind (borrowed), for the parts that make or name
 * filters of it. */
PyTypeObject *view_type(enum filter_kind kind);

/* The kind of any object: its type among the four (none of them can be
 * subclassed: the exact type is the only one).  Inline, since the single
 * add and check of the mapped and sharded filters ask it on every call. */
extern PyTypeObject *view_kinds[5];   /* by filter_kind; view_init's */

static inline enum filter_kind view_kind(PyObject *obj)
{
    PyTypeObject *type = Py_TYPE(obj);
    for (int k = kind_bloom; k <= kind_mapped_sharded; k++) {
        if (type == view_kinds[k])
            return (enum filter_kind)k;
    }
    return kind_other;
}

static inline int kind_is_sharded(enum filter_kind kind)
{
    return kind == kind_sharded || kind == kind_mapped_sharded;
}

static inline int kind_is_mapped(enum filter_kind kind)
{
    return kind == kind_mapped || kind == kind_mapped_sharded;
}

/*
 * A filter argument, seen plainly: its member records' objects (the Bloom
 * itself, or the shards), their count, and what kind of filter holds them.
 * Borrowed from the argument: valid while the caller holds the argument
 * and runs no Python code that could re-initialise a member (then take the
 * view again, or view_members_ready).  Not to be copied: members may point
 * at obj.
 */
typedef struct {
    PyObject *obj;
    Tarnel *const *members;
    Py_ssize_t n;
    int sharded;
    int read_only;
    enum filter_kind kind;
} filter_view;

/* What view_take checks, besides the kind (a filter) and, for a mapped
 * filter, that it is open. */
enum {
    view_ready = 1,    /* every member ready */
    view_write = 2,    /* not read-only (refused first, before any other check) */
    view_single = 4    /* a Bloom or a MappedBloom, not a sharded filter */
};

/*
 * Argument `pos` of `func` as a view, every member settled (the values
 * that running bulk calls over it hold probed, threaded calls in flight
 * waited for) and checked as `need` asks: 0, or -1 with the call's error
 * (TypeError for another type or a read-only filter where view_write is
 * asked, ValueError for a closed one, an uninitialised Bloom, or a member
 * that is not ready).  Runs no Python code.
 */
int view_take(PyObject *obj, const char *func, Py_ssize_t pos, int need,
              filter_view *view);

/* The members of a view ready again, after Python code may have run, each
 * settled first unless the caller has settled them itself (settle 0, as a
 * reading runner does, passing over other readers): 0, or -1 with the
 * ValueError of view_take. */
int view_members_ready(filter_view *view, const char *func, Py_ssize_t pos,
                       int settle);

/* The array bytes of every member, summed. */
unsigned long long view_bytes(const filter_view *view);

/* -1 with view_take's TypeError when `obj` (argument `pos` of `func`) is a
 * mapped filter; 0 for any other object. */
int view_refuse_read_only(PyObject *obj, const char *func, Py_ssize_t pos);

/* Whether the mapped filter `obj` (either kind) is closed (a sharded one
 * when any of its shards is, since each can be closed on its own): 0 for
 * every other object. */
int view_closed(PyObject *obj);

/* The mapped filters' check of one of them (a MappedBloom or a
 * MappedShardedBloom) before its arrays are copied out, handed to the
 * view at import by the mapped part (view_arrays_hook): 0, or -1 with an
 * exception. */
typedef int (*view_arrays_hook)(PyObject *filter);
void view_set_arrays_hook(view_arrays_hook hook);

/* Called by every function that copies a filter's arrays out (dumps,
 * save, pickling, copy, union, intersection, union_update), after the last
 * Python code of its own and before it reads them: 0 when each mapped
 * filter among the n (filters[i] is argument i + 1 of `func`; other
 * objects are passed over) is open and its arrays pass the mapped part's
 * check (that they are those its file's checksums name, so that a damaged
 * file opened unverified is never written out with new, valid checksums).
 * The check may let the lock go and handle signals (Python code can run),
 * so whether each is still open is asked last.  Else -1 with ValueError
 * (closed, or damaged in load's words) or a signal handler's exception. */
int view_arrays_checked(const char *func, PyObject *const *filters,
                        Py_ssize_t n);

/* The check of a mapped filter's own methods: 0 when `obj` is open (or
 * not a mapped filter), else -1 with ValueError (view_closed_error).
 * Inline: the single check of a mapped filter asks it on every call. */
int view_closed_error(void);

static inline int view_open(PyObject *obj)
{
    switch (view_kind(obj)) {
    case kind_mapped:
        return ((MappedBloom *)obj)->map == NULL ? view_closed_error() : 0;
    case kind_mapped_sharded:
        return view_closed(obj) ? view_closed_error() : 0;
    default:
        return 0;
    }
}

/* The shards of a sharded filter, with their count in *n. */
static inline Tarnel *const *sharded_members(PyObject *obj, Py_ssize_t *n)
{
    PyObject *shards = ((ShardedBloom *)obj)->shards;
    *n = PyTuple_GET_SIZE(shards);
    return (Tarnel *const *)PySequence_Fast_ITEMS(shards);
}

/* 1 when the two doubles are the same bit for bit (NaN included). */
int same_double(double x, double y);

/* TypeError unless nargs is want: 0, or -1. */
int exact_args(const char *func, Py_ssize_t nargs, Py_ssize_t want);

/* A filter's sizes as sievrin_tools.sizes gives them: a Bloom's fields as
 * its state tuple holds them (bytes 0 when not ready); for a sharded
 * filter its entries and error, the bits and bytes of all its shards, the
 * hashes and bpe of each, and the shard count (1 for one filter). */
typedef struct {
    unsigned long long entries;
    double error;
    unsigned long long bits;
    unsigned long long bytes;
    long hashes;
    double bpe;
    long ready;
    Py_ssize_t shards;
} filter_sizes;

/* The sizes of any filter, argument 1 of `func`, read from its records
 * without copying an array: 0, or -1 with view_take's errors, or with
 * ValueError when a sharded filter's shards no longer make the filter it
 * was sized as (a shard sized anew), which the message names. */
int view_sizes(PyObject *obj, const char *func, filter_sizes *out);

/* --- the same sizes --------------------------------------------------- */

/* How check_members names filter i of its list: as argument i + 1 of the
 * call (shards 0, shard -1), as shard i of one sharded filter (shards 1;
 * "shard 2 differs from shard 0"), or as shard `shard` of argument i + 1
 * ("shard 3 of argument 2 differs from shard 3 of argument 1"). */
typedef struct {
    int shards;
    Py_ssize_t shard;
} member_names;

/* 0 when every one of the n filters is a ready Bloom-like object (a Bloom,
 * or a MappedBloom) with the sizes of the first (entries, error, bits,
 * bytes, hashes, bpe; the floats bit for bit), each settled; else -1 with
 * TypeError or ValueError naming the filter as `how` names it, and the
 * difference. */
int check_members(const char *func, PyObject *const *filters, Py_ssize_t n,
                  const member_names *how);

/* The first of the sizes that check_members compares (entries, error,
 * bits, bytes, hashes, bpe; the floats bit for bit) in which `other`
 * differs from `first`: its name, or NULL when they are all the same.
 * For save_shards, which words the difference its own way. */
const char *sizes_differ(const struct bloom *first, const struct bloom *other);

/* check_members with the call's arguments named as such. */
int check_filters(const char *func, PyObject *const *filters, Py_ssize_t n);

/* Arguments 1 to n of a call on sharded filters, every one a sharded
 * filter sized as the first (shard count, entries, error) with its shards
 * ready, and
 * every column of shards (shard s of each) of the same sizes: 0, or -1
 * with TypeError or ValueError. */
int check_sharded(const char *func, PyObject *const *args, Py_ssize_t n);

/* --- sharded filters ------------------------------------------------- */

/* ceil(entries / shards), for entries >= 1. */
unsigned long long share_of(unsigned long long entries,
                            unsigned long long shards);

/* A new sharded filter of `kind` (kind_sharded or kind_mapped_sharded) of
 * `entries` and `error` holding the tuple `shards` (a reference is taken):
 * Bloom objects (MappedBloom for the mapped kind), ready, of the same
 * sizes, 1 to sharded_max_shards of them, each of entries ceil(entries /
 * count) at `error`; else NULL with ValueError or TypeError worded for
 * `func`.  The one rule of the readers (loads, load, unpickling,
 * open_mapped) and, through view_writable, of the writers. */
PyObject *view_sharded_new(enum filter_kind kind, const char *func,
                           unsigned long long entries, double error,
                           PyObject *shards);

/* The message of the pending exception as a new str, the exception
 * cleared: for a caller that words a shard's refusal in its own terms
 * (view_writable, save_shards).  NULL when there is none to be had (str()
 * failed: that exception is then set). */
static inline PyObject *pending_text(void)
{
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    PyObject *text = value != NULL ? PyObject_Str(value) : NULL;
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    return text;
}

/* 0 when the sharded filter `obj` may be written (dumps, save, pickling):
 * its shards still make the filter it was sized as; else -1 with
 * ValueError, worded for `func`, naming the shard that does not. */
int view_writable(const char *func, PyObject *obj);

#endif /* SIEVRIN_VIEW_H */
