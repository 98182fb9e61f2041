# Type information for the sievrin_tools extension module, the companion of
# sievrin: bulk add and check, sets of filters, counts, the state as a named
# tuple and the filter file format.
#
# Installed beside the module as sievrin_tools.pyi and as the stub-only
# package sievrin_tools-stubs.  The docstrings are the module's own, word
# for word.

import builtins
import os
import sys
from collections.abc import Iterable
from typing import Any, NamedTuple, Protocol, TypeVar, final, overload

if sys.version_info >= (3, 12):
    from collections.abc import Buffer
else:
    from typing_extensions import Buffer

from sievrin import Bloom

# The package version, as in its metadata.
__version__: str

# A value is a str (hashed as its UTF-8 bytes) or a read-only bytes-like
# object such as bytes, as Bloom.add and Bloom.check take it.
_Value = str | bytes

# loads takes any object that exports a contiguous buffer (bytes, bytearray,
# memoryview, array.array, mmap, ...): Buffer.

# A path: str, or an os.PathLike such as pathlib.Path (bytes paths too).
_Path = str | bytes | os.PathLike[str] | os.PathLike[bytes]

@final
class ShardedBloom:
    """A Bloom filter for entries past what one sievrin.Bloom
holds: `shards` Bloom filters, each sized for its share of
entries at error, a value's XXH64 picking its shard.  With
shards left out, the fewest whose filters are each ready and
each within 2 % of error (see false_positive_rate).  A share
below 1000 entries gets a filter of 1000, the smallest ready
one, and entries then counts 1000 a shard."""

    def __new__(cls, entries: int, error: float,
                shards: int | None = None) -> ShardedBloom: ...
    def add(self, value: _Value, /) -> None:
        """Add a value (str or a read-only bytes-like object) to the shard its
hash picks."""
    def check(self, value: _Value, /) -> bool:
        "Whether the value may have been added: its shard's check."
    def __contains__(self, value: _Value, /) -> bool: ...
    @property
    def shards(self) -> tuple[Bloom, ...]:
        "The tuple of the sievrin.Bloom filters that hold the values."
    @property
    def entries(self) -> int:
        "The number of entries the filter was sized for."
    @property
    def error(self) -> float:
        "The target false-positive rate."
    def __reduce__(self) -> tuple[Any, tuple[int, float, tuple[Bloom, ...]]]:
        "The shards, for pickling."
    def __copy__(self) -> ShardedBloom:
        "A new filter holding copies of the shards."
    def __deepcopy__(self, memo: Any, /) -> ShardedBloom:
        "A new filter holding copies of the shards."

_BloomState = tuple[int, float, int, int, int, float, builtins.bytes, int]

@final
class MappedBloom:
    """A read-only Bloom filter whose array is the pages of a filter
file mapped into memory, shared by every process that maps
it (open_mapped).  It answers as the loaded filter does."""

    def check(self, value: _Value, /) -> bool:
        """Whether the value may have been added: Bloom.check on the mapped
array."""
    def __contains__(self, value: _Value, /) -> bool: ...
    def copy(self) -> Bloom:
        "A new sievrin.Bloom holding a copy of the array, writable."
    def __copy__(self) -> Bloom:
        "copy(): a sievrin.Bloom."
    def __deepcopy__(self, memo: Any, /) -> Bloom:
        "copy(): a sievrin.Bloom."
    def __reduce__(self) -> tuple[Any, _BloomState]:
        "What the loaded filter's gives: it unpickles as a sievrin.Bloom."
    def close(self) -> None:
        "Let the mapping go; calls on the filter then raise ValueError."
    def __enter__(self) -> MappedBloom:
        "The filter itself."
    def __exit__(self, *exc_info: object) -> None:
        "close(), the exception passing."
    @property
    def entries(self) -> int:
        "The number of entries the filter was sized for."
    @property
    def error(self) -> float:
        "The target false-positive rate."
    @property
    def bits(self) -> int:
        "Bits in the filter: the modulus of every probe."
    @property
    def bytes(self) -> int:
        "The length of the bit array."
    @property
    def hashes(self) -> int:
        "Bits probed for each value."
    @property
    def bpe(self) -> float:
        "Bits per element."
    @property
    def closed(self) -> bool:
        "Whether the mapping has been closed."

