"""Keyboard control and rotation."""
import numpy as np
import pytest
from PyQt5 import QtCore, QtGui, QtWidgets
from PyQt5.QtTest import QTest

from Vexil.Utils import livescope as L
from livescope_helpers import feed

Qt = QtCore.Qt


def press(w, key, mods=Qt.NoModifier, autorep=False):
    QtWidgets.QApplication.sendEvent(w, QtGui.QKeyEvent(QtCore.QEvent.KeyPress, key, mods, "", autorep))


@pytest.fixture
def abc(win):
    feed(win, L.CN("P", ["a", "b", "c"]))
    win.P.curr_xy = ("a", "c")
    return win


@pytest.fixture
def redraws(win):
    seen = []
    real = win.updatePlot
    win.updatePlot = lambda f: (seen.append(f), real(f))
    return seen


def test_key_map():
    expected = {87: "move_y_down", 16777235: "move_y_down", 83: "move_y_up", 16777237: "move_y_up",
                65: "move_x_down", 16777234: "move_x_down", 68: "move_x_up", 16777236: "move_x_up",
                80: "point_click", 84: "trace_click", 82: "move_fx", 86: "move_fy",
                81: "rxminus", 90: "ryminus", 69: "rxplus", 67: "ryplus"}
    assert {k: v.__name__ for k, v in L.RTP.actions.items()} == expected
    assert all(L.RTP.actions[k] is getattr(L.RTP, name) for k, name in expected.items())


@pytest.mark.parametrize("key, mods", [(Qt.Key_W, Qt.NoModifier), (Qt.Key_W, Qt.ShiftModifier),
                                       (Qt.Key_W, Qt.ControlModifier), (Qt.Key_Up, Qt.ShiftModifier)])
def test_modifiers_are_not_consulted(abc, key, mods):
    press(abc, key, mods)
    assert abc.P.curr_xy == ("a", "b")


@pytest.mark.parametrize("key", [Qt.Key_X, Qt.Key_F1, Qt.Key_Escape])
def test_unmapped_keys_do_nothing(abc, redraws, key):
    QTest.keyClick(abc, key)
    assert abc.P.curr_xy == ("a", "c") and redraws == []


def test_auto_repeat_runs_again(abc):
    press(abc, Qt.Key_D)
    press(abc, Qt.Key_D, autorep=True)
    assert abc.P.curr_xy == ("c", "c")


@pytest.mark.parametrize("keys, pair", [
    ([Qt.Key_S], ("a", "a")),
    ([Qt.Key_S, Qt.Key_W], ("a", "c")),
    ([Qt.Key_A], ("c", "c")),
    ([Qt.Key_Down, Qt.Key_Right], ("b", "a")),
    ([Qt.Key_Down, Qt.Key_Right, Qt.Key_Left, Qt.Key_Up], ("a", "c")),
    ([Qt.Key_D, Qt.Key_D, Qt.Key_D], ("a", "c")),
])
def test_channel_steps_wrap(abc, keys, pair):
    for k in keys:
        QTest.keyClick(abc, k)
    assert abc.P.curr_xy == pair
    assert (abc.xcb.currentText(), abc.ycb.currentText()) == pair


def test_single_channel_reselects_and_redraws(win, redraws):
    feed(win, L.CN("P", ["a"]))
    redraws.clear()
    QTest.keyClick(win, Qt.Key_S)
    assert win.P.curr_xy == ("a", "a") and redraws == [True]


def test_duplicate_names_step_from_the_first(win):
    feed(win, L.CN("P", ["a", "b", "a"]))
    win.P.curr_xy = ("a", "a")
    QTest.keyClick(win, Qt.Key_S)
    assert win.P.curr_xy == ("a", "b")


