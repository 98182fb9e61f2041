/*
 * sievrin_bulk.h - what the bulk calls of sievrin_tools (update,
 * check_many, count_present) share between a Bloom's loop in
 * sievrin_tools.cpp and a sharded filter's in sievrin_sharded.cpp: where
 * the values come from, how a failed conversion names its item, and the
 * buffer of check_many's answers.  C++, for inclusion after <Python.h>,
 * bloom.h and tarnel.h; each including file has its own copy of these
 * static functions, so each inlines them into its own loop.
 */
#ifndef SIEVRIN_BULK_H
#define SIEVRIN_BULK_H

enum bulk_mode { bulk_check, bulk_update, bulk_count };

/* update, check_many and count_present (mode) over the sharded filter
 * args[0] and the values args[1] (sievrin_sharded.cpp), on the threads
 * that the keyword `threads` asks for (its object, None when not given):
 * what the call over a Bloom gives, or NULL with an exception. */
PyObject *sharded_bulk(const char *func, PyObject *const *args,
                       enum bulk_mode mode, PyObject *threads);

/* check_many's answers, one byte each; they become a list at the end. */
typedef struct {
    unsigned char *found;   /* PyMem_Malloc'd */
    Py_ssize_t count;
    Py_ssize_t room;
} answer_buffer;

/* Room for `more` answers beyond those held: 0, or -1 with MemoryError. */
static int answers_reserve(answer_buffer *a, Py_ssize_t more)
{
    if (a->count + more <= a->room)
        return 0;
    Py_ssize_t room = a->room < 1024 ? 1024 : a->room;
    while (room < a->count + more)
        room *= 2;
    unsigned char *grown = (unsigned char *)PyMem_Realloc(a->found,
                                                          (size_t)room);
    if (grown == NULL) {
        PyErr_NoMemory();
        return -1;
    }
    a->found = grown;
    a->room = room;
    return 0;
}

/* Where the values come from: an exact list or tuple, read by index (its
 * length read again for every item, since a conversion may change it), or
 * an iterator. */
typedef struct {
    PyObject *seq;    /* borrowed from the call's arguments, or NULL */
    PyObject *iter;   /* owned, or NULL */
    Py_ssize_t taken; /* items handed out so far */
} source;

static int source_open(source *src, PyObject *values)
{
    src->taken = 0;
    src->seq = NULL;
    src->iter = NULL;
    if (PyList_CheckExact(values) || PyTuple_CheckExact(values)) {
        src->seq = values;
        return 0;
    }
    src->iter = PyObject_GetIter(values);
    return src->iter == NULL ? -1 : 0;
}

enum { item_ahead = 8 };

/* Probe the values that every bulk call linked from `head` holds, but
 * those of `self`: they were taken before the value in hand. */
static void settle_others(tarnel_bulk *self, tarnel_bulk *head)
{
    for (tarnel_bulk *b = head; b != NULL; b = b->next) {
        if (b != self)
            b->settle(b);
    }
}

/* 1 with the next item in *item, 0 at the end, -1 with an exception.  An
 * item of a list or tuple is borrowed (*owned 0): the caller takes a
 * reference before any Python code can run; an iterator's is owned. */
static int source_next(source *src, PyObject **item, int *owned)
{
    if (src->seq != NULL) {
        Py_ssize_t size = PySequence_Fast_GET_SIZE(src->seq);
        if (src->taken >= size)
            return 0;
        PyObject **items = PySequence_Fast_ITEMS(src->seq);
        /* The objects of a long list are rarely all in the caches: fetch
         * the one a few items ahead (its header and the first bytes of a
         * str's text) while this one is converted. */
        if (src->taken + item_ahead < size) {
            const char *ahead = (const char *)items[src->taken + item_ahead];
            __builtin_prefetch(ahead);
            __builtin_prefetch(ahead + 64);
        }
        *item = items[src->taken];
        *owned = 0;
    }
    else {
        *item = PyIter_Next(src->iter);
        if (*item == NULL)
            return PyErr_Occurred() ? -1 : 0;
        *owned = 1;
    }
    src->taken++;
    return 1;
}

/* Add "(values item N)" to the pending exception raised by the conversion
 * of item `index`: a new exception of the same type whose message names
 * the item, with the original as its __cause__.  An exception type that
 * cannot be made from a message alone keeps the original exception, with
 * a note (3.11 on) naming the item.  Only an Exception is named: any
 * other BaseException (KeyboardInterrupt, SystemExit) passes as it is. */
