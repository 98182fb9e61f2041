/*
 * sievrin_answers.cpp - check_many's ArrowMask given back in the kind of
 * the column it answers (sievrin_answers.h).
 *
 * Which kind a column is comes from its type's module, read without
 * running Python code ("pyarrow.lib", "polars.series.series", "pandas"),
 * then the type itself, checked against the library's own class as found
 * in sys.modules.  Each answer is made by the library's import of the
 * mask's __arrow_c_array__, which keeps the mask's buffers (the library's
 * array holds them through the array's release callback) and its nulls.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "sievrin_answers.h"

#include <cstring>

enum library { library_other, library_pyarrow, library_polars,
               library_pandas };

/* 1 when the module named `module` is the package `package` or one of
 * its submodules. */
static int in_package(const char *module, const char *package)
{
    size_t n = strlen(package);
    return strncmp(module, package, n) == 0 &&
           (module[n] == '\0' || module[n] == '.');
}

/* The library of the type of `input`, by the type's module: for a class
 * made in Python its __module__ as its dictionary holds it, for one made
 * in C (pyarrow's) the part of its name before the last dot.  No Python
 * code runs, and nothing is imported. */
static enum library library_of(PyObject *input)
{
    PyTypeObject *type = Py_TYPE(input);
    const char *module = NULL;
    char static_module[128];
    if (PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE)) {
        /* A dictionary of str keys: the look-up runs no __eq__. */
        PyObject *name = type->tp_dict == NULL ? NULL
            : PyDict_GetItemString(type->tp_dict, "__module__");
        if (name == NULL || !PyUnicode_Check(name))
            return library_other;
        module = PyUnicode_AsUTF8(name);
        if (module == NULL) {
            PyErr_Clear();   /* a lone surrogate: no library's name */
            return library_other;
        }
    }
    else {
        const char *dot = strrchr(type->tp_name, '.');
        size_t n = dot == NULL ? 0 : (size_t)(dot - type->tp_name);
        if (n == 0 || n >= sizeof static_module)
            return library_other;
        memcpy(static_module, type->tp_name, n);
        static_module[n] = '\0';
        module = static_module;
    }
    if (in_package(module, "pyarrow"))
        return library_pyarrow;
    if (in_package(module, "polars"))
        return library_polars;
    if (in_package(module, "pandas"))
        return library_pandas;
    return library_other;
}

/* The module `name` if it is in sys.modules (a new reference); NULL when
 * it is not, with an exception only if the look-up failed. */
static PyObject *loaded(const char *name)
{
    PyObject *key = PyUnicode_FromString(name);
    if (key == NULL)
        return NULL;
    PyObject *module = PyImport_GetModule(key);
    Py_DECREF(key);
    return module;
}

/* 1 when `input` is an instance of the class module.`name`, 0 when not
 * (or there is no such class), -1 with an exception.  An exact type check
 * through the type's bases: no __instancecheck__ runs. */
static int instance_of(PyObject *input, PyObject *module, const char *name)
{
    PyObject *cls = PyObject_GetAttrString(module, name);
    if (cls == NULL)
        return -1;
    int is = PyType_Check(cls) &&
             PyObject_TypeCheck(input, (PyTypeObject *)cls);
    Py_DECREF(cls);
    return is;
}

/* pyarrow.array(mask): a BooleanArray over the mask's buffers. */
static PyObject *pyarrow_array(PyObject *pa, PyObject *mask)
{
    return PyObject_CallMethod(pa, "array", "(O)", mask);
}

static PyObject *as_pyarrow(PyObject *input, PyObject *mask, PyObject *pa)
{
    int chunked = instance_of(input, pa, "ChunkedArray");
    if (chunked < 0)
        return NULL;
    if (!chunked) {
        int array = instance_of(input, pa, "Array");
        if (array < 0)
            return NULL;
        if (!array) {
            Py_INCREF(mask);
            return mask;
        }
    }
    PyObject *array = pyarrow_array(pa, mask);
    if (array == NULL || !chunked)
        return array;
    PyObject *chunks = PyList_New(1);
    if (chunks == NULL) {
        Py_DECREF(array);
        return NULL;
    }
    PyList_SET_ITEM(chunks, 0, array);
    PyObject *answer = PyObject_CallMethod(pa, "chunked_array", "(O)",
                                           chunks);
    Py_DECREF(chunks);
    return answer;
}

