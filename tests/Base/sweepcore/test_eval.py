import pytest

import Vexil.Base.sweepcore as sc


@pytest.fixture
def r(offline_root):
    offline_root.vb.update({"a": 3, "b/c": 4, "ab": 10, "a-1": 7, "a/2": 9, "x": 2})
    return offline_root


@pytest.mark.parametrize("text, value", [
    ("$a*2 + ${b/c}", 10), ("$x + $x", 4), ("$ab + $a", 13), ("2.5m", 0.0025), ("3k + 1", 3001),
    ("$a-1", 7), ("$a/2", 9), ("$a - 1", 2), ("$a.real", 3),
])
def test_eval_str(r, text, value):
    assert r.eval_str(text) == value


@pytest.mark.parametrize("text, shown", [
    ("1/0", "1/0"), ("$ (1)", "$ (1)"), ("$ch2m", 'self.vb["ch((2) / 1000) "]'),
])
def test_eval_str_failures(r, text, shown):
    with pytest.raises(Exception) as e:
        r.eval_str(text)
    assert str(e.value).startswith('eval_str - "%s"\n' % shown)
    assert e.value.__cause__ is not None


def test_eval_str_tmp(r):
    r.Temp = {"x": 1}
    assert r.eval_str_tmp("$x") == 1
    r.Temp = {}
    with pytest.raises(Exception) as e:
        r.eval_str_tmp("$x")
    assert str(e.value) == 'eval_str - "self.Temp["x"]"\n\'x\''


def test_non_text(r):
    with pytest.raises(TypeError):
        r.eval_str(5)


def test_eval_hier(r):
    src = {"a": "1+1", "b": [1, "2k"], "c": None, "d": True, "e": (1, 2), "f": 1.5}
    out = r.eval_hier(src)
    assert out == {"a": 2, "b": [1, 2000], "c": None, "d": True, "e": (1, 2), "f": 1.5}
    assert list(out) == list(src) and out["b"] is not src["b"] and src["a"] == "1+1"


def test_namespace_changes_are_seen(r):
    assert r.eval_str("np.pi") > 3
    r.ctx(self=type("S", (), {"vb": {"a": 99}})())
    assert r.eval_str("$a") == 99


def test_cache_follows_rebound_constants(r, monkeypatch):
    assert r.eval_str("2k") == 2000
    monkeypatch.setitem(sc.nreps, "k", "(({}) * 10) ")
    monkeypatch.setattr(sc, "nreps", dict(sc.nreps))
    assert r.eval_str("2k") == 20
