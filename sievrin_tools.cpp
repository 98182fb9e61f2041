/*
 * sievrin_tools.cpp - the companion module of sievrin: its method table and
 * its entry point, naming the parts (sievrin_bulk.h: bulk add and check;
 * sievrin_sets.h: sets of filters, counts and the state; sievrin_files.h:
 * the file format; sievrin_sharded.h: ShardedBloom; sievrin_mapped.h: the
 * mapped filters) and readying the filter view.  No part calls back here.
 *
 * The module works on sievrin.Bloom objects through the layout in tarnel.h
 * and over its own copy of the core (bloom.cpp is compiled into this module
 * too, with nothing exported), so a value probes the same bits here as in
 * Bloom.add and Bloom.check.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define BLOOM_INTERNAL
#include "bloom.h"

#include "tarnel.h"
#include "sievrin_view.h"
#include "sievrin_bulk.h"
#include "sievrin_sets.h"
#include "sievrin_files.h"
#include "sievrin_sharded.h"
#include "sievrin_mapped.h"

// Expands to two initialisers, the function pointer and the flags, so it fills both the ml_meth
// and ml_flags fields of a table entry. The cast goes through void (*)(void) because the
// function's real type differs from PyCFunction, and a direct cast draws a warning from compilers
// that check function casts. The cast also hides a wrong signature: the interpreter goes by the
// flag alone, so f must take (self, args, nargs) and return a new reference, or NULL with an
// exception set.
#define FASTCALL(f) (PyCFunction)(void (*)(void))(f), METH_FASTCALL
// As FASTCALL, for a function that takes a fourth argument, the tuple of keyword names. The
// keyword values follow the positional ones in args and are not counted in nargs: update(b, v,
// threads=2) arrives with nargs 2, args[2] holding the 2 and kwnames ("threads",). With no
// keywords kwnames may be NULL.
#define FASTCALL_KW(f) (PyCFunction)(void (*)(void))(f), \
    METH_FASTCALL | METH_KEYWORDS

// Each entry's flag must match its function's C signature. METH_O passes exactly one object and
// the interpreter refuses any other count before the call; METH_NOARGS takes none. A docstring
// that opens with the entry's own name, a parenthesised signature and the line "--" is split by
// CPython: that part becomes __text_signature__ and the rest __doc__, so a renamed entry needs its
// docstring changed too. The function objects point into this table, hence its static storage, and
// the all-NULL entry ends it. Pickle finds a function by module and name, so renaming
// _sharded_load would break pickles already written.
static PyMethodDef tools_funcs[] = {
    {"update", FASTCALL_KW(update_call),
     "update($module, bloom, values, /, *, threads=None, column=None)\n"
     "--\n\n"
     "Add every value of an iterable of str or read-only bytes-like\n"
     "objects: the filter ends as a loop of bloom.add over the same\n"
     "iterable leaves it.  An Arrow column (__arrow_c_stream__ or\n"
     "__arrow_c_array__) of strings, binaries, integers (their\n"
     "little-endian bytes) or a dictionary of these is read in place,\n"
     "its nulls skipped; so is a NumPy integer array.  column: the name\n"
     "of the column to read of a frame (a table, record batch or reader,\n"
     "a Polars DataFrame or LazyFrame, a pandas DataFrame, a DuckDB\n"
     "relation).  threads: how many threads hash and probe (None: chosen\n"
     "from the sizes and the processors; 1: this one)."},
    {"check_many", FASTCALL_KW(check_many_call),
     "check_many($module, bloom, values, /, *, threads=None,\n"
     "column=None)\n--\n\n"
     "A list holding bloom.check(value) for every value of the iterable:\n"
     "the answers of a loop of bloom.check over it.  For an Arrow column,\n"
     "a boolean column of its own kind, null where the value is null: a\n"
     "pyarrow BooleanArray or ChunkedArray, a Polars Series, a pandas\n"
     "Series (bool[pyarrow], the column's index); for a frame's column,\n"
     "as for that column; from any other producer an ArrowMask.\n"
     "threads, column: as for update."},
    {"count_present", FASTCALL_KW(count_present_call),
     "count_present($module, bloom, values, /, *, threads=None,\n"
     "column=None)\n--\n\n"
     "How many values of the iterable bloom.check answers True for (an\n"
     "Arrow column's nulls are not counted).  threads, column: as for\n"
     "update."},
    {"last_threads", (PyCFunction)last_threads_call, METH_NOARGS,
     "last_threads($module, /)\n--\n\n"
     "How many threads the last update, check_many or count_present of\n"
     "the calling thread ran on: the threads it was given, or what\n"
     "threads=None chose (from the processors of this process's affinity\n"
     "mask that are idle); 0 before any such call on this thread."},
    {"union", FASTCALL(sets_union),
     "union($module, /, *filters)\n--\n\n"
     "A new filter holding every value of any of the filters, which must\n"
     "be ready and of the same sizes: the bitwise OR of their arrays."},
    {"intersection", FASTCALL(sets_intersection),
     "intersection($module, /, *filters)\n--\n\n"
     "A new filter whose array is the bitwise AND of the filters' arrays,\n"
     "which must be ready and of the same sizes."},
    {"union_update", FASTCALL(sets_union_update),
     "union_update($module, target, /, *others)\n--\n\n"
     "Add the values of the other filters to target, in place."},
    {"approx_len", (PyCFunction)sets_approx_len, METH_O,
     "approx_len($module, bloom, /)\n--\n\n"
     "The estimated number of distinct values added, from the share of set\n"
     "bits: -(bits / hashes) * ln(1 - set / bits)."},
    {"fill_ratio", (PyCFunction)sets_fill_ratio, METH_O,
     "fill_ratio($module, bloom, /)\n--\n\n"
     "The share of the filter's bits that are set."},
    {"false_positive_rate", (PyCFunction)(void (*)(void))sets_false_positive_rate,
     METH_VARARGS | METH_KEYWORDS,
     "false_positive_rate($module, /, entries, error, values=None)\n--\n\n"
     "The false-positive rate of sievrin.Bloom(entries, error) once it holds\n"
     "`values` distinct values (entries when None).  Probe i of a value is\n"
     "(a + i*b) mod 2^32 mod bits, so where 2^32 is not close to a multiple\n"
     "of bits the lowest 2^32 mod bits bits take one residue more than the\n"
     "others and fill sooner: filters of 10^9 bits or so answer True up to\n"
     "a fifth more often than error.  The rate counts that in."},
    {"state", (PyCFunction)sets_state, METH_O,
     "state($module, bloom, /)\n--\n\n"
     "The filter's state tuple, bloom.__reduce__()[1], as a State."},
    {"sizes", (PyCFunction)sets_sizes, METH_O,
     "sizes($module, bloom, /)\n--\n\n"
     "The filter's sizes as a Sizes: the fields of state() but the array,\n"
     "read without copying it.  For a sharded filter its entries and error,\n"
     "the bits and bytes of all its shards, the hashes and bpe of each, and\n"
     "the shard count (1 for a Bloom)."},
    {"is_ready", (PyCFunction)sets_is_ready, METH_O,
     "is_ready($module, bloom, /)\n--\n\n"
     "Whether the filter holds a usable array."},
    {"dumps", (PyCFunction)files_dumps_call, METH_O,
     "dumps($module, bloom, /)\n--\n\n"
     "The filter in the sievrin filter file format, as bytes."},
    {"loads", FASTCALL_KW(files_loads_call),
     "loads($module, data, /, *, kind=None)\n--\n\n"
     "A new filter from bytes in the sievrin filter file format; ValueError\n"
     "for anything malformed.  Runs no code from the data.  kind\n"
     "(sievrin.Bloom or ShardedBloom) is the kind expected: TypeError for\n"
     "the other."},
    {"save", FASTCALL(files_save_call),
     "save($module, bloom, path, /)\n--\n\n"
     "Write the filter to the file at path (str or os.PathLike)."},
    {"save_shards", (PyCFunction)files_save_shards_call, METH_VARARGS,
     "save_shards($module, shards, path, entries, error, count, /)\n--\n\n"
     "Write a sharded filter's file at path from its count shards, taken in\n"
     "order from the iterable shards: each a sievrin.Bloom, the bytes of its\n"
     "file (dumps), or an (index, shard) pair.  They must make\n"
     "ShardedBloom(entries, error, count); one is held at a time.  The file\n"
     "is the one save writes of that ShardedBloom, replaced as save replaces\n"
     "it."},
    {"load", FASTCALL_KW(files_load_call),
     "load($module, path, /, *, kind=None)\n--\n\n"
     "A new filter from the file at path (str or os.PathLike).  kind\n"
     "(sievrin.Bloom or ShardedBloom) is the kind expected: TypeError for\n"
     "the other."},
    {"open_mapped", (PyCFunction)(void (*)(void))mapped_open,
     METH_VARARGS | METH_KEYWORDS,
     "open_mapped($module, /, path, *, verify=True, populate=False, "
     "kind=None)\n--\n\n"
     "A read-only filter (MappedBloom, or MappedShardedBloom for a sharded\n"
     "file) whose array is the file at path mapped into memory and shared\n"
     "with every process that maps it.  The headers are checked first, then\n"
     "the arrays' checksums unless verify is false (an unverified array is\n"
     "checked before it is first copied out); populate (as verify does)\n"
     "reads the whole file into the mapping at once.  kind (sievrin.Bloom\n"
     "or ShardedBloom) is the kind expected: TypeError for the other."},
    {"_sharded_load", (PyCFunction)sharded_load, METH_VARARGS,
     "_sharded_load($module, entries, error, shards, /)\n--\n\n"
     "The sharded filter of a pickle: ShardedBloom.__reduce__() gives the\n"
     "arguments."},
    {NULL, NULL, 0, NULL}
};

// The definition must outlive the module, which keeps a pointer to it. m_size -1 says that the
// module keeps its state in globals and so does not support being set up separately for each
// sub-interpreter. m_slots stays NULL because PyModule_Create does single-phase initialisation and
// refuses a definition with slots. The initialisers follow the order in which PyModuleDef declares
// its fields, as C++ requires of designated initialisers.
static struct PyModuleDef tools_mod = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "sievrin_tools",
    .m_doc = "Bulk operations, sets of filters, counts and files for "
             "sievrin.Bloom, and ShardedBloom for filters past 2^31 bits.",
    .m_size = -1,
    .m_methods = tools_funcs,
    .m_slots = NULL,
    .m_traverse = NULL,
    .m_clear = NULL,
    .m_free = NULL,
};

/* Marked for export: the module is built with hidden visibility, and before
 * 3.9 PyMODINIT_FUNC carries no visibility of its own. */
