"""Loading a 100 MB run with hdfio.load against h5py reading the same
datasets, file in the page cache for both: paired rounds (hdfio, then h5py,
on the same warm file), judged by the median of the rounds' ratios, which
holds still where the best of either drifts with the machine's load."""
import os
import statistics
import tempfile
import time

import h5py
import numpy as np

from Vexil.Utils import hdfio
from targets import sized, target

NX, NY, SAMPLES = sized(40, 4), sized(80, 8), 1024   # 3200 points on a 40 x 80 grid
TRACES, SCALARS = 4, 4                  # 4 traces of 1024 float64 per point: ~105 MB
ROUNDS = sized(9, 2)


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


def paired_rounds(fn):
    """(hdfio's time, h5py's time) of each round, hdfio first, on the same warm file."""
    rounds = []
    for _ in range(ROUNDS):
        t0 = time.perf_counter()
        hdfio.load(fn)
        t1 = time.perf_counter()
        h5py_read(fn)
        rounds.append((t1 - t0, time.perf_counter() - t1))
    return rounds


def main():
    with tempfile.TemporaryDirectory() as d:
        fn = os.path.join(d, "DATA.hdf5")
        write_run(fn)
        mb = os.path.getsize(fn) / 1e6
        rec, ref = hdfio.load(fn), h5py_read(fn)   # also warms the page cache
        for k, v in ref["LOG_0"]["DATA"].items():
            assert np.array_equal(rec["LOG_0"]["DATA"][k], v)
        rounds = paired_rounds(fn)
    ours = statistics.median(a for a, _ in rounds)
    base = statistics.median(b for _, b in rounds)
    ratio = statistics.median(b / a for a, b in rounds)
    print("load a %.0f MB run (%d points, %d traces x %d + %d scalars), %d paired rounds"
          % (mb, NX * NY, TRACES, SAMPLES, SCALARS, ROUNDS))
    print("  hdfio.load (incl. grid arrays): %6.3f s (median)" % ours)
    print("  h5py reading the datasets    : %6.3f s (median)" % base)
    print("  ratio h5py/hdfio             : %6.2f (median of rounds: %s)"
          % (ratio, " ".join("%.2f" % (b / a) for a, b in rounds)))
    target("hdfio.load >= 1.0x h5py (median of paired rounds)", ratio >= 1.0)


if __name__ == "__main__":
    main()
