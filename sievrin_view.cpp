/*
 * sievrin_view.cpp - the filter view (sievrin_view.h): the kinds of
 * filter, the checks every call makes of a filter argument, the rule of
 * the same sizes, and the making of a sharded filter from its shards.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define BLOOM_INTERNAL
#include "bloom.h"

#include "tarnel.h"
#include "sievrin_view.h"
#include "sharded.h"

#include <cstddef>
#include <cstring>

// Holds one reference, taken in real_bloom_type and stored by view_init; NULL until view_init has
// succeeded.
PyObject *bloom_type = NULL;
// Filled by view_init. The kind_bloom entry is the same pointer as bloom_type and has no reference
// of its own, so the two must change together.
PyTypeObject *view_kinds[5];   /* by filter_kind; kind_other NULL */

/* The Bloom type: the sievrin module's unpickling function, taken from its
 * method table, makes a filter, and the filter's type is the one.  New
 * reference, or NULL with ImportError. */
static PyObject *real_bloom_type(void)
{
    // The type is not read as an attribute of the module, since Python code can rebind an
    // attribute; it is taken from an object that the module's own C function makes.
    PyObject *module = PyImport_ImportModule("sievrin");
    if (module == NULL)
        return NULL;
    // An import can return whatever object sits in sys.modules, so it is checked to be a module
    // before its definition is asked for. A module written in Python has no definition and ends in
    // the ImportError below.
    PyModuleDef *def = PyModule_Check(module) ? PyModule_GetDef(module) : NULL;
    PyMethodDef *load = NULL;
    if (def != NULL && def->m_name != NULL &&
            strcmp(def->m_name, "sievrin") == 0 && def->m_methods != NULL) {
        // The table ends at the entry whose ml_name is NULL.
        for (PyMethodDef *m = def->m_methods; m->ml_name != NULL; m++) {
            // The flags must equal METH_VARARGS exactly, because the function is called below
            // through its bare pointer with (module, argument tuple). Another flag would mean
            // another calling convention.
            if (strcmp(m->ml_name, "_init_tarnel_load_state") == 0 &&
                    m->ml_flags == METH_VARARGS)
                load = m;
        }
    }
    PyObject *type = NULL;
    if (load == NULL) {
        PyErr_SetString(PyExc_ImportError,
                        "sievrin is not the sievrin extension module");
    }
    else {
        /* The state of a filter that is not ready: no array. */
        PyObject *state = Py_BuildValue("(ldllldy#l)", 1000L, 0.01, 0L, 0L,
                                        0L, 0.0, "", (Py_ssize_t)0, 0L);
        // When building the state or the call itself fails, type stays NULL and the exception that
        // step raised is the one the caller sees.
        PyObject *filter = state == NULL ? NULL : load->ml_meth(module, state);
        Py_XDECREF(state);
        if (filter != NULL) {
            // The reference to the type is taken before the filter is released, so the type cannot
            // go away together with its only known instance.
            type = (PyObject *)Py_TYPE(filter);
            Py_INCREF(type);
            Py_DECREF(filter);
        }
    }
    Py_DECREF(module);
    return type;
}

// Must succeed before the kinds of filter can be told apart or a sharded filter made, since both
// rest on the tables it fills. On failure it returns before touching them, so earlier values stay.
// The three types passed in are stored without taking references.
int view_init(PyTypeObject *sharded, PyTypeObject *mapped,
              PyTypeObject *mapped_sharded)
{
    PyObject *bloom = real_bloom_type();
    if (bloom == NULL)
        return -1;
    // The new type is stored before the old reference is dropped, so bloom_type is not left naming
    // a released type when view_init runs a second time.
    PyObject *old = bloom_type;
    bloom_type = bloom;
    Py_XDECREF(old);
    view_kinds[kind_bloom] = (PyTypeObject *)bloom;
    view_kinds[kind_sharded] = sharded;
    view_kinds[kind_mapped] = mapped;
    view_kinds[kind_mapped_sharded] = mapped_sharded;
    return 0;
}

// Gives a borrowed pointer. The kind is used as an index without a range check, so it must be a
// value of the enum.
PyTypeObject *view_type(enum filter_kind kind)
{
    return view_kinds[kind];
}

