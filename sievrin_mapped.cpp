/*
 * sievrin_mapped.cpp - read-only filters whose arrays are the pages of a
 * filter file mapped into memory: sievrin_tools.open_mapped,
 * MappedBloom and MappedShardedBloom.
 *
 * The file is mapped shared and read-only (PROT_READ), so every process
 * that maps it reads the one copy in the page cache, and a stray write
 * faults instead of changing the file.  A mapped filter carries the record
 * that a Bloom object points at (sizes, and bf pointing into the mapping),
 * laid out as a Bloom object is, so the module's read-only functions
 * (check_many, count_present, approx_len, fill_ratio, union, intersection,
 * dumps, save) read it through their usual code and probe it with the
 * same kernel as Bloom.check.  Every function that writes a filter refuses
 * a mapped one (the filter view tells it read-only) before it looks at the
 * record.
 *
 * A save() to the same path writes a new file and renames it over the old
 * one: the mapping keeps the old file's pages.  Only a file cut short in
 * place under a mapping can make a read fault (SIGBUS); docs/sharing.md
 * says so.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define BLOOM_INTERNAL   /* bloom_probe and its divisor cache */
#include "bloom.h"

#include "tarnel.h"
#include "sievrin_files.h"
#include "sievrin_view.h"
#include "sievrin_runner.h"
#include "sievrin_sets.h"
#include "sievrin_sharded.h"
#include "sievrin_mapped.h"
#include "sharded.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

/* Linux 5.14 on; the older C libraries that the wheels build against do
 * not name it.  An older kernel refuses it with EINVAL. */
#if defined(__linux__) && !defined(MADV_POPULATE_READ)
#define MADV_POPULATE_READ 22
#endif
#ifndef MAP_POPULATE
#define MAP_POPULATE 0
#endif

/* --- the mapping ---------------------------------------------------------- */

/* One mapped file, shared by the filters it holds (a sharded file's
 * shards); unmapped when the last of them lets it go.  The interpreter's
 * lock guards refs. */
struct mapping {
    Py_ssize_t refs;
    void *addr;
    size_t len;
};

static void mapping_release(mapping *map)
{
    if (--map->refs > 0)
        return;
    if (map->len > 0)
        munmap(map->addr, map->len);
    PyMem_Free(map);
}

/* --- MappedBloom ---------------------------------------------------------- */

/* MappedBloom's layout is the view's (sievrin_view.h): its first two
 * members are a Bloom object's (Tarnel), so the module's functions read its
 * record as they read a Bloom's.  The record is ready while the mapping is
 * held. */

/* add() of either mapped type: refused, naming the type. */
static PyObject *mapped_add(PyObject *self, PyObject *arg)
{
    (void)arg;
    PyErr_Format(PyExc_TypeError,
                 "%s is read-only: add() cannot write a mapped filter (copy() "
                 "gives a writable one)", view_kind(self) == kind_mapped
                 ? "MappedBloom" : "MappedShardedBloom");
    return NULL;
}

/*
 * A mapping opened without verify has had no byte of its arrays read, so
 * nothing yet says that they are the ones its file's checksums name.  Its
 * answers come from whatever the file holds, but before its arrays are
 * copied out (a file, bytes, a pickle, a new filter), each is hashed once
 * against its file's own checksum: a damaged file that load refuses stays
 * refused, instead of coming back from dumps or save with new, valid
 * checksums that vouch for the damage.  Hashing at the first write costs
 * one pass over the array, which the copy reads anyway, and a verified
 * mapping (or one written before) pays nothing.  Carrying the file's
 * checksum into what is written instead would not do: a pickle and a new
 * filter carry none.
 *
 * The mapping is held while the array is hashed with the lock released, so
 * that a close() from another thread cannot unmap the pages under the
 * hash; a close is seen by the view's check that comes last.  The hook of
 * view_arrays_checked, handed to the view at import.
 */
static int mapped_arrays_check(PyObject *obj)
{
    Tarnel *const *members = (Tarnel *const *)&obj;
    Py_ssize_t count = 1;
    if (kind_is_sharded(view_kind(obj)))
        members = sharded_members(obj, &count);
    for (Py_ssize_t j = 0; j < count; j++) {
        MappedBloom *m = (MappedBloom *)members[j];
        mapping *map = m->map;
        if (m->verified || map == NULL)
            continue;
        const struct bloom *record = m->bloom_filter;
        map->refs++;
        int rc = files_array_check(record->bf, (size_t)record->bytes,
                                   m->file_sum);
        mapping_release(map);
        if (rc < 0)
            return -1;
        m->verified = 1;
    }
    return 0;
}

