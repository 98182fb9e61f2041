/*
 * sievrin_sources.cpp - the sources of the bulk calls (sievrin_sources.h):
 * the naming of a list's failed item, and the reading of a column.
 *
 * An Arrow column comes through the Arrow PyCapsule interface: a stream
 * (__arrow_c_stream__, asked first) or one array (__arrow_c_array__).  The
 * structures are moved out of their capsules, so the call holds them, and
 * each is released once, when its values have been probed.  Every chunk is
 * checked whole before any of its values is probed; a stream's later
 * chunks are not asked for until the earlier ones are done (a stream may
 * be made as it is read, and buffering it would hold every chunk at once),
 * so a malformed chunk is refused after the chunks before it.
 *
 * The check is the one decoding step: a frame's chunk gives up its column
 * (moved out of the struct, the rest released at once) with the frame's
 * null rows merged into the column's nulls; a dictionary's values are
 * hashed once, each, and its indices checked to name them; integers and
 * fixed_size_binary are spans of their width in place.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define BLOOM_INTERNAL
#include "bloom.h"

#include "tarnel.h"
#include "sievrin_sources.h"

#include <climits>
#include <cstdlib>
#include <cstring>

/* --- a list, a tuple or an iterator --------------------------------------- */

/* Add "(values item N)" to the pending exception raised by the conversion
 * of item `index`: a new exception of the same type whose message names
 * the item, with the original as its __cause__.  An exception type that
 * cannot be made from a message alone keeps the original exception, with
 * a note (3.11 on) naming the item.  Only an Exception is named: any
 * other BaseException (KeyboardInterrupt, SystemExit) passes as it is. */
void name_item(Py_ssize_t index)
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

/* --- an Arrow column ---------------------------------------------------------- */

static PyObject *stream_name = NULL;   /* "__arrow_c_stream__", interned */
static PyObject *array_name = NULL;    /* "__arrow_c_array__" */
static PyObject *batches_name = NULL;  /* "collect_batches" */
static PyObject *schema_name = NULL;   /* "collect_schema" */
static PyObject *collect_name = NULL;  /* "collect" */
static PyObject *polars_name = NULL;   /* "polars" */
static PyObject *pandas_name = NULL;   /* "pandas" */
static PyObject *numbers_name = NULL;  /* "__array_interface__" */

/* 1 when the type has the attribute, 0 when not, -1 with an exception. */
static int type_has(PyObject *values, PyObject *name)
{
    PyObject *found = PyObject_GetAttr((PyObject *)Py_TYPE(values), name);
    if (found != NULL) {
        Py_DECREF(found);
        return 1;
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError))
        return -1;
    PyErr_Clear();
    return 0;
}

/* 1 for a Polars LazyFrame (a type with collect_schema and collect, and
 * no Arrow export), 0 when not, -1 with an exception. */
static int is_lazy(PyObject *values)
{
    int has = type_has(values, schema_name);
    return has == 1 ? type_has(values, collect_name) : has;
}

/* The width of the integers of a one-dimensional buffer of format
 * `format` (NumPy's: the struct module's codes, in this machine's order or
 * little-endian's), or 0 for any other; *is_signed receives their sign. */
static int numbers_width(const char *format, int *is_signed)
{
    if (format == NULL)
        return 0;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    if (*format == '@' || *format == '=' || *format == '<')
        format++;
#else
    if (*format == '@' || *format == '=')
        format++;
#endif
    if (format[0] == '\0' || format[1] != '\0')
        return 0;
    const char *codes = "bBhHiIlLqQ";
    const char *at = strchr(codes, format[0]);
    if (at == NULL)
        return 0;
    *is_signed = (at - codes) % 2 == 0;
    switch (format[0]) {
    case 'b': case 'B': return 1;
    case 'h': case 'H': return 2;
    case 'i': case 'I': return 4;
    case 'l': case 'L': return (int)sizeof(long);
    default: return 8;
    }
}

/* 1 when `values` (a type with __array_interface__) gives a contiguous
 * one-dimensional buffer of integers, held in *view; 0 (nothing held)
 * when not; -1 with an exception. */
static int numbers_get(PyObject *values, Py_buffer *view)
{
    view->obj = NULL;
    if (PyObject_GetBuffer(values, view, PyBUF_RECORDS_RO) < 0) {
        view->obj = NULL;
        return -1;
    }
    int is_signed;
    if (view->ndim == 1 && view->itemsize > 0 &&
            numbers_width(view->format, &is_signed) == view->itemsize &&
            (view->strides == NULL || view->strides[0] == view->itemsize))
        return 1;
    PyBuffer_Release(view);
    view->obj = NULL;
    return 0;
}

int arrow_wanted(PyObject *values)
{
    if (PyList_CheckExact(values) || PyTuple_CheckExact(values) ||
            PyUnicode_Check(values) || PyBytes_Check(values))
        return 0;
    int has = type_has(values, stream_name);
    if (has == 0)
        has = type_has(values, array_name);
    if (has == 0)
        has = is_lazy(values);
    if (has == 0 && (has = type_has(values, numbers_name)) == 1) {
        /* A NumPy array of integers is read through its buffer; of any
         * other dtype (str, object, float), or strided, item by item as
         * before. */
        Py_buffer view;
        has = numbers_get(values, &view);
        if (has == 1)
            PyBuffer_Release(&view);
    }
    if (has < 0) {
        /* Left to the list path, which meets the same type. */
        PyErr_Clear();
        return 0;
    }
    return has;
}

static const char *const types_taken =
    "string, large_string, binary, large_binary, string_view, binary_view, "
    "fixed_size_binary, int8 to int64, uint8 to uint64, or a dictionary of "
    "these";

