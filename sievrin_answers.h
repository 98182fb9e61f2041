/*
 * sievrin_answers.h - check_many's answers for an Arrow column, given back
 * in the kind of column they answer: a pyarrow Array or ChunkedArray, a
 * Polars Series or a pandas Series gets the same kind of boolean column,
 * a frame's column named by column= the kind of that column, any other
 * producer the ArrowMask itself.  C++, for inclusion after <Python.h>.
 *
 * The answers are an ArrowMask's bits, taken by each library through its
 * import of __arrow_c_array__, which shares the buffers: nothing is copied,
 * and a null answer stays null.  A library is only looked up in
 * sys.modules, never imported: a column of its kind means that it is.
 */
#ifndef SIEVRIN_ANSWERS_H
#define SIEVRIN_ANSWERS_H

/* The ArrowMask `mask` (borrowed) made for the Arrow column `input`
 * (borrowed), as the column's library would answer a test of membership
 * over it (pyarrow's is_in, Polars' is_in, pandas' isin):
 *
 *   pyarrow.Array        a pyarrow.BooleanArray
 *   pyarrow.ChunkedArray a boolean pyarrow.ChunkedArray of one chunk
 *   polars.Series        a Boolean polars.Series of the input's name
 *   pandas.Series        a pandas Series of dtype bool[pyarrow], with the
 *                        input's index and name (the bits as they are:
 *                        pandas' own bool and boolean dtypes hold a byte a
 *                        value and would need them unpacked)
 *   anything else        the mask
 *
 * A new reference, or NULL with the library's exception.  Called by
 * arrow_bulk once check_many's probing is over and everything it held is
 * let go, since the libraries run Python code (which may touch the filter
 * or release the interpreter's lock). */
PyObject *answer_like(PyObject *input, PyObject *mask);

/* The mask made for the column `column` (a str, borrowed) of the frame
 * `frame` (borrowed), as answer_like makes it for that column, which is
 * taken out of the frame by its library (frame[column]):
 *
 *   pyarrow.Table        a boolean pyarrow.ChunkedArray of one chunk
 *   pyarrow.RecordBatch  a pyarrow.BooleanArray
 *   polars.DataFrame     a Boolean polars.Series of the column's name
 *   anything else        the mask (a pandas frame's column is read as its
 *                        Series, which arrow_bulk gives answer_like)
 *
 * A new reference, or NULL with the library's exception.  Called by
 * arrow_bulk as answer_like is, when its probing is over. */
PyObject *answer_like_column(PyObject *frame, PyObject *column,
                             PyObject *mask);

#endif /* SIEVRIN_ANSWERS_H */
