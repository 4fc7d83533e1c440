"""A run file is read from within itself: what it keeps or names elsewhere is never opened.

Each reading runs in a child process with a time bound, so a file that makes the
reader open a FIFO shows as a failure instead of hanging the test run.
"""
import os
import subprocess
import sys
import time

import h5py
import numpy as np
import pytest

from Vexil.Utils import hdfio

BOUND = 20  # seconds

CHILD = r"""
import contextlib, io, sys
from Vexil.Utils import hdfio
fn = sys.argv[1]
for call in ("load", "load_basic", "get_attr"):
    try:
        if call == "load":
            data = hdfio.load(fn)["LOG_0"]["DATA"]
            result = sorted((k, v.tolist()) for k, v in data.items())
        elif call == "load_basic":
            result = hdfio.load_basic(fn)
        else:
            result = hdfio.get_attr(fn, "IMPORTANT", None)
        print(call, "->", result)
    except Exception as e:
        print(call, "!!", type(e).__name__, e)
out = io.StringIO()
try:
    with contextlib.redirect_stdout(out):
        hdfio.print_tree(fn)
    print("tree ->", " ".join(out.getvalue().split()))
except Exception as e:
    print("tree !!", type(e).__name__, e)
"""

SECRET = np.full(4, 42.0)


def read_in_child(fn):
    """What each reader gives for `fn`, one line per reader, read in a child process."""
    try:
        proc = subprocess.run([sys.executable, "-c", CHILD, fn], capture_output=True, text=True, timeout=BOUND)
    except subprocess.TimeoutExpired:
        pytest.fail(f"reading {fn} did not end within {BOUND} s")
    assert proc.returncode == 0, proc.stderr
    return dict(line.split(" ", 1) for line in proc.stdout.splitlines())


@pytest.fixture
def beside(tmp_path):
    """A folder with what a foreign run may name beside its file: a FIFO, a file the
    user can read (raw doubles 42.0) and another run file with a dataset "s" of 42.0."""
    os.mkfifo(tmp_path / "fifo")
    (tmp_path / "secret").write_bytes(SECRET.tobytes())
    with h5py.File(tmp_path / "other.hdf5", "w") as f:
        f["s"] = SECRET
    return tmp_path


def run_with(folder, make_c):
    fn = str(folder / "DATA.hdf5")
    with h5py.File(fn, "w") as f:
        f["CHANNEL_NAMES"] = np.array([b"c", b"d"], "S128")
        f["VOL_NAMES"] = np.array([b"x"], "S128")
        f["LOG_0/VOLS/x"] = np.arange(4.0)
        f["LOG_0/DATA/d"] = np.arange(4.0)
        make_c(f, folder)
    return fn


def virtual(f, source):
    layout = h5py.VirtualLayout(shape=(4,), dtype="f8")
    layout[:] = h5py.VirtualSource(source, "s", shape=(4,))
    f.create_virtual_dataset("LOG_0/DATA/c", layout, fillvalue=-1)


OUTSIDE_DATA = {
    "external storage, a readable file": ("external storage", lambda f, d: f.create_dataset(
        "LOG_0/DATA/c", shape=(4,), dtype="f8", external=[(str(d / "secret"), 0, 32)])),
    "external storage, a FIFO": ("external storage", lambda f, d: f.create_dataset(
        "LOG_0/DATA/c", shape=(4,), dtype="f8", external=[(str(d / "fifo"), 0, 32)])),
    "virtual dataset, another run": ("virtual dataset", lambda f, d: virtual(f, str(d / "other.hdf5"))),
    "virtual dataset, a FIFO": ("virtual dataset", lambda f, d: virtual(f, str(d / "fifo"))),
}


