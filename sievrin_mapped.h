/*
 * sievrin_mapped.h - the read-only filters over a mapped filter file:
 * open_mapped, MappedBloom and MappedShardedBloom (docs/sharing.md).  C++,
 * for inclusion after <Python.h>.  Called by the module room (the types,
 * open_mapped); calls the filter view, the files (the parsing of the
 * mapped file), ShardedBloom (the slots the sharded kind shares), the
 * sets (copies) and the runner (its system calls).
 */
#ifndef SIEVRIN_MAPPED_H
#define SIEVRIN_MAPPED_H

extern PyTypeObject mapped_type;
extern PyTypeObject mapped_sharded_type;

/* Ready the two types and add them to the module: 0, or -1. */
int mapped_add_types(PyObject *module);

/* open_mapped(path, *, verify=True, populate=False, kind=None),
 * METH_VARARGS | METH_KEYWORDS. */
PyObject *mapped_open(PyObject *module, PyObject *args, PyObject *kwds);

#endif /* SIEVRIN_MAPPED_H */