def test_fresh_store_channel_keys_do_nothing_transform_keys_work(win, redraws):
    for k in (Qt.Key_W, Qt.Key_S, Qt.Key_A, Qt.Key_D):
        QTest.keyClick(win, k)
    assert win.P.curr_xy == (None, None) and redraws == []
    QTest.keyClick(win, Qt.Key_R)
    QTest.keyClick(win, Qt.Key_V)
    assert win.P.getf() == {"fx": "imag", "fy": "phase", "rx": 0, "ry": 0}
    assert (win.fx.currentText(), win.fy.currentText()) == ("imag", "phase")


def test_transform_cycle(win, capsys):
    for expected in ["imag", "rot", "mag", "phase", "real"]:
        QTest.keyClick(win, Qt.Key_R)
        assert win.P.getf()["fx"] == expected
    assert capsys.readouterr().out == "12\n" * 5
    for expected in ["phase", "real", "imag", "rot", "mag"]:
        QTest.keyClick(win, Qt.Key_V)
        assert win.P.getf()["fy"] == expected


@pytest.mark.parametrize("key, slider, start, end", [
    (Qt.Key_Q, "angX", 0, 3500), (Qt.Key_E, "angX", 3550, 50), (Qt.Key_E, "angX", 3600, 100),
    (Qt.Key_Q, "angX", 3600, 3500), (Qt.Key_Z, "angY", 0, 3500), (Qt.Key_C, "angY", 3550, 50),
    (Qt.Key_C, "angY", 3600, 100), (Qt.Key_Z, "angY", 3600, 3500),
])
def test_rotation_steps(win, key, slider, start, end):
    getattr(win, slider).setValue(start)
    QTest.keyClick(win, key)
    assert getattr(win, slider).value() == end


def test_rotation_key_stores_the_angle_and_redraws(win, redraws):
    feed(win, L.CN("P", ["re", "z"]), L.Points([1, 1j]), L.Points([2, 2j]))
    win.fyOnChanged("rot")
    redraws.clear()
    QTest.keyClick(win, Qt.Key_E)
    assert win.angX.value() == 100 and win.P.getf()["rx"] == pytest.approx(np.pi / 18)
    assert True in redraws
    for _ in range(9):
        QTest.keyClick(win, Qt.Key_C)  # about 90 degrees (each step may settle a tenth lower)
    ry = win.P.getf()["ry"]
    assert 895 <= win.angY.value() <= 900 and int(3600 * ry / (2 * np.pi)) == win.angY.value()
    np.testing.assert_allclose(win.plots[0].getData()[1], np.real(np.exp(1j * ry) * np.array([1j, 2j])))


@pytest.mark.parametrize("v", [0, 1, 11, 100, 292, 1799, 3599, 3600])
def test_rotation_round_trip(win, v):
    """A slider position stores its angle; the angle sets the slider back (truncated) and settles."""
    win.angX.setValue(v)
    settled = win.angX.value()
    rx = win.P.getf()["rx"]
    assert rx == 2 * np.pi * settled / 3600
    assert int(3600 * rx / (2 * np.pi)) == settled and v - 3 <= settled <= v


def test_failing_key_is_printed_not_raised(win, capsys):
    win.mode = "X"
    QTest.keyClick(win, Qt.Key_R)
    event = QtGui.QKeyEvent(QtCore.QEvent.KeyPress, Qt.Key_V, Qt.NoModifier)
    assert win.keyPressEvent(event) is None  # a direct call does not raise either
    err = capsys.readouterr().err
    assert err.count("livescope: RTP.keyPressEvent failed; the window goes on:") == 2
    assert "AttributeError" in err


def test_mode_keys(win):
    feed(win, L.CN("P", ["a"]), L.CN("T", ["t", "u"]))
    QTest.keyClick(win, Qt.Key_T)
    assert (win.mode, win.tb.isChecked(), win.xcb.currentText(), win.ycb.currentText()) == ("T", True, "t", "u")
    QTest.keyClick(win, Qt.Key_T)  # already shown: nothing changes
    QTest.keyClick(win, Qt.Key_P)
    assert (win.mode, win.pb.isChecked(), win.xcb.count()) == ("P", True, 1)