/* The words for an Arrow format, into out: "double", "timestamp[us]". */
static void format_words(const char *f, char *out, size_t size)
{
    static const struct { const char *format, *words; } plain[] = {
        {"n", "null"}, {"b", "bool"}, {"e", "halffloat"}, {"f", "float"},
        {"g", "double"}, {"tdD", "date32[day]"}, {"tdm", "date64[ms]"},
        {"tts", "time32[s]"}, {"ttm", "time32[ms]"}, {"ttu", "time64[us]"},
        {"ttn", "time64[ns]"}, {"tDs", "duration[s]"},
        {"tDm", "duration[ms]"}, {"tDu", "duration[us]"},
        {"tDn", "duration[ns]"}, {"tiM", "month_interval"},
        {"tiD", "day_time_interval"}, {"tin", "month_day_nano_interval"},
        {"+l", "list"}, {"+L", "large_list"}, {"+vl", "list_view"},
        {"+vL", "large_list_view"}, {"+s", "struct"}, {"+m", "map"},
        {"+r", "run_end_encoded"},
    };
    for (size_t i = 0; i < sizeof plain / sizeof plain[0]; i++) {
        if (strcmp(f, plain[i].format) == 0) {
            snprintf(out, size, "%s", plain[i].words);
            return;
        }
    }
    static const char units[] = "smun";
    if (strncmp(f, "ts", 2) == 0 && f[2] != '\0' && strchr(units, f[2]) &&
            f[3] == ':') {
        static const char *const unit[] = {"s", "ms", "us", "ns"};
        const char *u = unit[strchr(units, f[2]) - units];
        if (f[4] == '\0')
            snprintf(out, size, "timestamp[%s]", u);
        else
            snprintf(out, size, "timestamp[%s, tz=%.40s]", u, f + 4);
        return;
    }
    if (f[0] == 'd' && f[1] == ':') {
        int precision = 0, scale = 0, bits = 128;
        int got = sscanf(f + 2, "%d,%d,%d", &precision, &scale, &bits);
        snprintf(out, size, "decimal%d(%d, %d)", got == 3 ? bits : 128,
                 precision, scale);
        return;
    }
    if (strncmp(f, "+w:", 3) == 0) {
        snprintf(out, size, "fixed_size_list[%.20s]", f + 3);
        return;
    }
    if (strncmp(f, "+ud:", 4) == 0 || strncmp(f, "+us:", 4) == 0) {
        snprintf(out, size, "%s_union", f[2] == 'd' ? "dense" : "sparse");
        return;
    }
    snprintf(out, size, "Arrow format '%.50s'", f);
}

/* The width and sign of an integer format ("c" int8 ... "L" uint64), or
 * 0 for any other. */
static int integer_width(const char *f, int *is_signed)
{
    static const char codes[] = "cCsSiIlL";
    if (f[0] == '\0' || f[1] != '\0' || strchr(codes, f[0]) == NULL)
        return 0;
    int at = (int)(strchr(codes, f[0]) - codes);
    *is_signed = at % 2 == 0;
    return 1 << (at / 2);
}

/* The layout of a format of values (not a dictionary's indices): 0, or -1
 * for a format not taken. */
static int values_layout(const struct ArrowSchema *schema, arrow_layout *l)
{
    const char *f = schema->format == NULL ? "" : schema->format;
    if (schema->dictionary != NULL || schema->n_children != 0)
        return -1;
    l->width = 0;
    if (strcmp(f, "u") == 0 || strcmp(f, "z") == 0)
        l->kind = arrow_offsets32;
    else if (strcmp(f, "U") == 0 || strcmp(f, "Z") == 0)
        l->kind = arrow_offsets64;
    else if (strcmp(f, "vu") == 0 || strcmp(f, "vz") == 0)
        l->kind = arrow_views;
    else {
        int is_signed;
        int width = integer_width(f, &is_signed);
        if (width == 0 && strncmp(f, "w:", 2) == 0) {
            char *end;
            long n = strtol(f + 2, &end, 10);
            if (end != f + 2 && *end == '\0' && n >= 0 && n <= INT_MAX)
                width = (int)n;
            else
                return -1;
        }
#if !(defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__)
        /* Hashed as their little-endian bytes: read in place only where
         * that is how they lie. */
        if (f[0] != 'w' && width > 1)
            return -1;
#endif
        if (width == 0 && f[0] != 'w')
            return -1;
        l->kind = arrow_fixed;
        l->width = width;
    }
    return 0;
}

/* The layout of the values of the column's schema, or -1 with TypeError
 * naming its type in words, what is taken and how to convert. */
static int layout_of(const char *func, const struct ArrowSchema *schema,
                     arrow_layout *l)
{
    const char *f = schema->format == NULL ? "" : schema->format;
    l->index_width = 0;
    l->index_signed = 0;
    const struct ArrowSchema *refused = schema;
    if (schema->dictionary != NULL) {
        int is_signed;
        int width = integer_width(f, &is_signed);
        if (width != 0 && values_layout(schema->dictionary, l) == 0) {
            l->index_width = width;
            l->index_signed = is_signed;
            return 0;
        }
        if (width != 0)
            refused = schema->dictionary;
    }
    else if (values_layout(schema, l) == 0)
        return 0;
    char words[96];
    const char *rf = refused->format == NULL ? "" : refused->format;
    format_words(rf, words, sizeof words);
    PyErr_Format(PyExc_TypeError,
                 "%s() argument 2 must be one Arrow column of %s, not %s%s; "
                 "cast it to string or to an integer type", func,
                 types_taken, refused == schema ? "" : "a dictionary of ",
                 words);
    return -1;
}

/* The pointer a capsule named `name` holds, or NULL with ValueError. */
static void *capsule_pointer(const char *func, PyObject *capsule,
                             const char *name)
{
    if (!PyCapsule_IsValid(capsule, name)) {
        PyErr_Format(PyExc_ValueError, "%s() argument 2 gave no PyCapsule "
                     "named '%s'", func, name);
        return NULL;
    }
    return PyCapsule_GetPointer(capsule, name);
}

void column_init(arrow_source *src)
{
    memset(src, 0, sizeof *src);
    src->child = -1;
}

