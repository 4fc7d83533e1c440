"""The corner button of the viewers' plots: a wheel step or a drag ends
continuous auto-range and shows it; a click fits the view and follows the
data again. One sequence, one row per viewer."""
import os

os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")

import pytest
from PyQt5 import QtCore, QtGui, QtWidgets
from PyQt5.QtTest import QTest

import Vexil.Utils.multigrapher.grapher as grapher
from Vexil.Utils import livescope as L

app = QtWidgets.QApplication.instance() or QtWidgets.QApplication([])


class Owner:
    """What a multi-plot PW reads of its window: the colour table."""
    clr = [tuple(c) for c in grapher.conf_colors]


class Feed:
    """The live plotter's queue: it reads only empty() and get()."""

    def __init__(self):
        self.items = []

    def put(self, item):
        self.items.append(item)

    def empty(self):
        return not self.items

    def get(self):
        return self.items.pop(0)


def multiplot_pw():
    """A multi-plot PW: (top-level widget, plot, a function that draws x, y)."""
    pw = grapher.PW(Owner(), 300)
    pw.resize(500, 360)
    return pw, pw, lambda x, y: pw.plots[0].setData(x, y)


def live_plotter():
    win = L.RTP()
    win.fifo = Feed()
    win.initGui()
    win.resize(900, 560)
    win.fifo.put(L.CN("P", ["x", "y"]))

    def draw(x, y):
        for point in zip(x, y):
            win.fifo.put(L.Points(list(point)))
        win.update()
    return win, win.plt, draw


@pytest.fixture(params=[multiplot_pw, live_plotter], ids=["multi-plot PW", "live plotter"])
def viewer(request):
    top, plot, draw = request.param()
    top.show()
    app.processEvents()
    yield plot, draw, top
    top.close()
    top.deleteLater()
    QtCore.QCoreApplication.sendPostedEvents(None, QtCore.QEvent.DeferredDelete)


def test_the_corner_button_brings_continuous_auto_range_back(viewer):
    plot, draw, top = viewer
    button = plot.findChild(QtWidgets.QToolButton)
    vb = plot.getViewBox()
    draw([0, 10], [0, 20])
    app.processEvents()
    assert not button.isVisibleTo(plot)  # auto-range is on
    corner = QtCore.QRect(button.mapTo(top, QtCore.QPoint(0, 0)), button.size())
    without = top.grab(corner).toImage()

    # A wheel step zooms and ends continuous auto-range; the button shows, drawn
    # in the plot's lower-left corner.
    canvas = [c for c in plot.children() if c.metaObject().className() == "QCustomPlot"][0]
    at = QtCore.QPointF(200, 150)
    wheel = QtGui.QWheelEvent(at, canvas.mapToGlobal(at.toPoint()), QtCore.QPoint(), QtCore.QPoint(0, 120),
                              QtCore.Qt.NoButton, QtCore.Qt.NoModifier, QtCore.Qt.NoScrollPhase, False)
    QtWidgets.QApplication.sendEvent(canvas, wheel)
    assert vb.autoRangeEnabled() == (False, False)
    assert button.isVisibleTo(plot)
    at_plot = button.mapTo(plot, QtCore.QPoint(0, 0))
    assert at_plot.x() < 10 and at_plot.y() + button.height() > plot.height() - 10
    app.processEvents()
    assert top.grab(corner).toImage() != without

    QTest.mouseClick(button, QtCore.Qt.LeftButton)
    assert vb.autoRangeEnabled() == (True, True)
    (x0, x1), (y0, y1) = vb.viewRange()
    assert x0 < 0 < 10 < x1 and y0 < 0 < 20 < y1
    assert not button.isVisibleTo(plot)
    draw([0, 100], [0, 200])  # and the view follows the data again
    (x0, x1), (y0, y1) = vb.viewRange()
    assert x1 > 100 and y1 > 200
    vb.setRange(yRange=(0, 1))  # one axis off is enough to show it
    assert button.isVisibleTo(plot)
