import os
import sys

import pytest

from Vexil.Utils import hdfio

TESTS = os.path.normpath(os.path.join(os.path.dirname(__file__), os.pardir, os.pardir))
if TESTS not in sys.path:
    sys.path.append(TESTS)
from file_holders import hold  # noqa: E402,F401  (the fixture of files held by another process)


@pytest.fixture
def fn(tmp_path):
    """Path of a data file in a fresh run folder (not created yet)."""
    return str(tmp_path / "DATA.hdf5")


@pytest.fixture
def run_file(fn):
    """A file as a run prepares it: sweep x (3 values) and y (4 values), channels I and V."""
    hdfio.create_basic(fn, {"x": [0, 1, 2], "y": [0.0, 0.1, 0.2, 0.3]}, ["I", "V"])
    hdfio.vol_write(fn, {"x": [0, 1, 2], "y": [0.0, 0.1, 0.2, 0.3]}, "LOG_0")
    return fn
