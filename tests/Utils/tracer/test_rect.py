"""Rect, the view functions move and resize, and the camera's rectangle."""
import math
import pickle

import numpy as np
import pytest
from pytest import approx

import Vexil.Utils.tracer as tr

R = tr.Rect(0, 0, 10, 4)


def fields(r):
    return (r.left, r.bottom, r.width, r.height)


def test_rect_forms_and_fields():
    r = tr.Rect(1, 2.5, 3, 4)
    for other in (tr.Rect((1, 2.5, 3, 4)), tr.Rect([1.0, 2.5, 3.0, 4.0]), tr.Rect(r), tr.Rect(np.array([1, 2.5, 3, 4])),
                  pickle.loads(pickle.dumps(r))):
        assert other == r and other is not r
    assert fields(r) == (1.0, 2.5, 3.0, 4.0)
    assert r.size == (3.0, 4.0) and r.center == (2.5, 4.5)
    assert r != tr.Rect(1, 2.5, 3, 5) and r != (1, 2.5, 3, 4)
    with pytest.raises(AttributeError):
        r.left = 0  # a value: replaced whole, never changed in place


@pytest.mark.parametrize("args, exc", [
    ((), TypeError), ((1, 2), TypeError), ((1, 2, 3), TypeError), ((1, 2, 3, 4, 5), TypeError),
    (("abcd",), TypeError), (((1, 2, 3),), ValueError), (((1, "2", 3, 4),), TypeError), ((None,), TypeError),
])
def test_rect_refuses(args, exc):
    with pytest.raises(exc):
        tr.Rect(*args)


@pytest.mark.parametrize("fn, arg, expected", [
    (tr.move, (-0.1, 0), (-1, 0, 10, 4)),
    (tr.move, (0.1, 0), (1, 0, 10, 4)),
    (tr.move, (0, 0.1), (0, 0.4, 10, 4)),
    (tr.move, (0, -0.3), (0, -1.2, 10, 4)),
    (tr.resize, (-0.1, -0.1), (0.5, 0.2, 9, 3.6)),
    (tr.resize, (0.3, 0.3), (-1.5, -0.6, 13, 5.2)),
    (tr.resize, (0, -0.1), (0, 0.2, 10, 3.6)),
    (tr.resize, (0.1, 0), (-0.5, 0, 11, 4)),
])
def test_move_and_resize(fn, arg, expected):
    out = fn(R, arg)
    assert fields(out) == approx(expected)
    assert fields(R) == (0, 0, 10, 4)  # r is not changed
    assert fn((0, 0, 10, 4), list(arg)) == out


def test_camera_rect_is_replaced_whole():
    view = tr.View()
    cam = view.camera
    cam.rect = (0, -1.4, 12, 4.8)
    assert fields(cam.rect) == approx((0, -1.4, 12, 4.8))
    cam.rect = tr.Rect(-3, 5, 1e-6, 2e9)
    assert fields(cam.rect) == approx((-3, 5, 1e-6, 2e9))
    before = cam.rect
    for bad in [(0, 0, 0, 1), (0, 0, 1, -1), (math.nan, 0, 1, 1), (0, 0, math.inf, 1), (1e308, 0, 1e308, 1)]:
        with pytest.raises(ValueError):
            cam.rect = bad
        assert cam.rect == before  # a refused rectangle leaves the view as it was
    view.close()