static void name_item(Py_ssize_t index)
{
    PyObject *type, *value, *tb;
    PyObject *renamed = NULL;

    if (!PyErr_ExceptionMatches(PyExc_Exception))
        return;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (value == NULL) {
        PyErr_Restore(type, value, tb);
        return;
    }
    if (tb != NULL)
        PyException_SetTraceback(value, tb);

    if (type == PyExc_UnicodeEncodeError) {
        /* Its message is made from its fields: the item goes in the reason. */
        PyObject *encoding = PyUnicodeEncodeError_GetEncoding(value);
        PyObject *object = PyUnicodeEncodeError_GetObject(value);
        PyObject *reason = PyUnicodeEncodeError_GetReason(value);
        Py_ssize_t start, end;
        if (encoding != NULL && object != NULL && reason != NULL &&
                PyUnicodeEncodeError_GetStart(value, &start) == 0 &&
                PyUnicodeEncodeError_GetEnd(value, &end) == 0)
            renamed = PyObject_CallFunction(
                type, "OOnnN", encoding, object, start, end,
                PyUnicode_FromFormat("%U (values item %zd)", reason, index));
        Py_XDECREF(encoding);
        Py_XDECREF(object);
        Py_XDECREF(reason);
    }
    else {
        PyObject *message = PyUnicode_FromFormat("%S (values item %zd)",
                                                 value, index);
        if (message != NULL) {
            renamed = PyObject_CallFunctionObjArgs(type, message, NULL);
            Py_DECREF(message);
        }
    }

    if (renamed != NULL && (PyObject *)Py_TYPE(renamed) == type) {
        /* SetCause takes the reference to value. */
        PyException_SetCause(renamed, value);
        Py_XDECREF(tb);
        PyErr_Restore(type, renamed, NULL);
        return;
    }
    if (renamed == NULL)
        PyErr_Clear();
    Py_XDECREF(renamed);
    if (PyObject_HasAttrString(value, "add_note")) {
        PyObject *done = PyObject_CallMethod(value, "add_note", "N",
                                             PyUnicode_FromFormat(
                                                 "values item %zd", index));
        if (done == NULL)
            PyErr_Clear();
        Py_XDECREF(done);
    }
    PyErr_Restore(type, value, tb);
}

/* 1 with the next value of src in *value, 0 at the end, -1 with an
 * exception and the item named.  *item and *owned are as source_next gives
 * them, but that an item converted by tarnel_value_get is then the
 * caller's to release (*owned 1).  *exact (where exact is not NULL) says
 * that the item is an exact str or bytes: no Python code ran to give its
 * bytes, and none can change them.  ASCII text is its own UTF-8, stored
 * right after the object's header: read in place, with no call that could
 * run Python code, so a borrowed item needs no reference of its own. */
static inline __attribute__((always_inline)) int
source_value(source *src, PyObject **item, int *owned, tarnel_value *value,
             int *exact)
{
    int got = source_next(src, item, owned);
    if (got <= 0)
        return got;
    PyObject *it = *item;
    if (PyUnicode_CheckExact(it) && PyUnicode_IS_COMPACT_ASCII(it) &&
            PyUnicode_GET_LENGTH(it) <= INT_MAX) {
        value->view.obj = NULL;
        value->bytes = (const char *)PyUnicode_DATA(it);
        value->len = (int)PyUnicode_GET_LENGTH(it);
        if (exact != NULL)
            *exact = 1;
        return 1;
    }
    if (!*owned) {
        Py_INCREF(it);
        *owned = 1;
    }
    if (tarnel_value_get(it, value) < 0) {
        Py_DECREF(it);
        name_item(src->taken - 1);
        return -1;
    }
    if (exact != NULL)
        *exact = PyUnicode_CheckExact(it) || PyBytes_CheckExact(it);
    return 1;
}

static PyObject *answers_list(const answer_buffer *a)
{
    PyObject *list = PyList_New(a->count);
    if (list == NULL)
        return NULL;
    Py_ssize_t trues = 0;
    for (Py_ssize_t i = 0; i < a->count; i++) {
        trues += a->found[i];
        PyList_SET_ITEM(list, i, a->found[i] ? Py_True : Py_False);
    }
    /* The list's references to True and False, taken in loops of their
     * own: one increment after another of the same count would each wait
     * for the one before. */
    for (Py_ssize_t i = 0; i < trues; i++)
        Py_INCREF(Py_True);
    for (Py_ssize_t i = trues; i < a->count; i++)
        Py_INCREF(Py_False);
    return list;
}

#endif /* SIEVRIN_BULK_H */