@pytest.mark.parametrize("where, make_c", OUTSIDE_DATA.values(), ids=OUTSIDE_DATA.keys())
def test_data_stored_outside_is_refused(beside, where, make_c):
    got = read_in_child(run_with(beside, make_c))
    assert got["load"] == ('!! TypeError the dataset "/LOG_0/DATA/c" keeps its data outside the file'
                           f" ({where}); it is not read")
    # The rest of the file is read as usual; the listing names the dataset without reading it.
    assert got["load_basic"] == "-> (['c', 'd'], ['x'], ['LOG_0'])" and got["get_attr"] == "-> None"
    assert f'c: <dataset "c": data outside the file ({where}), not read>' in got["tree"]


OUTSIDE_LINKS = {
    "external link to a FIFO": lambda f, d: f.__setitem__("LOG_0/DATA/c", h5py.ExternalLink(str(d / "fifo"), "/s")),
    "external link to another run": lambda f, d: f.__setitem__(
        "LOG_0/DATA/c", h5py.ExternalLink(str(d / "other.hdf5"), "/s")),
    "soft link through an external link": lambda f, d: (
        f.__setitem__("LOG_0/DATA/e", h5py.ExternalLink(str(d / "other.hdf5"), "/")),
        f.__setitem__("LOG_0/DATA/c", h5py.SoftLink("/LOG_0/DATA/e/s"))),
}


@pytest.mark.parametrize("make_c", OUTSIDE_LINKS.values(), ids=OUTSIDE_LINKS.keys())
def test_links_leading_outside_are_listed_as_other(beside, make_c):
    got = read_in_child(run_with(beside, make_c))
    assert got["load"] == "-> [('d', [0.0, 1.0, 2.0, 3.0])]"
    assert "c: <other object>" in got["tree"]


def test_linked_log_is_not_a_log(beside):
    with h5py.File(beside / "other.hdf5", "a") as f:
        f["LOG_0/VOLS/x"] = SECRET
        f["LOG_0/DATA/d"] = SECRET
    fn = run_with(beside, lambda f, d: f.__setitem__("LOG_1", h5py.ExternalLink(str(d / "other.hdf5"), "/LOG_0")))
    got = read_in_child(fn)
    assert got["load_basic"] == "-> (['c', 'd'], ['x'], ['LOG_0'])"
    assert got["load"].startswith("-> [('d', [0.0, 1.0, 2.0, 3.0])]") and "LOG_1: <other object>" in got["tree"]


def test_linked_name_table_is_not_followed(beside):
    fn = str(beside / "DATA.hdf5")
    with h5py.File(fn, "w") as f:
        f["CHANNEL_NAMES"] = h5py.ExternalLink(str(beside / "fifo"), "/s")
        f["VOL_NAMES"] = np.array([b"x"], "S128")
    got = read_in_child(fn)
    assert got["load_basic"].startswith("!! ") and got["get_attr"] == "-> None"
    assert "CHANNEL_NAMES: <other object>" in got["tree"]


@pytest.mark.parametrize("as_link", [False, True], ids=["FIFO", "link to a FIFO"])
def test_data_file_swapped_for_a_fifo(tmp_path, as_link):
    fn = tmp_path / "DATA.hdf5"
    if as_link:
        os.mkfifo(tmp_path / "fifo")
        fn.symlink_to(tmp_path / "fifo")
    else:
        os.mkfifo(fn)
    got = read_in_child(str(fn))
    for call in ("load", "load_basic", "get_attr", "tree"):
        assert got[call].startswith("!! OSError Unable to open file (not a regular file"), got[call]


def test_data_stored_outside_is_refused_at_once_while_a_writer_is_at_work(beside, hold):
    """A refusal is what the file holds, not a write in progress: it is not tried again."""
    fn = run_with(beside, OUTSIDE_DATA["external storage, a readable file"][1])
    hold(fn, "lock")  # a writer holds the file for as long as this test reads it
    t0 = time.monotonic()
    with pytest.raises(TypeError, match=r"keeps its data outside the file \(external storage\); it is not read$"):
        hdfio.load_data(fn, "LOG_0")
    assert time.monotonic() - t0 < 1
