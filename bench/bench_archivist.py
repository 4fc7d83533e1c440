"""The record browser: listing a folder of 1,000 run folders (every tenth with
data, every fiftieth important) and opening a 100 MB run, against os.scandir
and h5py doing the same reads. Qt runs offscreen.

Loading and opening the run are judged against h5py on the median of
per-pair ratios (each pair the browser's step and h5py's back to back, in
alternating order), which holds still from run to run where the ratio of two
best times drifts with the load of the moment.

Large buffers are given fresh memory at each allocation, on both sides (see
fresh_memory_for_large_buffers): a third of a load is the first touch of the
memory its arrays fill, and whether a load finds pages that the previous one
freed otherwise depends on what ran before it.
"""
import ctypes
import os
import statistics
import sys
import tempfile
import time

os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")

import h5py
import numpy as np
from PyQt5 import QtWidgets

app = QtWidgets.QApplication.instance() or QtWidgets.QApplication([])

from Vexil.DataView import archivist  # noqa: E402
from Vexil.Utils import hdfio  # noqa: E402
from targets import sized, target  # noqa: E402
from timing import pair_ratios  # noqa: E402

FOLDERS, REPEAT, PAIRS, WARMUP = sized(1000, 50), sized(5, 2), sized(21, 2), sized(5, 1)
NX, NY, SAMPLES, TRACES, SCALARS = sized(40, 4), sized(80, 8), 1024, 4, 4  # ~105 MB


def fresh_memory_for_large_buffers():
    """Make the C allocator map every block of 1 MB or more afresh and return
    it to the system when freed. By default glibc moves that threshold as
    blocks come and go, so that a 26 MB array is served either from pages a
    previous load freed or from new pages, by the order of what ran before:
    one side or the other won pairs by that alone (ratios x0.8 to x1.6 from
    run to run)."""
    M_MMAP_THRESHOLD = -3  # malloc.h
    try:
        set_option = ctypes.CDLL(None).mallopt
    except (OSError, AttributeError):
        print("(no mallopt here: large buffers come from memory as the allocator decides)")
        return
    if not set_option(M_MMAP_THRESHOLD, 1 << 20):
        print("(mallopt refused: large buffers come from memory as the allocator decides)")


def small_run(fn, important):
    vols = {"x": [0.0, 1.0, 2.0]}
    hdfio.create_basic(fn, vols, ["I"])
    hdfio.vol_write(fn, vols, "LOG_0")
    hdfio.data_write(fn, [[1.0, 2.0, 3.0]], ["I"], "LOG_0")
    if important:
        hdfio.set_attr(fn, hdfio.IMPORTANT, True)


def big_run(fn):
    vols = {"x": list(np.linspace(0, 1, NX)), "y": list(np.linspace(-1, 1, NY))}
    names = ["tr%d" % i for i in range(TRACES)] + ["pt%d" % i for i in range(SCALARS)]
    hdfio.create_basic(fn, vols, names)
    hdfio.vol_write(fn, vols, "LOG_0")
    rng = np.random.default_rng(0)
    start = 0
    while start < NX * NY:
        n = min(400, NX * NY - start)
        hdfio.data_write(fn, [rng.normal(size=(n, SAMPLES)) for _ in range(TRACES)]
                         + [list(rng.normal(size=n)) for _ in range(SCALARS)], names, "LOG_0")
        start += n
    hdfio.set_attr(fn, hdfio.FREE_CODE, "plt.plot(W['LOG_0']['DATA_dim']['pt0'][0])\n")


def scandir_listing(path):
    """What a rebuild reads, done with os.scandir and h5py: names newest first, data files, flags."""
    entries = sorted(os.scandir(path), key=lambda e: e.stat().st_mtime, reverse=True)
    out = []
    for e in entries:
        if not e.is_dir():
            continue
        flag = None
        for f in os.scandir(e.path):
            if f.name == "DATA.hdf5" and f.is_file():
                with h5py.File(f.path, "r") as h:
                    flag = bool(h.attrs.get("IMPORTANT", False))
        out.append((e.name, flag))
    return out


