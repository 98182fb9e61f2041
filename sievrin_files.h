/*
 * sievrin_files.h - the filter file format of sievrin_tools
 * (docs/file-format.md): dumps, loads, save and load, and the parsing of a
 * file held in memory for the mapped filters.  C++, for inclusion after
 * <Python.h>, bloom.h with BLOOM_INTERNAL defined, and tarnel.h.  Called
 * by the module room (its method table) and the mapped filters
 * (files_parse); calls the filter view, the runner (its system calls) and
 * the core.
 */
#ifndef SIEVRIN_FILES_H
#define SIEVRIN_FILES_H

/* The functions of the method table: dumps(bloom), loads(data, *,
 * kind=None), save(bloom, path), load(path, *, kind=None). */
PyObject *files_dumps_call(PyObject *module, PyObject *filter);
PyObject *files_loads_call(PyObject *module, PyObject *const *args,
                           Py_ssize_t nargs, PyObject *kwnames);
PyObject *files_save_call(PyObject *module, PyObject *const *args,
                          Py_ssize_t nargs);
PyObject *files_load_call(PyObject *module, PyObject *const *args,
                          Py_ssize_t nargs, PyObject *kwnames);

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

/* One filter of a file held in memory (a mapping), as files_parse finds
 * it: the sizes of its header, and where its array starts in the file. */
typedef struct {
    int entries;
    double error;
    int bits;
    int bytes;
    int hashes;
    int ready;
    double bpe;
    Py_ssize_t array_at;
} files_member;

/* What files_parse finds: the filters of a version-2 file (one) or of a
 * sharded file (its shards, with the container's entries and error). */
typedef struct {
    int sharded;
    unsigned long long entries;   /* sharded files */
    double error;                 /* sharded files */
    Py_ssize_t n;
    files_member *members;        /* PyMem_Malloc'd, n of them */
} files_layout;

/* The file of `len` bytes at `p` (a read-only mapping, which no Python
 * code can reach yet), checked as loads checks it, with nothing copied:
 * every header check, and with `verify` the checksum of every array,
 * hashed with the interpreter's lock released and pending signals handled
 * between pieces.  The sizes in *layout are the ones checked, so bytes
 * that another process changes in the file meanwhile can change answers
 * but never lead a probe past the mapping.  Without `verify` no array byte is read.
 * Version-1 files are refused (they carry no checksums).  0 with *layout
 * filled in (release its members with PyMem_Free), or -1 with an
 * exception (ValueError for anything malformed or damaged). */
int files_parse(const unsigned char *p, Py_ssize_t len, int verify,
                files_layout *layout);

#endif /* SIEVRIN_FILES_H */
