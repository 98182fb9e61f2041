/*
 * sievrin_bulk.h - the bulk calls of sievrin_tools: update, check_many and
 * count_present over any filter (through the filter view) and any source
 * (a list, a tuple, an iterator, an Arrow column), on the calling thread
 * or on a team (the runner).  C++, for inclusion after <Python.h>.  Called
 * by the module room (its method table); calls the engine: the view, the
 * sources, the runner and the kernel.
 */
#ifndef SIEVRIN_BULK_H
#define SIEVRIN_BULK_H

/* update(bloom, values, /, *, threads=None), check_many and count_present,
 * in the fast calling convention with keywords. */
PyObject *update_call(PyObject *module, PyObject *const *args,
                      Py_ssize_t nargs, PyObject *kwnames);
PyObject *check_many_call(PyObject *module, PyObject *const *args,
                          Py_ssize_t nargs, PyObject *kwnames);
PyObject *count_present_call(PyObject *module, PyObject *const *args,
                             Py_ssize_t nargs, PyObject *kwnames);

/* last_threads(), METH_NOARGS: the thread count of the calling thread's
 * last bulk call (threads_last). */
PyObject *last_threads_call(PyObject *module, PyObject *unused);

/* Ready the sources, the runner's first look at the processors, and
 * sievrin_tools.ArrowMask, check_many's answer for an Arrow column, and add
 * the type to the module: 0, or -1.  At import. */
int bulk_add_types(PyObject *module);

#endif /* SIEVRIN_BULK_H */