def h5py_read(fn):
    """A run read with h5py: every dataset of its logs, the name tables and the stored code."""
    with h5py.File(fn, "r") as f:
        data = {k: {g: {n: d[()] for n, d in f[k][g].items()} for g in f[k]} for k in f if k.startswith("LOG")}
        names = f["CHANNEL_NAMES"][()], f["VOL_NAMES"][()]
        code = f.attrs.get("FREE_CODE", "")
    return data, names, code


def h5py_open(fn, fig):
    """What opening a run does, with h5py and a plain figure: two reads, the stored plot drawn."""
    h5py_read(fn)
    data, _, _ = h5py_read(fn)
    ax = fig.axes[0]
    ax.cla()
    ax.plot(data["LOG_0"]["DATA"]["pt0"][:NY])
    fig.canvas.draw()


def timed(func, *args):
    times = []
    for _ in range(REPEAT):
        t0 = time.perf_counter()
        func(*args)
        times.append(time.perf_counter() - t0)
    return min(times), statistics.median(times)


def main():
    fresh_memory_for_large_buffers()
    with tempfile.TemporaryDirectory() as d:
        for i in range(FOLDERS):
            folder = os.path.join(d, "run_%04d" % i)
            os.mkdir(folder)
            if i % 10 == 0:
                small_run(os.path.join(folder, "DATA.hdf5"), important=i % 50 == 0)
        os.chdir(d)
        w = archivist.Archivist()
        assert w.log_list.count() == FOLDERS + 1
        ours = timed(w.fresh_log_list)
        base = timed(scandir_listing, d)
        print("list %d folders (%d runs, %d important), best/median of %d"
              % (FOLDERS, FOLDERS // 10, FOLDERS // 50, REPEAT))
        print("  fresh_log_list            : %6.3f s / %6.3f s" % ours)
        print("  os.scandir + h5py flags   : %6.3f s / %6.3f s" % base)
        print("  ratio baseline/browser    : %6.2f (>= 1: browser not slower)" % (base[0] / ours[0]))
        target("listing (median) < 1 s", ours[1] < 1.0)

        big = os.path.join(d, "big")
        os.mkdir(big)
        fn = os.path.join(big, "DATA.hdf5")
        big_run(fn)
        mb = os.path.getsize(fn) / 1e6
        w.fresh_log_list()
        item = None
        for i in range(w.log_list.count()):
            if w.log_list.item(i).text() == "big":
                item = w.log_list.item(i)
        from matplotlib.backends.backend_agg import FigureCanvasAgg
        from matplotlib.figure import Figure

        fig = Figure(figsize=(5, 3), tight_layout=True)
        FigureCanvasAgg(fig)
        fig.add_subplot(111)
        out = sys.stdout
        sys.stdout = open(os.devnull, "w")  # the "load data" lines
        try:
            # The page cache, and first openings that run slower (three are
            # not enough at times).
            for _ in range(WARMUP):
                w.hit_action(item)
                h5py_open(fn, fig)
            load = pair_ratios(w.load_data, lambda: h5py_read(fn), PAIRS)
            opening = pair_ratios(lambda: w.hit_action(item), lambda: h5py_open(fn, fig), PAIRS)
        finally:
            sys.stdout.close()
            sys.stdout = out
        print("open a %.0f MB run (%d points, %d traces x %d + %d scalars), best/median of %d pairs"
              % (mb, NX * NY, TRACES, SAMPLES, SCALARS, PAIRS))
        for (ours, base, ratios), what, ours_label, base_label in (
                (load, "load_data", "load_data", "h5py reading it"),
                (opening, "opening", "opening it (2 loads, code, redraw)", "h5py twice + the plot on a figure")):
            q1, med, q3 = statistics.quantiles([1 / r for r in ratios], n=4)
            print("  %-36s: %6.3f s / %6.3f s" % (ours_label, min(ours), statistics.median(ours)))
            print("  %-36s: %6.3f s / %6.3f s" % (base_label, min(base), statistics.median(base)))
            print("  %-36s: %6.2f (quartiles %.2f-%.2f; >= 1: browser not slower)"
                  % ("ratio h5py / %s (median of pairs)" % what, med, q1, q3))
            target("%s against h5py >= 1.0 (median of pair ratios)" % what, med >= 1.0)
        w.deleteLater()


if __name__ == "__main__":
    main()