// 1 when the filter's mapping is gone, else 0, with no exception set; callers raise their own. A
// mapped sharded filter counts as closed as soon as one shard is. Objects that are not mapped give
// 0, so it can be asked of any object.
int view_closed(PyObject *obj)
{
    enum filter_kind kind = view_kind(obj);
    if (kind == kind_mapped)
        return ((MappedBloom *)obj)->map == NULL;
    // Only mapped kinds get past this test: the cast below reads a field that a plain Bloom object
    // does not have.
    if (kind != kind_mapped_sharded)
        return 0;
    Py_ssize_t n;
    Tarnel *const *shards = sharded_members(obj, &n);
    for (Py_ssize_t i = 0; i < n; i++) {
        if (((MappedBloom *)shards[i])->map == NULL)
            return 1;
    }
    return 0;
}

// While this is NULL, view_arrays_checked tests only whether mapped filters are open.
static view_arrays_hook arrays_hook = NULL;

// Replaces the hook set before; NULL removes it. The hook gets one mapped filter and must set an
// exception when it returns a negative number.
void view_set_arrays_hook(view_arrays_hook hook)
{
    arrays_hook = hook;
}

// Names no function or argument, unlike closed() below. It returns -1 so that a caller can raise
// and return in one statement.
int view_closed_error(void)
{
    PyErr_SetString(PyExc_ValueError, "operation on a closed mapped filter");
    return -1;
}

// An object that is no filter at all also gives 0 here; refusing it is left to the type check in
// view_take. `pos` counts from 1.
int view_refuse_read_only(PyObject *obj, const char *func, Py_ssize_t pos)
{
    if (!kind_is_mapped(view_kind(obj)))
        return 0;
    PyErr_Format(PyExc_TypeError,
                 "%s() argument %zd is a %s, which is read-only (copy() "
                 "gives a writable filter)", func, pos,
                 Py_TYPE(obj)->tp_name);
    return -1;
}

static int closed(const char *func, Py_ssize_t pos)
{
    PyErr_Format(PyExc_ValueError,
                 "%s() argument %zd is a mapped filter that is closed", func,
                 pos);
    return -1;
}

static int not_ready(const char *func, Py_ssize_t pos)
{
    PyErr_Format(PyExc_ValueError,
                 "%s() argument %zd is a filter that is not ready", func, pos);
    return -1;
}

// Stops at the first member that is not ready, so later ones are neither settled nor tested.
// Arguments count from 1 but shards from 0: if the third shard of the first argument is not ready,
// the message says argument 1, shard 2.
int view_members_ready(filter_view *view, const char *func, Py_ssize_t pos,
                       int settle)
{
    for (Py_ssize_t i = 0; i < view->n; i++) {
        struct bloom *record = view->members[i]->bloom_filter;
        // Settling comes before the ready flag is read, so the flag tested is the one that holds
        // afterwards.
        if (settle)
            tarnel_settle(record);
        if (record->ready)
            continue;
        // A view of one filter has no shard to name, so the argument itself is named.
        if (!view->sharded)
            return not_ready(func, pos);
        PyErr_Format(PyExc_ValueError,
                     "%s() argument %zd has a shard (%zd) that is not ready",
                     func, pos, i);
        return -1;
    }
    return 0;
}