@final
class MappedShardedBloom:
    """A read-only ShardedBloom whose shards are MappedBloom filters
over one mapped filter file (open_mapped).  It answers as
the loaded filter does."""

    def check(self, value: _Value, /) -> bool:
        "Whether the value may have been added: its shard's check."
    def __contains__(self, value: _Value, /) -> bool: ...
    def copy(self) -> ShardedBloom:
        "A new ShardedBloom holding copies of the shards, writable."
    def __copy__(self) -> ShardedBloom:
        "copy(): a ShardedBloom."
    def __deepcopy__(self, memo: Any, /) -> ShardedBloom:
        "copy(): a ShardedBloom."
    def __reduce__(self) -> tuple[Any, tuple[int, float, tuple[MappedBloom, ...]]]:
        "What the loaded filter's gives: it unpickles as a ShardedBloom."
    def close(self) -> None:
        "Let the mapping go; calls on the filter then raise ValueError."
    def __enter__(self) -> MappedShardedBloom:
        "The filter itself."
    def __exit__(self, *exc_info: object) -> None:
        "close(), the exception passing."
    @property
    def shards(self) -> tuple[MappedBloom, ...]:
        "The tuple of the MappedBloom filters that hold the values."
    @property
    def entries(self) -> int:
        "The number of entries the filter was sized for."
    @property
    def error(self) -> float:
        "The target false-positive rate."
    @property
    def closed(self) -> bool:
        "Whether the mapping has been closed."

# The mapped types have no add: the module refuses it at run time with
# TypeError, and a type checker flags the call.  kind= is load's: the kind of
# filter the file holds.
@overload
def open_mapped(path: _Path, *, verify: bool = True, populate: bool = False,
                kind: None = None) -> MappedBloom | MappedShardedBloom:
    """A read-only filter (MappedBloom, or MappedShardedBloom for a sharded
file) whose array is the file at path mapped into memory and shared
with every process that maps it.  The headers are checked first, then
the arrays' checksums unless verify is false (an unverified array is
checked before it is first copied out); populate (as verify does)
reads the whole file into the mapping at once.  kind (sievrin.Bloom
or ShardedBloom) is the kind expected: TypeError for the other."""
@overload
def open_mapped(path: _Path, *, verify: bool = True, populate: bool = False,
                kind: type[Bloom]) -> MappedBloom:
    """A read-only filter (MappedBloom, or MappedShardedBloom for a sharded
file) whose array is the file at path mapped into memory and shared
with every process that maps it.  The headers are checked first, then
the arrays' checksums unless verify is false (an unverified array is
checked before it is first copied out); populate (as verify does)
reads the whole file into the mapping at once.  kind (sievrin.Bloom
or ShardedBloom) is the kind expected: TypeError for the other."""
@overload
def open_mapped(path: _Path, *, verify: bool = True, populate: bool = False,
                kind: type[ShardedBloom]) -> MappedShardedBloom:
    """A read-only filter (MappedBloom, or MappedShardedBloom for a sharded
file) whose array is the file at path mapped into memory and shared
with every process that maps it.  The headers are checked first, then
the arrays' checksums unless verify is false (an unverified array is
checked before it is first copied out); populate (as verify does)
reads the whole file into the mapping at once.  kind (sievrin.Bloom
or ShardedBloom) is the kind expected: TypeError for the other."""

# Either kind of filter, where a function takes both; the functions that
# only read a filter take the mapped ones too.
_Filter = Bloom | ShardedBloom
_F = TypeVar("_F", Bloom, ShardedBloom)
_Readable = Bloom | ShardedBloom | MappedBloom | MappedShardedBloom
_OneReadable = Bloom | MappedBloom
_ShardedReadable = ShardedBloom | MappedShardedBloom

class State(NamedTuple):
    """State(entries, error, bits, bytes, hashes, bpe, array, ready)"""

    entries: int
    error: float
    bits: int
    bytes: int
    hashes: int
    bpe: float
    array: builtins.bytes   # the field bytes hides the type in here
    ready: int

# The bulk calls leave the filter as, and answer what, the same loop of
# Bloom.add or Bloom.check over the same iterable would: each value is
# hashed as soon as it is converted, and whatever touches the filter while
# a call runs (the iterable, a __buffer__, another thread) meets it as the
# loop would have left it.  Only an Exception raised for an item is renamed
# with the item's index; any other BaseException passes as it is.

#
# They also take one Arrow column (string, large_string, binary,
# large_binary, string_view, binary_view, fixed_size_binary, int8 to int64,
# uint8 to uint64, or a dictionary of these) from any object of the Arrow
# PyCapsule interface: a pyarrow Array or ChunkedArray, a Polars Series, a
# pandas Series (pandas 3), a nanoarrow array; a NumPy integer array; and,
# with column= naming it, the column of a frame (a pyarrow Table,
# RecordBatch or RecordBatchReader, a Polars DataFrame or LazyFrame, a
# pandas DataFrame, a DuckDB relation).  Its values are read in place;
# nulls are skipped by update and count_present, answered null by
# check_many.

