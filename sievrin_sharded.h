/*
 * sievrin_sharded.h - sievrin_tools.ShardedBloom, and what its type shares
 * with MappedShardedBloom (the same layout, ShardedBloom in
 * sievrin_view.h): the slots, the check of a value, pickling and the
 * fields.  C++, for inclusion after <Python.h>.  Called by the module room
 * (the type, _sharded_load) and the mapped filters (the shared slots);
 * calls the filter view, the kernel and the sets (sizing, copies).
 */
#ifndef SIEVRIN_SHARDED_H
#define SIEVRIN_SHARDED_H

extern PyTypeObject sharded_type;

/* Ready the type and add it to the module as ShardedBloom: 0, or -1. */
int sharded_add_type(PyObject *module);

/* _sharded_load(entries, error, shards), METH_VARARGS: the sharded filter
 * that ShardedBloom.__reduce__ describes. */
PyObject *sharded_load(PyObject *module, PyObject *args);

/* The slots of either sharded type, filled into `type` (whose header is
 * initialised) before PyType_Ready: its layout, deallocation, repr, `in`
 * (the check of a value) and flags, with the name, doc, methods and fields
 * given.  No tp_new: the caller's. */
void sharded_type_fill(PyTypeObject *type, const char *name, const char *doc,
                       PyMethodDef *methods, PyGetSetDef *getset);

/* check(value) of either sharded type (METH_O): the shard the value's
 * hash picks, checked; a closed mapped filter refused with ValueError. */
PyObject *sharded_check(PyObject *self, PyObject *value);

/* __reduce__ of either (METH_NOARGS): _sharded_load with the entries, the
 * error and the shards (refused where a ShardedBloom would not load back,
 * or a mapped one is closed). */
PyObject *sharded_reduce(PyObject *self, PyObject *unused);

/* The fields of either type, as a getter and its closures. */
enum { sharded_f_shards, sharded_f_entries, sharded_f_error,
       sharded_f_closed };
PyObject *sharded_get(PyObject *self, void *closure);
#define SHARDED_FIELD(name, which, doc) \
    {name, (getter)sharded_get, NULL, doc, (void *)(intptr_t)(which)}

#endif /* SIEVRIN_SHARDED_H */
