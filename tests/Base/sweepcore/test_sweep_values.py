import numpy as np
import pytest

import Vexil.Base.sweepcore as sc


def values(v):
    return [float(x) for x in v.arg]


@pytest.mark.parametrize("call, expected", [
    (lambda: sc.vlin(0, 1, 5), [0.0, 0.25, 0.5, 0.75, 1.0]),
    (lambda: sc.vspn(0, 1, 5), [-0.5, -0.25, 0.0, 0.25, 0.5]),
    (lambda: sc.vstp(0, 1, 0.25), [-0.5, -0.25, 0.0, 0.25]),
    (lambda: sc.vspn(10, 4, 3), [8.0, 10.0, 12.0]),
    (lambda: sc.vspn(5, 2, 1), [4.0]),
    (lambda: sc.vstp(0, 1, -0.25), []),
    (lambda: sc.vlin(1, 0, 3), [1.0, 0.5, 0.0]),
])
def test_shorthands(call, expected):
    v = call()
    assert values(v) == expected and v.arg.dtype == np.float64


def test_vol():
    src = [1, 2]
    v = sc.vol(src)
    assert v.ret() is src and v.__maj_type__ == "VLX" and v.__mnr_type__ == "vol"
    assert (sc.vol([1, 2]) + sc.vol(range(3))).arg == [1, 2, 0, 1, 2]
    assert (sc.vol("ab") + sc.vol([1])).arg == ["a", "b", 1]
    rows = (sc.vol(np.arange(4).reshape(2, 2)) + sc.vol([9])).arg
    assert [list(r) for r in rows[:2]] == [[0, 1], [2, 3]] and rows[2] == 9
    f = sc.vol(lambda: [1])
    with pytest.raises(TypeError):
        f + sc.vol([1])
    for bad in (7, None):
        with pytest.raises(AssertionError):
            sc.vol(bad)


def test_opt():
    o = sc.opt(-1)
    assert o.idx == -1 and o.optv is None and o.ret() is o and o.__mnr_type__ == "opt"
    for bad in (True, 2.0, None):
        with pytest.raises(TypeError, match="idx"):
            sc.opt(bad)
