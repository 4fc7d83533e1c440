"""Matrix tables: loading a table of 100,000 rows.

`tableread.load_mtx_csv` is measured beside `numpy.loadtxt` on the same file
and beside the plain host route (the csv module, float() per cell and
numpy.array), in the same run; a ratio above 1 means the module is faster.
"""
import csv
import os
import random
import tempfile

import numpy as np

import Vexil.Utils.tableread as tr
from targets import sized, target
from timing import best_pair

rng = random.Random(5)
N = sized(100_000, 2_000)
PAIRS = sized(7, 2)
lines = ["calibration,freq,gain,phase,offset"]
for k in range(N):
    lines.append(f"{1e3 + k * 12.5!r},{rng.uniform(-20, 20)!r},{rng.uniform(-180, 180):.4f},{rng.gauss(0, 1e-3)!r}")
folder = tempfile.mkdtemp()
path = os.path.join(folder, "table.csv")
with open(path, "w") as f:
    f.write("\n".join(lines) + "\n")


def host_loadtxt():
    return np.loadtxt(path, delimiter=",", skiprows=1)


def host_csv():
    with open(path) as f:
        rows = list(csv.reader(f))
    return np.array([[float(c) for c in r] for r in rows[1:]])


mine = tr.load_mtx_csv(path)["calibration"]
assert mine.shape == (N, 4) and np.array_equal(mine, host_loadtxt()) and np.array_equal(mine, host_csv())


print(f"table: {N} rows x 4 values, {os.path.getsize(path) / 1e6:.1f} MB")
ok = True
for label, host in [("numpy.loadtxt", host_loadtxt), ("csv + float + np.array", host_csv)]:
    a, b = best_pair(lambda: tr.load_mtx_csv(path), host, PAIRS)
    ok &= b / a >= 0.95
    print(f"load_mtx_csv ours {a * 1e3:7.2f} ms   {label:22s} {b * 1e3:7.2f} ms   ratio x{b / a:.2f}")
target("load_mtx_csv not slower than the baselines", ok)
os.remove(path)
os.rmdir(folder)
