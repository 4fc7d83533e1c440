"""A run file and the writes that replace or add to what it holds, for the tests of writes that fail or are
killed (test_full_disk.py). Its child processes import it by path."""
import h5py
import numpy as np

from Vexil.Utils import hdfio

N = 10000


def make(fn):
    """Two sweep variables of N values and 100 points in LOG_0, LOG_1 with its sweep values only (a run that
    has not written a point yet), a text attribute and the code."""
    hdfio.create_basic(fn, {"a": [], "b": []}, ["p"])
    hdfio.vol_write(fn, {"a": np.arange(N) * 1.0, "b": np.arange(N) * 2.0}, "LOG_0")
    hdfio.data_write(fn, [list(np.arange(100.0))], ["p"], "LOG_0")
    hdfio.vol_write(fn, {"a": [0.0], "b": [0.0]}, "LOG_1")
    hdfio.set_attr(fn, "NOTE", "n" * 20000)
    hdfio.set_attr(fn, "FREE_CODE", "x = 1\n" * 3000)


# Each write stores more than it replaces, so that it needs space the file does not have; and what it changes.
WRITES = {
    "vol_write over a log": (lambda fn: hdfio.vol_write(
        fn, {"a": np.arange(N) + 0.5, "b": np.arange(N) - 0.5, "c": np.arange(2 * N) * 1.0}, "LOG_0"),
        ["LOG_0/VOLS/a", "LOG_0/VOLS/b", "LOG_0/VOLS/c"]),
    "vol_write of a new log": (lambda fn: hdfio.vol_write(fn, {"a": np.arange(2 * N) + 0.5, "b": [0.0]}, "LOG_2"),
                               ["LOG_2/VOLS/a", "LOG_2/VOLS/b"]),
    "data_write": (lambda fn: hdfio.data_write(fn, [list(np.arange(2 * N) + 0.25)], ["p"], "LOG_0"),
                   ["LOG_0/DATA/p"]),
    "data_write of a new log": (lambda fn: hdfio.data_write(fn, [list(np.arange(2 * N) + 0.25)], ["p"], "LOG_1"),
                                ["LOG_1/DATA/p"]),
    "set_attr over an attribute": (lambda fn: hdfio.set_attr(fn, "NOTE", "m" * 60000), ["@NOTE"]),
    "set_attr over the code": (lambda fn: hdfio.set_attr(fn, "FREE_CODE", "y = 2\n" * 10000),
                               ["@FREE_CODE", "@FREE_CODE_SIGNATURE"]),
}


def on_file(fn):
    """Every dataset and root attribute of the file as h5py reads it (after hdfio.load reads it whole)."""
    hdfio.load(fn)
    seen = {}
    with h5py.File(fn, "r") as f:
        f.visititems(lambda name, obj: seen.__setitem__(name, repr(obj[()].tolist()))
                     if isinstance(obj, h5py.Dataset) else None)
        for k, v in f.attrs.items():
            seen["@" + k] = v.decode() if isinstance(v, bytes) else str(v)
    return seen