/* Let the mapping go.  The values that bulk calls over the filter hold
 * are probed first, while the pages are there; a call that goes on
 * finds the record not ready and stops with ValueError. */
static void mapped_close_one(MappedBloom *self)
{
    if (self->map == NULL)
        return;
    struct bloom *record = self->bloom_filter;
    tarnel_settle(record);
    record->ready = 0;
    record->bf = NULL;
    mapping *map = self->map;
    self->map = NULL;
    mapping_release(map);
}

/* A new MappedBloom over the member m of the file in map, its array
 * already hashed to its checksum when `verified`, or NULL. */
static PyObject *mapped_new_one(mapping *map, const files_member *m,
                                int verified)
{
    MappedBloom *self = PyObject_New(MappedBloom, &mapped_type);
    if (self == NULL)
        return NULL;
    memset(&self->rec, 0, sizeof self->rec);
    struct bloom *record = &self->rec.record;
    record->entries = m->entries;
    record->error = m->error;
    record->bits = m->bits;
    record->bytes = m->bytes;
    record->hashes = m->hashes;
    record->bpe = m->bpe;
    record->bf = (unsigned char *)map->addr + m->array_at;
    /* Not 0 (mapped_filters saw to that), and kept as the file holds it,
     * so that the filter dumps and pickles to the loaded filter's bytes. */
    record->ready = m->ready;
    self->bloom_filter = record;
    self->file_sum = m->array_sum;
    self->verified = verified;
    map->refs++;
    self->map = map;
    return (PyObject *)self;
}

static void mapped_dealloc(MappedBloom *self)
{
    mapped_close_one(self);
    PyObject_Free(self);
}

/* The record of an open filter, with the values of running bulk calls
 * probed, or NULL with ValueError. */
static struct bloom *open_record(MappedBloom *self)
{
    if (self->map == NULL) {
        view_closed_error();
        return NULL;
    }
    struct bloom *record = self->bloom_filter;
    tarnel_settle(record);
    return record;
}

/* Bloom.check's probe, on the mapped array. */
static PyObject *mapped_check(MappedBloom *self, PyObject *arg)
{
    tarnel_value value;
    if (tarnel_value_get(arg, &value) < 0)
        return NULL;
    /* The conversion may have run Python code (a __buffer__) that closed
     * the filter: the record is taken only now. */
    struct bloom *record = open_record(self);
    int found = record == NULL ? -1 : bloom_probe(record, value.bytes,
                                                  value.len, 0,
                                                  divisor_of(record));
    tarnel_value_release(&value);
    if (record == NULL)
        return NULL;
    return PyBool_FromLong(found);
}

static int mapped_contains(MappedBloom *self, PyObject *arg)
{
    PyObject *found = mapped_check(self, arg);
    if (found == NULL)
        return -1;
    int answer = found == Py_True;
    Py_DECREF(found);
    return answer;
}

/* What Bloom.__reduce__ gives for the same filter, so that the pickle is
 * the loaded filter's, byte for byte, and unpickles as a Bloom.  The
 * unpickling function is the one that a Bloom names right now. */
static PyObject *mapped_reduce(MappedBloom *self, PyObject *unused)
{
    (void)unused;
    if (open_record(self) == NULL)
        return NULL;
    PyObject *blank = tarnel_blank_filter(bloom_type, 0, 0.0);
    if (blank == NULL)
        return NULL;
    PyObject *reduced = PyObject_CallMethod(blank, "__reduce__", NULL);
    Py_DECREF(blank);
    if (reduced == NULL)
        return NULL;
    PyObject *result = NULL;
    if (!PyTuple_Check(reduced) || PyTuple_GET_SIZE(reduced) != 2) {
        PyErr_SetString(PyExc_SystemError,
                        "Bloom.__reduce__() gave no pair");
        goto done;
    }
    {
        /* The lookup may have run Python code that closed the filter, and
         * so may the check of the array: the record is taken after both.
         * The array is copied out at once, since making the tuples can run
         * a collection whose finalizers close the filter; the sizes are
         * passed as values. */
        PyObject *obj = (PyObject *)self;
        if (open_record(self) == NULL ||
                view_arrays_checked("__reduce__", &obj, 1) < 0)
            goto done;
        struct bloom *record = open_record(self);
        if (record == NULL)
            goto done;
        PyObject *array = PyBytes_FromStringAndSize((const char *)record->bf,
                                                    record->bytes);
        if (array == NULL)
            goto done;
        result = Py_BuildValue(
            "(O(ldllldNl))", PyTuple_GET_ITEM(reduced, 0),
            unsigned32(record->entries), record->error,
            unsigned32(record->bits), unsigned32(record->bytes),
            unsigned32(record->hashes), record->bpe, array,
            unsigned32(record->ready));
    }
done:
    Py_DECREF(reduced);
    return result;
}

