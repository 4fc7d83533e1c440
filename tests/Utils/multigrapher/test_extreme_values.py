"""Extreme values in the plots: a fit of any finite data gives a range the
plot can show, and the window lives through such data in its own event loop."""
import math
import os
import subprocess
import sys
import textwrap

os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")

import pytest
from PyQt5 import QtCore, QtWidgets

import Vexil.Utils.multigrapher.grapher as grapher

app = QtWidgets.QApplication.instance() or QtWidgets.QApplication([])
HUGE = 1.79e308
TINY = 5e-324


@pytest.fixture
def plot():
    w = grapher.PW.__mro__[1]()  # the plot face's PlotWidget
    w.resize(400, 300)
    w.show()
    yield w
    w.close()
    w.deleteLater()
    QtCore.QCoreApplication.sendPostedEvents(None, QtCore.QEvent.DeferredDelete)


def assert_shows(view, lo, hi, log=False):
    """A finite, non-empty view range that overlaps [lo, hi], or its part
    within the plot's limits (1e200, and 1e-200 on a log axis)."""
    a, b = view
    assert math.isfinite(a) and math.isfinite(b) and a < b
    low = 1e-200 if log else -1e200
    lo, hi = (min(max(v, low), 1e200) for v in (lo, hi))
    assert a <= hi and b >= lo


@pytest.mark.parametrize("log, xs", [
    (False, [1.0, HUGE]),
    (False, [-HUGE, HUGE]),
    (False, [HUGE, HUGE]),
    (False, [-HUGE, -HUGE]),
    (False, [0.0, 1e-310]),
    (False, [TINY, 2 * TINY]),
    (True, [1e-300, 1e300]),
    (True, [TINY, HUGE]),
    (True, [1e300, 1e300]),
    (True, [1e-310, 1e-305]),
])
def test_fit_of_extreme_data_is_finite(plot, log, xs):
    plot.setLogMode(log, log)
    curve = plot.addCurve()
    curve.setData(xs, xs)
    view = plot.getViewBox()
    view.autoRange()
    x, y = view.viewRange()
    assert_shows(x, min(xs), max(xs), log)
    assert_shows(y, min(xs), max(xs), log)
    # Continuous auto-range, drawn by Qt, takes the same way.
    view.enableAutoRange()
    curve.setData(xs[::-1], xs[::-1])
    plot.replot()
    assert_shows(view.viewRange()[0], min(xs), max(xs), log)


def test_ordinary_fits_keep_their_padding(plot):
    curve = plot.addCurve()
    curve.setData([0.0, 10.0], [5.0, 5.0])
    plot.getViewBox().autoRange()
    (x0, x1), (y0, y1) = plot.getViewBox().viewRange()
    assert (x0, x1) == pytest.approx((-0.2, 10.2))
    assert (y0, y1) == pytest.approx((4.75, 5.25))


@pytest.mark.parametrize("rng", [(-1e300, 1e300), (-HUGE, HUGE), (3.0, 3.0)])
def test_set_range_of_finite_values_is_clamped(plot, rng):
    plot.getViewBox().setRange(xRange=rng, padding=0.5)
    assert_shows(plot.getViewBox().viewRange()[0], *rng)


def test_set_range_still_refuses_non_finite(plot):
    with pytest.raises(ValueError, match="finite"):
        plot.getViewBox().setRange(xRange=(0, math.inf))


WINDOW = """
import os, sys
os.environ["QT_QPA_PLATFORM"] = "offscreen"
from PyQt5 import QtCore, QtWidgets
app = QtWidgets.QApplication([])
from Vexil.Utils.multigrapher import gridwin

class Feed:
    def __init__(self, items): self.items = list(items)
    def empty(self): return not self.items
    def get(self): return self.items.pop(0)

feed = Feed([("PN", ["a", "b"]), ("PXY", "(a,b)"), ("PD", [1.0, 1.79e308]), ("PD", [2.0, -1.0])])
w = gridwin.MainWindow()
w.init_boxstore(feed)
w.ab.ps.lx.setChecked(True)   # a log axis too

def plotted():
    return not feed.items and bool(w.pws) and len(w.pws[0].plots[0].getData()[0]) == 2

def quit_once_plotted():
    if plotted():
        w.grab()  # draws the window with the extreme points
        app.quit()

poll = QtCore.QTimer()
poll.timeout.connect(quit_once_plotted)
poll.start(20)
QtCore.QTimer.singleShot(30000, app.quit)  # bound: then nothing was plotted
app.exec_()
(x0, x1), (y0, y1) = w.pws[0].getViewBox().viewRange()
print("alive", plotted(), x0, x1, y0, y1)
"""


def test_window_lives_through_extreme_points():
    out = subprocess.run([sys.executable, "-c", WINDOW], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    line = [ln for ln in out.stdout.splitlines() if ln.startswith("alive")][0]
    assert line.split()[1] == "True"
    assert all(math.isfinite(float(v)) for v in line.split()[2:])
