import os
import sys

os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")
# The helpers module, also for the plotter's spawned process (which takes
# this process's sys.path).
sys.path.insert(0, os.path.dirname(__file__))

import pytest
from PyQt5 import QtCore, QtWidgets

from Vexil.Utils import livescope as L
from livescope_helpers import Feed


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