void column_close(arrow_source *src)
{
    if (src->array.release != NULL)
        src->array.release(&src->array);
    if (src->stream.release != NULL)
        src->stream.release(&src->stream);
    if (src->numbers.obj != NULL)
        PyBuffer_Release(&src->numbers);
    Py_CLEAR(src->batches);
    Py_CLEAR(src->held);
    PyMem_Free(src->sizes);
    PyMem_Free(src->validity);
    PyMem_Free(src->hashes);
    PyMem_Free(src->entries);
    src->sizes = NULL;
    src->validity = NULL;
    src->hashes = NULL;
    src->entries = NULL;
}

static const char *stream_error(struct ArrowArrayStream *stream)
{
    const char *text = stream->get_last_error == NULL ? NULL
        : stream->get_last_error(stream);
    return text == NULL ? "no message" : text;
}

/* "'a', 'b', 'c'": the names of a list of columns (a str list), or NULL. */
static PyObject *names_text(PyObject *names)
{
    PyObject *parts = PyList_New(0);
    if (parts == NULL)
        return NULL;
    Py_ssize_t n = PyList_GET_SIZE(names);
    for (Py_ssize_t i = 0; i < n && i < 20; i++) {
        PyObject *one = PyObject_Repr(PyList_GET_ITEM(names, i));
        if (one == NULL || PyList_Append(parts, one) < 0) {
            Py_XDECREF(one);
            Py_DECREF(parts);
            return NULL;
        }
        Py_DECREF(one);
    }
    if (n > 20) {
        PyObject *more = PyUnicode_FromFormat("... (%zd in all)", n);
        if (more == NULL || PyList_Append(parts, more) < 0) {
            Py_XDECREF(more);
            Py_DECREF(parts);
            return NULL;
        }
        Py_DECREF(more);
    }
    PyObject *comma = PyUnicode_FromString(", ");
    PyObject *text = comma == NULL ? NULL : PyUnicode_Join(comma, parts);
    Py_XDECREF(comma);
    Py_DECREF(parts);
    return text;
}

/* The refusal of a frame given without column=: TypeError naming its
 * columns (a str list). */
static int refuse_frame(const char *func, PyObject *names)
{
    PyObject *text = names_text(names);
    if (text != NULL)
        PyErr_Format(PyExc_TypeError, "%s() argument 2 is a frame of "
                     "columns %U: pass column= to name the one to read",
                     func, text);
    Py_XDECREF(text);
    return -1;
}

/* The index of the column `column` among `names` (a str list): it, or -1
 * with an exception (not a str, not there, there twice). */
static int column_index(const char *func, PyObject *names, PyObject *column)
{
    if (!PyUnicode_Check(column)) {
        PyErr_Format(PyExc_TypeError, "%s() column must be str, not %.50s",
                     func, Py_TYPE(column)->tp_name);
        return -1;
    }
    int found = -1, times = 0;
    Py_ssize_t n = PyList_GET_SIZE(names);
    for (Py_ssize_t i = 0; i < n; i++) {
        int same = PyUnicode_Compare(PyList_GET_ITEM(names, i), column) == 0;
        if (PyErr_Occurred())
            return -1;
        if (same) {
            if (times++ == 0)
                found = (int)i;
        }
    }
    if (times == 1)
        return found;
    PyObject *text = names_text(names);
    if (text != NULL) {
        if (times == 0)
            PyErr_Format(PyExc_ValueError, "%s() argument 2 has no column "
                         "%R (its columns: %U)", func, column, text);
        else
            PyErr_Format(PyExc_ValueError, "%s() argument 2 has %d columns "
                         "named %R (its columns: %U)", func, times, column,
                         text);
    }
    Py_XDECREF(text);
    return -1;
}

/* The column of a frame that a call reads: the index of `column` among
 * `names` (a str list, whose reference is taken over), or, with no
 * column= given, refuse_frame's -1 with its exception. */
static int column_picked(const char *func, PyObject *names, PyObject *column)
{
    int at = column == NULL ? refuse_frame(func, names)
        : column_index(func, names, column);
    Py_DECREF(names);
    return at;
}

/* The names of a struct schema's children, as a str list, or NULL. */
static PyObject *child_names(const struct ArrowSchema *schema)
{
    if (schema->n_children < 0 || schema->n_children > INT_MAX ||
            (schema->n_children > 0 && schema->children == NULL)) {
        PyErr_SetString(PyExc_ValueError, "a malformed Arrow schema: "
                        "children out of range");
        return NULL;
    }
    PyObject *names = PyList_New(0);
    for (int64_t i = 0; names != NULL && i < schema->n_children; i++) {
        const struct ArrowSchema *c = schema->children[i];
        const char *name = c == NULL || c->name == NULL ? "" : c->name;
        PyObject *one = PyUnicode_DecodeUTF8(name, (Py_ssize_t)strlen(name),
                                             "replace");
        if (one == NULL || PyList_Append(names, one) < 0)
            Py_CLEAR(names);
        Py_XDECREF(one);
    }
    return names;
}

/* The layout of the column that the schema gives: the schema's own, or,
 * for a frame (a struct), its child named `column`, which src->child
 * records.  0, or -1 with an exception. */
static int schema_taken(const char *func, const struct ArrowSchema *schema,
                        PyObject *column, arrow_source *src)
{
    const char *f = schema->format == NULL ? "" : schema->format;
    if (strcmp(f, "+s") != 0 || schema->dictionary != NULL) {
        if (column != NULL) {
            PyErr_Format(PyExc_TypeError, "%s() column= names a column of "
                         "a frame (an Arrow struct), and argument 2 is one "
                         "column", func);
            return -1;
        }
        return layout_of(func, schema, &src->layout);
    }
    PyObject *names = child_names(schema);
    if (names == NULL)
        return -1;
    int at = column_picked(func, names, column);
    if (at < 0)
        return -1;
    if (schema->children[at] == NULL) {
        PyErr_Format(PyExc_ValueError, "%s() argument 2: a malformed Arrow "
                     "schema (no child %d)", func, at);
        return -1;
    }
    src->child = at;
    return layout_of(func, schema->children[at], &src->layout);
}

/* Take the stream of `values` (a type with __arrow_c_stream__) and its
 * schema's column: 0, or -1 with an exception. */
