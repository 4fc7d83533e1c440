"""The multi-plot viewer's plot widget PW and the plot face it stands on."""
import gc
import os

os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")

import numpy as np
import pytest
from PyQt5 import QtCore, QtGui, QtWidgets
from PyQt5.QtTest import QTest

import Vexil.Utils.multigrapher.grapher as grapher

app = QtWidgets.QApplication.instance() or QtWidgets.QApplication([])


class Window:
    """What a PW reads of its window: the colour table."""

    def __init__(self):
        self.clr = [tuple(c) for c in grapher.conf_colors]


@pytest.fixture
def pw():
    w = grapher.PW(Window(), 300)
    w.resize(500, 360)
    w.show()
    app.processEvents()
    yield w
    w.close()
    w.deleteLater()
    QtCore.QCoreApplication.sendPostedEvents(None, QtCore.QEvent.DeferredDelete)


def test_construction(pw):
    assert (pw.xname, pw.yname, pw.range_select) == ("", "", False)
    assert (pw.clippos1, pw.clippos2) == (0, 0)
    assert pw.minimumHeight() == 300
    assert (pw.XLabel.text(), pw.YLabel.text()) == ("X:", "Y:")
    assert pw.XLabel.parent() is pw.YLabel.parent() is pw
    assert list(pw.plots) == list(grapher.ridx)
    win = Window()
    for i, curve in pw.plots.items():
        x, y = curve.getData()
        assert len(x) == len(y) == 0
        look = curve.look()
        colour = tuple(win.clr[i]) + (255,)
        assert look["color"] == look["symbolBrush"] == look["symbolPen"] == colour
        assert (look["width"], look["symbolSize"], look["symbolPenWidth"]) == (grapher.widths[i], grapher.SymSize[i], 0)
    assert pw.getViewBox().autoRangeEnabled() == (True, True)


@pytest.mark.parametrize("name, text", [("Vin", "X:Vin"), ("", "X:"), (3.5, "X:3.5"), ("<b>V</b>", "X:<b>V</b>")])
def test_labels(pw, name, text):
    pw.set_X_label(w=name)
    pw.set_Y_label(name)
    assert (pw.xname, pw.XLabel.text()) == (name, text)
    assert (pw.yname, pw.YLabel.text()) == (name, "Y" + text[1:])
    # a name is shown as it is, never taken for rich text
    assert pw.XLabel.sizeHint().width() >= pw.XLabel.fontMetrics().horizontalAdvance(text)


@pytest.mark.parametrize("x, y, log_y", [
    ([0, 1], [0.0349, 0.0361], False),        # the demo's traces: "0.035" at the top
    ([0, 1], [-1.5e7, 2.5e7], False),         # wide tick labels
    ([1e-3, 1e3], [1e-9, 1e9], True),         # log axis
])
def test_channel_labels_never_cover_an_axis_label(pw, x, y, log_y):
    pw.set_X_label("sweep_v")
    pw.set_Y_label("sweep_i")
    pw.setLogMode(log_y, log_y)
    pw.plots[0].setData(x, y)
    pw.replot()
    vb = pw.getViewBox()
    (x0, x1), (y0, y1) = vb.viewRange()
    # The tick labels lie outside the plot area; the channel labels inside it,
    # right of the Y axis and above the X axis.
    for label in (pw.XLabel, pw.YLabel):
        g = label.geometry()
        bottom_left = vb.mapSceneToView(QtCore.QPointF(g.left(), g.bottom()))
        assert x0 <= bottom_left.x() < x1 and y0 < bottom_left.y(), label.text()
    assert pw.XLabel.geometry().bottom() < pw.YLabel.geometry().top()


def test_without_curves_no_owner_is_needed(monkeypatch):
    monkeypatch.setattr(grapher, "ridx", [])
    w = grapher.PW()
    assert (w.rt, w.plots, w.minimumHeight()) == (None, {}, 300)
    monkeypatch.setattr(grapher, "ridx", [0])
    with pytest.raises(AttributeError):
        grapher.PW()


