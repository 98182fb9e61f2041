"""load and loads with kind=: the caller names the kind of filter it expects
(sievrin.Bloom or sievrin_tools.ShardedBloom), gets that type back, and a
TypeError naming both kinds when the file holds the other."""
import pytest

import sievrin
import sievrin_tools as tools

Bloom, Sharded = sievrin.Bloom, tools.ShardedBloom


def made(kind):
    if kind is Bloom:
        f = Bloom(2000, 0.01)
    else:
        f = Sharded(4000, 0.01, shards=2)
    tools.update(f, ["alice", "bob", b"\x00raw"])
    return f


def contents(f):
    shards = f.shards if type(f) is Sharded else (f,)
    return type(f), [tools.state(s) for s in shards]


def read(how, data, tmp_path, **kw):
    if how == "loads":
        return tools.loads(data, **kw)
    path = tmp_path / "f.svf"
    path.write_bytes(data)
    return tools.load(path, **kw)


@pytest.mark.parametrize("how", ["loads", "load"])
@pytest.mark.parametrize("held", [Bloom, Sharded])
@pytest.mark.parametrize("asked", [None, Bloom, Sharded])
def test_kind_gives_that_type_or_refuses_the_other(tmp_path, how, held, asked):
    f = made(held)
    data = tools.dumps(f)
    kw = {} if asked is None else {"kind": asked}
    if asked in (None, held):
        assert contents(read(how, data, tmp_path, **kw)) == contents(f)
        assert contents(read(how, data, tmp_path, kind=None)) == contents(f)
        return
    with pytest.raises(TypeError) as e:
        read(how, data, tmp_path, **kw)
    names = {Bloom: "sievrin.Bloom", Sharded: "sievrin_tools.ShardedBloom"}
    source = "data" if how == "loads" else "file"
    assert str(e.value) == (f"{how}(): the {source} holds a {names[held]}, not the "
                            f"{names[asked]} that kind asks for")


def test_a_filter_that_is_not_ready_loads_as_a_bloom():
    f = tools.loads(tools.dumps(Bloom(10, 0.01)), kind=Bloom)
    assert type(f) is Bloom and not tools.is_ready(f)


@pytest.mark.parametrize("how", ["loads", "load"])
def test_a_damaged_file_is_still_a_value_error(tmp_path, how):
    data = bytearray(tools.dumps(made(Bloom)))
    data[-1] ^= 1
    for kind in (Bloom, Sharded):
        with pytest.raises(ValueError):
            read(how, bytes(data), tmp_path, kind=kind)


@pytest.mark.parametrize("how", ["loads", "load"])
@pytest.mark.parametrize("call, words", [
    (lambda f, x: f(x, kind=int), "argument 'kind' must be sievrin.Bloom, "
     "sievrin_tools.ShardedBloom or None, not <class 'int'>"),
    (lambda f, x: f(x, kind="Bloom"), "argument 'kind' must be"),
    (lambda f, x: f(x, kind=Bloom(1000, 0.01)), "argument 'kind' must be"),
    (lambda f, x: f(x, Bloom), "takes exactly 1 argument (2 given)"),
    (lambda f, x: f(x, kinds=Bloom), "got an unexpected keyword argument 'kinds'"),
    (lambda f, x: f(kind=Bloom), "takes exactly 1 argument (0 given)"),
])
def test_bad_arguments_are_type_errors_before_any_reading(tmp_path, how, call, words):
    # The path does not exist: a TypeError, not an OSError, shows that the
    # arguments are refused before the file is opened.
    target = tools.dumps(made(Bloom)) if how == "loads" else tmp_path / "absent.svf"
    with pytest.raises(TypeError) as e:
        call(getattr(tools, how), target)
    assert str(e.value).startswith(f"{how}()") and words in str(e.value), str(e.value)
