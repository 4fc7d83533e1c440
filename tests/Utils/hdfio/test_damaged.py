"""Files that declare far more than they store are refused before anything is read."""
import os
import subprocess
import sys

import h5py
import numpy as np
import pytest

from Vexil.Utils import hdfio

# The reading runs in a child with 2 GiB of address space, so a reader that
# fills what the file only declares fails there instead of exhausting memory.
CHILD = r"""
import resource, sys, time
resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))
from Vexil.Utils import hdfio
start = time.monotonic()
try:
    hdfio.load(sys.argv[1])
    print("loaded")
except Exception as e:
    print(type(e).__name__, e)
print(time.monotonic() - start)
"""


def load_bounded(fn):
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    try:
        proc = subprocess.run([sys.executable, "-c", CHILD, fn], capture_output=True, text=True, timeout=30, env=env)
    except subprocess.TimeoutExpired:
        pytest.fail("load did not end within 30 s")
    assert proc.returncode == 0, proc.stderr
    outcome, seconds = proc.stdout.splitlines()
    return outcome, float(seconds)


def names(f, vol_names=np.array([b"x"], "S128")):
    f["CHANNEL_NAMES"] = np.array([b"c"], "S128")
    f["VOL_NAMES"] = vol_names
    f["LOG_0/VOLS/x"] = np.arange(4.0)


def unstored_names(f):
    f["CHANNEL_NAMES"] = np.array([b"c"], "S128")
    f.create_dataset("VOL_NAMES", shape=(2**24,), dtype="S128")  # declared, never written
    f["LOG_0/VOLS/x"] = np.arange(4.0)


def sparse_channel(f, rows=2**24, stored=6):
    names(f)
    ds = f.create_dataset("LOG_0/DATA/c", shape=(rows,), chunks=(1,), dtype="f8")
    ds[:stored] = np.arange(stored, dtype="f8")


@pytest.mark.parametrize(
    "make, message",
    [
        (unstored_names, 'the dataset "/VOL_NAMES" declares 16777216 entries (2147483648 bytes) but stores 0 bytes'),
        (sparse_channel, 'the dataset "/LOG_0/DATA/c" spans 16777216 chunks but stores 6 of them'),
    ],
    ids=["name table never stored", "channel of 16.7 M chunks with 6 stored"],
)
def test_file_claiming_far_more_than_it_holds_is_refused(fn, make, message):
    with h5py.File(fn, "w") as f:
        make(f)
    assert os.path.getsize(fn) < 16 * 1024
    outcome, seconds = load_bounded(fn)
    assert outcome == f"ValueError {message}; it is not read"
    assert seconds < 1


def package_run(fn):
    hdfio.create_basic(fn, {"x": list(range(9))}, ["c"])
    hdfio.vol_write(fn, {"x": list(range(9))}, "LOG_0")
    for chunk in ([0.0, 1.0, 2.0, 3.0], [4.0], [5.0, 6.0]):  # grown twice, its last chunk unfinished
        hdfio.data_write(fn, [chunk], ["c"], "LOG_0")


def h5py_run(make):
    def write(fn):
        with h5py.File(fn, "w") as f:
            make(f)
    return write


def compressed_names(f):
    f.create_dataset("CHANNEL_NAMES", data=np.array([b"c"] * 40, "S128"), chunks=(16,), compression="gzip")
    f["VOL_NAMES"] = np.array([], "S128")


@pytest.mark.parametrize(
    "write, channels, points",
    [
        (package_run, 1, 7),
        (h5py_run(compressed_names), 40, None),  # stores fewer bytes than it declares, every chunk of it
        (h5py_run(lambda f: sparse_channel(f, rows=2**16 + 6)), 1, 2**16 + 6),  # 2**16 chunks never written
        (h5py_run(lambda f: sparse_channel(f, rows=2**16 + 10, stored=2**16 + 10)), 1, 2**16 + 10),
    ],
    ids=["package writer", "compressed name table", "2**16 unstored chunks", "many chunks, all stored"],
)
def test_honest_files_still_open(fn, write, channels, points):
    write(fn)
    rec = hdfio.load(fn)
    assert rec["CHANNEL_NAMES"] == ["c"] * channels
    if points is not None:
        c = rec["LOG_0"]["DATA"]["c"]
        assert len(c) == points and c[:3].tolist() == [0.0, 1.0, 2.0]
