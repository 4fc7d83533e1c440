"""The plotter window RTP: two-stage construction, controls, plot, run()."""
import multiprocessing
import os
import pickle
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from PyQt5 import QtCore, QtGui, QtWidgets

from Vexil.Utils import livescope as L

from livescope_helpers import Feed, ProbeQueue, drawn, feed


def test_construction_needs_no_application():
    code = """
        import pickle
        from PyQt5 import QtWidgets
        from Vexil.Utils import livescope as L
        r = L.RTP()
        assert sorted(vars(r)) == ["P", "T", "mode", "title"], vars(r)
        assert r.title == "Real time measurement" and r.mode == "P"
        assert type(r.P) is type(r.T) is L.SNAP and r.P is not r.T
        back = pickle.loads(pickle.dumps(r))
        assert back.title == r.title and type(back.T) is L.SNAP
        assert QtWidgets.QApplication.instance() is None
        print("ok")
    """
    r = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "ok"


def test_pickle_keeps_fields_and_does_not_construct(monkeypatch):
    r = L.RTP("bench 3")
    r.P.setCN(["a"])
    r.P.up([2.5])
    data = pickle.dumps(r)
    monkeypatch.setattr(L.RTP, "__init__", lambda self, title_="": pytest.fail("constructor ran"))
    back = pickle.loads(data)
    assert type(back) is L.RTP and back.title == "bench 3" and back.P.D[0] == [[2.5]]


def test_tables():
    assert L.RTP.colors == [(200, 0, 0), (55, 100, 180), (40, 80, 150), (30, 50, 110), (25, 40, 70),
                            (25, 30, 50), (25, 30, 40)]
    assert L.RTP.widths == [3, 2, 2, 2, 1, 1, 1]
    assert L.RTP.SymSize == [7, 0, 0, 0, 0, 0, 0]
    assert L.RTP.__bases__ == (QtWidgets.QWidget,)


def test_built_window(app, monkeypatch):
    calls = []
    w = L.RTP()
    w.RadioClick = lambda: calls.append("radio")
    w.initGui()
    assert w.styleSheet() == L.style
    assert (w.pb.text(), w.pb.isChecked(), w.tb.text(), w.tb.isChecked()) == ("Points", True, "Traces", False)
    assert w.mode == "P" and calls == []
    assert w.xcb.count() == w.ycb.count() == 0
    for combo in (w.fx, w.fy):
        assert [combo.itemText(i) for i in range(combo.count())] == L.SNAP.forms_keys
        assert combo.currentText() == "mag"
    assert (w.angX.orientation(), w.angY.orientation()) == (QtCore.Qt.Horizontal, QtCore.Qt.Vertical)
    for s in (w.angX, w.angY):
        assert (s.minimum(), s.maximum(), s.value()) == (0, 3600, 0)
    for lb, text in [(w.xcb_lb, "X"), (w.ycb_lb, "Y"), (w.fx_lb, "fx"), (w.fy_lb, "fy"),
                     (w.angX_lb, "RX"), (w.angY_lb, "RY")]:
        assert lb.text() == text and lb.alignment() & QtCore.Qt.AlignRight
    assert w.windowTitle() == ""

    cells = [(w.pb, 0, 0, 1, 1), (w.tb, 0, 1, 1, 1), (w.xcb_lb, 0, 2, 1, 1), (w.xcb, 0, 3, 1, 1),
             (w.ycb_lb, 0, 4, 1, 1), (w.ycb, 0, 5, 1, 1), (w.fx_lb, 0, 6, 1, 1), (w.fx, 0, 7, 1, 1),
             (w.fy_lb, 0, 8, 1, 1), (w.fy, 0, 9, 1, 1), (w.angX_lb, 0, 10, 1, 1), (w.angX, 0, 11, 1, 1),
             (w.angY_lb, 2, 12, 1, 1), (w.angY, 1, 12, 1, 1), (w.plt, 1, 0, 2, 12)]
    grid = w.layout
    assert isinstance(grid, QtWidgets.QGridLayout) and (grid.rowCount(), grid.columnCount()) == (3, 13)
    assert grid.itemAtPosition(0, 12) is None
    for k, (widget, row, col, rs, cs) in enumerate(cells):
        assert grid.itemAt(k).widget() is widget
        assert grid.getItemPosition(k) == (row, col, rs, cs)
        assert widget.parent() is w

    assert sorted(w.plots) == list(range(7))
    for i, curve in w.plots.items():
        assert [a.tolist() for a in curve.getData()] == [[], []]
        look = curve.look()
        assert look["color"] == L.RTP.colors[i] + (255,)
        assert (look["width"], look["symbolSize"], look["symbolPenWidth"]) == (L.RTP.widths[i], L.RTP.SymSize[i], 0)
        assert look["symbolBrush"] == look["symbolPen"] == (255, 0, 0, 255)
    # Added oldest first: the newest layer is drawn above the others.
    assert [c.look()["color"] for c in w.plt.curves()] == [L.RTP.colors[i] + (255,) for i in range(6, -1, -1)]
    w.deleteLater()


