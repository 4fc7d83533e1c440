"""Extreme values and empty channel lists: the plotter's run() goes on."""
import subprocess
import sys
import textwrap


def run_plotter(body):
    """Run the plotter in a process of its own; the script's standard output."""
    code = textwrap.dedent("""
        import math, os, sys
        os.environ["QT_QPA_PLATFORM"] = "offscreen"
        from PyQt5 import QtCore, QtGui, QtWidgets
        from Vexil.Utils import livescope as L
        app = QtWidgets.QApplication([])
        Qt = QtCore.Qt

        class Feed:
            def __init__(self, *items): self.items = list(items)
            def empty(self): return not self.items
            def get(self): return self.items.pop(0)
    """) + textwrap.dedent(body)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    return out.stdout


def test_run_lives_through_extreme_points():
    out = run_plotter("""
        w = L.RTP()
        fifo = Feed(L.CN("P", ["a", "b"]), L.Points([1.0, 1.79e308]), L.Points([2.0, -1.79e308]))

        def close_once_plotted():
            # The window's parts exist once run() has built them.
            if not fifo.items and hasattr(w, "plots") and len(w.plots[0].getData()[0]) == 2:
                w.grab()  # draws the window with the extreme points
                w.close()

        poll = QtCore.QTimer()
        poll.timeout.connect(close_once_plotted)
        poll.start(20)
        QtCore.QTimer.singleShot(30000, w.close)  # bound: then nothing was plotted
        w.run(fifo)
        (x0, x1), (y0, y1) = w.plt.getViewBox().viewRange()
        print("ok", len(fifo.items), all(math.isfinite(v) for v in (x0, x1, y0, y1)), w.plots[0].getData()[1].tolist())
    """)
    assert "ok 0 True [1.79e+308, 1.79e+308]" in out  # y drawn as "mag"


def test_channel_keys_without_channels_change_nothing():
    out = run_plotter("""
        class NoLength(list):
            # Holds its names, but reports a length of 0.
            def __len__(self): return 0

        w = L.RTP()
        w.fifo = Feed()
        w.initGui()
        w.show()
        keys = [Qt.Key_W, Qt.Key_S, Qt.Key_A, Qt.Key_D, Qt.Key_Up, Qt.Key_Down, Qt.Key_Left, Qt.Key_Right]
        def press_all():
            for k in keys:
                ev = QtGui.QKeyEvent(QtCore.QEvent.KeyPress, k, Qt.NoModifier, "")
                QtWidgets.QApplication.sendEvent(w, ev)
        press_all()
        print("empty", w.P.curr_xy)
        w.P.CN = NoLength(["a", "b"])
        w.P.curr_xy = ("a", "b")
        press_all()
        print("no length", w.P.curr_xy)
    """)
    assert "empty (None, None)" in out
    assert "no length ('a', 'b')" in out