/* close() of either type: every member lets its mapping go. */
static PyObject *mapped_close(PyObject *self, PyObject *unused)
{
    (void)unused;
    Py_ssize_t n = 1;
    Tarnel *const *members = kind_is_sharded(view_kind(self))
        ? sharded_members(self, &n) : (Tarnel *const *)&self;
    for (Py_ssize_t i = 0; i < n; i++)
        mapped_close_one((MappedBloom *)members[i]);
    Py_RETURN_NONE;
}

static PyObject *mapped_exit(PyObject *self, PyObject *args)
{
    (void)args;
    return mapped_close(self, NULL);
}

static PyObject *mapped_enter(PyObject *self, PyObject *unused)
{
    (void)unused;
    if (view_open(self) < 0)
        return NULL;
    Py_INCREF(self);
    return self;
}

static PyObject *mapped_repr(MappedBloom *self)
{
    struct bloom *r = self->bloom_filter;
    PyObject *error = PyFloat_FromDouble(r->error);
    if (error == NULL)
        return NULL;
    PyObject *repr = PyUnicode_FromFormat(
        "<sievrin_tools.MappedBloom%s: %lu entries at %R, %lu bits, %lu "
        "hashes>", self->map == NULL ? " (closed)" : "",
        unsigned32(r->entries), error, unsigned32(r->bits),
        unsigned32(r->hashes));
    Py_DECREF(error);
    return repr;
}

/* The sizes, which stay readable once the filter is closed. */
enum { f_entries, f_bits, f_bytes, f_hashes, f_error, f_bpe, f_closed,
       f_shards };

static PyObject *mapped_get(MappedBloom *self, void *closure)
{
    struct bloom *r = self->bloom_filter;
    switch ((int)(intptr_t)closure) {
    case f_entries: return PyLong_FromLong(unsigned32(r->entries));
    case f_bits: return PyLong_FromLong(unsigned32(r->bits));
    case f_bytes: return PyLong_FromLong(unsigned32(r->bytes));
    case f_hashes: return PyLong_FromLong(unsigned32(r->hashes));
    case f_error: return PyFloat_FromDouble(r->error);
    case f_bpe: return PyFloat_FromDouble(r->bpe);
    default: return PyBool_FromLong(self->map == NULL);   /* f_closed */
    }
}

#define FIELD(name, which, doc) \
    {name, (getter)mapped_get, NULL, doc, (void *)(intptr_t)(which)}

static PyGetSetDef mapped_getset[] = {
    FIELD("entries", f_entries, "The number of entries the filter was sized for."),
    FIELD("error", f_error, "The target false-positive rate."),
    FIELD("bits", f_bits, "Bits in the filter: the modulus of every probe."),
    FIELD("bytes", f_bytes, "The length of the bit array."),
    FIELD("hashes", f_hashes, "Bits probed for each value."),
    FIELD("bpe", f_bpe, "Bits per element."),
    FIELD("closed", f_closed, "Whether the mapping has been closed."),
    {NULL, NULL, NULL, NULL, NULL}
};

/* The methods of either type, its own words given: the check, the copy,
 * the kind a copy and an unpickling give, and the reduction. */
#define MAPPED_METHODS(check, check_doc, copy_doc, kind, reduce)              \
    {"check", (PyCFunction)(check), METH_O,                                 \
     "check($self, value, /)\n--\n\n" check_doc},                          \
    {"add", (PyCFunction)mapped_add, METH_O,                                \
     "add($self, value, /)\n--\n\n"                                         \
     "Refused with TypeError: a mapped filter is read-only."},              \
    {"copy", (PyCFunction)sets_copy_method, METH_NOARGS,                    \
     "copy($self, /)\n--\n\n" copy_doc},                                    \
    {"__copy__", (PyCFunction)sets_copy_method, METH_NOARGS,                \
     "__copy__($self, /)\n--\n\ncopy(): a " kind "."},                      \
    {"__deepcopy__", (PyCFunction)sets_deepcopy_method, METH_O,             \
     "__deepcopy__($self, memo, /)\n--\n\ncopy(): a " kind "."},            \
    {"__reduce__", (PyCFunction)(reduce), METH_NOARGS,                      \
     "__reduce__($self, /)\n--\n\n"                                         \
     "What the loaded filter's gives: it unpickles as a " kind "."},        \
    {"close", (PyCFunction)mapped_close, METH_NOARGS,                       \
     "close($self, /)\n--\n\n"                                              \
     "Let the mapping go; calls on the filter then raise ValueError."},     \
    {"__enter__", (PyCFunction)mapped_enter, METH_NOARGS,                   \
     "__enter__($self, /)\n--\n\nThe filter itself."},                      \
    {"__exit__", (PyCFunction)mapped_exit, METH_VARARGS,                    \
     "__exit__($self, *exc_info, /)\n--\n\nclose(), the exception passing."}, \
    {NULL, NULL, 0, NULL}

