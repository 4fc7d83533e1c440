"""Dense curves of the plot face: an X/Y curve with many points to a pixel is
drawn from fewer segments, and shows what its segments drawn one by one show,
pixel for pixel: the same band, the same gaps, the same turns, a dot where
all points share a pixel."""
import numpy as np
import pytest
from PyQt5 import QtCore, QtGui

from Vexil.Utils import livescope as L

SIZE = (320, 220)


def dense_wave():
    x = np.linspace(0.0, 1.0, 3000)
    return x, np.abs(np.sin(2 * np.pi * 3 * x))


def spiral():
    t = np.linspace(0.0, 6 * np.pi, 3000)
    return t * np.cos(t), t * np.sin(t)


def wave_with_gaps():
    x, y = dense_wave()
    y = y.copy()
    y[500::700] = np.nan
    x = x.copy()
    x[850] = np.nan
    return x, y


def back_and_forth():
    # Out along a line and back over part of it, then up: no run may be
    # merged across a turn.
    out = np.linspace(0.0, 1.0, 1000)
    back = np.linspace(1.0, 0.3, 1000)
    up = np.linspace(0.5, 1.0, 1000)
    return (np.concatenate([out, back, np.full(1000, 0.3)]),
            np.concatenate([np.full(1000, 0.5), np.full(1000, 0.5), up]))


def cluster():
    # A line fixes the view; after a gap, a thousand points within one pixel,
    # shown as a dot.
    near = 0.3 + 1e-7 * np.arange(1000)
    return (np.concatenate([[0.0, 1.0], [np.nan], near]),
            np.concatenate([[0.0, 0.1], [np.nan], 1 - near]))


@pytest.fixture
def plots(app):
    made = []

    def make():
        w = L.PlotWidget()
        w.resize(*SIZE)
        w.setBackground((0, 0, 0))
        w.show()
        made.append(w)
        return w

    yield make
    for w in made:
        w.close()
        w.deleteLater()
    QtCore.QCoreApplication.sendPostedEvents(None, QtCore.QEvent.DeferredDelete)


def picture(app, w):
    app.processEvents()
    w.replot()
    image = w.grab().toImage().convertToFormat(QtGui.QImage.Format_RGB32)
    bits = image.constBits()
    bits.setsize(image.byteCount())
    rows = np.frombuffer(bits, np.uint8).reshape(image.height(), image.bytesPerLine() // 4, 4)
    return rows[:, :image.width(), :3].astype(int)


@pytest.mark.parametrize("data", [dense_wave, spiral, wave_with_gaps, back_and_forth, cluster])
@pytest.mark.parametrize("width", [1, 2, 3])
def test_dense_curve_draws_what_its_segments_draw(app, plots, data, width):
    x, y = data()
    colour = (60, 120, 255)
    dense = plots()
    dense.addCurve(color=colour, width=width).setData(x, y)
    got_x, got_y = dense.curves()[0].getData()
    assert np.array_equal(got_x, x, equal_nan=True) and np.array_equal(got_y, y, equal_nan=True)

    # The same line as one curve per segment, each drawn on its own.
    segments = plots()
    for i in range(len(x) - 1):
        a, b = slice(i, i + 2), (x[i], x[i + 1], y[i], y[i + 1])
        if not np.isnan(b).any():
            segments.addCurve(color=colour, width=width).setData(x[a], y[a])
    view = dense.getViewBox().viewRange()
    assert np.allclose(segments.getViewBox().viewRange(), view), view

    got, want = picture(app, dense), picture(app, segments)
    lit = (want.max(axis=2) > 0).sum()
    assert lit > 50  # the line is there at all
    diff = np.abs(got - want).max(axis=2)
    assert diff.max() == 0, f"{(diff > 0).sum()} pixels differ, by up to {diff.max()}"