class _ArrowStream(Protocol):
    def __arrow_c_stream__(self, requested_schema: object | None = None) -> object: ...

class _ArrowArray(Protocol):
    def __arrow_c_array__(self, requested_schema: object | None = None) -> tuple[object, object]: ...

_ArrowColumn = _ArrowStream | _ArrowArray

class _LazyFrame(Protocol):
    """A Polars LazyFrame, read with column= in its streaming batches."""
    def collect_batches(self) -> Iterable[_ArrowStream]: ...
    def collect_schema(self) -> object: ...

@final
class ArrowMask:
    """check_many's answers for an Arrow column: an Arrow boolean
array, null where the value was null, given through
__arrow_c_array__ (pyarrow.array(mask), polars.Series(mask))."""

    def __arrow_c_array__(self, requested_schema: object | None = None) -> tuple[object, object]:
        """The answers as an Arrow boolean array (schema and array capsules),
sharing the mask's buffers."""
    def __arrow_c_schema__(self) -> object:
        "The Arrow schema of the answers: a boolean column."
    def __len__(self) -> int: ...

#
# threads: how many worker threads hash and probe the values (None: a count
# chosen from the number of values, the filter's size and the processors;
# 1: the calling thread alone, as without threads).  The bits set and the
# answers are the same for every count.

def update(
    bloom: _Filter, values: Iterable[_Value] | _ArrowColumn | _LazyFrame, /,
    *, threads: int | None = None, column: str | None = None,
) -> None:
    """Add every value of an iterable of str or read-only bytes-like
objects: the filter ends as a loop of bloom.add over the same
iterable leaves it.  An Arrow column (__arrow_c_stream__ or
__arrow_c_array__) of strings, binaries, integers (their
little-endian bytes) or a dictionary of these is read in place,
its nulls skipped; so is a NumPy integer array.  column: the name
of the column to read of a frame (a table, record batch or reader,
a Polars DataFrame or LazyFrame, a pandas DataFrame, a DuckDB
relation).  threads: how many threads hash and probe (None: chosen
from the sizes and the processors; 1: this one)."""

# check_many answers an Arrow column as the column's library answers its
# own test of membership: a Polars Series as Series.is_in does (a Series),
# a pandas Series as Series.isin does (a Series, bool[pyarrow] here); a
# pyarrow column, untyped, with Any.  Those are told by their methods, since
# the stubs cannot name the libraries (which may not be installed); any
# other column gets an ArrowMask.
_R = TypeVar("_R", covariant=True)

class _PolarsColumn(_ArrowStream, Protocol[_R]):
    def is_in(self, other: Any, /) -> _R: ...

class _PandasColumn(_ArrowStream, Protocol[_R]):
    def isin(self, values: Any, /) -> _R: ...

# (Such a column matches the ArrowMask's overload too, and the first
# overload that matches is the one taken: hence the ignores.)  A frame's
# column, named by column=, is answered as that column, whose library the
# stubs cannot tell from the frame: Any.
@overload
def check_many(
    bloom: _Readable, values: _ArrowColumn | _LazyFrame, /, *,
    column: str, threads: int | None = None,
) -> Any: ...
@overload
def check_many(  # type: ignore[overload-overlap]
    bloom: _Readable, values: _PolarsColumn[_R], /, *, threads: int | None = None
) -> _R: ...
@overload
def check_many(  # type: ignore[overload-overlap]
    bloom: _Readable, values: _PandasColumn[_R], /, *, threads: int | None = None
) -> _R: ...
@overload
def check_many(
    bloom: _Readable, values: _ArrowColumn | _LazyFrame, /, *,
    threads: int | None = None, column: None = None,
) -> ArrowMask: ...
@overload
def check_many(
    bloom: _Readable, values: Iterable[_Value], /, *,
    threads: int | None = None, column: None = None,
) -> list[bool]:
    """A list holding bloom.check(value) for every value of the iterable:
the answers of a loop of bloom.check over it.  For an Arrow column,
a boolean column of its own kind, null where the value is null: a
pyarrow BooleanArray or ChunkedArray, a Polars Series, a pandas
Series (bool[pyarrow], the column's index); for a frame's column,
as for that column; from any other producer an ArrowMask.
threads, column: as for update."""

def count_present(
    bloom: _Readable, values: Iterable[_Value] | _ArrowColumn | _LazyFrame,
    /, *, threads: int | None = None, column: str | None = None,
) -> int:
    """How many values of the iterable bloom.check answers True for (an
Arrow column's nulls are not counted).  threads, column: as for
update."""