static PyMethodDef mapped_methods[] = {
    MAPPED_METHODS(mapped_check,
                   "Whether the value may have been added: Bloom.check on "
                   "the mapped\narray.",
                   "A new sievrin.Bloom holding a copy of the array, writable.",
                   "sievrin.Bloom", mapped_reduce)
};

/* Slots left out of the initialiser are empty; with no tp_new the type
 * makes no instances from Python. */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
static PySequenceMethods mapped_as_sequence = {
    .sq_contains = (objobjproc)mapped_contains,
};
PyTypeObject mapped_type = {
    .ob_base = PyVarObject_HEAD_INIT(NULL, 0)
    .tp_name = "sievrin_tools.MappedBloom",
    .tp_basicsize = sizeof(MappedBloom),
    .tp_itemsize = 0,
    .tp_dealloc = (destructor)mapped_dealloc,
    .tp_repr = (reprfunc)mapped_repr,
    .tp_as_sequence = &mapped_as_sequence,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = "A read-only Bloom filter whose array is the pages of a filter\n"
              "file mapped into memory, shared by every process that maps\n"
              "it (open_mapped).  It answers as the loaded filter does.",
    .tp_methods = mapped_methods,
    .tp_getset = mapped_getset,
};
#pragma GCC diagnostic pop

/* --- MappedShardedBloom ------------------------------------------------- */

/* A ShardedBloom's layout and slots (sievrin_sharded.h), its shards
 * MappedBloom objects over one mapping, so that the module's functions
 * over sharded filters read it shard by shard as they read a
 * ShardedBloom. */

static PyGetSetDef msharded_getset[] = {
    SHARDED_FIELD("shards", sharded_f_shards,
                  "The tuple of the MappedBloom filters that hold the values."),
    SHARDED_FIELD("entries", sharded_f_entries,
                  "The number of entries the filter was sized for."),
    SHARDED_FIELD("error", sharded_f_error, "The target false-positive rate."),
    SHARDED_FIELD("closed", sharded_f_closed,
                  "Whether the mapping has been closed."),
    {NULL, NULL, NULL, NULL, NULL}
};

static PyMethodDef msharded_methods[] = {
    MAPPED_METHODS(sharded_check,
                   "Whether the value may have been added: its shard's check.",
                   "A new ShardedBloom holding copies of the shards, writable.",
                   "ShardedBloom", sharded_reduce)
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject mapped_sharded_type = {
    .ob_base = PyVarObject_HEAD_INIT(NULL, 0)
};
#pragma GCC diagnostic pop

/* --- open_mapped ---------------------------------------------------------- */

static int os_error(PyObject *shown)
{
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, shown);
    return -1;
}

/* 1 when the kernel would not map the n bytes at addr at once (it has no
 * MADV_POPULATE_READ): they are then mapped again with MAP_POPULATE. */
static int populate_refused(void *addr, size_t n)
{
#ifdef MADV_POPULATE_READ
    return madvise(addr, n, MADV_POPULATE_READ) != 0 && errno == EINVAL;
#else
    (void)addr;
    (void)n;
    return 1;
#endif
}

/* map_file's refusal of a file that load reads as a stream. */
static int not_regular(PyObject *shown)
{
    PyErr_Format(PyExc_ValueError,
                 "%R is not a regular file, so it cannot be mapped (load() "
                 "reads it as a stream)", shown);
    return -1;
}

