"""Values and state arrays that arrive as buffers: the buffer is held until
its bytes have been used, and the record is taken only after every
conversion, whatever Python code the conversion runs.

From 3.12 a class written in Python can export a buffer (__buffer__); its
code may re-run __init__ on the very filter being called, or hand out memory
that nothing but the buffer keeps alive.  Each case runs in a child
interpreter (under the sanitizer build too, which reports any read of freed
memory), and the filter must answer correctly afterwards."""
import ctypes
import os

import pytest

from conftest import needs_buffer_protocol, oracle_array, run_ok

SANITIZED = bool(os.environ.get("SIEVRIN_SANITIZED"))


PREAMBLE = """
import gc, os, pickle, sys
import sievrin
Bloom = sievrin.Bloom

def state(b):
    return b.__reduce__()[1]

class Reinit:
    # A value whose buffer is made after it re-runs __init__ on `target`:
    # a filter that took its record first would probe the freed array.
    def __init__(self, target, data):
        self.target, self.data = target, data
    def __buffer__(self, flags):
        self.target.__init__(1000, 0.01)
        return memoryview(self.data)

class Temporary:
    # A buffer over bytes that only the returned memoryview keeps alive: a
    # converter that released the buffer before hashing would read freed
    # memory.
    def __init__(self, data):
        self.data = data
    def __buffer__(self, flags):
        return memoryview(bytes(bytearray(self.data)))

class Released:
    # An exporter with a release hook: refused, as "s#" refuses it.
    def __buffer__(self, flags):
        return memoryview(b"abc")
    def __release_buffer__(self, view):
        view.release()
"""


def run_clean(code):
    run_ok(PREAMBLE + code)


@needs_buffer_protocol
@pytest.mark.parametrize("method", ["add", "check"])
def test_value_whose_buffer_reruns_init(method):
    run_clean(f"""
t = Bloom(1000, 0.01)
t.add("kept")
data = os.urandom(16)
for _ in range(200):
    t.{method}(Reinit(t, data))
    gc.collect()
# the call went to the fresh record that __init__ left behind
assert t.check("kept") is False
assert t.check(data) is {method == "add"}
t.add("after")
assert t.check("after") is True
print("ok")
""")


@needs_buffer_protocol
def test_value_whose_buffer_is_a_temporary():
    run_clean("""
t = Bloom(1000, 0.01)
values = [os.urandom(n) for n in (0, 1, 7, 64, 4096)]
for v in values:
    t.add(Temporary(v))
for v in values:
    assert t.check(v) is True
    assert t.check(Temporary(v)) is True
ref = Bloom(1000, 0.01)
for v in values:
    ref.add(v)
assert state(t) == state(ref)
print("ok")
""")


@needs_buffer_protocol
def test_value_exporter_with_a_release_hook_is_refused():
    run_clean("""
t = Bloom(1000, 0.01)
for method in (t.add, t.check):
    try:
        method(Released())
    except TypeError as e:
        assert "read-only bytes-like object" in str(e), e
    else:
        raise AssertionError("accepted")
print("ok")
""")


@needs_buffer_protocol
@pytest.mark.parametrize("how", ["_populate", "_init_tarnel_load_state"])
def test_state_array_whose_buffer_is_a_temporary(how):
    run_clean(f"""
src = Bloom(1000, 0.01)
for i in range(50):
    src.add(str(i))
st = state(src)
for _ in range(50):
    args = st[:6] + (Temporary(st[6]),) + st[7:]
    if {how!r} == "_populate":
        got = Bloom(5000, 0.001)._populate(*args)
    else:
        got = sievrin._init_tarnel_load_state(*args)
    assert state(got)[2:] == st[2:]
assert all(got.check(str(i)) for i in range(50))
print("ok")
""")


@needs_buffer_protocol
def test_state_array_whose_buffer_reruns_init():
    run_clean("""
src = Bloom(2000, 0.001)
src.add("other")
st = state(src)
t = Bloom(1000, 0.01)
t.add("kept")
for _ in range(50):
    assert t._populate(*st[:6], Reinit(t, st[6]), st[7]) is t
    gc.collect()
# the state went into the record that __init__ left behind
assert state(t)[2:] == st[2:]
assert t.check("other") is True
t.add("after")
assert t.check("after") is True
print("ok")
""")


@needs_buffer_protocol
def test_state_array_exporter_with_a_release_hook_is_refused():
    run_clean("""
st = state(Bloom(1000, 0.01))
t = Bloom(1000, 0.01)
t.add("kept")
for call in (t._populate, sievrin._init_tarnel_load_state):
    try:
        call(*st[:6], Released(), st[7])
    except TypeError as e:
        assert "read-only bytes-like object" in str(e), e
    else:
        raise AssertionError("accepted")
assert t.check("kept") is True
print("ok")
""")


# Exporters written in C, on every version: a writable buffer without a
# release hook (ctypes) is accepted as "s#" accepts it, and its bytes count
# exactly as the same bytes would.
def test_ctypes_array_is_accepted_as_its_bytes():
    import sievrin
    data = b"\x00ctypes\xff"
    raw = (ctypes.c_char * len(data)).from_buffer_copy(data)
    b = sievrin.Bloom(1000, 0.01)
    b.add(raw)
    assert b.check(data) is True
    state = b.__reduce__()[1]
    assert state[6] == oracle_array([data], state[2], state[3], state[4])