def test_keys_reach_the_handlers_and_the_base(pw, monkeypatch):
    calls = []
    vb = pw.getViewBox()
    monkeypatch.setattr(type(vb), "autoRange", lambda self: calls.append("fit"))
    base = grapher.PW.__bases__[0]
    monkeypatch.setattr(base, "keyPressEvent", lambda self, ev: calls.append("press " + ev.text()))
    monkeypatch.setattr(base, "keyReleaseEvent", lambda self, ev: calls.append("release " + ev.text()))
    QTest.keyClick(pw, "f")
    assert calls == ["fit", "press f", "fit", "release f"]
    calls.clear()
    QTest.keyPress(pw, "R", QtCore.Qt.ShiftModifier)
    assert pw.range_select is True
    QTest.keyRelease(pw, "r")  # either letter clears it
    assert pw.range_select is False
    QTest.keyClick(pw, "q")
    # (QTest also sends the Shift key itself, whose text is empty.)
    assert [c for c in calls if c[-1] != " "] == ["press R", "release r", "press q", "release q"]


def _x_at(pw, px):
    return pw.getViewBox().mapSceneToView(QtCore.QPointF(px, 100)).x()


@pytest.mark.parametrize("hold_r", [False, True])
def test_middle_button_measurement(pw, capsys, hold_r):
    pw.getViewBox().setRange(xRange=(0, 4), yRange=(0, 1))
    app.processEvents()
    QtWidgets.QApplication.clipboard().setText("")
    if hold_r:
        QTest.keyPress(pw, "r")
    QTest.mousePress(pw, QtCore.Qt.MiddleButton, pos=QtCore.QPoint(120, 100))
    QTest.mouseRelease(pw, QtCore.Qt.MiddleButton, pos=QtCore.QPoint(380, 100))
    x1, x2 = _x_at(pw, 120), _x_at(pw, 380)
    assert 0 < x1 < x2 < 4
    assert (pw.clippos1, pw.clippos2) == (x1, x2)
    expect = f"{x1!r},{x2!r}" if hold_r else repr(x2)
    assert QtWidgets.QApplication.clipboard().text() == expect
    out = capsys.readouterr().out.splitlines()
    assert out[1:] == ["Mouse is pressed", "Mouse is released"]
    assert out[0].isdigit()  # the event's flags


def test_middle_button_without_clipboard(pw, capsys, monkeypatch):
    monkeypatch.setattr(grapher, "hasCliper", False)
    reached = []
    monkeypatch.setattr(grapher.PW.__bases__[0], "mousePressEvent", lambda self, ev: reached.append(ev.button()))
    monkeypatch.setattr(grapher.PW.__bases__[0], "mouseReleaseEvent", lambda self, ev: reached.append(ev.button()))
    QtWidgets.QApplication.clipboard().setText("kept")
    QTest.mousePress(pw, QtCore.Qt.MiddleButton, pos=QtCore.QPoint(100, 100))
    QTest.mouseRelease(pw, QtCore.Qt.MiddleButton, pos=QtCore.QPoint(200, 100))
    out = capsys.readouterr().out.splitlines()
    assert len(out) == 1 and out[0].isdigit()
    assert QtWidgets.QApplication.clipboard().text() == "kept"
    assert reached == []
    # Other buttons keep the plot's own handling.
    QTest.mousePress(pw, QtCore.Qt.LeftButton, pos=QtCore.QPoint(100, 100))
    QTest.mouseRelease(pw, QtCore.Qt.LeftButton, pos=QtCore.QPoint(100, 100))
    assert reached == [QtCore.Qt.LeftButton, QtCore.Qt.LeftButton]


def test_deletion_is_reported(capsys):
    w = grapher.PW(Window(), 300)
    w.deleteLater()
    QtCore.QCoreApplication.sendPostedEvents(None, QtCore.QEvent.DeferredDelete)
    del w
    gc.collect()
    assert capsys.readouterr().out.count("Deletated\n") == 1


