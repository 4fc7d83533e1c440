"""Live plot of a simulated sweep: a resonator's transmission measured line by line.

Starts the live plotter in its own process, feeds it from a simulated sweep
through a multiprocessing queue (channel names, one point at a time, a new
history layer per sweep line, and a recorded wave per line), saves a PNG of
the window (demo-output/livescope.png by default) and closes it.

    .venv/bin/python examples/livescope_sweep.py [picture.png]

Without a display the window is drawn off screen. The plotter's process ends
with this one, however this one ends.
"""
import multiprocessing as mp
import os
import sys
import time

import numpy as np

import lifecycle
from Vexil.Utils import livescope as L


class SnapshotFeed:
    """The plotter's queue: a multiprocessing queue, plus two requests that the
    plotter's process carries out when it takes them off the queue."""

    def __init__(self, q, done):
        self.q, self.done = q, done

    def empty(self):
        return self.q.empty()

    def get(self):
        item = self.q.get()
        if isinstance(item, tuple) and item[0] == "snapshot":
            window = self.window()
            window.resize(1000, 640)
            window.plt.replot()
            # False when the file cannot be written: reported to the feeding side.
            self.done.put((item[1], window.grab().save(item[1])))
        elif isinstance(item, tuple) and item[0] == "close":
            self.window().close()
        return item

    @staticmethod
    def window():
        from PyQt5 import QtWidgets

        return next(w for w in QtWidgets.QApplication.topLevelWidgets() if isinstance(w, L.RTP))


def resonance(f, f0, q_factor):
    """Complex transmission of a notch resonator."""
    return 1 - 0.8 / (1 + 2j * q_factor * (f - f0) / f0)


def plot(feed):
    """The plotter's process."""
    lifecycle.as_child()
    L.RTP("Resonator sweep").run(feed)


def main():
    lifecycle.offscreen_without_display()
    png = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join("demo-output", "livescope.png"))
    try:
        os.makedirs(os.path.dirname(png), exist_ok=True)
    except OSError as e:
        sys.exit("cannot use %s as the output folder: %s" % (os.path.dirname(png), e))
    ctx = mp.get_context("spawn")
    q, done = ctx.Queue(), ctx.Queue()
    children = lifecycle.Children()
    try:
        plotter = children.start(ctx.Process(target=plot, args=(SnapshotFeed(q, done),)))
        sweep(q, done, png, plotter)
    finally:
        children.end()  # a plotter still there: the sweep ended early


def sweep(q, done, png, plotter):
    q.put(L.CN("P", ["freq", "S21", "power"]))
    q.put(L.CN("T", ["time", "ringdown"]))
    freqs = np.linspace(4.98e9, 5.02e9, 150)
    t = np.linspace(0, 2e-6, 2000)
    for line, power in enumerate(np.linspace(-40, -10, 9)):
        q.put(L.PRoll())  # a new sweep line: the previous one becomes history
        f0 = 5e9 - 1.5e6 * line
        for f in freqs:
            q.put(L.Points([f, resonance(f, f0, 2000 + 300 * line), power]))
        q.put(L.Traces([t, np.exp(-t / (0.4e-6 + 0.1e-6 * line)) * np.exp(2j * np.pi * 5e6 * t)]))
        time.sleep(0.05)

    q.put(("snapshot", png))
    path, saved = done.get(timeout=30)
    q.put(("close",))
    plotter.join(30)
    if not saved:
        sys.exit("could not save the window as " + path)
    print("saved", path)
    if plotter.exitcode != 0:
        sys.exit("the plotter ended with exit code %s" % plotter.exitcode)
    print("plotter ended with", plotter.exitcode)


if __name__ == "__main__":
    main()
