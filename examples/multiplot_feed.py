"""The multi-plot window against a simulated feed.

A second process plays a measurement: a resonance swept in frequency, one
sweep line after another while the resonance drifts, with a trace (a ring-down
record) at the end of each line. It sends the channel names, the X/Y pairs to
show, every point and a "ROLL" at the start of each line through a queue; the
window plots the newest line and the older ones in the history colours.

    .venv/bin/python examples/multiplot_feed.py [picture.png]

Without a display the window is drawn off screen; the picture is saved at the
end (demo-output/multiplot_feed.png by default). The player's process ends with this one, however this one ends.
"""
import multiprocessing as mp
import os
import sys
import time

import numpy as np

import lifecycle

LINES, POINTS, PAUSE = 7, 80, 0.006
POINT_NAMES = ["freq", "amp", "phase", "power"]
TRACE_NAMES = ["time", "ringdown"]


def feed(q):
    """The simulated measurement: what a run publishes for the viewer."""
    lifecycle.as_child()
    q.put(("PN", POINT_NAMES))
    q.put(("TN", TRACE_NAMES))
    q.put(("PXY", "(freq,amp;phase;power)"))
    q.put(("TXY", "(time,ringdown)"))
    f = np.linspace(4.0, 6.0, POINTS)
    t = np.linspace(0, 5e-3, 400)
    for line in range(LINES):
        f0 = 4.6 + 0.12 * line  # the resonance drifts from line to line
        q.put(("ROLL", True))
        for x in f:
            s = 1 / (1 + 2j * (x - f0) / 0.15)
            q.put(("PD", [x, abs(s), np.angle(s), 20 * np.log10(abs(s) + 1e-3)]))
            time.sleep(PAUSE)
        q.put(("TD", [t, np.exp(-t / (1e-3 * (1 + 0.2 * line))) * np.cos(2 * np.pi * 3e3 * t)]))
    q.put(("DONE", None))  # not a feed command: the window ignores it


def main(out):
    lifecycle.offscreen_without_display()
    try:
        os.makedirs(os.path.dirname(os.path.abspath(out)), exist_ok=True)
    except OSError as e:
        sys.exit("cannot use %s as the output folder: %s" % (os.path.dirname(os.path.abspath(out)), e))
    from PyQt5 import QtCore, QtWidgets

    app = QtWidgets.QApplication.instance() or QtWidgets.QApplication(sys.argv)
    from Vexil.Utils.multigrapher.gridwin import MainWindow

    win = MainWindow(_NCol_=2, _min_h_=300)
    q = mp.get_context("spawn").Queue()
    win.init_boxstore(q)
    win.resize(1100, 760)
    # Phase and power are signed: show them as they are, not their magnitude.
    win.ab.ps.fy.setCurrentText("real")
    player = lifecycle.start_child(mp.get_context("spawn").Process(target=feed, args=(q,), daemon=True))

    saved = []

    def finish():
        if player.is_alive() or not q.empty():
            return  # the sweep is still playing
        win.update()  # draw what the last tick has not drawn yet
        app.processEvents()
        saved.append(win.grab().save(out))  # False when the file cannot be written
        app.quit()

    check = QtCore.QTimer()
    check.timeout.connect(finish)
    check.start(300)
    app.exec_()
    player.join(5)
    if not saved or not saved[0]:
        sys.exit("could not save the window as " + os.path.abspath(out))
    print("saved the window as", os.path.abspath(out))


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else os.path.join("demo-output", "multiplot_feed.png"))
