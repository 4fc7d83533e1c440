import os
import selectors
import subprocess
import sys
import textwrap

import pytest

from Vexil.Utils import hdfio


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


HOLDER = textwrap.dedent(
    """
    import sys, h5py
    f = h5py.File(sys.argv[1], sys.argv[2])
    print("held", flush=True)
    sys.stdin.read()
    f.close()
    """
)


class Holder:
    """A second process that keeps a file open with h5py until released."""

    def __init__(self, path, mode, timeout=20.0):
        self.proc = subprocess.Popen(
            [sys.executable, "-c", HOLDER, path, mode],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        sel = selectors.DefaultSelector()
        sel.register(self.proc.stdout, selectors.EVENT_READ)
        ready = sel.select(timeout)
        sel.close()
        line = self.proc.stdout.readline() if ready else ""
        if line.strip() != "held":
            self.release()
            raise RuntimeError("the holder did not open the file: " + self.proc.stderr.read())

    def release(self, timeout=20.0):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout)


@pytest.fixture
def hold():
    holders = []

    def start(path, mode="r"):
        h = Holder(path, mode)
        holders.append(h)
        return h

    yield start
    for h in holders:
        h.release()