static PyObject *as_polars(PyObject *input, PyObject *mask, PyObject *pl)
{
    int series = instance_of(input, pl, "Series");
    if (series <= 0) {
        if (series == 0)
            Py_INCREF(mask);
        return series == 0 ? mask : NULL;
    }
    /* Series(mask) takes the name of the mask's schema, which is empty. */
    PyObject *cls = PyObject_GetAttrString(pl, "Series");
    if (cls == NULL)
        return NULL;
    PyObject *made = PyObject_CallFunctionObjArgs(cls, mask, NULL);
    Py_DECREF(cls);
    if (made == NULL)
        return NULL;
    PyObject *name = PyObject_GetAttrString(input, "name");
    if (name == NULL) {
        Py_DECREF(made);
        return NULL;
    }
    PyObject *answer = PyObject_CallMethod(made, "alias", "(O)", name);
    Py_DECREF(name);
    Py_DECREF(made);
    return answer;
}

static PyObject *as_pandas(PyObject *input, PyObject *mask, PyObject *pd)
{
    int series = instance_of(input, pd, "Series");
    if (series < 0)
        return NULL;
    /* A pandas Series exports itself through pyarrow, which is loaded
     * once it has. */
    PyObject *pa = series ? loaded("pyarrow") : NULL;
    if (pa == NULL) {
        if (PyErr_Occurred())
            return NULL;
        Py_INCREF(mask);
        return mask;
    }
    PyObject *answer = NULL, *cls = NULL, *wrapped = NULL, *kwargs = NULL,
             *index = NULL, *name = NULL;
    PyObject *arrays = PyObject_GetAttrString(pd, "arrays");
    PyObject *array = arrays == NULL ? NULL : pyarrow_array(pa, mask);
    Py_DECREF(pa);
    if (array == NULL)
        goto done;
    wrapped = PyObject_CallMethod(arrays, "ArrowExtensionArray", "(O)",
                                  array);
    if (wrapped == NULL)
        goto done;
    index = PyObject_GetAttrString(input, "index");
    name = index == NULL ? NULL : PyObject_GetAttrString(input, "name");
    kwargs = name == NULL ? NULL : Py_BuildValue("{sOsOsO}", "index", index,
                                                 "name", name,
                                                 "copy", Py_False);
    cls = kwargs == NULL ? NULL : PyObject_GetAttrString(pd, "Series");
    if (cls == NULL)
        goto done;
    {
        PyObject *args = PyTuple_Pack(1, wrapped);
        if (args != NULL) {
            answer = PyObject_Call(cls, args, kwargs);
            Py_DECREF(args);
        }
    }
done:
    Py_XDECREF(cls);
    Py_XDECREF(kwargs);
    Py_XDECREF(name);
    Py_XDECREF(index);
    Py_XDECREF(wrapped);
    Py_XDECREF(array);
    Py_XDECREF(arrays);
    return answer;
}

/* The module of the library that made `obj` (pandas only with `pandas`
 * set), *library set to it: a new reference when that module is loaded
 * already, else NULL (with an exception where asking failed). */
static PyObject *maker_module(PyObject *obj, int pandas, enum library *library)
{
    *library = library_of(obj);
    const char *package = *library == library_pyarrow ? "pyarrow"
                          : *library == library_polars ? "polars"
                          : *library == library_pandas && pandas ? "pandas"
                          : NULL;
    return package == NULL ? NULL : loaded(package);
}

/* The mask itself as the answer (a new reference), or NULL where an
 * exception is pending. */
static PyObject *mask_kept(PyObject *mask)
{
    if (PyErr_Occurred())
        return NULL;
    Py_INCREF(mask);
    return mask;
}

PyObject *answer_like(PyObject *input, PyObject *mask)
{
    enum library library;
    PyObject *module = maker_module(input, 1, &library);
    if (module == NULL)
        return mask_kept(mask);
    PyObject *answer = library == library_pyarrow
                       ? as_pyarrow(input, mask, module)
                       : library == library_polars
                       ? as_polars(input, mask, module)
                       : as_pandas(input, mask, module);
    Py_DECREF(module);
    return answer;
}

PyObject *answer_like_column(PyObject *frame, PyObject *column,
                             PyObject *mask)
{
    enum library library;
    PyObject *module = maker_module(frame, 0, &library);
    if (module == NULL)
        return mask_kept(mask);
    int is = instance_of(frame, module, library == library_pyarrow
                         ? "Table" : "DataFrame");
    if (is == 0 && library == library_pyarrow)
        is = instance_of(frame, module, "RecordBatch");
    Py_DECREF(module);
    if (is <= 0) {
        if (is == 0)
            Py_INCREF(mask);
        return is == 0 ? mask : NULL;
    }
    /* table[name], batch[name], df[name]: the column, made without a
     * copy, whose kind the answer takes. */
    PyObject *taken = PyObject_GetItem(frame, column);
    if (taken == NULL)
        return NULL;
    PyObject *answer = answer_like(taken, mask);
    Py_DECREF(taken);
    return answer;
}
