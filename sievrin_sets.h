/*
 * sievrin_sets.h - the sets of filters and the counts of sievrin_tools:
 * union, intersection, union_update, copies, fill_ratio, approx_len,
 * false_positive_rate, the state, the sizes and is_ready, each over a Bloom or a
 * sharded filter (shard by shard).  C++, for inclusion after <Python.h>.
 * Called by the module room (its method table), by ShardedBloom (its
 * sizing and copies) and by the mapped filters (their copies); calls the
 * filter view and the core.
 */
#ifndef SIEVRIN_SETS_H
#define SIEVRIN_SETS_H

/* The functions of the method table. */
PyObject *sets_union(PyObject *module, PyObject *const *args,
                     Py_ssize_t nargs);
PyObject *sets_intersection(PyObject *module, PyObject *const *args,
                            Py_ssize_t nargs);
PyObject *sets_union_update(PyObject *module, PyObject *const *args,
                            Py_ssize_t nargs);
PyObject *sets_fill_ratio(PyObject *module, PyObject *bloom);
PyObject *sets_approx_len(PyObject *module, PyObject *bloom);
PyObject *sets_false_positive_rate(PyObject *module, PyObject *args,
                                   PyObject *kwds);
PyObject *sets_state(PyObject *module, PyObject *bloom);
PyObject *sets_sizes(PyObject *module, PyObject *filter);
PyObject *sets_is_ready(PyObject *module, PyObject *bloom);

/* Make the State and Sizes named tuples: 0, or -1 (sets_init, at
 * import), and add them to the module (sets_add_types). */
int sets_init(void);
int sets_add_types(PyObject *module);

/* A new writable filter holding a copy of `filter`'s arrays: a Bloom for a
 * Bloom or a MappedBloom, a ShardedBloom for either sharded kind; or
 * NULL. */
PyObject *sets_copy(PyObject *filter);

/* copy(), __copy__ and __deepcopy__ of the filter types (METH_NOARGS and
 * METH_O): sets_copy of the filter, ValueError once a mapped one is
 * closed. */
PyObject *sets_copy_method(PyObject *self, PyObject *unused);
PyObject *sets_deepcopy_method(PyObject *self, PyObject *memo);

/* The sizes bloom_init gives a filter of `entries` at `error`, found
 * without making it: 0 with *bits and *hashes, or -1 when such a filter is
 * not ready (sizes that bloom_init refuses). */
int bloom_sizing(long long entries, double error, int *bits, int *hashes);

/* The false-positive rate of a filter of `bits` and `hashes` holding
 * `values` distinct values, its probes spread as (a + i*b) mod 2^32 mod
 * bits spreads them (even 0), or evenly (even 1). */
double probe_rate(int bits, int hashes, double values, int even);

#endif /* SIEVRIN_SETS_H */