// Checks `obj` against the bits of `need` and fills *view: 0, or -1 with an exception, after which
// the view may be half filled and must not be used. The view takes no references, so `obj` must
// outlive it.
int view_take(PyObject *obj, const char *func, Py_ssize_t pos, int need,
              filter_view *view)
{
    enum filter_kind kind = view_kind(obj);
    // Asked before anything else, so a mapped filter passed for writing gets the read-only
    // TypeError even when it is also closed.
    if ((need & view_write) && view_refuse_read_only(obj, func, pos) < 0)
        return -1;
    view->obj = obj;
    view->kind = kind;
    view->read_only = kind_is_mapped(kind);
    // With view_single a sharded filter goes to the other branch, where it fails the kind test and
    // gets the TypeError for not being a Bloom.
    if (kind_is_sharded(kind) && !(need & view_single)) {
        if (view_closed(obj))
            return closed(func, pos);
        view->members = sharded_members(obj, &view->n);
        view->sharded = 1;
    }
    else {
        if (kind == kind_mapped) {
            if (view_closed(obj))
                return closed(func, pos);
        }
        else if (kind != kind_bloom) {
            PyErr_Format(PyExc_TypeError,
                         "%s() argument %zd must be sievrin.Bloom, not "
                         "%.200s", func, pos, Py_TYPE(obj)->tp_name);
            return -1;
        }
        // A Bloom object can exist without a record, and both the settling below and the callers
        // follow this pointer.
        if (((Tarnel *)obj)->bloom_filter == NULL) {
            PyErr_Format(PyExc_ValueError,
                         "%s() argument %zd is a Bloom object that is not "
                         "initialized", func, pos);
            return -1;
        }
        // The one member is the view's own obj field, seen as an array of length 1, so loops over
        // members work for both shapes. The pointer leads into this very struct: a copy of the
        // view would still point into the original.
        view->members = (Tarnel *const *)&view->obj;
        view->n = 1;
        view->sharded = 0;
    }
    // Without view_ready the members are still settled, but one that is not ready is accepted;
    // view_sizes relies on this to describe such a filter.
    if (need & view_ready)
        return view_members_ready(view, func, pos, 1);
    for (Py_ssize_t i = 0; i < view->n; i++)
        tarnel_settle(view->members[i]->bloom_filter);
    return 0;
}

// Filters that are not mapped are passed over. The first pass hands each open mapped filter to the
// hook, and the second asks again whether all are open.
int view_arrays_checked(const char *func, PyObject *const *filters,
                        Py_ssize_t n)
{
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject *obj = filters[i];
        if (!kind_is_mapped(view_kind(obj)))
            continue;
        if (view_closed(obj))
            return closed(func, i + 1);
        // A failing hook's exception is passed on as it stands.
        if (arrays_hook != NULL && arrays_hook(obj) < 0)
            return -1;
    }
    // The hook may let other Python code run, so a filter that passed early can be closed while a
    // later one is checked: with two mapped filters, the first may close during the hook call for
    // the second. This pass calls no hook, so its answer still holds on return.
    for (Py_ssize_t i = 0; i < n; i++) {
        if (view_closed(filters[i]))
            return closed(func, i + 1);
    }
    return 0;
}

// The cast reads each int as unsigned before adding in 64 bits. Two shards of 3,000,000,000 bytes
// are each stored as -1,294,967,296, yet the sum comes to 6,000,000,000.
unsigned long long view_bytes(const filter_view *view)
{
    unsigned long long bytes = 0;
    for (Py_ssize_t i = 0; i < view->n; i++)
        bytes += (uint32_t)view->members[i]->bloom_filter->bytes;
    return bytes;
}

// With == a NaN would differ from itself, and a filter with such an error could not match its own
// copy. The bitwise test also tells 0.0 from -0.0, which == does not.
int same_double(double x, double y)
{
    return memcmp(&x, &y, sizeof x) == 0;
}

int exact_args(const char *func, Py_ssize_t nargs, Py_ssize_t want)
{
    if (nargs == want)
        return 0;
    PyErr_Format(PyExc_TypeError, "%s() takes exactly %zd argument%s (%zd "
                 "given)", func, want, want == 1 ? "" : "s", nargs);
    return -1;
}

/* --- the same sizes --------------------------------------------------- */

static PyObject *member_name(const member_names *how, Py_ssize_t i)
{
    // The shards flag is tested first and makes the shard field irrelevant; a negative shard means
    // plain arguments. So {1, -1} with i = 2 gives "shard 2", and {0, -1} with i = 2 gives
    // "argument 3".
    if (how->shards)
        return PyUnicode_FromFormat("shard %zd", i);
    if (how->shard >= 0)
        return PyUnicode_FromFormat("shard %zd of argument %zd", how->shard,
                                    i + 1);
    return PyUnicode_FromFormat("argument %zd", i + 1);
}

/* ValueError: filter i differs from the first in `field`, the values given
 * as Python objects (references taken over, NULL after a failure). */
static int member_differs(const char *func, const member_names *how,
                          Py_ssize_t i, const char *field, PyObject *mine,
                          PyObject *first)
{
    PyObject *name = member_name(how, i);
    PyObject *name0 = member_name(how, 0);
    // If a name or a value could not be made, the exception from that failure is left in place of
    // the ValueError. All four references are dropped on either path.
    if (name != NULL && name0 != NULL && mine != NULL && first != NULL)
        PyErr_Format(PyExc_ValueError, "%s() %U differs from %U in %s: %R, "
                     "not %R", func, name, name0, field, mine, first);
    Py_XDECREF(name);
    Py_XDECREF(name0);
    Py_XDECREF(mine);
    Py_XDECREF(first);
    return -1;
}