static int stream_open(const char *func, PyObject *values, PyObject *column,
                       arrow_source *src)
{
    PyObject *capsule = PyObject_CallMethodObjArgs(values, stream_name,
                                                   NULL);
    if (capsule == NULL)
        return -1;
    struct ArrowArrayStream *given = (struct ArrowArrayStream *)
        capsule_pointer(func, capsule, "arrow_array_stream");
    if (given != NULL && given->release == NULL) {
        PyErr_Format(PyExc_ValueError, "%s() argument 2 gave an Arrow "
                     "stream already released", func);
        given = NULL;
    }
    if (given != NULL) {
        /* Moved out: the capsule's destructor finds it released. */
        src->stream = *given;
        given->release = NULL;
    }
    Py_DECREF(capsule);
    if (given == NULL)
        return -1;

    struct ArrowSchema schema;
    memset(&schema, 0, sizeof schema);
    int failed = src->stream.get_schema(&src->stream, &schema);
    if (failed != 0) {
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_ValueError, "%s() argument 2: the Arrow "
                         "stream gave no schema (error %d: %s)", func,
                         failed, stream_error(&src->stream));
        return -1;
    }
    int taken = schema_taken(func, &schema, column, src);
    if (schema.release != NULL)
        schema.release(&schema);
    return taken;
}

/* A LazyFrame's column, in its streaming batches: its columns from its
 * schema (not collecting it), then the batches of the query of that
 * column alone (collect_batches), or, from a Polars without them, that
 * column collected by the streaming engine, one frame.  0, or -1 with an
 * exception. */
static int lazy_open(const char *func, PyObject *values, PyObject *column,
                     arrow_source *src)
{
    PyObject *schema = PyObject_CallMethodObjArgs(values, schema_name, NULL);
    PyObject *names = schema == NULL ? NULL
        : PyObject_CallMethod(schema, "names", NULL);
    Py_XDECREF(schema);
    if (names != NULL && !PyList_Check(names)) {
        Py_SETREF(names, PySequence_List(names));
    }
    if (names == NULL)
        return -1;
    int at = column_picked(func, names, column);
    if (at < 0)
        return -1;
    int batched = type_has(values, batches_name);
    if (batched < 0)
        return -1;
    /* The column by its place (pl.nth): a name such as "^k.*$" would be
     * taken for a pattern of names. */
    PyObject *polars = PyImport_GetModule(polars_name);
    PyObject *nth = polars == NULL ? NULL
        : PyObject_CallMethod(polars, "nth", "i", at);
    Py_XDECREF(polars);
    if (nth == NULL && PyErr_Occurred())
        return -1;
    PyObject *one = PyObject_CallMethod(values, "select", "O",
                                        nth != NULL ? nth : column);
    Py_XDECREF(nth);
    if (one == NULL)
        return -1;
    PyObject *batches = NULL;
    if (batched)
        batches = PyObject_CallMethodObjArgs(one, batches_name, NULL);
    else {
        PyObject *none = PyTuple_New(0);
        PyObject *streaming = Py_BuildValue("{sO}", "streaming", Py_True);
        PyObject *collect = PyObject_GetAttr(one, collect_name);
        PyObject *frame = none == NULL || streaming == NULL ||
            collect == NULL ? NULL : PyObject_Call(collect, none, streaming);
        Py_XDECREF(none);
        Py_XDECREF(streaming);
        Py_XDECREF(collect);
        if (frame != NULL)
            batches = PyTuple_Pack(1, frame);
        Py_XDECREF(frame);
    }
    Py_DECREF(one);
    src->batches = batches == NULL ? NULL : PyObject_GetIter(batches);
    Py_XDECREF(batches);
    return src->batches == NULL ? -1 : 0;
}

/* A pandas DataFrame's column, taken out of it (its export would convert
 * every column): its Series, read as the column.  1 when `values` is one
 * (src->held the Series), 0 when not (or its Series exports no stream),
 * -1 with an exception. */
static int pandas_column(const char *func, PyObject *values, PyObject *column,
                         arrow_source *src)
{
    if (column == NULL)
        return 0;
    /* Told by pandas' own class, if pandas is loaded (a frame of it means
     * it is): no code of the frame's runs to tell. */
    PyObject *pandas = PyImport_GetModule(pandas_name);
    if (pandas == NULL)
        return PyErr_Occurred() ? -1 : 0;
    PyObject *cls = PyObject_GetAttrString(pandas, "DataFrame");
    Py_DECREF(pandas);
    if (cls == NULL) {
        PyErr_Clear();
        return 0;
    }
    int is = PyType_Check(cls) &&
        PyObject_TypeCheck(values, (PyTypeObject *)cls);
    Py_DECREF(cls);
    if (!is)
        return 0;
    PyObject *columns = PyObject_GetAttrString(values, "columns");
    PyObject *names = columns == NULL ? NULL : PySequence_List(columns);
    Py_XDECREF(columns);
    if (names == NULL)
        return -1;
    /* Names that are not str are named by their str. */
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names); i++) {
        PyObject *name = PyList_GET_ITEM(names, i);
        if (!PyUnicode_Check(name)) {
            PyObject *text = PyObject_Str(name);
            if (text == NULL) {
                Py_DECREF(names);
                return -1;
            }
            PyList_SET_ITEM(names, i, text);
            Py_DECREF(name);
        }
    }
    int at = column_index(func, names, column);
    Py_DECREF(names);
    if (at < 0)
        return -1;
    /* frame.iloc[:, at]: the column by its place, whatever its name. */
    PyObject *iloc = PyObject_GetAttrString(values, "iloc");
    PyObject *key = iloc == NULL ? NULL
        : Py_BuildValue("(Ni)", PySlice_New(NULL, NULL, NULL), at);
    src->held = key == NULL ? NULL : PyObject_GetItem(iloc, key);
    Py_XDECREF(key);
    Py_XDECREF(iloc);
    if (src->held == NULL)
        return -1;
    /* A pandas whose Series export no stream (before 3): the frame's own
     * export, every column converted. */
    int has = type_has(src->held, stream_name);
    if (has != 1)
        Py_CLEAR(src->held);
    return has;
}