def test_failure_in_an_event_handler_is_printed_and_the_widget_lives(pw, capsys, monkeypatch):
    def broken(self, ev):
        raise ValueError("broken handler")

    monkeypatch.setattr(grapher.PW, "mousePressEvent", broken)
    # A real event, delivered by Qt to the plot inside the widget.
    # Real events, delivered by Qt to the plot inside the widget and to the
    # widget itself.
    canvas = [c for c in pw.children() if c.metaObject().className() == "QCustomPlot"][0]
    for target in (canvas, pw):
        QTest.mousePress(target, QtCore.Qt.LeftButton, pos=QtCore.QPoint(50, 50))
        err = capsys.readouterr().err
        assert "Traceback" in err and "ValueError: broken handler" in err
    assert pw.isVisible()
    with pytest.raises(ValueError):  # called directly, it raises
        pw.mousePressEvent(None)


def test_data_round_trip_and_log_axes(pw):
    curve = pw.plots[0]
    x = np.array([-1.0, 0.0, 1.0, 10.0, 100.0])
    y = [3, -2, 0.5, 5, 50]
    curve.setData(x, y)
    gx, gy = curve.getData()
    assert gx.dtype == gy.dtype == np.float64
    np.testing.assert_array_equal(gx, x)
    np.testing.assert_array_equal(gy, y)
    with pytest.raises(ValueError):
        curve.setData([1, 2], [1])
    pw.setLogMode(True, True)
    assert pw.logMode() == (True, True)
    np.testing.assert_array_equal(curve.getData()[0], x)  # still whole
    vb = pw.getViewBox()
    vb.autoRange()
    (x0, x1), (y0, y1) = vb.viewRange()
    # Only the points positive on both axes count: (1, .5), (10, 5), (100, 50).
    assert 0 < x0 < 1 and 100 < x1 < 200
    assert 0 < y0 < 0.5 and 50 < y1 < 100
    pw.setLogMode(x=False)
    assert pw.logMode() == (False, True)


def test_auto_range_once_and_continuous(pw):
    vb = pw.getViewBox()
    vb.setRange(xRange=(0, 1), yRange=(0, 1))
    assert vb.autoRangeEnabled() == (False, False)
    pw.plots[0].setData([0, 10], [0, 20])
    assert vb.viewRange() == [[0, 1], [0, 1]]
    pw.ar()  # once: the flags stay
    (x0, x1), (y0, y1) = vb.viewRange()
    assert x0 < 0 < 10 < x1 and y0 < 0 < 20 < y1
    assert vb.autoRangeEnabled() == (False, False)
    pw.ear()
    assert vb.autoRangeEnabled() == (True, True)
    pw.plots[0].setData([0, 100], [0, 200])
    assert vb.viewRange()[0][1] > 100
    # A drag by the user ends continuous auto-range.
    canvas = [c for c in pw.children() if c.metaObject().className() == "QCustomPlot"][0]
    QTest.mousePress(canvas, QtCore.Qt.LeftButton, pos=QtCore.QPoint(200, 150))
    move = QtGui.QMouseEvent(QtCore.QEvent.MouseMove, QtCore.QPointF(260, 170), QtCore.Qt.NoButton,
                             QtCore.Qt.LeftButton, QtCore.Qt.NoModifier)
    QtWidgets.QApplication.sendEvent(canvas, move)
    QTest.mouseRelease(canvas, QtCore.Qt.LeftButton, pos=QtCore.QPoint(260, 170))
    assert vb.autoRangeEnabled() == (False, False)


def test_links_both_ways_and_unlinking():
    a, b, c = (grapher.PW(Window(), 300) for _ in range(3))
    va, vb, vc = (w.getViewBox() for w in (a, b, c))
    vb.setXLink(va)
    vc.setXLink(va)
    assert vb.linkedView(0) is va and vb.linkedView(1) is None
    va.setRange(xRange=(1, 2))
    assert vb.viewRange()[0] == vc.viewRange()[0] == [1, 2]
    vb.setRange(xRange=(3, 4))  # from a member back to the others
    assert va.viewRange()[0] == vc.viewRange()[0] == [3, 4]
    vc.setXLink(None)
    va.setRange(xRange=(5, 6))
    assert vb.viewRange()[0] == [5, 6] and vc.viewRange()[0] == [3, 4]
    # A deleted plot leaves no link behind.
    a.deleteLater()
    QtCore.QCoreApplication.sendPostedEvents(None, QtCore.QEvent.DeferredDelete)
    assert vb.linkedView(0) is None
    with pytest.raises(ValueError):
        va.viewRange()
    for w in (b, c):
        w.deleteLater()
    QtCore.QCoreApplication.sendPostedEvents(None, QtCore.QEvent.DeferredDelete)


