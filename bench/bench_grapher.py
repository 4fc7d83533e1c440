"""Set-data and redraw of one multi-plot PW against a pyqtgraph plot widget.

Both plots hold 7 curves of 10,000 points each, drawn with lines and disc
markers in the same colours, widths and marker sizes, in a window of the same
size. One redraw is: new data for all 7 curves, then a full render of the
widget into a pixmap (QWidget.grab), so both draw everything they show.
Printed: the median time per redraw of each and the ratio (target: PW at
least 5x faster).
"""
import os
import statistics
import time

os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")

import numpy as np
from PyQt5 import QtWidgets

app = QtWidgets.QApplication.instance() or QtWidgets.QApplication([])

import Vexil.Utils.multigrapher.grapher as grapher
from targets import peer, sized, target

pg = peer("pyqtgraph", "python3-pyqtgraph")

N, CURVES, ROUNDS = sized(10_000, 500), 7, sized(15, 3)
SIZE = (900, 600)


class Window:
    clr = [tuple(c) for c in grapher.conf_colors]


def data(k):
    x = np.linspace(0, 10, N)
    return [(x, np.sin(x + 0.1 * (i + k)) + 0.2 * i) for i in range(CURVES)]


def ours():
    pw = grapher.PW(Window(), 300)
    pw.resize(*SIZE)
    pw.show()
    curves = [pw.plots[i] for i in grapher.ridx][:CURVES]

    def redraw(k):
        for c, (x, y) in zip(curves, data(k)):
            c.setData(x, y)
        pw.replot()
        pw.grab()
    return pw, redraw


def theirs():
    pw = pg.PlotWidget()
    pw.resize(*SIZE)
    pw.show()
    pw.showGrid(x=True, y=True)
    pw.setBackground(grapher.COL_UNSEL)
    curves = []
    for i in list(grapher.ridx)[:CURVES]:
        c = Window.clr[i]
        curves.append(pw.plot([], [], pen=pg.mkPen(c, width=grapher.widths[i]), symbolBrush=c,
                              symbolPen=pg.mkPen(c, width=0), symbolSize=grapher.SymSize[i]))

    def redraw(k):
        for c, (x, y) in zip(curves, data(k)):
            c.setData(x, y)
        app.processEvents()
        pw.grab()
    return pw, redraw


def timed(redraw):
    redraw(0)  # warm up caches on both sides
    times = []
    for k in range(1, ROUNDS + 1):
        t = time.perf_counter()
        redraw(k)
        times.append(time.perf_counter() - t)
    return statistics.median(times)


def main():
    keep = []
    results = {}
    for name, make in (("PW (QCustomPlot)", ours), ("pyqtgraph PlotWidget", theirs)):
        if make is theirs and pg is None:
            continue
        widget, redraw = make()
        keep.append(widget)
        app.processEvents()
        results[name] = timed(redraw)
    print(f"set-data and redraw of {CURVES} curves x {N} points with markers, median of {ROUNDS}:")
    for name, t in results.items():
        print(f"  {name:24s} {t * 1e3:8.1f} ms")
    if pg is None:
        return
    a, b = results.values()
    print(f"  ratio pyqtgraph / PW     {b / a:8.1f}x")
    target("pyqtgraph / PW >= 5x", b / a >= 5)


if __name__ == "__main__":
    main()
