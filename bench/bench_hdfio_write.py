"""Appending 100,000 points of 10 scalar channels in chunks of 100, each call
opening and closing the file: hdfio.data_write against h5py doing the same."""
import os
import tempfile
import time

import h5py
import numpy as np

from Vexil.Utils import hdfio
from targets import sized

POINTS, CHUNK, CHANNELS = sized(100_000, 2_000), 100, 10
NAMES = ["ch%d" % i for i in range(CHANNELS)]


def chunks():
    rng = np.random.default_rng(0)
    block = rng.normal(size=(CHANNELS, POINTS))
    for start in range(0, POINTS, CHUNK):
        # the run engine's buffer: one list of values per channel
        yield [list(block[c, start:start + CHUNK]) for c in range(CHANNELS)]


def with_hdfio(fn):
    hdfio.create_basic(fn, {"x": list(range(POINTS))}, NAMES)
    t0 = time.perf_counter()
    for chunk in chunks():
        hdfio.data_write(fn, chunk, NAMES, "LOG_0")
    return time.perf_counter() - t0


def with_h5py(fn):
    with h5py.File(fn, "w") as f:
        f["VOL_NAMES"] = np.array([b"x"], "S128")
        f["CHANNEL_NAMES"] = np.array([n.encode() for n in NAMES], "S128")
    t0 = time.perf_counter()
    for chunk in chunks():
        with h5py.File(fn, "a") as f:
            data = f.require_group("LOG_0").require_group("DATA")
            for name, values in zip(NAMES, chunk):
                values = np.asarray(values)
                if name not in data:
                    data.create_dataset(name, shape=(0,), maxshape=(None,), chunks=(len(values),), dtype=np.float64)
                ds = data[name]
                n = ds.shape[0]
                ds.resize((n + len(values),))
                ds[n:] = values
    return time.perf_counter() - t0


def main():
    with tempfile.TemporaryDirectory() as d:
        ours = with_hdfio(os.path.join(d, "ours.hdf5"))
        base = with_h5py(os.path.join(d, "base.hdf5"))
        with h5py.File(os.path.join(d, "ours.hdf5"), "r") as a, h5py.File(os.path.join(d, "base.hdf5"), "r") as b:
            for name in NAMES:
                assert np.array_equal(a["LOG_0/DATA"][name][()], b["LOG_0/DATA"][name][()])
    print("append %d points x %d channels, chunks of %d (%d calls)" % (POINTS, CHANNELS, CHUNK, POINTS // CHUNK))
    print("  hdfio.data_write : %9.0f points/s  (%.2f s)" % (POINTS / ours, ours))
    print("  h5py baseline    : %9.0f points/s  (%.2f s)" % (POINTS / base, base))
    print("  ratio hdfio/h5py : %9.2f x faster" % (base / ours))


if __name__ == "__main__":
    main()
