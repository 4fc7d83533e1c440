"""Crash safety of the chunked writer: a process appending with data_write is
killed (SIGKILL) at random moments; each file is then opened again.

For every trial: is the file readable (by h5py and by hdfio.load), and does
every channel hold the same whole number of points, in order, without
duplicates? The baseline, in the same run: the same appends made with h5py
(the HDF5 library's default file driver), killed the same way.
Run with the package's interpreter: .venv/bin/python bench/crash_hdfio.py
"""
import os
import random
import signal
import subprocess
import sys
import tempfile
import textwrap
import time

import h5py
import numpy as np

from Vexil.Utils import hdfio

TRIALS = 50
SCALARS, SAMPLES = 10, 64
NAMES = ["tr"] + ["ch%d" % i for i in range(SCALARS)]

CHILD = textwrap.dedent(
    """
    import random, sys
    import numpy as np
    import h5py
    from Vexil.Utils import hdfio
    fn, seed, how = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    names = %r


    def with_h5py(fn, chunk, names, log_key):
        with h5py.File(fn, "a") as f:
            data = f.require_group(log_key).require_group("DATA")
            for name, values in zip(names, chunk):
                values = np.asarray(values)
                if name not in data:
                    data.create_dataset(name, shape=(0,) + values.shape[1:], maxshape=(None,) + values.shape[1:],
                                        chunks=values.shape, dtype=values.dtype)
                ds = data[name]
                n = ds.shape[0]
                ds.resize(n + len(values), axis=0)
                ds[n:] = values


    write = hdfio.data_write if how == "hdfio" else with_h5py
    rng = random.Random(seed)
    done, size = 0, 1                       # first write after the first point, as a run does
    print("writing", flush=True)
    while True:
        idx = np.arange(done, done + size, dtype=float)
        chunk = [np.repeat(idx[:, None], %d, axis=1)] + [list(idx + 0) for _ in range(%d)]
        write(fn, chunk, names, "LOG_0")
        done, size = done + size, rng.randint(1, 50)
    """
) % (NAMES, SAMPLES, SCALARS)


def check(fn):
    """(readable, consistent, points) of a file after the kill."""
    try:
        with h5py.File(fn, "r") as f:
            data = f["LOG_0/DATA"] if "DATA" in f["LOG_0"] else {}
            series = {k: data[k][()] for k in NAMES if k in data}
        rec = hdfio.load(fn)["LOG_0"]["DATA"]
    except Exception as e:  # noqa: BLE001 - any failure to read counts
        return False, False, repr(e)
    if not series:
        return True, True, 0  # killed before the first write finished: nothing half-written
    lengths = {len(v) for v in series.values()}
    if len(series) != len(NAMES) or len(lengths) != 1:
        return True, False, {k: len(v) for k, v in series.items()}
    n = lengths.pop()
    want = np.arange(n, dtype=float)
    ok = all(np.array_equal(v if v.ndim == 1 else v[:, 0], want) for v in series.values())
    ok = ok and all(np.array_equal(rec[k], series[k]) for k in NAMES)
    return True, ok, n


def trial(folder, i, rng, how):
    fn = os.path.join(folder, "DATA_%s_%d.hdf5" % (how, i))
    hdfio.create_basic(fn, {"x": list(range(10**6))}, NAMES)
    hdfio.vol_write(fn, {"x": list(range(10**6))}, "LOG_0")
    child = subprocess.Popen([sys.executable, "-c", CHILD, fn, str(i), how], stdout=subprocess.PIPE, text=True)
    try:
        if child.stdout.readline().strip() != "writing":
            raise RuntimeError("the writer did not start")
        time.sleep(rng.uniform(0.0, 0.4))
        child.send_signal(signal.SIGKILL)
    finally:
        child.kill()
        child.wait(10)
    return check(fn)


def run(how, folder):
    rng = random.Random(2024)
    readable = consistent = 0
    failures = []
    for i in range(TRIALS):
        r, c, info = trial(folder, i, rng, how)
        readable += r
        consistent += c
        if not c:
            failures.append((i, info))
    return readable, consistent, failures


def main():
    t0 = time.perf_counter()
    with tempfile.TemporaryDirectory() as folder:
        ours = run("hdfio", folder)
        base = run("h5py", folder)
    print("SIGKILL during appends, %d trials each (%.0f s)" % (TRIALS, time.perf_counter() - t0))
    print("                                     hdfio.data_write   h5py baseline")
    print("  readable files                   : %7d / %d     %7d / %d" % (ours[0], TRIALS, base[0], TRIALS))
    print("  every channel: same whole number")
    print("  of points, in order, no doubles  : %7d / %d     %7d / %d" % (ours[1], TRIALS, base[1], TRIALS))
    print("  ratio of consistent files        : %7.2f" % (ours[1] / max(base[1], 1)))
    for label, (_, _, failures) in (("hdfio", ours), ("h5py", base)):
        for i, info in failures:
            print("  %s trial %d: %s" % (label, i, info))


if __name__ == "__main__":
    main()
