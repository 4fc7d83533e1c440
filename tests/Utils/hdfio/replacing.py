"""A run file and the writes that replace or add to what it holds, for the tests of writes that fail or are
killed (test_full_disk.py, test_journal.py). Its child processes import it by path."""
import os
import shutil
import subprocess
import sys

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


def runs(fn, n, sweep=2, length=5):
    """A run file holding `n` runs (LOG_0, LOG_1, ...), each with `sweep` sweep variables of `length` values
    and 5 points of channel p."""
    names = ["v%02d" % i for i in range(sweep)]
    hdfio.create_basic(fn, {v: [] for v in names}, ["p"])
    for i in range(n):
        hdfio.vol_write(fn, {v: np.arange(float(length)) + i for v in names}, "LOG_%d" % i)
        hdfio.data_write(fn, [list(np.arange(5.0) * i)], ["p"], "LOG_%d" % i)


def new_values(sweep, length=7):
    return {"v%02d" % i: np.arange(float(length)) - i for i in range(sweep)}


def runs_and_a_new_log(fn):
    """12 runs, and LOG_12 with its sweep values only."""
    runs(fn, 12)
    hdfio.vol_write(fn, new_values(2), "LOG_12")


# Each call of hdfio that writes a file, on a file laid out as a run leaves it: (make the file, the call).
CALLS = {
    **{"vol_write of a new log, %d runs" % n: (lambda fn, n=n: runs(fn, n),
                                               lambda fn, n=n: hdfio.vol_write(fn, new_values(2), "LOG_%d" % n))
       for n in (1, 4, 5, 8, 10, 12)},
    **{"vol_write over a log of %d sweep variables" % m: (
        lambda fn, m=m: runs(fn, 1, m, length=2), lambda fn, m=m: hdfio.vol_write(fn, new_values(m, 3), "LOG_0"))
       for m in (3, 12)},
    "vol_write over a log, large": (make, WRITES["vol_write over a log"][0]),
    "data_write, a log's first": (runs_and_a_new_log,
                                  lambda fn: hdfio.data_write(fn, [list(np.arange(9.0))], ["p"], "LOG_12")),
    "data_write, an append": (lambda fn: runs(fn, 12),
                              lambda fn: hdfio.data_write(fn, [list(np.arange(9.0))], ["p"], "LOG_11")),
    "set_attr over an attribute": (make, WRITES["set_attr over an attribute"][0]),
    "set_attr over the code": (make, WRITES["set_attr over the code"][0]),
    "create_basic over a file of 12 runs": (lambda fn: runs(fn, 12),
                                            lambda fn: hdfio.create_basic(fn, {"w": [1.0, 2.0]}, ["q", "r"])),
    "create_basic into an empty file": (lambda fn: open(fn, "wb").close(),
                                        lambda fn: hdfio.create_basic(fn, {"w": [1.0, 2.0]}, ["q", "r"])),
}


def state(fn):
    """What the file holds (on_file), or "empty" for a file that reads as empty (once hdfio opened it)."""
    try:
        return on_file(fn)
    except OSError:
        if os.path.getsize(fn) == 0:
            return "empty"
        raise


HERE = os.path.dirname(os.path.abspath(__file__))

# The call of CALLS named argv[2] on the file argv[1]; a write the disk refused ends it with the error number
# on stdout and status 3.
CALL = ("import sys; sys.path.insert(0, sys.argv[3]); import replacing\n"
        "try:\n    replacing.CALLS[sys.argv[2]][1](sys.argv[1])\n"
        "except OSError as e:\n    print(e.errno); sys.exit(3)")


def need_strace():
    """Skips a test where strace cannot fail a writer's chosen write."""
    import pytest
    if shutil.which("strace") is None or subprocess.run(["strace", "-o", "/dev/null", "true"]).returncode != 0:
        pytest.skip("strace kills the writer at a chosen write, where it may trace")


def writes_of(fn, name):
    """How many pwrite64 calls the call `name` makes on `fn` (which it changes)."""
    log = fn + ".strace"
    subprocess.run(["strace", "-f", "-o", log, "-e", "trace=pwrite64", sys.executable, "-c", CALL, fn, name, HERE],
                   check=True, capture_output=True, timeout=120)
    with open(log) as f:
        return sum("pwrite64(" in line for line in f)


