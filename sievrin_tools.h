/*
 * sievrin_tools.h - what the sources of the sievrin_tools module share:
 * the Bloom type found at import, the sharded filter type, and the checks
 * that both kinds of filter go through.  C++, for inclusion after
 * <Python.h>, bloom.h with BLOOM_INTERNAL defined, and tarnel.h.
 *
 * Nothing here is exported from the module: the build hides every symbol
 * that is not marked.
 */
#ifndef SIEVRIN_TOOLS_H
#define SIEVRIN_TOOLS_H

/* sievrin.Bloom, with a reference of the module's own, set at import. */
extern PyObject *bloom_type;

/* A sharded filter (sievrin_sharded.cpp): a tuple of Bloom objects of the
 * same sizes, made by the type and never replaced, each sized for its
 * share of `entries` at `error`. */
typedef struct {
    PyObject_HEAD
    unsigned long long entries;
    double error;
    PyObject *shards;   /* an exact tuple of 1 to sharded_max_shards */
} ShardedBloom;

extern PyTypeObject sharded_type;

/* The shards of a ShardedBloom, with their count in *n. */
static inline Tarnel *const *sharded_members(PyObject *obj, Py_ssize_t *n)
{
    PyObject *shards = ((ShardedBloom *)obj)->shards;
    *n = PyTuple_GET_SIZE(shards);
    return (Tarnel *const *)PySequence_Fast_ITEMS(shards);
}

/* A new ShardedBloom of `entries` and `error` holding the tuple `shards`
 * (a reference is taken), which must be Bloom objects, ready and of the
 * same sizes, as many as sharded_max_shards at most, each of entries
 * ceil(entries / count) and error `error`; else NULL with ValueError or
 * TypeError worded for `func`. */
PyObject *sharded_from_shards(const char *func, unsigned long long entries,
                              double error, PyObject *shards);

/* 0 when the sharded filter `obj` may be written (dumps, save,
 * pickling): its shards still make the filter it was sized as, as the
 * readers require; else -1 with ValueError, worded for `func`, naming the
 * shard that does not. */
int sharded_writable(const char *func, PyObject *obj);

/* sharded_from_shards for either sharded type: a ShardedBloom
 * (sharded_type) takes only Bloom shards, a MappedShardedBloom
 * (mapped_sharded_type) only MappedBloom ones. */
PyObject *sharded_make(PyTypeObject *type, const char *func,
                       unsigned long long entries, double error,
                       PyObject *shards);

/* A new ShardedBloom whose shards are copies of those of `sharded`, or
 * NULL. */
PyObject *sharded_copy(PyObject *sharded);

/* A filter's sizes as sievrin_tools.sizes gives them: for a sharded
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

/* The sizes of the sharded filter `obj` (either sharded type), argument 1
 * of `func`, into *out: 0, or -1 with ValueError when it is a closed
 * mapped filter or its shards no longer make the filter it was sized as
 * (a shard sized anew), which the message names. */
int sharded_sizes(PyObject *obj, const char *func, filter_sizes *out);

/* Ready the type and add it to the module as ShardedBloom: 0, or -1. */
int sharded_add_type(PyObject *module);

/* The read-only filters over a mapped file (sievrin_mapped.cpp):
 * MappedBloom, laid out as a Bloom object (Tarnel) whose record's array is
 * the mapping, and MappedShardedBloom, laid out as a ShardedBloom whose
 * shards are MappedBloom objects.  Every function that reads a filter
 * takes them as it takes a Bloom or a ShardedBloom; every function that
 * writes one refuses them first (mapped_refuse), since their pages are
 * mapped read-only and a write would fault. */
extern PyTypeObject mapped_type;
extern PyTypeObject mapped_sharded_type;

static inline int is_mapped(PyObject *obj)
{
    return Py_TYPE(obj) == &mapped_type || Py_TYPE(obj) == &mapped_sharded_type;
}

/* A ShardedBloom or a MappedShardedBloom. */
static inline int is_sharded(PyObject *obj)
{
    return Py_TYPE(obj) == &sharded_type ||
           Py_TYPE(obj) == &mapped_sharded_type;
}

/* -1 with TypeError naming the filter as read-only when `obj` (argument
 * `pos` of `func`) is a mapped filter; 0 for any other object. */
int mapped_refuse(PyObject *obj, const char *func, Py_ssize_t pos);

/* The keyword `kind` of load, loads and open_mapped: the kind of filter
 * the caller expects the file to hold, None (either; *kind is then set to
 * NULL), sievrin.Bloom or ShardedBloom.  0, or -1 with TypeError worded
 * for `func`. */
int file_kind_check(const char *func, PyObject **kind);