/*
 * The file at `name` opened and mapped shared and read-only, into a new
 * mapping with one reference, its descriptor left open in *fd_out for
 * populate_mapping: 0, or -1 with an exception and nothing held.  No page
 * of it is read here.  Its kind is asked before its length: a directory
 * is refused with IsADirectoryError naming the path, as load's first read
 * refuses it, and what load reads as a stream (a FIFO, a character device)
 * with ValueError; a block device is mapped for the length that a seek to
 * its end finds.  A FIFO is opened first, as load opens it: the open waits
 * for a writer, and Ctrl-C ends the wait.
 */
static int map_file(const char *name, PyObject *shown, mapping **out,
                    int *fd_out)
{
    int fd = files_open(name, O_RDONLY, 0);
    if (fd == -1)
        return os_error(shown);
    if (fd < 0)
        return -1;
    long mode;
    long long size;
    if (files_fstat(fd, &mode, &size) < 0) {
        close(fd);
        return -1;
    }
    /* S_IFMT, S_IFDIR, S_IFBLK and S_IFREG, as every POSIX system numbers
     * them */
    long kind = mode & 0170000;
    if (kind == 0040000 || (kind != 0060000 && kind != 0100000)) {
        close(fd);
        if (kind == 0040000) {
            errno = EISDIR;
            return os_error(shown);
        }
        return not_regular(shown);
    }
    if (kind == 0060000) {
        off_t end = lseek(fd, 0, SEEK_END);
        if (end < 0) {
            int err = errno;
            close(fd);
            errno = err;
            return os_error(shown);
        }
        size = (long long)end;
    }
    if (size < 0 || (unsigned long long)size > (unsigned long long)PY_SSIZE_T_MAX) {
        close(fd);
        PyErr_SetString(PyExc_ValueError, "filter file is too large");
        return -1;
    }
    mapping *map = (mapping *)PyMem_Malloc(sizeof(mapping));
    if (map == NULL) {
        close(fd);
        PyErr_NoMemory();
        return -1;
    }
    map->refs = 1;
    map->len = (size_t)size;
    map->addr = NULL;
    if (map->len > 0) {
        struct { size_t len; int fd, err; void *addr; } a =
            {map->len, fd, 0, MAP_FAILED};
        runner_blocking([](void *p) {
            auto *q = (decltype(&a))p;
            q->addr = mmap(NULL, q->len, PROT_READ, MAP_SHARED, q->fd, 0);
            q->err = errno;
            /* Where the page cache holds the file in large folios, the
             * kernel maps them with huge pages when asked, as for a loaded
             * array: fewer misses of the translation caches per probe.
             * Given before any page is mapped, so that it is taken. */
            if (q->addr != MAP_FAILED)
                bloom_advise_array(q->addr, q->len);
        }, &a);
        void *addr = a.addr;
        int err = a.err;
        if (addr == MAP_FAILED) {
            close(fd);
            PyMem_Free(map);
            errno = err;
            return os_error(shown);
        }
        map->addr = addr;
    }
    *out = map;
    *fd_out = fd;
    return 0;
}

/* Every page of the mapping (of the file open at fd) mapped at once, for
 * populate and for verify's pass, once the headers have passed: 0, or -1
 * with OSError, the pages then unmapped. */
static int populate_mapping(mapping *map, int fd, PyObject *shown)
{
    if (map->len == 0)
        return 0;
    struct { void *addr; size_t len; int fd, err; } a =
        {map->addr, map->len, fd, 0};
    runner_blocking([](void *p) {
        auto *q = (decltype(&a))p;
        if (populate_refused(q->addr, q->len)) {
            void *again = mmap(q->addr, q->len, PROT_READ,
                               MAP_SHARED | MAP_FIXED | MAP_POPULATE, q->fd, 0);
            if (again == MAP_FAILED) {
                q->err = errno;
                munmap(q->addr, q->len);
            }
        }
    }, &a);
    int err = a.err;
    if (err == 0)
        return 0;
    map->len = 0;   /* unmapped already */
    errno = err;
    return os_error(shown);
}

/* open_mapped's own refusal, after the headers' checks and before any
 * page is read: each mapped filter needs an array.  0, or -1 with
 * ValueError. */
static int layout_mappable(const files_layout *layout)
{
    for (Py_ssize_t i = 0; i < layout->n; i++) {
        if (!layout->members[i].ready) {
            PyErr_SetString(PyExc_ValueError,
                            "filter file holds a filter that is not ready: "
                            "there is no array to map");
            return -1;
        }
    }
    return 0;
}

/* verify: the arrays of the layout checked against their checksums, in
 * the order of the file, as load checks them, before any filter is made
 * over them: 0, or -1 with an exception. */
