/*
 * sievrin_arrow.h - the bulk calls over an Arrow column, and
 * sievrin_tools.ArrowMask, check_many's answer for one.  C++, for inclusion
 * after <Python.h>, bloom.h with BLOOM_INTERNAL defined, tarnel.h and
 * sievrin_view.h.  Called by the bulk calls' entry (sievrin_bulk.cpp);
 * calls the engine: the sources (the column), the runner and the kernel.
 */
#ifndef SIEVRIN_ARROW_H
#define SIEVRIN_ARROW_H

/* Which bulk call: what it does with a value, and what it gives back. */
enum bulk_mode { bulk_check, bulk_update, bulk_count };

/* update, check_many or count_present (mode) over the filter of `view`
 * (taken ready) and the column `values` (argument 2 of func: an Arrow
 * column, a frame's column named by `column`, the keyword column= or
 * NULL, a LazyFrame's, a NumPy integer array), on
 * the threads that the keyword `threads` (its object, None when not
 * given) asks for: None, an ArrowMask, an int; or NULL with an
 * exception.  The values are hashed and probed with the interpreter's
 * lock released, a span at a time, on this thread or the team. */
PyObject *arrow_bulk(const char *func, const filter_view *view,
                     PyObject *values, PyObject *column, enum bulk_mode mode,
                     PyObject *threads);

/* Ready sievrin_tools.ArrowMask and add it to the module: 0, or -1. */
int arrow_add_type(PyObject *module);

#endif /* SIEVRIN_ARROW_H */
