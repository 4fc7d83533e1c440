"""Frames per second of the live plotter RTP against pyqtgraph doing the same.

Four plotter windows, each showing one channel pair of its traces store; every
trace holds 10,000 points (x real, y complex) and the store keeps 7 layers.
One frame: a new set of traces reaches every window (a Traces message per
window, taken by its feed tick, which rolls the 7 layers and redraws them
through the pair's transforms, "real" for x and "mag" for y), then the
windows repaint on a pass of the event loop and are taken into pixmaps
(QWidget.grab).

The peer is four pyqtgraph PlotWidgets with 7 curves each in the same looks
(line colours and widths, red markers of size 7 on the newest layer), fed the
same way: the 7-layer history kept in lists, the same transforms through
numpy, setData on all 7 curves, then the same render. On both sides the
windows repaint as a live window does, on a pass of the event loop
(processEvents), and grab() then takes what they show.
Printed: frames per second of each and the ratio (target: at least 5x).

The backlog case: one plotter window showing its points store, whose newest
layer holds one unbroken line of 40,000 points (x real, y complex), meets a
tick with 100 Points messages waiting (a window that fell behind a fast run).
The tick takes them all and draws the line, then the window repaints and is
grabbed. The peer is one pyqtgraph PlotWidget with the same 7 curves, fed the
same: it appends the 100 points to its newest layer's lists, sets the 7 curves
from them through the same transforms once, and renders. Printed: the time of
such a tick on each side and the ratio (target: at least 5x).
"""
import os
import queue
import statistics
import time

os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")

import numpy as np
from PyQt5 import QtWidgets

app = QtWidgets.QApplication.instance() or QtWidgets.QApplication([])

from Vexil.Utils import livescope as L
from targets import peer, sized, target

pg = peer("pyqtgraph", "python3-pyqtgraph")

N, PAIRS, LAYERS, FRAMES = sized(10_000, 500), 4, 7, sized(20, 3)
SIZE = (900, 600)
T = np.linspace(0, 1, N)


def traces(k, p):
    """The traces of frame k for window p: a time axis and a complex signal."""
    phase = 0.3 * k + p
    return [T, (1 + 0.1 * p) * np.sin(2 * np.pi * 3 * T + phase) * np.exp(1j * (T + phase))]


def ours():
    windows = []
    for p in range(PAIRS):
        w = L.RTP()
        w.fifo = queue.Queue()
        w.initGui()
        w.resize(*SIZE)
        w.show()
        w.tb.click()  # traces shown
        w.fifo.put(L.CN("T", ["t", "s"]))
        w.update()
        windows.append(w)

    def frame(k):
        for p, w in enumerate(windows):
            w.fifo.put(L.Traces(traces(k, p)))
            w.update()
        app.processEvents()
        for w in windows:
            w.grab()
    return windows, frame


def pyqtgraph_plot():
    """A shown pyqtgraph plot with one curve per layer, drawn as the plotter draws its layers."""
    pw = pg.PlotWidget()
    pw.resize(*SIZE)
    pw.show()
    pw.showGrid(x=True, y=True)
    curves = {}
    for i in range(LAYERS - 1, -1, -1):
        curves[i] = pw.plot([], [], pen=pg.mkPen(L.RTP.colors[i], width=L.RTP.widths[i]),
                            symbolBrush=(255, 0, 0), symbolPen=pg.mkPen((255, 0, 0), width=0),
                            symbolSize=L.RTP.SymSize[i] or None, symbol="o" if L.RTP.SymSize[i] else None)
    return pw, curves


def theirs():
    plots = []
    for p in range(PAIRS):
        pw, curves = pyqtgraph_plot()
        plots.append((pw, curves, [[np.array([]), np.array([])] for _ in range(LAYERS)]))

    def frame(k):
        for p, (pw, curves, history) in enumerate(plots):
            history.insert(0, [np.array(a) for a in traces(k, p)])
            del history[LAYERS:]
            for i in range(LAYERS - 1, -1, -1):
                x, y = np.real(history[i][0]), np.abs(history[i][1])
                n = min(len(x), len(y))
                curves[i].setData(x[:n], y[:n])
        app.processEvents()
        for pw, _, _ in plots:
            pw.grab()
    return plots, frame


