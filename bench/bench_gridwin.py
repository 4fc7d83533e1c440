"""One tick of the multi-plot window that redraws 16 plots of 10,000 points in
each drawn history slot, against pyqtgraph drawing the same curves (same box,
same fetch and transforms, same pens and symbols) in the same run. All plots
are on screen; each tick is followed by a full render (the queued redraws run
and the window is grabbed), so both sides pay for the drawing."""
import os
import queue
import statistics
import time

os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")

import numpy as np
from PyQt5 import QtWidgets

app = QtWidgets.QApplication.instance() or QtWidgets.QApplication([])

import Vexil.Utils.multigrapher.gridwin as gridwin  # noqa: E402
from targets import peer, sized, target  # noqa: E402

pg = peer("pyqtgraph", "python3-pyqtgraph")  # after the application

PLOTS, POINTS, NCOL, MIN_H = 16, sized(10_000, 500), 4, 200
SIZE = (1600, 1150)
REPEAT = sized(5, 2)


def channel_names():
    return ["t"] + ["y%d" % k for k in range(PLOTS)]


def trace_set(rng, shift):
    t = np.linspace(0, 1, POINTS)
    return [t] + [np.sin(2 * np.pi * (k + 1) * t + shift) + 0.05 * rng.normal(size=POINTS)
                  for k in range(PLOTS)]


def point_card(rng, shift):
    return [list(v) for v in trace_set(rng, shift)]


def all_on_screen(widgets):
    """Every widget shown and wholly inside its window."""
    def inside(w):
        top = w.window()
        r = w.rect().translated(w.mapTo(top, w.rect().topLeft()))
        return w.isVisible() and top.rect().contains(r)
    return all(inside(w) for w in widgets)


# ------------------------------------------------------------ our window

def make_window(mode):
    win = gridwin.MainWindow(NCOL, MIN_H)
    win.timer.stop()  # ticks are run by hand
    win.resize(*SIZE)
    fifo = queue.Queue()
    win.init_boxstore(fifo)
    names = channel_names()
    fifo.put(("PN", names))
    fifo.put(("TN", names))
    win.update()
    # The bar's choices, set as its widgets would set them.
    ab = win.ab
    ab.mode, ab.fx, ab.fy = mode, "real", "real"
    ab.xypairs = [("t", n) for n in names[1:]]
    ab.xypairs_dirty = ab.xyfm_dirty = True
    rng = np.random.default_rng(1)
    box = win.p if mode == "P" else win.t
    for slot in range(gridwin.Nroll):
        box.box[slot] = point_card(rng, slot) if mode == "P" else trace_set(rng, slot)
    win.update()
    assert len(win.pws) == PLOTS
    return win, fifo, box


def render_ours(win):
    app.processEvents()  # the queued redraws of the plots run here
    return win.grab()


def tick_ours(win, fifo, box, rng, mode):
    # New data for the newest slot arrives through the feed, as in a run.
    if mode == "P":
        box.box[0] = point_card(rng, rng.normal())
        box.dirty = True
    else:
        fifo.put(("TD", trace_set(rng, rng.normal())))
    t0 = time.perf_counter()
    win.update()
    t1 = time.perf_counter()
    render_ours(win)
    return t1 - t0, time.perf_counter() - t0


# ------------------------------------------------------------ pyqtgraph

def make_reference(win):
    top = QtWidgets.QWidget()
    top.resize(SIZE[0], SIZE[1] - win.dock.height())
    grid = QtWidgets.QGridLayout(top)
    plots = []
    for n, pw in enumerate(win.pws):
        p = pg.PlotWidget()
        p.setMinimumHeight(MIN_H)
        p.showGrid(True, True)
        p.setBackground(gridwin.COL_UNSEL)
        curves = {}
        for i in gridwin.ridx:
            c = win.clr[i]
            curves[i] = p.plot(pen=pg.mkPen(c, width=gridwin.widths[i]), symbol="o",
                               symbolSize=gridwin.SymSize[i], symbolBrush=c, symbolPen=c)
        grid.addWidget(p, n // NCOL + 1, n % NCOL)
        plots.append((p, pw.xname, pw.yname, curves))
    top.show()
    app.processEvents()
    return top, plots


def tick_reference(top, plots, box, ab):
    # The same redraw, step by step, as a script over pyqtgraph would do it.
    t0 = time.perf_counter()
    forms = gridwin.forms
    for p, xname, yname, curves in plots:
        fx, fy = forms[ab.fx], forms[ab.fy]
        for i in gridwin.ridx:
            dx, dy = box.get_data(i, xname, yname)
            mn = min(len(dx), len(dy))
            curves[i].setData(fx(dx[:mn], 0), fy(dy[:mn], 0))
        p.update()
    app.processEvents()
    top.grab()
    return time.perf_counter() - t0


def run(mode):
    win, fifo, box = make_window(mode)
    win.show()
    app.processEvents()
    assert all_on_screen(win.pws), "not every plot is on screen"
    rng = np.random.default_rng(2)
    tick_ours(win, fifo, box, rng, mode)  # warm-up
    if pg is not None:
        top, plots = make_reference(win)
        assert all_on_screen([p for p, *_ in plots]), "not every reference plot is on screen"
        tick_reference(top, plots, box, win.ab)  # warm-up
    ours, ours_tick, ref = [], [], []
    for _ in range(REPEAT):
        tick_only, whole = tick_ours(win, fifo, box, rng, mode)
        ours.append(whole)
        ours_tick.append(tick_only)
        if pg is not None:
            ref.append(tick_reference(top, plots, box, win.ab))
    o, t = statistics.median(ours), statistics.median(ours_tick)
    curves = PLOTS * len(gridwin.ridx)
    label = "points" if mode == "P" else "traces"
    print("%s mode, %d plots x %d slots x %d points (%d curves):" % (label, PLOTS, len(gridwin.ridx), POINTS, curves))
    print("  gridwin tick + render   %8.1f ms  (tick alone %.1f ms)" % (o * 1e3, t * 1e3))
    if pg is None:
        win.close()
        return None
    # Same curves on both sides.
    x, y = win.pws[3].plots[2].getData()
    rx, ry = plots[3][3][2].getData()
    assert np.array_equal(x, rx) and np.array_equal(y, ry)
    r = statistics.median(ref)
    print("  pyqtgraph same redraw   %8.1f ms" % (r * 1e3))
    print("  ratio                   %8.1fx faster" % (r / o))
    target("%s mode: gridwin >= 5x faster than pyqtgraph" % label, r / o >= 5)
    top.close()
    win.close()
    return r / o


if __name__ == "__main__":
    for mode in ("T", "P"):
        run(mode)
