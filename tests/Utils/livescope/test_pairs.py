"""SNAP's pair settings, read-out of a layer and the choice of the current pair."""
import numpy as np
import pytest

from Vexil.Utils import livescope as L


def store(names, curr=(None, None)):
    s = L.SNAP()
    s.setCN(names)
    s.curr_xy = curr
    return s


def test_new_store_settings():
    s = L.SNAP()
    assert s.tplt() == {"fx": "real", "fy": "mag", "rx": 0, "ry": 0}
    assert s.tplt() is not s.tplt()
    f = s.getf()
    assert f == s.tplt() and s.xyfm == {(None, None): f}
    assert s.check() == 1
    assert s.fidxs() == (2, 0, 0, 0)


def test_settings_belong_to_the_pair_in_order():
    s = store(["a", "b"], ("a", "b"))
    assert s.check() == 0 and s.check() == 1
    s.setfx("phase")
    s.setry(0.5)
    s.curr_xy = ("b", "a")
    assert s.getf() == s.tplt()
    s.curr_xy = ("a", "b")
    assert s.getf() == {"fx": "phase", "fy": "mag", "rx": 0, "ry": 0.5}
    s.getf()["fy"] = "imag"  # the record itself, not a copy
    assert s.fidxs() == (1, 3, 0, 0.5)


def test_settings_survive_clear_and_new_names():
    s = store(["a", "b"], ("a", "b"))
    s.setfy("rot")
    s.clear()
    s.setCN(["c"])
    s.update_curr()
    assert s.getf() == s.tplt()
    s.setCN(["a", "b"])
    s.curr_xy = ("a", "b")
    assert s.getf()["fy"] == "rot"


def test_unknown_transform_name_fails_later():
    s = store(["a"], ("a", "a"))
    s.setfx("nope")  # stored as given
    with pytest.raises(ValueError):
        s.fidxs()
    with pytest.raises(KeyError):
        s.getData(0)


def test_get_data_applies_transforms_and_angles():
    s = store(["x", "z"], ("x", "z"))
    for k in range(3):
        s.up([k, (k + 1) * 1j])
    x, y = s.getData(0)
    np.testing.assert_allclose(x, [0, 1, 2])
    np.testing.assert_allclose(y, [1, 2, 3])
    s.setfy("rot")
    s.setry(np.pi / 2)
    np.testing.assert_allclose(s.getData(0)[1], [-1, -2, -3], atol=1e-12)
    x, y = s.getData(6)  # never filled: empty cells go to the transforms
    assert x.shape == y.shape == (0,)


def test_get_data_without_pair_is_empty_and_creates_nothing():
    s = store(["a"], ("a", None))
    assert s.getData(0) == ([], [])
    assert s.xyfm == {}


@pytest.mark.parametrize("i", [-1, 7, 100])
def test_get_data_layer_index_range(i):
    s = store(["a"], ("a", "a"))
    with pytest.raises(IndexError):
        s.getData(i)


def test_get_data_name_not_in_list():
    s = store(["a"], ("a", "gone"))
    with pytest.raises(ValueError):
        s.getData(0)


@pytest.mark.parametrize("names, before, after, result", [
    ([], (None, None), (None, None), (None, None)),
    (["a"], (None, None), ("a", "a"), (0, 0)),
    (["a", "b", "c"], (None, None), ("a", "b"), (0, 1)),
    (["a", "b", "c"], ("c", "a"), ("c", "a"), (2, 0)),
    (["a", "b", "c"], ("z", "b"), ("a", "b"), (0, 1)),
    (["a", "b"], ("a", "z"), ("a", "b"), (0, 1)),
    (["a"], ("a", "z"), ("a", "a"), (0, 0)),
])
def test_update_curr(names, before, after, result):
    s = store(names, before)
    assert s.update_curr() == result
    assert s.curr_xy == after


def test_update_curr_explicit_names():
    s = store(["a", "b"])
    assert s.update_curr("q") == (None, 1)
    assert s.curr_xy == ("q", "b")
    assert s.update_curr(yn="a") == (0, 0)  # q is no channel: x falls back to the first
    assert s.curr_xy == ("a", "a")


def test_duplicate_names_use_the_first():
    s = store(["a", "b", "a"], ("a", "b"))
    s.up([1, 2, 3])
    assert s.didx("a") == 0
    assert s.update_curr() == (0, 1)
    np.testing.assert_allclose(s.getData(0)[0], [1])
    with pytest.raises(ValueError):
        s.didx("z")
