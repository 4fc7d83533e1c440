"""A value of the wrong type names what was wrong and the type expected."""
import os

os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")

import pytest
from PyQt5 import QtCore, QtWidgets

import Vexil.Utils.multigrapher.grapher as grapher
from Vexil.Utils.multigrapher import gridwin

app = QtWidgets.QApplication.instance() or QtWidgets.QApplication([])
BAD_TEXT = "\udcff"  # a str UTF-8 cannot encode


class Window:
    clr = [tuple(c) for c in grapher.conf_colors]


class Feed:
    def __init__(self, *items):
        self.items = list(items)

    def empty(self):
        return not self.items

    def get(self):
        return self.items.pop(0)


class Point:
    """A point whose coordinates are no numbers."""

    def x(self):
        return "left"

    def y(self):
        return 0.0


@pytest.fixture(scope="module")
def pw():
    w = grapher.PW(Window(), 300)
    yield w
    w.deleteLater()
    QtCore.QCoreApplication.sendPostedEvents(None, QtCore.QEvent.DeferredDelete)


@pytest.mark.parametrize("call, named, expected", [
    (lambda w: w.set_X_label(BAD_TEXT), "set_X_label: w", "UTF-8"),
    (lambda w: w.set_Y_label(BAD_TEXT), "set_Y_label: w", "UTF-8"),
    (lambda w: w.setLogMode("yes", None), "setLogMode: x", "a bool"),
    (lambda w: w.setLogMode(False, [1]), "setLogMode: y", "a bool"),
    (lambda w: w.showGrid(b"x"), "showGrid: x", "a bool"),
    (lambda w: w.getViewBox().setAutoPan(1.5), "setAutoPan: x", "a bool"),
    (lambda w: w.getViewBox().enableAutoRange("x"), "enableAutoRange: axis", "an integer"),
    (lambda w: w.getViewBox().setRange(xRange=(0, "a")), "xRange", "a real number"),
    (lambda w: w.getViewBox().setRange(yRange=5), "yRange", "a pair of numbers"),
    (lambda w: w.getViewBox().mapSceneToView(Point()), "point.x()", "a real number"),
    (lambda w: w.setBackground(BAD_TEXT), "setBackground: color", "UTF-8"),
    (lambda w: w.setBackground(object()), "setBackground: color", "a QColor"),
    (lambda w: w.addCurve(color=(1, 2, "x")), "addCurve: color component", "an integer"),
    (lambda w: w.plots[0].setData("abc", [1]), "setData: x", "a sequence of numbers"),
])
def test_wrong_types_are_named(pw, call, named, expected):
    with pytest.raises(TypeError) as e:
        call(pw)
    assert named in str(e.value) and expected in str(e.value)
    assert "Unable to cast" not in str(e.value)


def test_a_label_that_cannot_be_shown_changes_nothing(pw):
    pw.set_X_label("Vin")
    with pytest.raises(TypeError):
        pw.set_X_label(BAD_TEXT)
    assert (pw.xname, pw.XLabel.text()) == ("Vin", "X:Vin")


@pytest.mark.parametrize("ncol, cells", [(2 ** 70, [(1, 0), (1, 1)]), (-2 ** 70, [(1, 0), (2, 0)])])
def test_column_counts_of_any_size_place_plots(ncol, cells):
    w = gridwin.MainWindow(ncol)
    try:
        for _ in cells:
            w.add_pw()
        assert [w.layout.getItemPosition(w.layout.indexOf(p))[:2] for p in w.pws] == cells
    finally:
        w.close()
        w.deleteLater()
        QtCore.QCoreApplication.sendPostedEvents(None, QtCore.QEvent.DeferredDelete)