def last_threads() -> int:
    """How many threads the last update, check_many or count_present of
the calling thread ran on: the threads it was given, or what
threads=None chose (from the processors of this process's affinity
mask that are idle); 0 before any such call on this thread."""

@overload
def union(*filters: _OneReadable) -> Bloom: ...
@overload
def union(*filters: _ShardedReadable) -> ShardedBloom:
    """A new filter holding every value of any of the filters, which must
be ready and of the same sizes: the bitwise OR of their arrays."""

@overload
def intersection(*filters: _OneReadable) -> Bloom: ...
@overload
def intersection(*filters: _ShardedReadable) -> ShardedBloom:
    """A new filter whose array is the bitwise AND of the filters' arrays,
which must be ready and of the same sizes."""

@overload
def union_update(target: Bloom, /, *others: _OneReadable) -> None: ...
@overload
def union_update(target: ShardedBloom, /, *others: _ShardedReadable) -> None:
    "Add the values of the other filters to target, in place."

def approx_len(bloom: _Readable, /) -> float:
    """The estimated number of distinct values added, from the share of set
bits: -(bits / hashes) * ln(1 - set / bits)."""

def fill_ratio(bloom: _Readable, /) -> float:
    "The share of the filter's bits that are set."

def false_positive_rate(entries: int, error: float,
                        values: int | None = None) -> float:
    """The false-positive rate of sievrin.Bloom(entries, error) once it holds
`values` distinct values (entries when None).  Probe i of a value is
(a + i*b) mod 2^32 mod bits, so where 2^32 is not close to a multiple
of bits the lowest 2^32 mod bits bits take one residue more than the
others and fill sooner: filters of 10^9 bits or so answer True up to
a fifth more often than error.  The rate counts that in."""

def state(bloom: _OneReadable, /) -> State:
    "The filter's state tuple, bloom.__reduce__()[1], as a State."

class Sizes(NamedTuple):
    """Sizes(entries, error, bits, bytes, hashes, bpe, ready, shards)"""

    entries: int
    error: float
    bits: int
    bytes: int
    hashes: int
    bpe: float
    ready: int
    shards: int

def sizes(bloom: _Readable, /) -> Sizes:
    """The filter's sizes as a Sizes: the fields of state() but the array,
read without copying it.  For a sharded filter its entries and error,
the bits and bytes of all its shards, the hashes and bpe of each, and
the shard count (1 for a Bloom)."""

def is_ready(bloom: _OneReadable, /) -> bool:
    "Whether the filter holds a usable array."

def dumps(bloom: _Readable, /) -> bytes:
    "The filter in the sievrin filter file format, as bytes."

# load and loads give whichever kind the file holds; kind=Bloom or
# kind=ShardedBloom says which one the caller expects (TypeError for the
# other), and gives the result that type.
@overload
def loads(data: Buffer, /, *, kind: None = None) -> Bloom | ShardedBloom:
    """A new filter from bytes in the sievrin filter file format; ValueError
for anything malformed.  Runs no code from the data.  kind
(sievrin.Bloom or ShardedBloom) is the kind expected: TypeError for
the other."""
@overload
def loads(data: Buffer, /, *, kind: type[_F]) -> _F:
    """A new filter from bytes in the sievrin filter file format; ValueError
for anything malformed.  Runs no code from the data.  kind
(sievrin.Bloom or ShardedBloom) is the kind expected: TypeError for
the other."""

def save(bloom: _Readable, path: _Path, /) -> None:
    "Write the filter to the file at path (str or os.PathLike)."

_Shard = Bloom | MappedBloom | Buffer

def save_shards(
    shards: Iterable[_Shard | tuple[int, _Shard]], path: _Path, entries: int,
    error: float, count: int, /
) -> None:
    """Write a sharded filter's file at path from its count shards, taken in
order from the iterable shards: each a sievrin.Bloom, the bytes of its
file (dumps), or an (index, shard) pair.  They must make
ShardedBloom(entries, error, count); one is held at a time.  The file
is the one save writes of that ShardedBloom, replaced as save replaces
it."""

@overload
def load(path: _Path, /, *, kind: None = None) -> Bloom | ShardedBloom:
    """A new filter from the file at path (str or os.PathLike).  kind
(sievrin.Bloom or ShardedBloom) is the kind expected: TypeError for
the other."""
@overload
def load(path: _Path, /, *, kind: type[_F]) -> _F:
    """A new filter from the file at path (str or os.PathLike).  kind
(sievrin.Bloom or ShardedBloom) is the kind expected: TypeError for
the other."""