/* Take the column out of `values`: 0, or -1 with an exception. */
int column_open(const char *func, PyObject *values, PyObject *column,
                arrow_source *src)
{
    src->name = column;
    int got = pandas_column(func, values, column, src);
    if (got < 0)
        return -1;
    if (got == 1) {
        values = src->held;
        column = NULL;
    }
    int has = type_has(values, stream_name);
    if (has < 0)
        return -1;
    if (has)
        return stream_open(func, values, column, src);
    if ((has = type_has(values, array_name)) < 0)
        return -1;
    if (!has) {
        if ((has = is_lazy(values)) < 0)
            return -1;
        if (has)
            return lazy_open(func, values, column, src);
        if (column != NULL) {
            PyErr_Format(PyExc_TypeError, "%s() column= names a column of "
                         "a frame, and argument 2 is a NumPy array", func);
            return -1;
        }
        if ((has = numbers_get(values, &src->numbers)) < 0)
            return -1;
        if (!has) {
            PyErr_Format(PyExc_TypeError, "%s() argument 2: the NumPy array "
                         "is no longer one of integers", func);
            return -1;
        }
        int is_signed;
        src->layout.kind = arrow_fixed;
        src->layout.width = numbers_width(src->numbers.format, &is_signed);
        src->single = 1;
        return 0;
    }

    PyObject *pair = PyObject_CallMethodObjArgs(values, array_name, NULL);
    if (pair == NULL)
        return -1;
    if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2) {
        PyErr_Format(PyExc_ValueError, "%s() argument 2: __arrow_c_array__ "
                     "gave no pair of capsules", func);
        Py_DECREF(pair);
        return -1;
    }
    struct ArrowSchema *schema = (struct ArrowSchema *)capsule_pointer(
        func, PyTuple_GET_ITEM(pair, 0), "arrow_schema");
    struct ArrowArray *array = schema == NULL ? NULL
        : (struct ArrowArray *)capsule_pointer(func, PyTuple_GET_ITEM(pair, 1),
                                               "arrow_array");
    int result = -1;
    if (array != NULL && (schema->release == NULL || array->release == NULL))
        PyErr_Format(PyExc_ValueError, "%s() argument 2 gave an Arrow array "
                     "already released", func);
    else if (array != NULL && schema_taken(func, schema, column, src) == 0) {
        src->array = *array;
        array->release = NULL;
        src->single = 1;
        result = 0;
    }
    /* The schema stays with its capsule, which releases it. */
    Py_DECREF(pair);
    return result;
}

/* ValueError for a malformed chunk: -1. */
static int malformed(const char *func, const char *what, long long at)
{
    if (at < 0)
        PyErr_Format(PyExc_ValueError, "%s() argument 2 is a malformed Arrow "
                     "array: %s", func, what);
    else
        PyErr_Format(PyExc_ValueError, "%s() argument 2 is a malformed Arrow "
                     "array: %s at value %lld", func, what, at);
    return -1;
}

/* Room for n bytes in *buffer (of *room): 0, or -1 with MemoryError. */
static int room_for(uint8_t **buffer, int64_t *room, int64_t n)
{
    if (n <= *room)
        return 0;
    PyMem_Free(*buffer);
    *room = 0;
    *buffer = (uint8_t *)PyMem_Malloc((size_t)n);
    if (*buffer == NULL)
        return PyErr_NoMemory(), -1;
    *room = n;
    return 0;
}

/* Where the values of 0 bytes of a column with no data buffer lie: a
 * span is never given a NULL pointer, which the kernel takes for a value
 * hashed already. */
static const uint8_t no_bytes[1] = {0};

/* The n + 1 offsets from `first` of a column of strings or binary values
 * (32 or 64 bits wide): present, the first not below 0, and none going
 * back.  0, or -1 with ValueError. */
template <typename offset>
static int offsets_check(const char *func, const offset *o, int64_t first,
                         int64_t n)
{
    if (o == NULL)
        return malformed(func, "no offsets buffer", -1);
    if (o[first] < 0)
        return malformed(func, "offset below 0", 0);
    for (int64_t i = 0; i < n; i++) {
        if (o[first + i + 1] < o[first + i])
            return malformed(func, "offsets going back", i);
    }
    return 0;
}

/* Check the structure of an array of values (not of indices) against the
 * layout `kind` (of `width`) and fill *c: 0, or -1 with ValueError before
 * anything of it is probed. */
