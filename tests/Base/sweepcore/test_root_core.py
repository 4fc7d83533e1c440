import os

import pytest
import zmq

import Vexil.Base.sweepcore as sc
import Vexil.Utils.common as cm


def test_new_root(offline_root):
    r = offline_root
    assert r.keys() == [] and r.base == {} and r.vb == {} and r.cabage == {} and r.MACROS == {}
    assert r.roll is True and r.fresh is True and r.dirty is True
    assert r.GRAPHER is None and r.TOKEN_KEY == "ROLL" and r.DELAY == 0 and r.CHUNK_SIZE == 50
    assert list(r.globals) == ["np", "root", "self", "w_method", "q_method", "gkstr"]
    assert r.globals["root"] is r and r.globals["self"] is r and r.globals["gkstr"] is sc.get_key_str
    assert [p[0] for p in r.__run_attr__] == [
        "SAVE_PATH", "DATA_FILE", "LOG_KEY", "SAVE_PATH_MAJ", "SAVE_PATH_MNR", "SETTING_PATH", "DIR_TO_SAVE",
        "FILE_TO_SAVE", "ACTIONS", "POINT", "TRACE", "GRAPHER", "TOKEN_KEY", "DELAY", "LASTDO", "CHUNK_SIZE"]
    assert isinstance(r.defs, sc.MDICT) and r.exos == [] and r.BEF == r.AHEAD == r.AFF == []


def fill(container):
    """Change a list or dict of a root as a run does."""
    if isinstance(container, dict):
        container["p"] = "1"
    else:
        container.append("x")


def test_two_roots_never_share_a_default_container(offline_root):
    """Every list and dict of the run-attribute table is a root's own: filling
    one changes neither another root nor the defaults a reset takes again."""
    r = offline_root
    other = sc.Root("127.0.0.1:9", TIMEOUT=300)
    try:
        assert other.__run_attr__ is not r.__run_attr__
        containers = {name: default for name, default in r.__run_attr__ if isinstance(default, (list, dict))}
        assert {"POINT", "LASTDO"} <= set(containers)
        for name in containers:
            fill(getattr(r, name))
        for name, default in containers.items():
            empty = type(default)()
            assert getattr(other, name) == empty and dict(other.__run_attr__)[name] == empty, name
            assert default == empty, name
        cm.dict2attr(r, r.__run_attr__, {})
        assert all(getattr(r, name) == type(default)() for name, default in containers.items())
    finally:
        other.__socket__.close(0)


def test_set_keeps_order_setitem_moves(offline_root):
    r = offline_root
    r.set("a", 1)
    r.set("b", 2)
    r.set("a", 3)
    assert list(r.base.items()) == [("a", 3), ("b", 2)]
    r2 = sc.Root("127.0.0.1:9", TIMEOUT=300)
    try:
        r2["a"] = 1
        r2["b"] = 2
        r2["a"] = 3
        assert list(r2.base.items()) == [("b", 2), ("a", 3)]
    finally:
        r2.__socket__.close(0)


def test_wrapped_key_errors(offline_root):
    r = offline_root
    with pytest.raises(Exception) as e:
        r.set("x/y", 1)
    assert str(e.value).startswith('Root-set key : "x/y"\n') and isinstance(e.value.__cause__, KeyError)
    r.set("a", {"b": 1})
    with pytest.raises(Exception) as e:
        r["a/#1"]
    assert str(e.value) == ('Root-getting key : "a/#1"\n'
                            'type inconsitent of list-index "#1" and type "<class \'dict\'>"')
    assert r[""] is r.base
    for store in (lambda: r.set("", 1), lambda: r.__setitem__("/", 1)):
        with pytest.raises(Exception):
            store()
    assert r.base == {"a": {"b": 1}}
    with pytest.raises(Exception) as e:
        r["q/z"] = 1
    assert str(e.value).startswith('Root-__setitem__ key : "q/z"\n')


def test_key_map_paths(offline_root):
    r = offline_root
    r.defs.update({"a": "b-x", "b": "dev"})
    r["a-k"] = 5
    assert r.base == {"dev-x-k": 5}
    assert r.map("a-k") == "b-x-k"
    r.set("a-k", 6)
    assert r["a-k"] == 6
    with pytest.raises(Exception, match='^Root-getting key : "a-z"\n') as e:
        r["a-z"]
    assert type(e.value.__cause__) is KeyError


def test_path(offline_root):
    r = offline_root
    r.SAVE_PATH_MAJ, r.SAVE_PATH_MNR = "data", "run"
    assert r.path() == "data" + os.sep + "run" == r.SAVE_PATH


def test_bad_address():
    with pytest.raises(zmq.ZMQError, match="Invalid argument"):
        sc.Root("no port here")


def test_ctx_and_keep(offline_root):
    offline_root.ctx(a=5)
    assert offline_root.eval_str("a+1") == 6
    offline_root.keep(a=7)
    assert offline_root.eval_str("a+1") == 8
    with pytest.raises(TypeError):
        offline_root.ctx(1)
