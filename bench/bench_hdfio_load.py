"""Loading a 100 MB run with hdfio.load against h5py reading the same
datasets, file in the page cache for both."""
import os
import statistics
import tempfile
import time

import h5py
import numpy as np

from Vexil.Utils import hdfio
from targets import sized

NX, NY, SAMPLES = sized(40, 4), sized(80, 8), 1024   # 3200 points on a 40 x 80 grid
TRACES, SCALARS = 4, 4                  # 4 traces of 1024 float64 per point: ~105 MB
REPEAT = sized(5, 2)


def write_run(fn):
    vols = {"x": list(np.linspace(0, 1, NX)), "y": list(np.linspace(-1, 1, NY))}
    names = ["tr%d" % i for i in range(TRACES)] + ["pt%d" % i for i in range(SCALARS)]
    hdfio.create_basic(fn, vols, names)
    hdfio.vol_write(fn, vols, "LOG_0")
    rng = np.random.default_rng(0)
    points, start, size = NX * NY, 0, 1        # the run engine writes after the first point, then every 100
    while start < points:
        n = min(size, points - start)
        chunk = [rng.normal(size=(n, SAMPLES)) for _ in range(TRACES)] + [list(rng.normal(size=n)) for _ in range(SCALARS)]
        hdfio.data_write(fn, chunk, names, "LOG_0")
        start, size = start + n, 100


def h5py_read(fn):
    out = {}
    with h5py.File(fn, "r") as f:
        out["CHANNEL_NAMES"] = [b.decode("ascii") for b in f["CHANNEL_NAMES"][()]]
        out["VOL_NAMES"] = [b.decode("ascii") for b in f["VOL_NAMES"][()]]
        for key in f:
            if key.startswith("LOG"):
                out[key] = {"VOLS": {k: v[()] for k, v in f[key]["VOLS"].items()},
                            "DATA": {k: v[()] for k, v in f[key]["DATA"].items()}}
    return out


def best(func, fn):
    times = []
    for _ in range(REPEAT):
        t0 = time.perf_counter()
        func(fn)
        times.append(time.perf_counter() - t0)
    return min(times), statistics.median(times)


def main():
    with tempfile.TemporaryDirectory() as d:
        fn = os.path.join(d, "DATA.hdf5")
        write_run(fn)
        mb = os.path.getsize(fn) / 1e6
        rec, ref = hdfio.load(fn), h5py_read(fn)   # also warms the page cache
        for k, v in ref["LOG_0"]["DATA"].items():
            assert np.array_equal(rec["LOG_0"]["DATA"][k], v)
        ours, base = best(hdfio.load, fn), best(h5py_read, fn)
    print("load a %.0f MB run (%d points, %d traces x %d + %d scalars), best/median of %d"
          % (mb, NX * NY, TRACES, SAMPLES, SCALARS, REPEAT))
    print("  hdfio.load (incl. grid arrays): %6.3f s / %6.3f s" % ours)
    print("  h5py reading the datasets    : %6.3f s / %6.3f s" % base)
    print("  ratio h5py/hdfio (best)      : %6.2f (>= 1: hdfio not slower)" % (base[0] / ours[0]))


if __name__ == "__main__":
    main()