static int check_values(const char *func, enum arrow_kind kind, int width,
                        const struct ArrowArray *a, arrow_chunk *c,
                        int64_t **sizes_copy)
{
    memset(c, 0, sizeof *c);
    c->kind = kind;
    c->width = width;
    if (a->length < 0 || a->offset < 0 || a->offset > INT64_MAX - 1 - a->length)
        return malformed(func, "length or offset out of range", -1);
    if (a->n_children != 0 || a->dictionary != NULL)
        return malformed(func, "children or a dictionary for a column of "
                         "values", -1);
    /* Validity, then offsets and data, or views, data buffers and their
     * sizes, or the values of one width. */
    int64_t want = kind == arrow_fixed ? 2 : 3;
    if (a->n_buffers < want || (kind != arrow_views && a->n_buffers != want) ||
            a->buffers == NULL)
        return malformed(func, "wrong number of buffers", -1);
    if (a->null_count < -1 || a->null_count > a->length)
        return malformed(func, "null count out of range", -1);
    c->length = a->length;
    c->first = a->offset;
    c->vfirst = a->offset;
    c->limit = a->length;
    if (a->null_count != 0)
        c->validity = (const uint8_t *)a->buffers[0];
    if (c->validity == NULL && a->null_count > 0)
        return malformed(func, "nulls counted but no validity bitmap", -1);
    if (a->length == 0)
        return 0;

    int64_t first = a->offset, n = a->length;
    if (kind == arrow_fixed) {
        c->data = (const uint8_t *)a->buffers[1];
        if (width > 0 && first > INT64_MAX / width - n)
            return malformed(func, "length or offset out of range", -1);
        if (c->data == NULL && width > 0)
            return malformed(func, "no data buffer", -1);
        if (c->data == NULL)
            c->data = no_bytes;
        return 0;
    }
    if (kind == arrow_offsets32 || kind == arrow_offsets64) {
        c->data = (const uint8_t *)a->buffers[2];
        int64_t low, high;
        if (kind == arrow_offsets32) {
            const int32_t *o = (const int32_t *)a->buffers[1];
            if (offsets_check(func, o, first, n) < 0)
                return -1;
            c->offsets32 = o;
            low = o[first];
            high = o[first + n];
        }
        else {
            const int64_t *o = (const int64_t *)a->buffers[1];
            if (offsets_check(func, o, first, n) < 0)
                return -1;
            c->offsets64 = o;
            /* A value longer than add takes ends the chunk's values there:
             * those before it are probed, then it is refused. */
            for (int64_t i = 0; i < n; i++) {
                if (o[first + i + 1] - o[first + i] > INT_MAX &&
                        arrow_valid(c, i)) {
                    c->limit = i;
                    break;
                }
            }
            low = o[first];
            high = o[first + n];
        }
        if (c->data == NULL && high > low)
            return malformed(func, "no data buffer", -1);
        if (c->data == NULL)
            low = high = 0;   /* every value empty: each held to no_bytes */
        c->data = c->data == NULL ? no_bytes : c->data;
        c->low = low;
        c->high = high;
        return 0;
    }

    /* Views: the data buffers come between the views and the last buffer,
     * which holds their sizes. */
    int64_t buffers = a->n_buffers - 3;
    if (buffers > INT32_MAX)
        return malformed(func, "wrong number of buffers", -1);
    c->views = (const uint8_t *)a->buffers[1];
    c->variadic = (const uint8_t *const *)(a->buffers + 2);
    const int64_t *sizes = (const int64_t *)a->buffers[a->n_buffers - 1];
    if (c->views == NULL)
        return malformed(func, "no views buffer", -1);
    if (sizes == NULL && buffers > 0)
        return malformed(func, "no buffer sizes", -1);
    /* The sizes as they are now, for the reads after this check. */
    PyMem_Free(*sizes_copy);
    *sizes_copy = (int64_t *)PyMem_Malloc(((size_t)buffers + 1) *
                                          sizeof(int64_t));
    if (*sizes_copy == NULL) {
        PyErr_NoMemory();
        return -1;
    }
    if (buffers > 0)
        memcpy(*sizes_copy, sizes, (size_t)buffers * sizeof(int64_t));
    sizes = *sizes_copy;
    c->sizes = sizes;
    c->buffers = (int32_t)buffers;
    for (int64_t i = 0; i < n; i++) {
        if (!arrow_valid(c, i))
            continue;
        const uint8_t *view = c->views + 16 * (first + i);
        int32_t len, buffer, at;
        memcpy(&len, view, 4);
        if (len < 0)
            return malformed(func, "view of negative length", i);
        if (len <= 12)
            continue;
        memcpy(&buffer, view + 8, 4);
        memcpy(&at, view + 12, 4);
        if (buffer < 0 || buffer >= buffers)
            return malformed(func, "view of a buffer that is not there", i);
        if (at < 0 || (int64_t)at + len > sizes[buffer])
            return malformed(func, "view past the end of its buffer", i);
        if (c->variadic[buffer] == NULL)
            return malformed(func, "no data buffer", i);
    }
    return 0;
}

/* Check a dictionary-encoded array: its dictionary's values (each hashed
 * once, into src->hashes) and its indices (each non-null one naming one
 * of them).  Fills *c: 0, or -1 with ValueError before anything of it is
 * probed.  *dict_nulls receives whether a non-null index names a null
 * value (which is then a null of the column). */
static int check_dictionary(const char *func, arrow_source *src,
                            const struct ArrowArray *a, arrow_chunk *c,
                            int *dict_nulls)
{
    const arrow_layout *l = &src->layout;
    *dict_nulls = 0;
    if (a->dictionary == NULL || a->dictionary->release == NULL)
        return malformed(func, "no dictionary for a dictionary-encoded "
                         "column", -1);
    arrow_chunk d;
    if (check_values(func, l->kind, l->width, a->dictionary, &d,
                     &src->sizes) < 0)
        return -1;
    int64_t entries = d.length;
    if (entries > (int64_t)(PY_SSIZE_T_MAX / 16))
        return PyErr_NoMemory(), -1;
    if (entries + 1 > src->entries_room) {
        PyMem_Free(src->hashes);
        PyMem_Free(src->entries);
        src->entries_room = 0;
        src->hashes = (unsigned long long *)PyMem_Malloc(
            (size_t)(entries + 1) * sizeof(unsigned long long));
        src->entries = (uint8_t *)PyMem_Malloc((size_t)(entries + 1));
        if (src->hashes == NULL || src->entries == NULL)
            return PyErr_NoMemory(), -1;
        src->entries_room = entries + 1;
    }
    src->hashes[0] = 0;   /* the one an index changed since is held to */
    for (int64_t e = 0; e < entries; e++) {
        int64_t len;
        const uint8_t *bytes = arrow_value(&d, e, &len);
        src->entries[e] = !arrow_valid(&d, e) ? 0 : len > INT_MAX ? 2 : 1;
        src->hashes[e] = src->entries[e] == 1 ? kernel_hash(bytes, len) : 0;
    }

    /* The indices: an integer array of validity and values. */
    memset(c, 0, sizeof *c);
    if (a->length < 0 || a->offset < 0 || a->offset > INT64_MAX - 1 - a->length ||
            a->offset > INT64_MAX / 8 - a->length)
        return malformed(func, "length or offset out of range", -1);
    if (a->n_children != 0)
        return malformed(func, "children for a dictionary-encoded column",
                         -1);
    if (a->n_buffers != 2 || a->buffers == NULL)
        return malformed(func, "wrong number of buffers", -1);
    if (a->null_count < -1 || a->null_count > a->length)
        return malformed(func, "null count out of range", -1);
    c->kind = l->kind;
    c->length = a->length;
    c->first = a->offset;
    c->vfirst = a->offset;
    c->limit = a->length;
    c->index_width = l->index_width;
    c->index_signed = l->index_signed;
    c->hashes = src->hashes;
    c->entries = entries;
    if (a->null_count != 0)
        c->validity = (const uint8_t *)a->buffers[0];
    if (c->validity == NULL && a->null_count > 0)
        return malformed(func, "nulls counted but no validity bitmap", -1);
    c->indices = (const uint8_t *)a->buffers[1];
    if (c->indices == NULL && a->length > 0)
        return malformed(func, "no indices buffer", -1);
    for (int64_t i = 0; i < c->length; i++) {
        if (!arrow_valid(c, i))
            continue;
        int64_t at = arrow_index(c, c->first + i);
        if (at < 0 || at >= entries)
            return malformed(func, "dictionary index out of range", i);
        if (src->entries[at] == 0)
            *dict_nulls = 1;
        else if (src->entries[at] == 2 && c->limit == c->length)
            c->limit = i;
    }
    return 0;
}