// x belongs to the first filter and y to filter i. They are swapped in the call because
// member_differs wants the differing filter's value before the first's; double_differs does the
// same.
static int int_differs(const char *func, const member_names *how,
                       Py_ssize_t i, const char *field, int x, int y)
{
    return member_differs(func, how, i, field,
                          PyLong_FromLong(unsigned32(y)),
                          PyLong_FromLong(unsigned32(x)));
}

static int double_differs(const char *func, const member_names *how,
                          Py_ssize_t i, const char *field, double x, double y)
{
    return member_differs(func, how, i, field, PyFloat_FromDouble(y),
                          PyFloat_FromDouble(x));
}

/* The sizes that filters of one kind share, in the order they are
 * compared and named: where each is in the record, and whether it is a
 * double (compared bit for bit, NaN included) or an int. */
static const struct {
    const char *name;
    size_t at;
    // Decides how many bytes are compared and how the value is read for the message, so it must
    // agree with the member's type in struct bloom.
    int real;
} size_fields[] = {
    {"entries", offsetof(struct bloom, entries), 0},
    {"error", offsetof(struct bloom, error), 1},
    {"bits", offsetof(struct bloom, bits), 0},
    {"bytes", offsetof(struct bloom, bytes), 0},
    {"hashes", offsetof(struct bloom, hashes), 0},
    {"bpe", offsetof(struct bloom, bpe), 1},
};

/* The first of size_fields in which `other` differs from `first`, or
 * -1. */
static int size_differing(const struct bloom *first, const struct bloom *other)
{
    // The table's order decides what is reported. Filters for 1000 and 2000 entries give index 0,
    // "entries", even if their bits differ as well.
    for (int f = 0; f < (int)(sizeof size_fields / sizeof size_fields[0]);
         f++) {
        size_t at = size_fields[f].at;
        size_t size = size_fields[f].real ? sizeof(double) : sizeof(int);
        // Only the listed members are compared, not the whole struct, so the ready flag and the
        // bit array play no part.
        if (memcmp((const char *)first + at, (const char *)other + at,
                   size) != 0)
            return f;
    }
    return -1;
}

// NULL when the sizes agree, else a name from the static table, which the caller must not free. No
// exception is set.
const char *sizes_differ(const struct bloom *first, const struct bloom *other)
{
    int f = size_differing(first, other);
    return f < 0 ? NULL : size_fields[f].name;
}

/* ValueError: filter i differs from the first in size_fields[f]. */
static int size_differs(const char *func, const member_names *how,
                        Py_ssize_t i, int f, const struct bloom *first,
                        const struct bloom *other)
{
    const char *x = (const char *)first + size_fields[f].at;
    const char *y = (const char *)other + size_fields[f].at;
    if (size_fields[f].real) {
        double dx, dy;
        // The values are copied out because x and y are byte pointers into the records.
        memcpy(&dx, x, sizeof dx);
        memcpy(&dy, y, sizeof dy);
        return double_differs(func, how, i, size_fields[f].name, dx, dy);
    }
    int ix, iy;
    memcpy(&ix, x, sizeof ix);
    memcpy(&iy, y, sizeof iy);
    return int_differs(func, how, i, size_fields[f].name, ix, iy);
}

