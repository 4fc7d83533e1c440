"""Demo: the wave monitor fed from shared memory.

A writer process puts two simulated probe records (a time axis X and complex waves W and S)
into shared-memory blocks about 20 times a second and sends an LI message for each update,
plus one ready-made trace group. The monitor runs in this process; after two seconds the
demo fits the view to the traces (the key "F"), saves a PNG of the window and closes it.

    .venv/bin/python examples/tracer_demo.py [output folder]

With no display, Qt draws offscreen. Keys in the window: F fit, a/s/w/d pan, e/q zoom,
Shift+C clear. The writer's process ends with this one, however this one ends.
"""
import multiprocessing as mp
import os
import sys
import time

import numpy as np

import lifecycle

KEYS = ["demo.probe-a", "demo.probe-b"]
N = 4000


def writer(fifo, stop):
    import Hollo.nb_context as nb
    import Vexil.Utils.tracer as tr

    lifecycle.as_child()
    # SIGTERM, which comes when the demo's process is gone however it went,
    # ends the loop through `finally`, so no block is left in shared memory.
    lifecycle.exit_on_sigterm(0)
    fifo.cancel_join_thread()  # what the monitor did not take is dropped at the end
    t = np.linspace(0.0, 2e-3, N)
    fifo.put(["reference", -4.0, [t, np.sign(np.sin(2 * np.pi * 2e3 * t))]])
    k = 0
    try:
        while not stop.is_set():
            phase = 0.3 * k
            for i, key in enumerate(KEYS):
                f = 3e3 * (i + 1)
                w = np.exp(1j * (2 * np.pi * f * t + phase)) * np.exp(-t / 1.5e-3)
                s = 0.5 * np.exp(1j * (2 * np.pi * f * t - phase)) + 0.05 * np.random.standard_normal(N)
                nb.write(key, t, w, s)
                fifo.put(tr.LI(key, {"N": N, "disp": ["WR", "WI", "SR"], "h": 3.0 * i}))
            k += 1
            time.sleep(0.05)
    finally:
        remove_blocks(nb)


def remove_blocks(nb):
    for key in KEYS:
        try:
            nb.remove(key)
        except FileNotFoundError:
            pass


def main():
    lifecycle.offscreen_without_display()
    from PyQt5 import QtCore

    import Hollo.nb_context as nb
    import Vexil.Utils.tracer as tr

    out = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "demo-output")
    try:
        os.makedirs(out, exist_ok=True)
    except OSError as e:
        sys.exit("cannot use %s as the output folder: %s" % (out, e))
    png = os.path.join(out, "wave-monitor.png")

    ctx = mp.get_context("spawn")
    fifo, stop = ctx.Queue(), ctx.Event()
    children = lifecycle.Children()
    wt = tr.WaveTrace()

    class Key:
        text = "F"

    def finish():
        wt.on_key_press(Key())
        QtCore.QTimer.singleShot(100, snapshot)

    saved = []

    def snapshot():
        saved.append(wt.canvas.grab().save(png))  # False when the file cannot be written
        wt.canvas.close()

    try:
        children.start(ctx.Process(target=writer, args=(fifo, stop)))
        # run() makes the application when there is none; the timer above needs it first.
        from PyQt5 import QtWidgets
        app = QtWidgets.QApplication.instance() or QtWidgets.QApplication(sys.argv[:1])
        QtCore.QTimer.singleShot(2000, finish)
        wt.run(fifo)
    finally:
        stop.set()
        children.end(wait=10)  # the writer leaves its loop on `stop`
        remove_blocks(nb)
    print("groups drawn:", ", ".join(map(str, wt.pool)))
    if not saved or not saved[0]:
        sys.exit("could not save the window as " + png)
    print("saved", png)


if __name__ == "__main__":
    main()
