"""Appending 100,000 points of 10 scalar channels in chunks of 100, each call
opening and closing the file: hdfio.data_write against h5py doing the same,
over paired rounds. Then what a write costs beside the caller's arrays,
whatever the file's size: the peak memory added by create_basic over a large
file and by a large first write into a new file, and the bytes that a
vol_write of a new log into a file of 12 runs writes (file and journal)."""
import os
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time

import h5py
import numpy as np

from Vexil.Utils import hdfio
from targets import sized, target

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


def paired_rounds(folder, rounds):
    """Per round, hdfio and h5py on fresh files back to back, in alternating order: (ours, base) times."""
    times = []
    for i in range(rounds):
        pair = {}
        for who in (["ours", "base"] if i % 2 == 0 else ["base", "ours"]):
            fn = os.path.join(folder, "%s%d.hdf5" % (who, i))
            pair[who] = with_hdfio(fn) if who == "ours" else with_h5py(fn)
        times.append((pair["ours"], pair["base"]))
    return times


# The peak memory (KiB) that one call adds to a process of its own, beside what the process held before it
# (its arrays included): argv[1] "over" (create_basic over the file argv[2]) or "new" (a first write of
# argv[3] float64 values into the new file argv[2]).
PEAK = textwrap.dedent("""
    import resource, sys
    import numpy as np
    from Vexil.Utils import hdfio
    how, fn, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
    values = np.arange(float(n))
    hdfio.create_basic(fn + ".warm", {"w": [1.0]}, ["q"])  # the library's own start-up, before measuring
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    if how == "over":
        hdfio.create_basic(fn, {"w": [1.0, 2.0]}, ["q", "r"])
    else:
        hdfio.vol_write(fn, {"x": values}, "LOG_0")
    print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before)
""")


def peak_added(how, fn, n):
    done = subprocess.run([sys.executable, "-c", PEAK, how, fn, str(n)], capture_output=True, text=True,
                          check=True, timeout=600)
    return int(done.stdout) / 1024


def bytes_written(call):
    """Bytes the process handed to write calls during `call` (the file's and the journal's)."""
    def wchar():
        with open("/proc/self/io") as f:
            return next(int(line.split()[1]) for line in f if line.startswith("wchar:"))
    before = wchar()
    call()
    return wchar() - before


def main():
    rounds = sized(7, 1)
    with tempfile.TemporaryDirectory() as d:
        times = paired_rounds(d, rounds)
        with h5py.File(os.path.join(d, "ours0.hdf5"), "r") as a, h5py.File(os.path.join(d, "base0.hdf5"), "r") as b:
            for name in NAMES:
                assert np.array_equal(a["LOG_0/DATA"][name][()], b["LOG_0/DATA"][name][()])
    ours = statistics.median(t[0] for t in times)
    base = statistics.median(t[1] for t in times)
    ratio = statistics.median(b / a for a, b in times)
    print("append %d points x %d channels, chunks of %d (%d calls), %d paired rounds"
          % (POINTS, CHANNELS, CHUNK, POINTS // CHUNK, rounds))
    print("  hdfio.data_write : %9.0f points/s  (%.2f s, median)" % (POINTS / ours, ours))
    print("  h5py baseline    : %9.0f points/s  (%.2f s, median)" % (POINTS / base, base))
    print("  ratio hdfio/h5py : %9.2f x faster (median of rounds: %s)"
          % (ratio, ", ".join("%.2f" % (b / a) for a, b in times)))
    target("hdfio.data_write >= 2x h5py (median of paired rounds)", ratio >= 2)

    big_mb, first_mb = sized(200, 8), sized(64, 4)
    with tempfile.TemporaryDirectory() as d:
        over = os.path.join(d, "big.hdf5")
        hdfio.create_basic(over, {"x": []}, ["p"])
        hdfio.vol_write(over, {"x": np.arange(big_mb * 2 ** 20 / 8)}, "LOG_0")
        size = os.path.getsize(over) / 2 ** 20
        over_peak = peak_added("over", over, 1)
        first_peak = peak_added("new", os.path.join(d, "new.hdf5"), first_mb * 2 ** 20 // 8)
        twelve = os.path.join(d, "twelve.hdf5")
        hdfio.create_basic(twelve, {"v00": [], "v01": []}, ["p"])
        for i in range(12):
            hdfio.vol_write(twelve, {"v00": np.arange(5.0) + i, "v01": np.arange(5.0) + i}, "LOG_%d" % i)
            hdfio.data_write(twelve, [list(np.arange(5.0) * i)], ["p"], "LOG_%d" % i)
        new_log = bytes_written(
            lambda: hdfio.vol_write(twelve, {"v00": np.arange(7.0), "v01": np.arange(7.0) - 1}, "LOG_12"))
    print("what a write costs beside the caller's arrays")
    print("  create_basic over a %.0f MB file : %6.1f MB more at its peak" % (size, over_peak))
    print("  a %d MB first write, new file    : %6.1f MB more at its peak" % (first_mb, first_peak))
    print("  vol_write of a new log, 12 runs  : %6.1f KB written (file and journal)" % (new_log / 1024))
    target("create_basic over a %d MB file adds <= 16 MB at its peak" % big_mb, over_peak <= 16)
    target("a %d MB first write into a new file adds <= 16 MB at its peak" % first_mb, first_peak <= 16)
    target("vol_write of a new log into a file of 12 runs writes <= 8 KB", new_log <= 8 * 1024)


if __name__ == "__main__":
    main()
