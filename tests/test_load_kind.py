"""load, loads and open_mapped with kind=: the caller names the kind of filter
it expects (sievrin.Bloom or sievrin_tools.ShardedBloom), gets that kind back
(open_mapped: its mapped type), and a TypeError naming both kinds when the
file holds the other."""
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


KIND = {Bloom: Bloom, Sharded: Sharded, tools.MappedBloom: Bloom,
        tools.MappedShardedBloom: Sharded}
HOW = ["loads", "load", "open_mapped"]


def contents(f):
    """The kind of filter f is, and its shards' states."""
    shards = f.shards if KIND[type(f)] is Sharded else (f,)
    return KIND[type(f)], [tools.state(s) for s in shards]


def read(how, data, tmp_path, **kw):
    if how == "loads":
        return tools.loads(data, **kw)
    path = tmp_path / "f.svf"
    path.write_bytes(data)
    return getattr(tools, how)(path, **kw)


@pytest.mark.parametrize("how", HOW)
@pytest.mark.parametrize("held", [Bloom, Sharded])
@pytest.mark.parametrize("asked", [None, Bloom, Sharded])
def test_kind_gives_that_type_or_refuses_the_other(tmp_path, how, held, asked):
    f = made(held)
    data = tools.dumps(f)
    kw = {} if asked is None else {"kind": asked}
    if asked in (None, held):
        got = read(how, data, tmp_path, **kw)
        assert contents(got) == contents(f)
        assert type(got) is (held if how != "open_mapped" else
                             {Bloom: tools.MappedBloom, Sharded: tools.MappedShardedBloom}[held])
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


@pytest.mark.parametrize("how", HOW)
def test_a_damaged_file_is_still_a_value_error(tmp_path, how):
    data = bytearray(tools.dumps(made(Bloom)))
    data[-1] ^= 1
    for kind in (Bloom, Sharded):
        with pytest.raises(ValueError):
            read(how, bytes(data), tmp_path, kind=kind)


KIND_CASES = [
    (lambda f, x: f(x, kind=int), "argument 'kind' must be sievrin.Bloom, "
     "sievrin_tools.ShardedBloom or None, not <class 'int'>"),
    (lambda f, x: f(x, kind="Bloom"), "argument 'kind' must be"),
    (lambda f, x: f(x, kind=Bloom(1000, 0.01)), "argument 'kind' must be"),
    # The mapped types are what open_mapped gives, not kinds of file.
    (lambda f, x: f(x, kind=tools.MappedBloom), "argument 'kind' must be"),
]
CASES = [(how, *case) for how in HOW for case in KIND_CASES] + [
    (how, *case) for how in ("loads", "load") for case in [
        (lambda f, x: f(x, Bloom), "takes exactly 1 argument (2 given)"),
        (lambda f, x: f(x, kinds=Bloom), "got an unexpected keyword argument 'kinds'"),
        (lambda f, x: f(kind=Bloom), "takes exactly 1 argument (0 given)"),
    ]]


@pytest.mark.parametrize("how, call, words", CASES)
def test_bad_arguments_are_type_errors_before_any_reading(tmp_path, how, call, words):
    # The path does not exist: a TypeError, not an OSError, shows that the
    # arguments are refused before the file is opened.
    target = tools.dumps(made(Bloom)) if how == "loads" else tmp_path / "absent.svf"
    with pytest.raises(TypeError) as e:
        call(getattr(tools, how), target)
    assert str(e.value).startswith(f"{how}()") and words in str(e.value), str(e.value)