def test_pws_is_plain():
    assert grapher.PWS.__bases__ == (object,)
    grapher.PWS()


@pytest.fixture
def pair():
    """Two shown plots; the first holds data."""
    a, b = (grapher.PW(Window(), 300) for _ in range(2))
    for w in (a, b):
        w.resize(400, 300)
        w.show()
    a.plots[0].setData([0, 10], [0, 1])
    yield a, b
    for w in (a, b):
        w.deleteLater()
    QtCore.QCoreApplication.sendPostedEvents(None, QtCore.QEvent.DeferredDelete)


def test_a_linked_view_follows_its_leader_and_stays(pair):
    a, b = pair
    va, vb = a.getViewBox(), b.getViewBox()
    va.setXLink(vb)
    vb.setRange(xRange=(3, 4), padding=0)
    for _ in range(3):
        app.processEvents()
    assert va.viewRange()[0] == vb.viewRange()[0] == [3, 4]
    # The follower left continuous auto-range on the linked axis only.
    assert va.autoRangeEnabled() == (False, True)
    a.plots[0].setData([0, 20], [0, 2])  # new data does not drag the group back
    app.processEvents()
    assert va.viewRange()[0] == vb.viewRange()[0] == [3, 4]
    va.setRange(xRange=(5, 6))  # and the link works the other way too
    app.processEvents()
    assert vb.viewRange()[0] == [5, 6] and vb.autoRangeEnabled()[0] is False


def test_keys_reach_the_handler_and_the_base_once_per_edge(monkeypatch):
    calls = []

    class Counting(grapher.PW):
        def keyPressEvent(self, ev):
            calls.append("press " + ev.text())
            super().keyPressEvent(ev)

        def keyReleaseEvent(self, ev):
            calls.append("release " + ev.text())
            super().keyReleaseEvent(ev)

    class Holder(QtWidgets.QWidget):
        def keyPressEvent(self, ev):
            calls.append("holder " + ev.text())

    base = grapher.PW.__bases__[0]
    for name in ("keyPressEvent", "keyReleaseEvent"):
        real = getattr(base, name)
        monkeypatch.setattr(base, name, lambda self, ev, _n=name, _r=real: (calls.append("base"), _r(self, ev)))
    holder = Holder()
    row = QtWidgets.QHBoxLayout(holder)
    pw = Counting(Window(), 200)
    edit = QtWidgets.QLineEdit()
    row.addWidget(pw)
    row.addWidget(edit)
    holder.resize(600, 300)
    holder.show()
    holder.activateWindow()
    QTest.qWaitForWindowActive(holder)
    canvas = [c for c in pw.children() if c.metaObject().className() == "QCustomPlot"][0]
    QTest.mouseClick(canvas, QtCore.Qt.LeftButton, pos=QtCore.QPoint(150, 150))
    focused = QtWidgets.QApplication.focusWidget()
    calls.clear()
    for key in "far":
        QTest.keyClick(focused, key)
    # The base ignores the keys, so each press then reaches the holder once.
    assert calls == [c for k in "far" for c in ("press " + k, "base", "holder " + k, "release " + k, "base")]
    assert focused is pw
    QTest.keyClick(pw, QtCore.Qt.Key_Tab)  # Qt's own handling stays: Tab moves the focus
    assert QtWidgets.QApplication.focusWidget() is edit
    holder.deleteLater()
    QtCore.QCoreApplication.sendPostedEvents(None, QtCore.QEvent.DeferredDelete)