/* The nulls of the chunk, of the frame's rows (outer, where not NULL: bit
 * outer_first + i for value i) and of the dictionary's values (where
 * dict_nulls) merged into one bitmap of the source's: 0, or -1 with
 * MemoryError. */
static int merge_nulls(arrow_source *src, arrow_chunk *c,
                       const uint8_t *outer, int64_t outer_first,
                       int dict_nulls)
{
    if (room_for(&src->validity, &src->validity_room,
                 (c->length + 7) / 8 + 1) < 0)
        return -1;
    uint8_t *bits = src->validity;
    memset(bits, 0, (size_t)((c->length + 7) / 8 + 1));
    for (int64_t i = 0; i < c->length; i++) {
        int valid = arrow_valid(c, i);
        if (valid && outer != NULL) {
            uint64_t slot = (uint64_t)(outer_first + i);
            valid = (outer[slot >> 3] >> (slot & 7)) & 1;
        }
        if (valid && dict_nulls) {
            uint64_t e = (uint64_t)arrow_index(c, c->first + i);
            valid = e < (uint64_t)c->entries && src->entries[e] != 0;
        }
        bits[i >> 3] |= (uint8_t)(valid << (i & 7));
    }
    c->validity = bits;
    c->vfirst = 0;
    /* A long value now null is no longer the chunk's end. */
    if (c->limit < c->length && !arrow_valid(c, c->limit)) {
        int64_t limit = c->length;
        for (int64_t i = c->limit; i < c->length && limit == c->length; i++) {
            if (!arrow_valid(c, i))
                continue;
            int64_t len = 0;
            if (c->index_width != 0) {
                uint64_t e = (uint64_t)arrow_index(c, c->first + i);
                len = e < (uint64_t)c->entries && src->entries[e] == 2
                    ? (int64_t)INT_MAX + 1 : 0;
            }
            else
                arrow_value(c, i, &len);
            if (len > INT_MAX)
                limit = i;
        }
        c->limit = limit;
    }
    return 0;
}

/* Check the array in hand (of the column's layout) and fill *c; outer
 * as for merge_nulls.  0, or -1 with an exception. */
static int check_chunk(const char *func, arrow_source *src,
                       const struct ArrowArray *a, arrow_chunk *c,
                       const uint8_t *outer, int64_t outer_first)
{
    int dict_nulls = 0;
    int checked = src->layout.index_width != 0
        ? check_dictionary(func, src, a, c, &dict_nulls)
        : check_values(func, src->layout.kind, src->layout.width, a, c,
                       &src->sizes);
    if (checked < 0)
        return -1;
    if (outer == NULL && !dict_nulls)
        return 0;
    return merge_nulls(src, c, outer, outer_first, dict_nulls);
}

/* The frame's chunk in src->array (a struct): its column moved out into
 * src->array and checked into *c, the frame's rows' nulls merged in, the
 * rest of the frame released without its buffers being read.  0, or -1
 * with an exception (the frame released either way). */
static int frame_chunk(const char *func, arrow_source *src, arrow_chunk *c)
{
    struct ArrowArray frame = src->array;
    memset(&src->array, 0, sizeof src->array);
    int result = -1;
    int64_t k = src->child;
    struct ArrowArray *child;
    if (frame.length < 0 || frame.offset < 0 ||
            frame.offset > INT64_MAX - 1 - frame.length)
        malformed(func, "length or offset out of range", -1);
    else if (frame.n_children <= k || frame.children == NULL ||
             (child = frame.children[k]) == NULL || child->release == NULL)
        malformed(func, "the column is not among the frame's children", -1);
    else if (frame.null_count != 0 &&
             (frame.n_buffers < 1 || frame.buffers == NULL ||
              (frame.buffers[0] == NULL && frame.null_count > 0)))
        malformed(func, "nulls counted but no validity bitmap", -1);
    else {
        /* Moved out: the frame's release passes over it. */
        src->array = *child;
        child->release = NULL;
        struct ArrowArray rows = src->array;
        const uint8_t *outer = frame.null_count != 0
            ? (const uint8_t *)frame.buffers[0] : NULL;
        if (rows.offset < 0 || rows.length < frame.offset + frame.length ||
                rows.offset > INT64_MAX - 1 - frame.offset - frame.length)
            malformed(func, "a column shorter than its frame", -1);
        else {
            /* The frame's row i is the column's slot frame.offset + i. */
            rows.offset += frame.offset;
            rows.length = frame.length;
            rows.null_count = rows.null_count == 0 ? 0 : -1;
            result = check_chunk(func, src, &rows, c, outer, frame.offset);
        }
    }
    if (frame.release != NULL)
        frame.release(&frame);
    return result;
}

/* The next chunk, checked, in *c: 1, 0 at the end, -1 with an exception.
 * The chunk before is released first. */
