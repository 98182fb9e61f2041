/*
 * sievrin_files.h - the filter file format of sievrin_tools
 * (docs/file-format.md): dumps, loads, save and load, and what the mapped
 * filters take of it (the parsing of a file held in memory, the checks of
 * its arrays, the opening of a path).  C++, for inclusion after
 * <Python.h>, bloom.h with BLOOM_INTERNAL defined, and tarnel.h.  Called
 * by the module room (its method table) and the mapped filters; calls the
 * filter view, the runner (its system calls) and the core.
 */
#ifndef SIEVRIN_FILES_H
#define SIEVRIN_FILES_H

#include <cstdint>

/* The functions of the method table: dumps(bloom), loads(data, *,
 * kind=None), save(bloom, path), load(path, *, kind=None), and
 * save_shards below. */
PyObject *files_dumps_call(PyObject *module, PyObject *filter);
PyObject *files_loads_call(PyObject *module, PyObject *const *args,
                           Py_ssize_t nargs, PyObject *kwnames);
PyObject *files_save_call(PyObject *module, PyObject *const *args,
                          Py_ssize_t nargs);
PyObject *files_load_call(PyObject *module, PyObject *const *args,
                          Py_ssize_t nargs, PyObject *kwnames);

/* save_shards(shards, path, entries, error, count), METH_VARARGS: a
 * sharded filter's file written from its shards given one at a time. */
PyObject *files_save_shards_call(PyObject *module, PyObject *args);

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
 * it: the sizes of its header, where its array starts in the file, and
 * the checksum that the header gives the array. */
typedef struct {
    int entries;
    double error;
    int bits;
    int bytes;
    int hashes;
    int ready;
    double bpe;
    Py_ssize_t array_at;
    uint64_t array_sum;
} files_member;

/* What files_parse finds: the filters of a version-2 file (one) or of a
 * sharded file (its shards, with the container's entries and error). */
typedef struct {
    int sharded;
    unsigned long long entries;   /* sharded files */
    double error;                 /* sharded files */
    Py_ssize_t n;
    files_member *members;        /* PyMem_Malloc'd, n of them, or NULL */
} files_layout;

/* The headers of the file of `len` bytes at `p` (a read-only mapping,
 * which no Python code can reach yet), checked as loads checks them, with
 * nothing copied and no byte of an array read: every header check, the
 * sizes against the file's length, and the sharded container's checksum
 * of its members' headers.  The sizes in *layout are the ones checked, so
 * bytes that another process changes in the file meanwhile can change
 * answers but never lead a probe past the mapping.  Version-1 files are
 * refused (they carry no checksums).  0 with *layout filled in, or -1
 * with an exception (ValueError for anything malformed or damaged); either
 * way the caller releases layout->members with PyMem_Free.  The arrays are
 * then checked, when wanted, with files_array_check. */
int files_parse(const unsigned char *p, Py_ssize_t len, files_layout *layout);

/* 0 when the n bytes at `array` hash (XXH3_64bits) to `sum`; -1 with the
 * ValueError that loads gives a damaged array, or with the exception of a
 * signal handler.  Hashed a piece at a time with the interpreter's lock
 * released, pending signals handled between pieces (which runs Python
 * code): the caller holds the bytes (a reference to their mapping) and
 * checks afterwards whatever other code may have changed. */
int files_array_check(const unsigned char *array, size_t n, uint64_t sum);

/* open(2) of `name` (O_CLOEXEC added) with the interpreter's lock
 * released, since opening a FIFO waits for its other end; a signal that
 * interrupts it has its handlers run, and the call is retried unless one
 * raises.  The descriptor, or -1 with errno set and no exception, or -2
 * with the handler's exception. */
int files_open(const char *name, int flags, int mode);

/* The st_mode and st_size of the file open at fd, by os.fstat (the C
 * library's own fstat symbol is versioned for a newer C library than
 * anything else here needs): 0, or -1 with an exception. */
int files_fstat(int fd, long *mode, long long *size);

#endif /* SIEVRIN_FILES_H */