/* `filter` (a reference taken over; NULL passes) when `kind` is NULL or
 * the kind of filter it is (a MappedBloom is of kind Bloom, a
 * MappedShardedBloom of kind ShardedBloom); else NULL with TypeError
 * naming both, the filter released.  Called after the file's own checks,
 * so that a damaged file is still a ValueError. */
PyObject *of_kind(const char *func, const char *source, PyObject *filter,
                  PyObject *kind);

/* -1 with ValueError when `obj` is a mapped filter that has been closed
 * (a sharded one when any of its shards has); 0 for any other object. */
int mapped_closed(PyObject *obj, const char *func, Py_ssize_t pos);

/* Called by every function that copies a mapped filter's arrays out
 * (dumps, save, pickling, copy, union, intersection, union_update), after
 * the last Python code of its own and before it reads them: 0 when each
 * mapped filter among the n (filters[i] is argument i + 1 of `func`;
 * other objects are passed over) is open and its arrays are those that
 * its file's checksums name, so that a damaged file opened unverified is
 * never written out with new, valid checksums.  A mapping opened without
 * verify has each array hashed the first time; that lets the lock go and
 * handles signals (Python code can run), so whether each is still open is
 * asked last.  Else -1 with ValueError (closed, or damaged in load's
 * words) or a signal handler's exception. */
int mapped_writable(const char *func, PyObject *const *filters, Py_ssize_t n);

/* Ready the two types and add them and open_mapped to the module: 0, or
 * -1. */
int mapped_add_types(PyObject *module);

/* What sievrin_tools.cpp does for a Bloom that sievrin_sharded.cpp does
 * shard by shard: a new filter of the n filters' bits or-ed (intersect 0)
 * or and-ed (1), after the checks of check_filters, or NULL; dst |= src
 * (&= with intersect) over n bytes; the set bits that a probe can reach;
 * the count of distinct values that approx_len estimates from them. */
PyObject *combine(const char *func, PyObject *const *filters, Py_ssize_t n,
                  int intersect);
void merge_into(unsigned char *dst, const unsigned char *src, size_t n,
                int intersect);
uint64_t count_set(const struct bloom *record);
double approx_count(const struct bloom *record);

/* union, intersection, union_update, fill_ratio and approx_len when their
 * first argument is a ShardedBloom (sievrin_sharded.cpp). */
PyObject *sharded_combine(const char *func, PyObject *const *args,
                          Py_ssize_t n, int intersect);
PyObject *sharded_union_update(PyObject *const *args, Py_ssize_t n);
PyObject *sharded_fill_ratio(PyObject *filter);
PyObject *sharded_approx_len(PyObject *filter);

/* The sizes bloom_init gives a filter of `entries` at `error`, found
 * without making it: 0 with *bits and *hashes, or -1 when such a filter is
 * not ready (sizes that bloom_init refuses). */
int bloom_sizing(long long entries, double error, int *bits, int *hashes);

/* The false-positive rate of a filter of `bits` and `hashes` holding
 * `values` distinct values, its probes spread as (a + i*b) mod 2^32 mod
 * bits spreads them (even 0), or evenly (even 1). */
double probe_rate(int bits, int hashes, double values, int even);

/* 1 when the two doubles are the same bit for bit (NaN included). */
int same_double(double x, double y);

/* The shards of the sharded filter `obj` at argument `pos`, every one
 * ready (each is a Bloom with a record: the type makes them), with their
 * count in *n; NULL with ValueError naming the first that is not. */
Tarnel *const *ready_shards(PyObject *obj, const char *func, Py_ssize_t pos,
                            Py_ssize_t *n);

/* The record of the Bloom object `obj` at argument `pos` of `func`, ready,
 * with the values other bulk calls hold probed; or NULL with TypeError or
 * ValueError. */
struct bloom *ready_record(PyObject *obj, const char *func, Py_ssize_t pos);

/* TypeError unless nargs is want: 0, or -1. */
int exact_args(const char *func, Py_ssize_t nargs, Py_ssize_t want);

/* 0 when every one of the n filters is a ready Bloom object with the sizes
 * of the first, else -1 with TypeError or ValueError naming the argument
 * and the difference. */
int check_filters(const char *func, PyObject *const *filters, Py_ssize_t n);

/* check_filters over filters that are not the call's arguments: the
 * shards of one sharded filter (shards 1; "shard 2 differs from shard
 * 0"), or shard `shard` of each argument ("shard 3 of argument 2 differs
 * from shard 3 of argument 1"). */
typedef struct {
    int shards;
    Py_ssize_t shard;
} member_names;
int check_members(const char *func, PyObject *const *filters, Py_ssize_t n,
                  const member_names *how);

#endif /* SIEVRIN_TOOLS_H */
