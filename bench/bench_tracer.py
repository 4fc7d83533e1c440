"""Wave monitor: drawing 8 waves of 100,000 points with new data every frame, and reading a
shared-memory block.

1. Frames per second of the monitor (Vexil.Utils.tracer, QCustomPlot on the CPU with adaptive
   sampling) beside vispy from the distribution (OpenGL, here the distribution's software
   renderer) on the same data, in the same run and on the same X display; target: at least 2x.
   Both are driven by a QTimer that puts new data in every line and asks for a redraw; a frame
   counts when it was drawn.
2. init_ixws of 100,000 points beside numpy copying the same bytes out of a
   multiprocessing.shared_memory block, with and without opening the block each time.

Needs an X display for OpenGL: without one the script runs itself again under xvfb-run. At
the small size without either, the monitor draws off screen and vispy is not measured.
"""
import os
import shutil
import sys

from targets import SMALL, peer, sized, target

if not os.environ.get("DISPLAY") and os.environ.get("QT_QPA_PLATFORM") != "xcb-checked":
    if shutil.which("xvfb-run"):
        os.environ["QT_QPA_PLATFORM"] = "xcb"
        os.execvp("xvfb-run", ["xvfb-run", "-a", "-s", "-screen 0 1280x1024x24", sys.executable] + sys.argv)
    if not SMALL:
        print("no X display and no xvfb-run: install xvfb (make bench does)")
        sys.exit(1)
OPENGL = bool(os.environ.get("DISPLAY"))
os.environ["QT_QPA_PLATFORM"] = "xcb" if OPENGL else "offscreen"

import queue
import time
import timeit
import uuid
from multiprocessing import shared_memory

import numpy as np
from PyQt5 import QtCore, QtWidgets

app = QtWidgets.QApplication.instance() or QtWidgets.QApplication(sys.argv[:1])

import Hollo.nb_context as nb
import Vexil.Utils.tracer as tr

LINES, POINTS, SETS, SECONDS = 8, sized(100_000, 5_000), 4, sized(4.0, 0.3)
SIZE = (800, 600)

t = np.linspace(0.0, 1e-3, POINTS)
rng = np.random.default_rng(3)
# A few sets of new data, taken in turn, so that every frame shows other points.
data = [[np.sin(2 * np.pi * (5e3 + 700 * i) * t + s) + 0.1 * rng.standard_normal(POINTS) + 3 * i
         for i in range(LINES)] for s in range(SETS)]


def drive(step, seconds=SECONDS):
    """Calls step() from a QTimer as fast as the event loop allows; returns the seconds taken."""
    loop = QtCore.QEventLoop()
    timer = QtCore.QTimer()
    timer.setInterval(0)
    timer.timeout.connect(step)
    QtCore.QTimer.singleShot(int(seconds * 1000), loop.quit)
    start = time.perf_counter()
    timer.start()
    loop.exec_()
    timer.stop()
    return time.perf_counter() - start


def monitor_fps():
    wt = tr.WaveTrace()
    result = {}

    def bench():
        wt.tmr.stop()  # the bench feeds the lines itself
        wt.canvas.resize(*SIZE)
        wt.plt(["waves", 0, [t] + data[0]])
        wt.view.camera.rect = (0, -2, 1e-3, 3 * LINES + 2)
        frames = [0]

        def step():
            wt.plt(["waves", 0, [t] + data[frames[0] % SETS]])
            wt.view.replot()  # drawn now, on screen
            frames[0] += 1

        app.processEvents()
        took = drive(step)
        result["fps"] = frames[0] / took
        wt.canvas.close()

    QtCore.QTimer.singleShot(0, bench)
    wt.run(queue.Queue())
    return result["fps"]