/* Filter i as a ready record, named as `how` names it. */
static struct bloom *member_record(PyObject *const *filters, Py_ssize_t i,
                                   const char *func, const member_names *how)
{
    // Plain arguments go through view_take, which words its errors by argument number; view_single
    // makes it refuse a sharded filter here.
    if (!how->shards && how->shard < 0) {
        filter_view view;
        if (view_take(filters[i], func, i + 1, view_ready | view_single,
                      &view) < 0)
            return NULL;
        // The record belongs to the filter object, not to the local view, so the pointer stays
        // good after return.
        return view.members[0]->bloom_filter;
    }
    // Shards need messages that name the shard, so the kind and readiness are tested here instead
    // of by view_take.
    PyObject *obj = filters[i];
    enum filter_kind kind = view_kind(obj);
    int bloomlike = kind == kind_bloom || kind == kind_mapped;
    struct bloom *record = bloomlike ? ((Tarnel *)obj)->bloom_filter : NULL;
    if (record != NULL) {
        tarnel_settle(record);
        if (record->ready)
            return record;
    }
    // Reached for a wrong type, a missing record and a record that is not ready; the last two
    // share one message.
    PyObject *name = member_name(how, i);
    if (name == NULL)
        return NULL;
    if (!bloomlike)
        PyErr_Format(PyExc_TypeError, "%s() %U must be sievrin.Bloom, not "
                     "%.200s", func, name, Py_TYPE(obj)->tp_name);
    else
        PyErr_Format(PyExc_ValueError, "%s() %U is a filter that is not "
                     "ready", func, name);
    Py_DECREF(name);
    return NULL;
}

// Each filter is compared with the first only, which is enough because sameness of bits carries
// over from one to the next. Each is also found ready before its sizes are read, so of two faults
// in one filter readiness is the one reported.
int check_members(const char *func, PyObject *const *filters, Py_ssize_t n,
                  const member_names *how)
{
    // An empty list is refused here, so filters[0] can be read below.
    if (n == 0) {
        PyErr_Format(PyExc_ValueError, "%s() needs at least one filter", func);
        return -1;
    }
    struct bloom *first = member_record(filters, 0, func, how);
    if (first == NULL)
        return -1;
    for (Py_ssize_t i = 1; i < n; i++) {
        struct bloom *other = member_record(filters, i, func, how);
        if (other == NULL)
            return -1;
        int f = size_differing(first, other);
        // Index 0 is a real difference, in entries; only -1 means the sizes agree.
        if (f >= 0)
            return size_differs(func, how, i, f, first, other);
    }
    return 0;
}

int check_filters(const char *func, PyObject *const *filters, Py_ssize_t n)
{
    // No shard flag and a negative shard number: errors speak of "argument 1", "argument 2" and so
    // on.
    const member_names arguments = {0, -1};
    return check_members(func, filters, n, &arguments);
}

/* Argument i of a call on sharded filters: a sharded filter whose entries,
 * error and shard count are those of the first.  0, or -1. */
static int same_sizing(const char *func, PyObject *const *args, Py_ssize_t i)
{
    PyObject *obj = args[i];
    // check_sharded also calls this for i = 0, where the size comparisons are of the first
    // argument with itself and pass. That call proves args[0] is sharded before later calls cast
    // it.
    if (!kind_is_sharded(view_kind(obj))) {
        PyErr_Format(PyExc_TypeError,
                     "%s() argument %zd must be sievrin_tools.ShardedBloom, "
                     "not %.200s", func, i + 1, Py_TYPE(obj)->tp_name);
        return -1;
    }
    ShardedBloom *first = (ShardedBloom *)args[0];
    ShardedBloom *other = (ShardedBloom *)obj;
    Py_ssize_t n = PyTuple_GET_SIZE(other->shards);
    Py_ssize_t n0 = PyTuple_GET_SIZE(first->shards);
    if (n != n0) {
        PyErr_Format(PyExc_ValueError,
                     "%s() argument %zd is not sized as argument 1: it has "
                     "%zd shards, not %zd", func, i + 1, n, n0);
        return -1;
    }
    if (other->entries != first->entries) {
        PyErr_Format(PyExc_ValueError,
                     "%s() argument %zd is not sized as argument 1: it is "
                     "sized for %llu entries, not %llu", func, i + 1,
                     other->entries, first->entries);
        return -1;
    }
    // Compared bit for bit, as the shards' own errors are, so a NaN error still matches itself.
    if (!same_double(other->error, first->error)) {
        // PyErr_Format has no conversion for a double, so the values are shown through Python
        // floats.
        PyObject *e = PyFloat_FromDouble(other->error);
        PyObject *e0 = PyFloat_FromDouble(first->error);
        if (e != NULL && e0 != NULL)
            PyErr_Format(PyExc_ValueError,
                         "%s() argument %zd is not sized as argument 1: its "
                         "error is %R, not %R", func, i + 1, e, e0);
        Py_XDECREF(e);
        Py_XDECREF(e0);
        return -1;
    }
    return 0;
}

