"""Keyboard view control: pan, zoom, fit all and clear, against the camera's rectangle."""
import math

import numpy as np
import pytest
from pytest import approx
from PyQt5 import QtCore
from PyQt5.QtTest import QTest

import Vexil.Utils.tracer as tr


class Key:
    def __init__(self, text):
        self.text = text


def rect(wt):
    r = wt.view.camera.rect
    return (r.left, r.bottom, r.width, r.height)


@pytest.fixture
def wt(monitor):
    monitor.view.camera.rect = (0, 0, 10, 4)
    return monitor


@pytest.mark.parametrize("key, expected", [
    ("a", (-1, 0, 10, 4)), ("d", (1, 0, 10, 4)), ("w", (0, 0.4, 10, 4)), ("s", (0, -0.4, 10, 4)),
    ("A", (-3, 0, 10, 4)), ("D", (3, 0, 10, 4)), ("W", (0, 1.2, 10, 4)), ("S", (0, -1.2, 10, 4)),
    ("e", (0.5, 0.2, 9, 3.6)), ("q", (-0.5, -0.2, 11, 4.4)), ("E", (1.5, 0.6, 7, 2.8)), ("Q", (-1.5, -0.6, 13, 5.2)),
    ("=", (0, 0.2, 10, 3.6)), ("-", (0, -0.2, 10, 4.4)), ("+", (0.5, 0, 9, 4)), ("_", (-0.5, 0, 11, 4)),
    ("c", (0, 0, 10, 4)), ("", (0, 0, 10, 4)), ("x", (0, 0, 10, 4)), ("ff", (0, 0, 10, 4)),
])
def test_pan_and_zoom_keys(wt, key, expected):
    wt.on_key_press(Key(key))
    assert rect(wt) == approx(expected)
    assert wt.redraws.count == 1


def test_steps_compound_and_are_read_at_each_press(wt):
    wt.on_key_press(Key("e"))
    wt.on_key_press(Key("q"))
    assert rect(wt)[2:] == approx((9.9, 3.96))  # 0.9 * 1.1, not back to the start
    wt.view.camera.rect = (0, 0, 10, 4)
    wt.m1 = 0.5
    wt.on_key_press(Key("d"))
    assert rect(wt) == approx((5, 0, 10, 4))


def test_fit_all(wt):
    wt.plt(["one", 0, [np.linspace(0, 10, 11), np.linspace(-1, 3, 11)]])
    wt.on_key_press(Key("F"))
    assert rect(wt) == approx((-1, -1.4, 12, 4.8))  # the label at x=10 does not widen it
    assert wt.redraws.count == 2  # at once, and the closing one
    wt.clear_all()
    wt.plt(["a", 0, [np.linspace(0, 5, 6), np.linspace(0, 1, 6)]])
    wt.plt(["b", 0, [np.linspace(2, 10, 6), np.linspace(-3, 0, 6)]])
    wt.on_key_press(Key("f"))
    assert rect(wt) == approx((-1, -3.4, 12, 4.8))


def test_fit_all_counts_lines_that_later_updates_left(wt):
    x = np.linspace(0, 1, 3)
    wt.plt(["g", 0, [x, x, x * 100]])
    wt.plt(["g", 0, [x, x]])  # line 1 keeps its points up to 100
    wt.on_key_press(Key("f"))
    assert rect(wt)[1] + rect(wt)[3] == approx(110)


def test_fit_all_without_lines_changes_nothing(wt):
    wt.on_key_press(Key("f"))
    wt.plt(["label only", 0, [np.arange(3.0)]])
    wt.on_key_press(Key("F"))
    assert rect(wt) == approx((0, 0, 10, 4)) and wt.redraws.count == 2


def test_fit_all_skips_empty_and_non_finite_lines(wt):
    x = np.linspace(0, 10, 11)
    wt.plt(["nan", 0, [x, np.full(11, np.nan)]])
    wt.pool["empty"] = [[tr.Line()], tr.Text("empty")]
    wt.on_key_press(Key("f"))
    assert rect(wt) == approx((0, 0, 10, 4))
    y = np.linspace(0, 2, 11)
    y[3] = np.inf
    wt.plt(["ok", 0, [x, y]])
    wt.on_key_press(Key("f"))
    assert rect(wt) == approx((-1, -0.2, 12, 2.4))  # the infinite point does not count