def vispy_fps(vispy):
    from vispy import scene

    vispy.use(app="pyqt5")
    canvas = scene.SceneCanvas(size=SIZE, show=True, bgcolor="black")
    view = canvas.central_widget.add_view()
    view.camera = scene.PanZoomCamera()
    view.camera.rect = (0, -2, 1e-3, 3 * LINES + 2)
    colors = ["#FF0000", "#2F7FFF", "#00FF00", "#FFFFFF"]
    lines = [scene.visuals.Line(pos=np.column_stack([t, y]), color=colors[i % 4], parent=view.scene)
             for i, y in enumerate(data[0])]
    drawn = [0]
    canvas.events.draw.connect(lambda ev: drawn.__setitem__(0, drawn[0] + 1), position="last")
    frames = [0]

    def step():
        ys = data[frames[0] % SETS]
        for line, y in zip(lines, ys):
            line.set_data(pos=np.vstack([t, y]).T)
        canvas.update()
        frames[0] += 1

    for _ in range(20):  # shaders compiled, first frames out of the way
        app.processEvents()
    drawn[0] = 0
    took = drive(step)
    canvas.close()
    return drawn[0] / took


print(f"waves: {LINES} lines x {POINTS:,} points, new data every frame, {SIZE[0]}x{SIZE[1]} window, "
      f"platform {QtWidgets.QApplication.platformName()}")
ours = monitor_fps()
if not OPENGL:
    print("no X display: the monitor drew off screen, vispy (OpenGL) is not measured")
vispy = peer("vispy", "python3-vispy") if OPENGL else None
try:
    theirs = vispy_fps(vispy) if vispy else None
except Exception as e:  # no usable OpenGL: say so, the other figures still count
    theirs = None
    print(f"vispy could not draw here: {type(e).__name__}: {e}")
if theirs:
    print(f"frames per second: tracer {ours:6.1f}   vispy {theirs:6.1f}   ratio x{ours / theirs:.2f}")
    target("tracer at least x2 the frames of vispy", ours >= 2 * theirs)
else:
    print(f"frames per second: tracer {ours:6.1f}")
    target("tracer at least x2 the frames of vispy (vispy could not draw: not measured)", False)

# Reading a block: init_ixws against numpy copying the same bytes from shared memory.
N = POINTS
X = t.copy()
W = np.exp(2j * np.pi * 5e3 * t)
S = W * 0.5
key = "bench." + uuid.uuid4().hex
nb.write(key, X, W, S)
block = nb.BuiltinMemAccess.acc(key)
shm = shared_memory.SharedMemory(create=True, size=N * 40)
shm.buf[:N * 8] = X.tobytes()
shm.buf[N * 8:N * 24] = W.tobytes()
shm.buf[N * 24:N * 40] = S.tobytes()


def numpy_copy(buf):
    return (np.frombuffer(buf, np.float64, N).copy(), np.frombuffer(buf, np.complex128, N, N * 8).copy(),
            np.frombuffer(buf, np.complex128, N, N * 24).copy())


def numpy_open_copy():
    s = shared_memory.SharedMemory(name=shm.name)
    out = numpy_copy(s.buf)
    s.close()
    return out


_, gx, gw, gs = nb.init_ixws(block, N)
bx, bw, bs = numpy_copy(shm.buf)
assert np.array_equal(gx, bx) and np.array_equal(gw, bw) and np.array_equal(gs, bs)


def best(f, n=sized(200, 5)):
    return min(timeit.repeat(f, number=1, repeat=n))


for label, ours_f, base_f in [
    ("copy from an open block", lambda: nb.init_ixws(block, N), lambda: numpy_copy(shm.buf)),
    ("open the block and copy", lambda: nb.init_ixws(nb.BuiltinMemAccess.acc(key), N), numpy_open_copy),
]:
    a, b = best(ours_f), best(base_f)
    print(f"{label:24s} init_ixws {a * 1e6:8.1f} us   numpy + shared_memory {b * 1e6:8.1f} us   ratio x{b / a:.2f}")

block.close()
nb.remove(key)
shm.close()
shm.unlink()