// Two stages: each argument is checked as a whole, then the shards are compared position by
// position across the arguments. n must be at least 1, because args[0] is read.
int check_sharded(const char *func, PyObject *const *args, Py_ssize_t n)
{
    for (Py_ssize_t i = 0; i < n; i++) {
        filter_view view;
        // same_sizing goes first, so view_take sees only sharded filters here. The view itself is
        // not used afterwards; the call is made for its closed and ready checks and for settling
        // the shards.
        if (same_sizing(func, args, i) < 0 ||
                view_take(args[i], func, i + 1, view_ready, &view) < 0)
            return -1;
    }
    PyObject **column = (PyObject **)PyMem_Malloc((size_t)n *
                                                  sizeof(PyObject *));
    if (column == NULL) {
        PyErr_NoMemory();
        return -1;
    }
    // The first argument's count serves for all, since same_sizing found the counts equal;
    // indexing the other tuples below depends on that.
    Py_ssize_t shards = PyTuple_GET_SIZE(((ShardedBloom *)args[0])->shards);
    int rc = 0;
    for (Py_ssize_t s = 0; s < shards && rc == 0; s++) {
        const member_names names = {0, s};
        // Gathers shard s of every argument: two filters of four shards give four columns of two.
        // The entries are borrowed from the tuples, so freeing the column releases no shard.
        for (Py_ssize_t i = 0; i < n; i++)
            column[i] = PyTuple_GET_ITEM(((ShardedBloom *)args[i])->shards, s);
        // With s = 3, a difference in the second argument reads "shard 3 of argument 2 differs
        // from shard 3 of argument 1". The loop ends at the first failing column, and the column
        // is freed either way.
        rc = check_members(func, column, n, &names);
    }
    PyMem_Free(column);
    return rc;
}

/* --- sharded filters ------------------------------------------------- */

unsigned long long share_of(unsigned long long entries,
                            unsigned long long shards)
{
    // Division rounded up: 1000 entries in 3 shards give 333 + 1 = 334, and 999 give 333. Adding
    // shards - 1 before dividing could overflow for entries near the top of the range; this form
    // cannot. `shards` must not be 0.
    return entries / shards + (entries % shards != 0);
}

/* Whether the n shards make a filter of `entries` at `error`: Bloom-like
 * objects, ready, of the same sizes, the first (so each) sized for entries
 * / n rounded up at error.  0, or -1 with TypeError or ValueError naming
 * the shard. */
static int shards_make(const char *func, unsigned long long entries,
                       double error, PyObject *const *shards, Py_ssize_t n)
{
    const member_names names = {1, -1};
    // Once the shards are known to be ready and alike, testing the first against the share settles
    // it for each of them.
    if (check_members(func, shards, n, &names) < 0)
        return -1;
    struct bloom *first = ((Tarnel *)shards[0])->bloom_filter;
    unsigned long long share = share_of(entries, (unsigned long long)n);
    // Ten entries in 4 shards need shards of exactly 3 entries; shards of 2 or 4 are refused. The
    // record's entries are 32 bits wide, so a share above 4,294,967,295 matches no shard.
    if ((unsigned long long)(uint32_t)first->entries != share ||
            !same_double(first->error, error)) {
        PyObject *e = PyFloat_FromDouble(first->error);
        if (e != NULL)
            PyErr_Format(PyExc_ValueError,
                         "%s() shards of %lu entries at error %R do not "
                         "make a filter of %llu entries in %zd shards", func,
                         unsigned32(first->entries), e, entries, n);
        Py_XDECREF(e);
        return -1;
    }
    return 0;
}