@pytest.mark.parametrize("xs, ys, expected", [
    ([3, 3, 3], [0, 1, 2], (-2, -0.2, 10, 2.4)),   # one x: the current width, centred on it
    ([0, 1, 2], [5, 5, 5], (-0.2, 3, 2.4, 4)),      # one y: the current height
    ([7, 7], [1, 1], (2, -1, 10, 4)),               # one point
])
def test_fit_all_keeps_the_extent_of_a_zero_span(wt, xs, ys, expected):
    wt.plt(["g", 0, [np.array(xs, float), np.array(ys, float)]])
    wt.on_key_press(Key("f"))
    assert rect(wt) == approx(expected)


def test_clear_key(wt):
    wt.plt(["g", 0, [np.arange(3.0), np.arange(3.0)]])
    wt.on_key_press(Key("c"))
    assert list(wt.pool) == ["g"]
    wt.on_key_press(Key("C"))
    assert wt.pool == {} and rect(wt) == approx((0, 0, 10, 4)) and wt.redraws.count == 2


def test_a_failing_press_changes_nothing(wt):
    class BadLine:
        def bounds(self, axis):
            return "lo-hi"

    wt.plt(["g", 0, [np.arange(3.0), np.arange(3.0)]])
    wt.pool["bad"] = [[BadLine()], None]
    with pytest.raises(ValueError):
        wt.on_key_press(Key("f"))
    wt.m1 = "x"
    with pytest.raises(TypeError):
        wt.on_key_press(Key("a"))
    assert rect(wt) == approx((0, 0, 10, 4)) and wt.redraws.count == 0


def test_keys_through_the_window(wt, capsys):
    QTest.keyClick(wt.canvas, "d")
    assert rect(wt) == approx((1, 0, 10, 4))
    QTest.keyClick(wt.view, "Q", QtCore.Qt.ShiftModifier)  # the view passes keys to its window
    assert rect(wt) == approx((-0.5, -0.6, 13, 5.2))
    wt.plt(["g", 0, [np.arange(3.0), np.arange(3.0)]])
    QTest.keyClick(wt.canvas, "C", QtCore.Qt.ShiftModifier)
    assert wt.pool == {}
    # A failing press is printed; the window goes on.
    wt.m2 = None
    QTest.keyClick(wt.canvas, "A", QtCore.Qt.ShiftModifier)
    assert "m2 must be a real number" in capsys.readouterr().err
    QTest.keyClick(wt.canvas, "a")
    assert rect(wt) == approx((-1.8, -0.6, 13, 5.2))


def test_a_handler_may_change_the_handlers_during_a_press(wt):
    """Every handler present when the key is pressed gets that press once,
    whatever the handlers do to the list meanwhile."""
    calls = []

    def first(ev):
        calls.append("first")
        wt.canvas.key_handlers.clear()

    wt.canvas.key_handlers[:] = [first, lambda ev: calls.append("second")]
    QTest.keyClick(wt.canvas, "x")
    QTest.keyClick(wt.canvas, "x")
    assert calls == ["first", "second"]


@pytest.mark.parametrize("x, y", [
    ([-1.79e308, 1.79e308], [0.0, 1.0]),
    ([0.0, 1.0], [1.0, 1.79e308]),
    ([1.79e308, 1.79e308], [-1.79e308, 1.79e308]),
])
def test_fit_all_of_extreme_lines_is_finite(wt, x, y):
    wt.plt(["huge", 0, [np.array(x), np.array(y)]])
    wt.on_key_press(Key("F"))
    left, bottom, width, height = rect(wt)
    assert all(math.isfinite(v) for v in (left, bottom, width, height, left + width, bottom + height))
    assert width > 0 and height > 0
    assert left <= min(x) or left <= -1e200  # as far as a view can reach