def call_failing(fn, name, k, inject):
    """The call `name` on `fn` in a child process whose k-th pwrite64 gets `inject` ("signal=KILL",
    "error=ENOSPC"): the finished process."""
    return subprocess.run(["strace", "-f", "-o", "/dev/null", "-e", "trace=pwrite64",
                           "-e", "inject=pwrite64:%s:when=%d" % (inject, k), sys.executable, "-c", CALL, fn, name,
                           HERE], capture_output=True, text=True, timeout=120)


# The makes of a new file: (what makes it, the channels it then holds, or None).
NEW_FILES = {
    "create_basic": (lambda fn: hdfio.create_basic(fn, {"w": [1.0, 2.0]}, ["q", "r"]), ["q", "r"]),
    "vol_write": (lambda fn: hdfio.vol_write(fn, {"w": [1.0, 2.0]}, "LOG_0"), None),
}


def killed_at_last_write(fn, name, n):
    """The call `name` on `fn` killed at its last file write, the n-th (marking its journal empty): the whole
    write on file, its journal hot."""
    import signal
    done = call_failing(fn, name, n, "signal=KILL")
    assert done.returncode == -signal.SIGKILL, done.stderr


def killed_at(fn, name, pick=lambda n: n, torn=False):
    """Makes the file of the call `name` at `fn` and kills the call at its file write `pick(n)` of its n (by
    default its last, which marks its journal empty: the whole write on file, its journal hot), the n counted on
    a file made the same way beside it (which goes again). With `torn`, that write is cut short as a fatal
    signal cuts it (call_torn): the first write from `pick(n)` on that goes to the data file. What the file held
    before, and n."""
    import signal
    make, _ = CALLS[name]
    make(fn)
    before = on_file(fn)
    probe = fn + ".probe"
    make(probe)
    n = writes_of(probe, name)
    folder, base = os.path.split(probe)
    for left in (probe, probe + ".strace", os.path.join(folder, "." + base + ".journal")):
        if os.path.lexists(left):
            os.remove(left)
    if torn:
        with open(fn, "rb") as f:
            raw = f.read()
        for k in range(pick(n), n):
            done, was_torn = call_torn(fn, name, k, raw)
            assert done.returncode == -signal.SIGKILL, done.stderr
            if was_torn:
                return before, n
            with open(fn, "wb") as f:  # a journal's write, not the file's: the file as it was, for the next
                f.write(raw)
            os.truncate(os.path.join(folder, "." + os.path.basename(fn) + ".journal"), 0)
        raise AssertionError("no write of the call after %d of %d went to the file" % (pick(n), n))
    done = call_failing(fn, name, pick(n), "signal=KILL")
    assert done.returncode == -signal.SIGKILL, done.stderr
    return before, n


def call_torn(fn, name, k, before, run=None):
    """The call `name` on `fn` in a child process killed as its k-th pwrite64 went on: where that write went
    to `fn`, only a prefix of it reached the file (cut at a sector boundary, as a fatal signal cuts a large
    write short), the rest of its range holding what the file held before (`before`, its bytes before the
    call; zeros past them). strace kills between system calls only, so the write is made whole and its tail
    put back. `run(strace)`, where given, runs the call under the strace command line `strace` instead. The
    finished process, and whether the write was torn."""
    import re
    log = fn + ".torn.strace"
    strace = ["strace", "-f", "-y", "-s", "0", "-o", log, "-e", "trace=pwrite64",
              "-e", "inject=pwrite64:signal=KILL:when=%d" % (k + 1)]
    if run is None:
        done = subprocess.run(strace + [sys.executable, "-c", CALL, fn, name, HERE], capture_output=True, text=True,
                              timeout=120)
    else:
        done = run(strace)
    with open(log) as f:
        calls = [line for line in f if "pwrite64(" in line]
    m = re.search(r"pwrite64\(\d+<([^>]*)>, .*, (\d+), (\d+)\) = (\d+)", calls[k - 1]) if len(calls) >= k else None
    if not m or os.path.realpath(m.group(1)) != os.path.realpath(fn):
        return done, False
    count, offset = int(m.group(2)), int(m.group(3))
    cut = (offset + count // 2) // 512 * 512
    if cut <= offset:
        return done, False
    tail = before[cut:offset + count]
    with open(fn, "r+b") as f:
        f.seek(cut)
        f.write(tail + bytes(offset + count - cut - len(tail)))
    return done, True
