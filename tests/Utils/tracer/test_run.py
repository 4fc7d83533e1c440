"""run(fifo_): the window it builds, its timer, in this process with a probe and in a spawned process."""
import multiprocessing as mp
import queue
import subprocess
import sys
import time

import numpy as np
import pytest
from PyQt5 import QtGui, QtWidgets
from PyQt5.QtTest import QTest

import Vexil.Utils.tracer as tr


def test_window_of_an_idle_monitor(probe_run, tmp_path):
    wt = tr.WaveTrace()
    ticks = []
    wt.update = lambda a=None: ticks.append(a)
    app = QtWidgets.QApplication.instance()

    def probe(wt):
        QTest.qWait(250)
        c, g = wt.canvas, wt.grid
        assert c.isVisible() and c.windowTitle() == ""
        assert isinstance(c, QtWidgets.QWidget) and c.layout() is g
        assert g.contentsMargins().left() == 10 and g.spacing() == 0
        assert g.itemAtPosition(0, 0).widget() is wt.title and g.itemAtPosition(0, 1).widget() is wt.title
        assert g.itemAtPosition(1, 1).widget() is wt.view and g.itemAtPosition(1, 2).widget() is wt.right_padding
        assert wt.title.text() == "Wave Monitor (F to view all , Shift+C to clear all)"
        assert wt.title.palette().color(QtGui.QPalette.WindowText).name() == "#ffffff"
        assert wt.title.maximumHeight() == 40 and wt.right_padding.maximumWidth() == 20
        axes = [(a.orientation, a.axis_label, a.axis_font_size, a.axis_label_margin, a.tick_label_margin, a.view_linked)
                for a in (wt.yaxis, wt.xaxis)]
        assert axes == [("left", "Amplitudes", 12, 30, 5, True), ("bottom", "Time", 12, 20, 10, True)]
        assert wt.gridLines.color == "#FFFFFF" and wt.gridLines.parent == wt.view.scene
        assert wt.view.border_color == "white"
        assert (wt.m1, wt.m2, wt.r1, wt.r2) == (0.1, 0.3, 0.1, 0.3)
        assert wt.tmr.isActive() and wt.tmr.interval() == 17
        assert len(ticks) >= 5  # about 60 ticks a second
        image = wt.canvas.grab().toImage().convertToFormat(QtGui.QImage.Format_RGB32)
        assert image.save(str(tmp_path / "idle.png"))
        bits = image.constBits()
        bits.setsize(image.byteCount())
        rgb = np.frombuffer(bits, np.uint8).reshape(image.height(), image.bytesPerLine() // 4, 4)
        rgb = rgb[:, :image.width(), :3]
        # White frame, grid and texts on black, and no trace: not one coloured pixel.
        assert (rgb.max(axis=-1) == rgb.min(axis=-1)).all()
        assert (rgb == 255).all(axis=-1).sum() > 1000 and (rgb == 0).all(axis=-1).mean() > 0.9
        return True

    seen = probe_run(wt, queue.Queue(), probe)
    assert seen == {"result": True, "returned": None}
    assert QtWidgets.QApplication.instance() is app  # the process's application, reused
    assert not wt.tmr.isActive()  # a closed monitor stops draining
    n = len(ticks)
    QTest.qWait(100)
    assert len(ticks) == n


def test_drawing_while_running(probe_run, shm_key, tmp_path, capsys):
    t = np.linspace(0, 1e-3, 2000)
    k = shm_key(t, np.exp(2j * np.pi * 5e3 * t), 0.5 * np.exp(-t * 3e3) * (1 + 1j))
    fifo = queue.Queue()
    fifo.put(tr.LI(k, {"N": 2000, "disp": ["WR", "WI"], "h": 2}))
    fifo.put(["ramp", -2, [t, np.linspace(-1, 1, 2000)]])

    def probe(wt):
        QTest.qWait(150)
        assert list(wt.pool) == [k, "ramp"] and fifo.empty()
        fifo.put("not a trace group")  # printed by the timer; the monitor goes on
        fifo.put(["late", 0, [t, t * 1e3]])
        QTest.qWait(150)
        assert "late" in wt.pool
        QTest.keyClick(wt.canvas, "f")
        QTest.qWait(50)  # the redraw it asked for
        wt.canvas.grab().save(str(tmp_path / "waves.png"))
        return wt.view.camera.rect

    seen = probe_run(tr.WaveTrace(), fifo, probe)
    r = seen["result"]
    assert (r.left, r.bottom, r.height) == pytest.approx((-1e-4, -3.6, 7.2))
    assert "TypeError: a trace group is a sequence" in capsys.readouterr().err
    img = QtGui.QImage(str(tmp_path / "waves.png"))
    assert (img.width(), img.height()) == (800, 600)
    colours = {img.pixel(x, y) for x in range(0, 800, 7) for y in range(0, 600, 7)}
    assert {QtGui.QColor(c).rgb() for c in tr.colorIndex[:2]} & colours  # red and blue waves drawn



def drained(wt, fifo, bound=20.0):
    """Lets the monitor's timer run until it has taken everything from `fifo` (and drawn it)."""
    deadline = time.monotonic() + bound
    while not fifo.empty() and time.monotonic() < deadline:
        QTest.qWait(20)  # a tick drains and draws in one go
    assert fifo.empty(), "the monitor did not drain its queue"


@pytest.mark.parametrize("view_first", [False, True], ids=["data first", "a VIEW message first"])
def test_the_first_data_are_fitted_unless_the_view_was_set(probe_run, tmp_path, view_first):
    """The window opens on 0..1; the first waves drawn are shown whole without "F". A view set before
    them (here a VIEW message), or moved after them, is kept."""
    t = np.linspace(0, 1e-3, 2000)
    fifo = queue.Queue()
    chosen = tr.Rect(0, -5, 5e-4, 4)
    if view_first:
        view = tr.VIEW()
        view.v = chosen
        fifo.put(view)
    fifo.put(["ramp", -2.0, [t, t * 1e3]])

    def probe(wt):
        drained(wt, fifo)
        wt.canvas.grab().save(str(tmp_path / "first-data.png"))
        first = wt.view.camera.rect
        QTest.keyClick(wt.canvas, "f")
        fitted = wt.view.camera.rect
        QTest.keyClick(wt.canvas, "d")  # the user pans: later data keep the view
        moved = wt.view.camera.rect
        fifo.put(["ramp", 10.0, [t, t * 1e3]])
        drained(wt, fifo)
        return first, fitted, moved, wt.view.camera.rect

    first, fitted, moved, later = probe_run(tr.WaveTrace(), fifo, probe)["result"]
    assert first == (chosen if view_first else fitted) and later == moved != fitted
    assert (fitted.left, fitted.bottom, fitted.height) == pytest.approx((-1e-4, -2.1, 1.2))


CLOSING_FEED = """
import sys
import Vexil.Utils.tracer as tr
from PyQt5 import QtWidgets
assert QtWidgets.QApplication.instance() is None
wt = tr.WaveTrace()

class Feed:  # the first tick closes the window
    def empty(self):
        wt.canvas.close()
        return True

print(wt.run(Feed()), QtWidgets.QApplication.instance() is not None, wt.tmr.isActive())
"""


def test_run_makes_the_application_when_there_is_none():
    out = subprocess.run([sys.executable, "-c", CLOSING_FEED], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["None", "True", "False"]


def test_spawned_monitor_drains_its_queue(shm_key):
    ctx = mp.get_context("spawn")
    fifo = ctx.Queue()
    t = np.linspace(0, 1, 500)
    k = shm_key(t, np.sin(8 * t) + 0j, np.cos(8 * t) * 1j)
    proc = ctx.Process(target=tr.WaveTrace().run, args=(fifo,), daemon=True)
    proc.start()
    try:
        view = tr.VIEW()
        view.v = (0, -2, 1, 4)
        for msg in (tr.LI(k, {"N": 500, "disp": ["WR", "SI"]}), view, {"x": ["ramp", 1, [t, t]]}, tr.CLEARALL(),
                    tr.LI(k, {"N": 100})):
            fifo.put(msg)
        end = time.monotonic() + 60
        while fifo.qsize() and time.monotonic() < end:
            time.sleep(0.05)
        assert fifo.qsize() == 0
        time.sleep(0.2)
        assert proc.is_alive()
    finally:
        proc.terminate()
        proc.join(timeout=10)
    assert proc.exitcode is not None