def timed(frame):
    for k in range(LAYERS):  # fill every layer first
        frame(k)
    times = []
    for k in range(LAYERS, LAYERS + FRAMES):
        t = time.perf_counter()
        frame(k)
        times.append(time.perf_counter() - t)
    return statistics.median(times)


SHOWN, QUEUED, TICKS = sized(40_000, 1_000), 100, sized(20, 3)


def backlog_point(k):
    """Point k of the unbroken line: x, then a complex y."""
    return [k * 1e-3, np.sin(k * 1e-3) * np.exp(1j * k * 1e-4)]


def ours_backlog():
    w = L.RTP()
    w.fifo = queue.Queue()
    w.initGui()
    w.resize(*SIZE)
    w.show()
    w.fifo.put(L.CN("P", ["x", "y"]))
    for k in range(SHOWN):
        w.fifo.put(L.Points(backlog_point(k)))
    w.update()
    start = [SHOWN]

    def tick():
        for k in range(start[0], start[0] + QUEUED):
            w.fifo.put(L.Points(backlog_point(k)))
        start[0] += QUEUED
        w.update()
        app.processEvents()
        w.grab()
    return w, tick


def theirs_backlog():
    pw, curves = pyqtgraph_plot()
    # The points store: per layer one list of values per channel, newest first.
    history = [[[], []] for _ in range(LAYERS)]
    pending = [backlog_point(k) for k in range(SHOWN)]
    start = [SHOWN]

    def drain_and_draw():
        for x, y in pending:
            history[0][0].append(x)
            history[0][1].append(y)
        pending.clear()
        for i in range(LAYERS - 1, -1, -1):
            x, y = np.real(history[i][0]), np.abs(history[i][1])
            n = min(len(x), len(y))
            curves[i].setData(x[:n], y[:n])

    drain_and_draw()

    def tick():
        pending.extend(backlog_point(k) for k in range(start[0], start[0] + QUEUED))
        start[0] += QUEUED
        drain_and_draw()
        app.processEvents()
        pw.grab()
    return pw, tick


def timed_ticks(tick):
    tick()  # a first full drawing at this size
    times = []
    for _ in range(TICKS):
        t = time.perf_counter()
        tick()
        times.append(time.perf_counter() - t)
    return statistics.median(times)


def measure(keep, ours_make, theirs_make, timer):
    """Median time of one step of each plotter, built by its maker, side by side."""
    results = {}
    for name, make in (("RTP (QCustomPlot)", ours_make), ("pyqtgraph PlotWidget", theirs_make)):
        if make is theirs_make and pg is None:
            continue
        widget, step = make()
        keep.append(widget)
        app.processEvents()
        results[name] = timer(step)
    return results


def verdict(results, label):
    if len(results) < 2:
        return
    a, b = results.values()
    print(f"  ratio RTP / pyqtgraph    {b / a:8.1f}x")
    target(label + " RTP / pyqtgraph >= 5x" if label else "RTP / pyqtgraph >= 5x", b / a >= 5)


def steady(keep):
    results = measure(keep, ours, theirs, timed)
    print(f"frames of {PAIRS} pairs x {LAYERS} layers x {N} points (feed, transforms, set-data, render), "
          f"median of {FRAMES}:")
    for name, t in results.items():
        print(f"  {name:24s} {1 / t:8.1f} frames/s  ({t * 1e3:.1f} ms a frame)")
    verdict(results, "")


def backlog(keep):
    results = measure(keep, ours_backlog, theirs_backlog, timed_ticks)
    print(f"a tick with {QUEUED} queued points over a line of {SHOWN} shown (feed, transforms, set-data, "
          f"render), median of {TICKS}:")
    for name, t in results.items():
        print(f"  {name:24s} {t * 1e3:8.1f} ms a tick")
    verdict(results, "backlog tick")


def main():
    keep = []
    steady(keep)
    backlog(keep)


if __name__ == "__main__":
    main()
