"""hdfio.load reads the listing and every run under one open of the file, and reads the whole file again where
it changed before the last read: a load that spans a change gives one state of the file, never a mix of the
two."""
import json
import os
import shlex
import shutil
import subprocess
import sys

import h5py
import numpy as np
import pytest

from Vexil.Utils import hdfio

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import replacing  # noqa: E402
from shims import build_shim, preloaded  # noqa: E402


def two_runs(fn, channel="p", points=3):
    """A run file of LOG_0 and LOG_1, each with its sweep values and `points` points of `channel`."""
    hdfio.create_basic(fn, {"x": []}, [channel])
    for i in range(2):
        hdfio.vol_write(fn, {"x": np.arange(4.0)}, "LOG_%d" % i)
        hdfio.data_write(fn, [list(np.arange(float(points)) + 10 * i)], [channel], "LOG_%d" % i)


def more_points_in_both_runs(fn):
    """The file as one write that adds points to both runs leaves it."""
    two_runs(fn)
    for i in range(2):
        hdfio.data_write(fn, [[100.0 + i]], ["p"], "LOG_%d" % i)


def new_measurement(fn):
    """A new measurement put in the file's place: other channel names, its runs written."""
    two_runs(fn, channel="q", points=2)


# The file after the change: how to make it.
CHANGES = {"one write changing two runs": more_points_in_both_runs, "a new measurement over the file": new_measurement}

# How the change reaches the file while a load reads it: written over its bytes, or a file renamed over it.
HOW = {
    "in place": "cp {after} {target}",
    "renamed over": "cp {after} {target}.new && mv {target}.new {target}",
}

# In a process with the on_pread shim: for k = 1, 2, ... the file `target` is made the `before` file again and
# loaded, the shim changing it into the `after` file just before the load's k-th read of it, until a load ends
# before its k-th read. Prints which state each load gave: "before", "after", "a mix", or the error raised.
SWEEP = """
import json, os, shutil, sys
import numpy as np
from Vexil.Utils import hdfio

target, before, after = sys.argv[1:4]

def flat(rec):
    if isinstance(rec, dict):
        return [(k, flat(v)) for k, v in rec.items()]
    if isinstance(rec, np.ndarray):
        return (rec.dtype.str, rec.shape, rec.tobytes())
    return rec

states = {"before": flat(hdfio.load(before)), "after": flat(hdfio.load(after))}
with open(after, "rb") as f:
    changed = f.read()
seen = []
for k in range(1, 10000):
    shutil.copyfile(before, target)
    os.environ["SHIM_PREAD_AT"] = str(k)
    try:
        got = flat(hdfio.load(target))
        seen.append(next((name for name, s in states.items() if s == got), "a mix"))
    except Exception as e:
        seen.append("%s: %s" % (type(e).__name__, e))
    del os.environ["SHIM_PREAD_AT"]
    with open(target, "rb") as f:
        if f.read() != changed:  # the load ended before its k-th read: the shim did not act
            seen.pop()
            break
print(json.dumps(seen))
"""


@pytest.mark.parametrize("how", HOW)
@pytest.mark.parametrize("change", CHANGES)
def test_a_load_spanning_a_change_gives_the_file_after_it(tmp_path, change, how):
    """The change made before each of the load's reads in turn: every load notices it and reads the file again,
    giving the file as the change left it, whole."""
    before, after, target = (str(tmp_path / name) for name in ("before.hdf5", "after.hdf5", "DATA.hdf5"))
    two_runs(before)
    CHANGES[change](after)
    # Files of different sizes: the change shows whatever the granularity of the file system's times.
    assert os.path.getsize(before) != os.path.getsize(after)
    command = HOW[how].format(after=shlex.quote(after), target=shlex.quote(target))
    env = dict(preloaded(os.environ, build_shim("on_pread", tmp_path)), SHIM_PREAD_FILE=target,
               SHIM_PREAD_RUN=command)
    p = subprocess.run([sys.executable, "-c", SWEEP, target, before, after], env=env, capture_output=True,
                       text=True, timeout=300)
    assert p.returncode == 0, p.stderr
    seen = json.loads(p.stdout)
    assert len(seen) > 5  # the shim acted before each of the load's reads in turn
    assert set(seen) == {"after"}, seen


def test_a_file_growing_at_every_read_ends_in_the_error_that_says_so(tmp_path):
    """A byte added to the file before every read: each try meets a change (the file reads well otherwise), and
    the load gives up once its 2 s are spent, with the error that says so."""
    fn = str(tmp_path / "DATA.hdf5")
    two_runs(fn)
    env = dict(preloaded(os.environ, build_shim("on_pread", tmp_path)), SHIM_PREAD_FILE=fn, SHIM_PREAD_EVERY="1",
               SHIM_PREAD_RUN="printf x >> " + shlex.quote(fn))
    p = subprocess.run([sys.executable, "-c", "import sys; from Vexil.Utils import hdfio; hdfio.load(sys.argv[1])",
                        fn], env=env, capture_output=True, text=True, timeout=120)
    assert p.returncode == 1
    last = p.stderr.strip().splitlines()[-1]
    assert last.startswith("BlockingIOError: [Errno 11] Unable to read file; the file was being written while it "
                           "was read ("), last
    assert last.endswith(" s): %r" % fn), last
    # raised from what the last try met
    assert "The above exception was the direct cause of the following exception" in p.stderr, p.stderr


def need_strace():
    if shutil.which("strace") is None or subprocess.run(["strace", "-o", "/dev/null", "true"]).returncode != 0:
        pytest.skip("strace counts the opens of the file, where it may trace")


def opens_of(fn, tmp_path):
    """How many times a load of `fn`, in a process of its own, opens `fn`; and the last line of its stderr."""
    log = str(tmp_path / "load.strace")
    p = subprocess.run(["strace", "-f", "-o", log, "-e", "trace=open,openat,openat2", sys.executable, "-c",
                        "import sys; from Vexil.Utils import hdfio; hdfio.load(sys.argv[1])", fn],
                       capture_output=True, text=True, timeout=120)
    with open(log) as f:
        return sum('"%s"' % fn in line for line in f), (p.stderr.strip().splitlines() or [""])[-1]


def without_a_sweep_variable(fn):
    """12 runs, the last without the values of one of VOL_NAMES."""
    replacing.runs(fn, 12)
    with h5py.File(fn, "a") as f:
        del f["LOG_11/VOLS/v01"]


@pytest.mark.parametrize("make, last_line", [
    (lambda fn: replacing.runs(fn, 12), ""),
    (without_a_sweep_variable, "KeyError: 'v01'"),
], ids=["12 runs", "a failure in the file"])
def test_a_load_opens_the_file_once(tmp_path, make, last_line):
    """The listing and the 12 runs, or the read up to a failure in a file that no write touched (raised at
    once), under one open of the file."""
    need_strace()
    fn = str(tmp_path / "DATA.hdf5")
    make(fn)
    assert opens_of(fn, tmp_path) == (1, last_line)
