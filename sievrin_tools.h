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

/* A new ShardedBloom whose shards are copies of those of `sharded`, or
 * NULL. */
PyObject *sharded_copy(PyObject *sharded);

/* Ready the type and add it to the module as ShardedBloom: 0, or -1. */
int sharded_add_type(PyObject *module);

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

#endif /* SIEVRIN_TOOLS_H */
