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

/* The filter of `self` as a new bytes object in the current format, or
 * NULL. */
PyObject *files_dumps(Tarnel *self);

/* A new filter of type `bloom_type` (sievrin.Bloom) from a bytes-like
 * object holding a filter file, or NULL with ValueError for anything
 * malformed or damaged. */
PyObject *files_loads(PyObject *bloom_type, PyObject *data);

/* Write the filter of `self` to the file at `path` (str, bytes or
 * os.PathLike): 0, or -1 with an exception and the file as it was. */
int files_save(Tarnel *self, PyObject *path);

/* A new filter from the file at `path`, or NULL. */
PyObject *files_load(PyObject *bloom_type, PyObject *path);

#endif /* SIEVRIN_FILES_H */
