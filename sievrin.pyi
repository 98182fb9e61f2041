# Type information for the sievrin extension module.
#
# The module is compiled, so this file is what type checkers and editors
# read.  It is installed twice: beside the module as sievrin.pyi, and as the
# stub-only package sievrin-stubs, which is where mypy looks for the types of
# a single-module distribution.  The docstrings are the module's own, word
# for word.

from typing import Callable, final

# The state of a filter, as __reduce__ emits it and _populate and
# _init_tarnel_load_state take it: entries, error, bits, bytes, hashes, bpe,
# the bit array, ready.  Each int is a field's 32 bits read unsigned.
_State = tuple[int, float, int, int, int, float, bytes, int]

# The package version, as in its metadata.
__version__: str

# A value is a str (hashed as its UTF-8 bytes) or a read-only bytes-like
# object such as bytes; bytearray and memoryview are refused with TypeError.
_Value = str | bytes

# The module function that rebuilds a filter from its state.
_Restore = Callable[[int, float, int, int, int, float, bytes, int], Bloom]

@final
class Bloom:
    "sievrin\n"

    # Exactly two positional arguments.  Keyword arguments are accepted and
    # ignored at run time; they are left out here so that a checker flags
    # them as the mistakes they almost certainly are.
    def __init__(self, entries: int, error: float, /) -> None: ...
    def add(self, value: _Value, /) -> None:
        "add(value)\n\n@type value: string\n@param value: Value to add to the bloomfilter\n"
    def check(self, value: _Value, /) -> bool:
        "check(value)\n\n@type value: string\n@param value: Value to check in the bloomfilter\n"
    def _populate(
        self,
        entries: int,
        error: float,
        bits: int,
        bytes: int,
        hashes: int,
        bpe: float,
        bf: bytes,
        ready: int,
        /,
    ) -> Bloom:
        "Helper method to deserialize tarnel"
    def __reduce__(self) -> tuple[_Restore, _State]:
        "Necessary for pickling objects"

def _init_tarnel_load_state(
    entries: int,
    error: float,
    bits: int,
    bytes: int,
    hashes: int,
    bpe: float,
    bf: bytes,
    ready: int,
    /,
) -> Bloom:
    "Unpickle helper method"