int column_next(const char *func, arrow_source *src, arrow_chunk *c)
{
    if (src->numbers.obj != NULL) {
        if (src->single == 2)
            return 0;
        src->single = 2;
        memset(c, 0, sizeof *c);
        c->kind = arrow_fixed;
        c->width = src->layout.width;
        c->data = (const uint8_t *)src->numbers.buf;
        c->length = src->numbers.len / src->layout.width;
        c->limit = c->length;
        return 1;
    }
    if (src->single) {
        if (src->single == 2)
            return 0;
        src->single = 2;
    }
    else {
        for (;;) {
            if (src->array.release != NULL)
                src->array.release(&src->array);
            memset(&src->array, 0, sizeof src->array);
            if (src->stream.release == NULL) {
                /* A LazyFrame's next batch, a frame of its one column. */
                PyObject *frame = src->batches == NULL ? NULL
                    : PyIter_Next(src->batches);
                if (frame == NULL)
                    return PyErr_Occurred() ? -1 : 0;
                int opened = stream_open(func, frame, src->name, src);
                Py_DECREF(frame);
                if (opened < 0)
                    return -1;
            }
            int failed = src->stream.get_next(&src->stream, &src->array);
            if (failed != 0) {
                src->array.release = NULL;
                if (!PyErr_Occurred())
                    PyErr_Format(PyExc_ValueError, "%s() argument 2: the "
                                 "Arrow stream failed (error %d: %s)", func,
                                 failed, stream_error(&src->stream));
                return -1;
            }
            if (src->array.release != NULL)
                break;
            if (src->batches == NULL)
                return 0;
            src->stream.release(&src->stream);
            src->stream.release = NULL;
        }
    }
    if (src->child >= 0)
        return frame_chunk(func, src, c) < 0 ? -1 : 1;
    return check_chunk(func, src, &src->array, c, NULL, 0) < 0 ? -1 : 1;
}

int sources_init(void)
{
    stream_name = PyUnicode_InternFromString("__arrow_c_stream__");
    array_name = PyUnicode_InternFromString("__arrow_c_array__");
    batches_name = PyUnicode_InternFromString("collect_batches");
    schema_name = PyUnicode_InternFromString("collect_schema");
    numbers_name = PyUnicode_InternFromString("__array_interface__");
    collect_name = PyUnicode_InternFromString("collect");
    polars_name = PyUnicode_InternFromString("polars");
    pandas_name = PyUnicode_InternFromString("pandas");
    return stream_name == NULL || array_name == NULL ||
        batches_name == NULL || schema_name == NULL ||
        numbers_name == NULL || collect_name == NULL ||
        polars_name == NULL || pandas_name == NULL ? -1 : 0;
}

/* The layouts that spans_of reads: a chunk's own, or its dictionary's
 * indices. */
enum { spans_dictionary = 16 };

template <int kind, bool nullable>
static int spans_of(const arrow_chunk *c, int64_t *at, int64_t end,
                    kernel_span *spans, int64_t *index, int room)
{
    int m = 0;
    int64_t i = *at;
    for (; i < end && m < room; i++) {
        if (nullable && !arrow_valid(c, i))
            continue;
        if (kind == spans_dictionary) {
            /* An index changed since its check is held to the hashes. */
            int64_t e = arrow_index(c, c->first + i);
            spans[m].bytes = NULL;
            spans[m].len = 0;
            spans[m].hash = c->hashes[(uint64_t)e < (uint64_t)c->entries
                                      ? e : 0];
            index[m++] = i;
            continue;
        }
        int64_t len;
        const uint8_t *bytes;
        if (kind == arrow_offsets32)
            bytes = arrow_span_of(c, c->offsets32[c->first + i],
                                  c->offsets32[c->first + i + 1], &len);
        else if (kind == arrow_offsets64)
            bytes = arrow_span_of(c, c->offsets64[c->first + i],
                                  c->offsets64[c->first + i + 1], &len);
        else if (kind == arrow_fixed) {
            bytes = c->data + (c->first + i) * c->width;
            len = c->width;
        }
        else
            bytes = arrow_value(c, i, &len);
        spans[m].bytes = (const char *)bytes;
        spans[m].len = (int)len;   /* below the chunk's limit: at most INT_MAX */
        index[m++] = i;
    }
    *at = i;
    return m;
}

template <int kind>
static int spans_by(const arrow_chunk *c, int64_t *at, int64_t end,
                    kernel_span *spans, int64_t *index, int room)
{
    return c->validity != NULL
        ? spans_of<kind, true>(c, at, end, spans, index, room)
        : spans_of<kind, false>(c, at, end, spans, index, room);
}

int chunk_spans(const arrow_chunk *c, int64_t *at, int64_t end,
                kernel_span *spans, int64_t *index, int room)
{
    if (c->index_width != 0)
        return spans_by<spans_dictionary>(c, at, end, spans, index, room);
    switch (c->kind) {
    case arrow_offsets32:
        return spans_by<arrow_offsets32>(c, at, end, spans, index, room);
    case arrow_offsets64:
        return spans_by<arrow_offsets64>(c, at, end, spans, index, room);
    case arrow_fixed:
        return spans_by<arrow_fixed>(c, at, end, spans, index, room);
    default:
        return spans_by<arrow_views>(c, at, end, spans, index, room);
    }
}

int chunk_batch(const arrow_chunk *c, int64_t begin, struct bloom_batch *batch)
{
    if (c->validity != NULL || c->index_width != 0 ||
            c->kind == arrow_views || c->kind == arrow_fixed)
        return 0;
    memset(batch, 0, sizeof *batch);
    if (c->kind == arrow_offsets32) {
        batch->layout = bloom_batch_offsets32;
        batch->offsets = c->offsets32 + c->first + begin;
    }
    else {
        batch->layout = bloom_batch_offsets64;
        batch->offsets = c->offsets64 + c->first + begin;
    }
    batch->data = c->data;
    batch->low = c->low;
    batch->high = c->high;
    return 1;
}
