import os
import queue
import uuid

os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")

import pytest
from PyQt5 import QtCore, QtWidgets

import Hollo.nb_context as nb
import Vexil.Utils.tracer as tr

app = QtWidgets.QApplication.instance() or QtWidgets.QApplication([])


def run_with_probe(wt, fifo, probe=None, close_after_ms=0):
    """wt.run(fifo) in this process; `probe(wt)` runs inside the loop, then the window closes."""
    seen = {}

    def step():
        try:
            if probe:
                seen["result"] = probe(wt)
        except BaseException as e:  # handed back to the test
            seen["error"] = e
        finally:
            wt.canvas.close()

    QtCore.QTimer.singleShot(close_after_ms, step)
    # A bound on the loop: the window is closed whatever happens.
    guard = QtCore.QTimer()
    guard.setSingleShot(True)
    guard.timeout.connect(lambda: wt.canvas.close())
    guard.start(20_000)
    seen["returned"] = wt.run(fifo)
    guard.stop()
    if "error" in seen:
        raise seen["error"]
    return seen


class Redraws:
    def __init__(self, view):
        self.count = 0
        self.view = view
        view.update = self

    def __call__(self):
        self.count += 1


@pytest.fixture
def monitor():
    """A WaveTrace whose window was built by run() and is shown again, its timer stopped;
    tests call update, plt and on_key_press themselves."""
    wt = tr.WaveTrace()
    fifo = queue.Queue()
    run_with_probe(wt, fifo)
    wt.canvas.show()
    app.processEvents()
    wt.redraws = Redraws(wt.view)
    yield wt
    wt.canvas.close()


@pytest.fixture
def shm_key():
    keys = []

    def make(X, W, S):
        k = "tracer-test." + uuid.uuid4().hex
        nb.write(k, X, W, S)
        keys.append(k)
        return k

    yield make
    for k in keys:
        try:
            nb.remove(k)
        except FileNotFoundError:
            pass


@pytest.fixture
def probe_run():
    return run_with_probe
