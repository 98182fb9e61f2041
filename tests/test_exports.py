"""The shared object's dynamic symbol table: our entry points, and nothing of
ours, of the C++ runtime or of xxHash besides."""
import ctypes
import shutil
import struct
import subprocess

import pytest

import sievrin

CORE = ["bloom_init", "bloom_init_size", "bloom_check", "bloom_add",
        "bloom_load_state", "bloom_print", "bloom_free", "bloom_version"]
EXPORTS = {"PyInit_sievrin", "module_object", *CORE}

SHT_DYNSYM = 11
SHN_UNDEF = 0
STB_LOCAL = 0
STT_OBJECT, STT_FUNC = 1, 2
STV_HIDDEN, STV_INTERNAL = 2, 1


def dynamic_symbols(path):
    """{name: (type, binding)} of the defined, visible symbols in the .dynsym
    table of an ELF64 shared object."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:4] == b"\x7fELF", "not an ELF file"
    assert data[4] == 2, "not a 64-bit ELF file"
    end = "<" if data[5] == 1 else ">"
    shoff, = struct.unpack_from(end + "Q", data, 0x28)
    shentsize, shnum = struct.unpack_from(end + "HH", data, 0x3A)
    sections = [struct.unpack_from(end + "IIQQQQIIQQ", data,
                                   shoff + i * shentsize)
                for i in range(shnum)]
    dynsym = [s for s in sections if s[1] == SHT_DYNSYM]
    assert len(dynsym) == 1
    _, _, _, _, offset, size, link, _, _, entsize = dynsym[0]
    strtab_offset = sections[link][4]

    symbols = {}
    for pos in range(offset + entsize, offset + size, entsize):  # skip null
        name_off, info, other, shndx, _, _ = struct.unpack_from(
            end + "IBBHQQ", data, pos)
        if shndx == SHN_UNDEF or info >> 4 == STB_LOCAL:
            continue
        if other & 3 in (STV_HIDDEN, STV_INTERNAL):
            continue
        name_end = data.index(b"\0", strtab_offset + name_off)
        name = data[strtab_offset + name_off:name_end].decode()
        symbols[name] = (info & 0xF, info >> 4)
    return symbols


def test_dynamic_symbol_table_is_exactly_ours():
    symbols = dynamic_symbols(sievrin.__file__)
    assert set(symbols) == EXPORTS
    assert symbols["module_object"][0] == STT_OBJECT
    for name in EXPORTS - {"module_object"}:
        assert symbols[name][0] == STT_FUNC, name


@pytest.mark.skipif(shutil.which("nm") is None, reason="nm is not installed")
def test_nm_agrees():
    out = subprocess.run(["nm", "-D", "--defined-only", sievrin.__file__],
                         capture_output=True, text=True, check=True).stdout
    names = {line.split()[-1] for line in out.splitlines() if line.strip()}
    assert names == EXPORTS


def test_core_functions_callable_by_name(capfd):
    lib = ctypes.CDLL(sievrin.__file__)
    for name in EXPORTS:
        assert ctypes.cast(getattr(lib, name), ctypes.c_void_p).value

    fn = {name: getattr(lib, name) for name in CORE}
    fn["bloom_version"].restype = ctypes.c_char_p
    assert fn["bloom_version"]() == b"BLOOM_VERSION"

    # A whole life cycle through the plain names, with C types of our own.
    rec = (ctypes.c_char * 64)()     # larger than struct bloom
    p = ctypes.byref(rec)
    assert fn["bloom_init"](p, 1000, ctypes.c_double(0.01)) == 0
    assert fn["bloom_check"](p, b"abc", 3) == 0
    assert fn["bloom_add"](p, b"abc", 3) == 0
    assert fn["bloom_check"](p, b"abc", 3) == 1
    fn["bloom_print"](p)
    report = capfd.readouterr().out.splitlines()
    assert report[0] == f"bloom at {hex(ctypes.addressof(rec))}"
    assert report[1:] == [" ->entries = 1000", " ->error = 0.010000",
                          " ->bits = 9585", " ->bits per elem = 9.585058",
                          " ->bytes = 1199", " ->hash functions = 7"]
    saved = (ctypes.c_ubyte * 1199)()
    fn["bloom_load_state"](p, 9585, 1199, 7, ctypes.c_double(9.5), saved, 1)
    assert fn["bloom_check"](p, b"abc", 3) == 0
    fn["bloom_free"](p)
    assert fn["bloom_init_size"](p, 1000, ctypes.c_double(0.01),
                                 ctypes.c_uint(4096)) == 0
    fn["bloom_free"](p)


def test_module_object_is_the_module():
    lib = ctypes.CDLL(sievrin.__file__)
    assert ctypes.py_object.in_dll(lib, "module_object").value is sievrin
