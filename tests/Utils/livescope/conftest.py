import os

os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")

import pytest
from PyQt5 import QtCore, QtWidgets

from Vexil.Utils import livescope as L


class Feed:
    """An in-process queue: the window reads only empty() and get()."""

    def __init__(self, *items):
        self.items = list(items)

    def put(self, item):
        self.items.append(item)

    def empty(self):
        return not self.items

    def get(self):
        return self.items.pop(0)


@pytest.fixture(scope="session")
def app():
    return QtWidgets.QApplication.instance() or QtWidgets.QApplication([])


@pytest.fixture
def win(app):
    """A built window (initGui as run() calls it) fed from a Feed, shown, no timer."""
    w = L.RTP()
    w.fifo = Feed()
    w.initGui()
    w.show()
    yield w
    w.close()
    w.deleteLater()
    QtCore.QCoreApplication.sendPostedEvents(None, QtCore.QEvent.DeferredDelete)


def feed(w, *items):
    """Queue the items and run one tick."""
    for item in items:
        w.fifo.put(item)
    w.update()


def drawn(w, layer):
    x, y = w.plots[layer].getData()
    return x.tolist(), y.tolist()