// `kind` must be one of the two sharded kinds: it picks the type of the new object and whether
// mapped shards are refused. All checks come before the object is made, so a refusal has nothing
// to undo.
PyObject *view_sharded_new(enum filter_kind kind, const char *func,
                           unsigned long long entries, double error,
                           PyObject *shards)
{
    // A subclass of tuple is refused too; the object's readers go straight to the tuple's items.
    if (!PyTuple_CheckExact(shards)) {
        PyErr_Format(PyExc_TypeError, "%s() shards must be a tuple, not "
                     "%.200s", func, Py_TYPE(shards)->tp_name);
        return NULL;
    }
    Py_ssize_t n = PyTuple_GET_SIZE(shards);
    // The lower bound also keeps share_of from dividing by zero.
    if (n < 1 || n > sharded_max_shards) {
        PyErr_Format(PyExc_ValueError, "%s() takes 1 to %d shards, not %zd",
                     func, (int)sharded_max_shards, n);
        return NULL;
    }
    /* A ShardedBloom writes its shards: a mapped shard, whose pages are
     * read-only, is never one of them.  (A MappedShardedBloom is made only
     * by open_mapped, of its own MappedBloom shards.) */
    for (Py_ssize_t i = 0; kind == kind_sharded && i < n; i++) {
        if (view_refuse_read_only(PyTuple_GET_ITEM(shards, i), func, i + 1)
                < 0)
            return NULL;
    }
    if (entries < 1) {
        PyErr_Format(PyExc_ValueError, "%s() entries must be at least 1",
                     func);
        return NULL;
    }
    if (shards_make(func, entries, error, PySequence_Fast_ITEMS(shards), n)
            < 0)
        return NULL;
    ShardedBloom *self = PyObject_New(ShardedBloom, view_kinds[kind]);
    if (self == NULL)
        return NULL;
    // PyObject_New leaves the fields unset, so all three are filled before the object is handed
    // out; nothing in between can fail.
    self->entries = entries;
    self->error = error;
    // The caller keeps its own reference to the tuple.
    Py_INCREF(shards);
    self->shards = shards;
    return (PyObject *)self;
}

// Runs the checks made at creation again, because the tuple is fixed but the Bloom objects in it
// can change. `obj` must be a sharded filter; it is cast without a test.
int view_writable(const char *func, PyObject *obj)
{
    ShardedBloom *self = (ShardedBloom *)obj;
    if (shards_make(func, self->entries, self->error,
                    PySequence_Fast_ITEMS(self->shards),
                    PyTuple_GET_SIZE(self->shards)) == 0)
        return 0;
    /* The shard is named; say why that stops the write. */
    if (!PyErr_ExceptionMatches(PyExc_ValueError))
        return -1;
    PyObject *text = pending_text();
    if (text == NULL)
        return -1;
    PyErr_Format(PyExc_ValueError,
                 "%U: the shards no longer make the filter this ShardedBloom "
                 "was sized as (a shard was sized anew), so it would not load "
                 "back; nothing is written", text);
    Py_DECREF(text);
    return -1;
}

int view_sizes(PyObject *obj, const char *func, filter_sizes *out)
{
    filter_view view;
    // With no bits in `need`, a filter that is not ready is still described, and so is a mapped
    // one; a closed one is refused.
    if (view_take(obj, func, 1, 0, &view) < 0)
        return -1;
    const struct bloom *first = view.members[0]->bloom_filter;
    if (!view.sharded) {
        out->entries = (unsigned long long)unsigned32(first->entries);
        out->error = first->error;
        out->bits = (unsigned long long)unsigned32(first->bits);
        // A filter that is not ready reports 0 bytes whatever its record says, while its other
        // sizes are given as recorded.
        out->bytes = first->ready ? (unsigned long long)unsigned32(first->bytes)
                                  : 0;
        out->hashes = unsigned32(first->hashes);
        out->bpe = first->bpe;
        out->ready = unsigned32(first->ready);
        out->shards = 1;
        return 0;
    }
    ShardedBloom *self = (ShardedBloom *)obj;
    /* The totals hold only while every shard is the one it was made as. */
    if (shards_make(func, self->entries, self->error,
                    PySequence_Fast_ITEMS(self->shards), view.n) < 0)
        return -1;
    first = view.members[0]->bloom_filter;
    out->entries = self->entries;
    out->error = self->error;
    out->bits = 0;
    out->bytes = 0;
    for (Py_ssize_t i = 0; i < view.n; i++) {
        // Added in 64 bits, since the total can pass what one record's field holds: 4 shards of
        // 1,500,000,000 bits make 6,000,000,000.
        out->bits += (uint32_t)view.members[i]->bloom_filter->bits;
        out->bytes += (uint32_t)view.members[i]->bloom_filter->bytes;
    }
    // shards_make found these equal in all shards, so the first speaks for each; they are not
    // totals.
    out->hashes = unsigned32(first->hashes);
    out->bpe = first->bpe;
    // shards_make fails if any shard is not ready, so this point is reached only when all are.
    out->ready = 1;
    out->shards = view.n;
    return 0;
}