extern "C" __attribute__((visibility("default"))) PyObject *
PyInit_sievrin_tools(void)
{
    // These run before the module object exists, so a failure here has nothing to release.
    // view_init is handed the addresses of the three filter types ahead of the calls below that
    // work on the module, and sets_init is skipped when it fails.
    if (view_init(&sharded_type, &mapped_type, &mapped_sharded_type) < 0 ||
            sets_init() < 0)
        return NULL;

    // Gives a new reference to a module that already holds the functions of tools_funcs and its
    // docstring. From here on, each failing path has to drop that reference.
    PyObject *m = PyModule_Create(&tools_mod);
    if (m == NULL)
        return NULL;
    // Each call reports failure by a negative result, and || stops at the first one: if
    // sharded_add_type gives -1, neither bulk_add_types nor mapped_add_types runs. They borrow m,
    // so the reference stays with this function. A further step added to the chain must follow the
    // same convention and leave an exception set when it fails.
    if (sets_add_types(m) < 0 ||
            PyModule_AddStringConstant(m, "__version__", SIEVRIN_VERSION) < 0 ||
            sharded_add_type(m) < 0 || bulk_add_types(m) < 0 ||
            mapped_add_types(m) < 0) {
        // Drops the reference taken from PyModule_Create, so that a half-filled module is not left
        // behind.
        Py_DECREF(m);
        // NULL makes the import fail with the pending exception; returning it with none set would
        // surface as a SystemError instead.
        return NULL;
    }
    // The reference passes to the import machinery, so it is not dropped here.
    return m;
}