def test_update_comb_and_snp(win, capsys):
    win.P.setCN(["u", "v"])
    win.update_comb()
    for combo in (win.xcb, win.ycb):
        assert [combo.itemText(i) for i in range(combo.count())] == ["u", "v"] and combo.currentIndex() == 0
    win.P.setCN([])
    win.update_comb()
    assert win.xcb.count() == win.ycb.count() == 0
    assert win.snp() is win.P
    win.mode = "T"
    assert win.snp() is win.T
    win.mode = "p"
    assert win.snp() is None
    assert capsys.readouterr().out == "========internal error========\n"


def pixels(image, rgb):
    """(xs, ys) of the pixels of a QImage that have exactly the colour rgb."""
    image = image.convertToFormat(QtGui.QImage.Format_RGB32)
    bits = image.constBits()
    bits.setsize(image.byteCount())
    a = np.frombuffer(bits, np.uint8).reshape(image.height(), image.bytesPerLine() // 4, 4)
    ys, xs = np.nonzero((a[:, :image.width(), 2::-1] == rgb).all(axis=-1))  # stored as B, G, R, A
    return xs, ys


def test_channel_names_utf8_cannot_encode_show_with_a_replacement(win, tmp_path):
    bad = os.fsdecode(b"volt\xff")  # a name made from bytes that are not UTF-8
    feed(win, L.CN("P", ["t", bad, "\ud800"]))
    for t in range(5):
        win.fifo.put(L.Points([t, t * t, -t]))
    win.update()
    assert win.P.CN == ["t", "volt\ufffd", "\ufffd"]
    for combo in (win.xcb, win.ycb):
        assert [combo.itemText(i) for i in range(combo.count())] == win.P.CN
    win.ycb.textActivated.emit("volt\ufffd")
    win.update()
    assert drawn(win, 0) == ([0, 1, 2, 3, 4], [0, 1, 4, 9, 16])
    win.resize(700, 450)
    image = win.grab().toImage()
    assert image.save(str(tmp_path / "names.png"))
    # The newest layer's red line is on the picture, rising to the right.
    xs, ys = pixels(image, (200, 0, 0))
    assert len(xs) > 200
    left, right = ys[xs < xs.min() + 20], ys[xs > xs.max() - 20]
    assert left.mean() > right.mean() + 100  # y grows downwards


def test_signals_reach_their_handlers(win):
    calls = []
    for name in ["RadioClick", "xcbOnChanged", "ycbOnChanged", "fxOnChanged", "fyOnChanged",
                 "XangOnChanged", "YangOnChanged"]:
        setattr(win, name, lambda *a, name=name: calls.append((name,) + a))
    win.P.setCN(["a", "b"])
    win.update_comb()  # filling and selecting in code calls nothing
    win.xcb.setCurrentIndex(1)
    assert calls == []
    win.tb.click()
    assert calls == [("RadioClick",), ("RadioClick",)]  # both buttons toggle
    assert not win.pb.isChecked()
    calls.clear()
    win.xcb.textActivated.emit("b")
    win.xcb.textActivated.emit("b")  # the same choice again
    win.fy.textActivated.emit("rot")
    win.angX.setValue(50)
    win.angX.setValue(50)  # unchanged: no signal
    win.angY.setValue(7)
    assert calls == [("xcbOnChanged", "b"), ("xcbOnChanged", "b"), ("fyOnChanged", "rot"),
                     ("XangOnChanged", 50), ("YangOnChanged", 7)]


def test_window_shows_seven_layers(win, tmp_path):
    names = ["t", "wave"]
    w = win
    feed(w, L.CN("P", names))
    for k in range(8):
        for t in np.linspace(0, 1, 40):
            w.fifo.put(L.Points([t, np.sin(2 * np.pi * t + k / 2) * (1 + k / 8)]))
        w.fifo.put(L.PRoll())
    for t in np.linspace(0, 0.6, 20):
        w.fifo.put(L.Points([t, np.cos(2 * np.pi * t)]))
    w.update()
    assert [len(drawn(w, i)[0]) for i in range(7)] == [20] + [40] * 6
    w.resize(900, 560)
    QtWidgets.QApplication.processEvents()
    image = w.grab().toImage()
    image.save(str(tmp_path / "livescope.png"))
    assert (image.width(), image.height()) == (900, 560)
    # The newest layer's red line lies on top of the older blue ones.
    reds = sum(1 for x in range(0, 900, 3) for y in range(60, 540, 3)
               if image.pixelColor(x, y).getRgb()[:3] == (200, 0, 0))
    assert reds > 20


def test_run_in_process(app, capsys):
    other = QtWidgets.QWidget()  # another window of the application stays open
    other.show()
    r = L.RTP()
    q = Feed(L.CN("P", ["a", "b"]), L.Points([1, 2]), L.Points([1]), L.Points([3, 4]))
    seen = {}

    def probe():
        seen["visible"] = r.isVisible()
        seen["active"] = r.timer.isActive() and r.timer.interval() == 50
        seen["drawn"] = drawn(r, 0)
        seen["app"] = QtWidgets.QApplication.instance() is app
        r.close()

    QtCore.QTimer.singleShot(400, probe)
    # Bound the wait whatever happens; stopped once run returns, so it never
    # fires on a window that is gone.
    guard = QtCore.QTimer()
    guard.setSingleShot(True)
    guard.timeout.connect(r.close)
    guard.start(10000)
    try:
        assert r.run(q) is None
    finally:
        guard.stop()
    assert seen == {"visible": True, "active": True, "drawn": ([1, 3], [2, 4]), "app": True}
    # The failing message was reported with its traceback; the ticks went on.
    err = capsys.readouterr().err
    assert "livescope: RTP.update failed; the window goes on:\nAssertionError\n" in err
    # The application stays (it was there before); no tick runs any more.
    assert QtWidgets.QApplication.instance() is app and not r.timer.isActive()
    q.put(L.Points([5, 6]))
    QtCore.QTimer.singleShot(150, lambda: None)
    deadline = QtCore.QDeadlineTimer(200)
    while not deadline.hasExpired():
        app.processEvents()
    assert len(q.items) == 1 and other.isVisible()
    r.deleteLater()
    other.close()


def test_run_in_spawned_process(tmp_path):
    ctx = multiprocessing.get_context("spawn")
    q, out = ctx.Queue(), ctx.Queue()
    png = str(tmp_path / "spawned.png")
    r = L.RTP("smoke")
    p = ctx.Process(target=r.run, args=(ProbeQueue(q, out, png),))
    p.start()
    try:
        q.put(L.CN("P", ["a", "b"]))
        for k in range(5):
            q.put(L.Points([k, k * k]))
        q.put(L.PRoll())
        q.put(L.Points([9, 1j]))
        q.put("probe-and-close")
        report = out.get(timeout=30)
        p.join(30)
    finally:
        if p.is_alive():
            p.terminate()
            p.join(10)
    assert p.exitcode == 0
    assert report["windows"] == 1 and report["visible"] and report["title"] == "smoke"
    assert report["items"] == ["a", "b"] and report["pair"] == ("a", "b")
    assert report["drawn"][0] == [[9.0], [1.0]]
    assert report["drawn"][1] == [[0, 1, 2, 3, 4], [0, 1, 4, 9, 16]]
    # The picture shows the older trace in blue and the one new point in
    # red, to its right (x 9 against 0 to 4).
    image = QtGui.QImage(png)
    blue_x, _ = pixels(image, L.RTP.colors[1])
    red_x, _ = pixels(image, (255, 0, 0))  # the point's symbol
    assert len(blue_x) > 100 and len(red_x) > 10
    assert red_x.min() > blue_x.max()


def test_run_makes_and_ends_its_own_application():
    code = """
        import queue, sys
        sys.path.insert(0, %r)
        from PyQt5 import QtWidgets
        from Vexil.Utils import livescope as L
        from livescope_helpers import ProbeQueue
        for title in ("one", "two"):
            q, out = queue.Queue(), queue.Queue()
            q.put(L.CN("P", ["a"]))
            q.put("probe-and-close")
            r = L.RTP(title)
            assert r.run(ProbeQueue(q, out)) is None
            report = out.get_nowait()
            assert report["windows"] == 1 and report["title"] == title and report["pair"] == ("a", "a")
            assert QtWidgets.QApplication.instance() is None  # the one run made is gone
            from PyQt5 import sip
            assert sip.isdeleted(r.timer) or not r.timer.isActive()  # ended with its application
        print("ok")
    """ % os.path.dirname(__file__)
    r = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "ok"


def test_keys_on_the_focused_plot_reach_the_window(win):
    from PyQt5.QtTest import QTest

    feed(win, L.CN("P", ["a", "b", "c"]))
    canvas = [c for c in win.plt.children() if isinstance(c, QtWidgets.QWidget)][0]
    QTest.keyClick(canvas, QtCore.Qt.Key_S)
    assert win.P.curr_xy == ("a", "c")


def contrast(widget, rect, against):
    """How far the pixels of `rect` in `widget`'s picture stand out from the
    colour `against` (lightness): the largest difference, and the number of
    pixels that differ by more than 100."""
    image = widget.grab().toImage()
    d = [abs(image.pixelColor(x, y).lightness() - against.lightness())
         for x in range(rect.left(), rect.right() + 1) for y in range(rect.top(), rect.bottom() + 1)]
    return max(d), sum(v > 100 for v in d)


def test_radio_indicators_stand_out_like_the_combos(win):
    win.P.setCN(["bias", "current"])
    win.update_comb()
    win.resize(900, 560)
    QtWidgets.QApplication.processEvents()
    window_colour = win.palette().color(win.backgroundRole())
    combo_most, _ = contrast(win.xcb, win.xcb.rect(), window_colour)
    marks = {}
    for button in (win.pb, win.tb):
        option = QtWidgets.QStyleOptionButton()
        option.initFrom(button)
        indicator = button.style().subElementRect(QtWidgets.QStyle.SE_RadioButtonIndicator, option, button)
        marks[button.isChecked()] = most, light = contrast(button, indicator, window_colour)
        assert most >= combo_most and light >= 20, button.text()  # a whole ring, not a speck
    assert marks[True][1] > marks[False][1]  # the checked one shows its dot


def test_example_script_saves_its_picture(tmp_path):
    script = os.path.join(os.path.dirname(__file__), "..", "..", "..", "examples", "livescope_sweep.py")
    png = tmp_path / "sweep.png"
    r = subprocess.run([sys.executable, script, str(png)], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    assert "plotter ended with 0" in r.stdout
    assert png.stat().st_size > 10_000


def test_plot_area_is_dark(win):
    feed(win, L.CN("P", ["t", "wave"]))
    for k in range(3):
        for t in np.linspace(0, 1, 30):
            win.fifo.put(L.Points([t, np.sin(2 * np.pi * t + k)]))
        win.fifo.put(L.PRoll())
    win.update()
    win.resize(900, 560)
    QtWidgets.QApplication.processEvents()
    window_colour = win.palette().color(win.backgroundRole())
    assert window_colour.name() == "#011f2f"
    canvas = [c for c in win.plt.children() if c.metaObject().className() == "QCustomPlot"][0]
    plot = canvas.grab().toImage()
    # Most of the plot area (inside the axes) is the window's colour.
    inside = [plot.pixelColor(x, y) for x in range(100, plot.width() - 40, 7) for y in range(20, plot.height() - 60, 7)]
    assert sum(c == window_colour for c in inside) > 0.8 * len(inside)