static int verify_members(const unsigned char *p, const files_layout *layout)
{
    for (Py_ssize_t i = 0; i < layout->n; i++) {
        const files_member *m = &layout->members[i];
        if (files_array_check(p + m->array_at, (size_t)m->bytes,
                              m->array_sum) < 0)
            return -1;
    }
    return 0;
}

/* A new filter of the checked layout over the mapping, or NULL. */
static PyObject *mapped_filters(mapping *map, const files_layout *layout,
                                int verified)
{
    if (!layout->sharded)
        return mapped_new_one(map, &layout->members[0], verified);
    PyObject *shards = PyTuple_New(layout->n);
    if (shards == NULL)
        return NULL;
    for (Py_ssize_t i = 0; i < layout->n; i++) {
        PyObject *shard = mapped_new_one(map, &layout->members[i], verified);
        if (shard == NULL) {
            Py_DECREF(shards);
            return NULL;
        }
        PyTuple_SET_ITEM(shards, i, shard);
    }
    /* The checks that loads makes of the shards: ready, the same sizes,
     * each sized for its share of the header's entries at its error. */
    PyObject *result = view_sharded_new(kind_mapped_sharded, "open_mapped",
                                        layout->entries, layout->error,
                                        shards);
    Py_DECREF(shards);
    return result;
}

/*
 * open_mapped: the headers are read and checked first, against the file's
 * length, so that a file they refuse (junk, a header that claims more or
 * less than the file holds) is refused with load's words having cost a
 * page or two, however large it is.  Only then are the pages mapped at
 * once (populate, or verify, whose pass reads them all: the kernel maps
 * them faster than the pass would fault them in one by one) and the
 * arrays hashed.  (A file with a damaged array and a fault in a later
 * header may so be refused for the second, where load, which checks each
 * array as it reads it, names the first.)
 */
PyObject *mapped_open(PyObject *module, PyObject *args, PyObject *kwds)
{
    static const char *keywords[] = {"path", "verify", "populate", "kind",
                                     NULL};
    PyObject *path, *kind = Py_None;
    int verify = 1, populate = 0;
    (void)module;

    /* Every argument is checked before the file is opened. */
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|$ppO:open_mapped",
                                     (char **)keywords, &path, &verify,
                                     &populate, &kind) ||
            file_kind_check("open_mapped", &kind) < 0)
        return NULL;
    PyObject *shown = PyOS_FSPath(path);
    if (shown == NULL)
        return NULL;
    PyObject *name;
    if (!PyUnicode_FSConverter(shown, &name)) {
        Py_DECREF(shown);
        return NULL;
    }
    mapping *map;
    int fd;
    int mapped = map_file(PyBytes_AS_STRING(name), shown, &map, &fd);
    Py_DECREF(name);
    if (mapped < 0) {
        Py_DECREF(shown);
        return NULL;
    }

    /* An empty file maps nothing; the parser refuses it as loads does. */
    static const unsigned char nothing[1] = {0};
    const unsigned char *p = map->len > 0 ? (const unsigned char *)map->addr
                                          : nothing;
    files_layout layout;
    int rc = files_parse(p, (Py_ssize_t)map->len, &layout);
    if (rc == 0)
        rc = layout_mappable(&layout);
    if (rc == 0 && (populate || verify))
        rc = populate_mapping(map, fd, shown);
    close(fd);
    Py_DECREF(shown);
    if (rc == 0 && verify)
        rc = verify_members(p, &layout);
    PyObject *result = NULL;
    if (rc == 0)
        result = mapped_filters(map, &layout, verify);
    PyMem_Free(layout.members);
    /* The filters hold references of their own. */
    mapping_release(map);
    return of_kind("open_mapped", "file", result, kind);
}

int mapped_add_types(PyObject *module)
{
    view_set_arrays_hook(mapped_arrays_check);
    sharded_type_fill(
        &mapped_sharded_type, "sievrin_tools.MappedShardedBloom",
        "A read-only ShardedBloom whose shards are MappedBloom filters\n"
        "over one mapped filter file (open_mapped).  It answers as\n"
        "the loaded filter does.", msharded_methods, msharded_getset);
    PyTypeObject *types[] = {&mapped_type, &mapped_sharded_type};
    for (PyTypeObject *type : types) {
        if (PyType_Ready(type) < 0)
            return -1;
        Py_INCREF(type);
        if (PyModule_AddObject(module, type->tp_name + sizeof "sievrin_tools",
                               (PyObject *)type) < 0) {
            Py_DECREF(type);
            return -1;
        }
    }
    return 0;
}
