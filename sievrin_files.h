/*
 * sievrin_files.h - the filter file format of sievrin_tools
 * (docs/file-format.md): dumps, loads, save and load.  C++, for inclusion
 * after <Python.h>, bloom.h with BLOOM_INTERNAL defined, and tarnel.h.
 *
 * Nothing here is exported from the module: the build hides every symbol
 * that is not marked.
 */
#ifndef SIEVRIN_FILES_H
#define SIEVRIN_FILES_H

/* *filter, a Bloom object or a ShardedBloom, as a new bytes object in the
 * current format, or NULL.  The filter is taken at *filter, where it stays
 * while the call runs. */
PyObject *files_dumps(PyObject *const *filter);

/* A new filter from a bytes-like object holding a filter file: a Bloom
 * object of type `bloom_type` (sievrin.Bloom), or a ShardedBloom for a
 * sharded file; or NULL with ValueError for anything malformed or
 * damaged. */
PyObject *files_loads(PyObject *bloom_type, PyObject *data);

/* Write *filter (as files_dumps takes it) to the file at `path` (str,
 * bytes or os.PathLike): 0, or -1 with an exception and the file as it
 * was. */
int files_save(PyObject *const *filter, PyObject *path);

/* A new filter (either kind) from the file at `path`, or NULL. */
PyObject *files_load(PyObject *bloom_type, PyObject *path);

#endif /* SIEVRIN_FILES_H */
