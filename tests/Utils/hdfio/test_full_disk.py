"""A write that meets a full disk, or is killed, leaves every value that was on file readable as it was; the
same points written again land once."""
import concurrent.futures
import json
import os
import shutil
import signal
import subprocess
import sys
import textwrap

import pytest

from Vexil.Utils import hdfio

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import journal_file  # noqa: E402
import replacing  # noqa: E402
from file_holders import journal_of, journal_spent  # noqa: E402
from replacing import WRITES  # noqa: E402
from shims import build_shim  # noqa: E402

# For the child processes below: fills the file system of a folder with the file "filler".
FILL_UP = textwrap.dedent("""
    import os

    def fill_up(folder):
        filler = os.open(os.path.join(folder, "filler"), os.O_WRONLY | os.O_CREAT)
        try:
            while True:
                os.write(filler, bytes(4096))
        except OSError:
            pass
        os.close(filler)
""")

# Fills a small file system around a run file, then writes 10 points (a point channel and a 100-value
# trace) into it, and again once space is back; prints what it saw.
FULL_DISK = FILL_UP + textwrap.dedent("""
    import json, os, sys
    import numpy as np
    from Vexil.Utils import hdfio
    folder = sys.argv[1]
    fn = os.path.join(folder, "DATA.hdf5")
    hdfio.create_basic(fn, {"x": [1]}, ["p", "t"])
    chunk = lambda first: [list(np.arange(first, first + 10.0)), [np.full(100, first + j + 1.0) for j in range(10)]]
    for i in range(36):
        hdfio.data_write(fn, chunk(10 * i), ["p", "t"], "LOG_0")
    fill_up(folder)
    before = open(fn, "rb").read()
    try:
        hdfio.data_write(fn, chunk(360), ["p", "t"], "LOG_0")
        failed = None
    except OSError as e:
        failed = e.errno
    same = open(fn, "rb").read() == before
    os.remove(os.path.join(folder, "filler"))
    hdfio.data_write(fn, chunk(360), ["p", "t"], "LOG_0")
    d = hdfio.load_data(fn, "LOG_0")
    print(json.dumps({"failed": failed, "same": same, "p": d["p"].tolist(), "t": d["t"][:, 0].tolist(),
                      "whole_traces": bool((d["t"] == d["t"][:, :1]).all())}))
""")


@pytest.fixture
def small_disk(tmp_path):
    """A 600 KiB file system of its own (root only)."""
    if os.geteuid() != 0:
        pytest.skip("a small file system is mounted only where the tests run as root")
    folder = tmp_path / "small"
    folder.mkdir()
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=600k", "tmpfs", str(folder)],
                      capture_output=True).returncode != 0:
        pytest.skip("tmpfs cannot be mounted here")
    yield str(folder)
    subprocess.run(["umount", "-l", str(folder)], check=True)


def test_a_write_that_meets_a_full_disk_leaves_the_file_as_it_was(small_disk):
    done = subprocess.run([sys.executable, "-c", FULL_DISK, small_disk], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert "infinite loop closing library" not in done.stderr  # no identifier left open
    seen = json.loads(done.stdout)
    assert seen["failed"] == 28 and seen["same"]
    assert seen["p"] == [float(i) for i in range(370)]
    assert seen["t"] == [float(i) + 1 for i in range(370)] and seen["whole_traces"]


# Makes the run file of replacing.py on a small file system, fills it, makes the write argv[2] (which needs
# more space than is left), and makes it again once space is back; prints what it saw.
WRITE_ON_FULL_DISK = FILL_UP + textwrap.dedent("""
    import json, os, sys
    sys.path.insert(0, sys.argv[3])
    from replacing import make, WRITES, on_file
    folder, write = sys.argv[1], WRITES[sys.argv[2]][0]
    fn = os.path.join(folder, "DATA.hdf5")
    make(fn)
    before = on_file(fn)
    fill_up(folder)
    try:
        write(fn)
        failed = None
    except OSError as e:
        failed = e.errno
    kept = on_file(fn) == before
    os.remove(os.path.join(folder, "filler"))
    write(fn)
    after = on_file(fn)
    changed = sorted(k for k in set(before) | set(after) if before.get(k) != after.get(k))
    print(json.dumps({"failed": failed, "kept": kept, "changed": changed}))
""")


@pytest.mark.parametrize("write", WRITES.keys())
def test_a_write_that_meets_a_full_disk_leaves_every_old_value_readable(small_disk, write):
    """What was on file reads as before; once space is back, the same write changes what it writes only."""
    done = subprocess.run([sys.executable, "-c", WRITE_ON_FULL_DISK, small_disk, write, HERE], capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    seen = json.loads(done.stdout)
    assert seen["failed"] == 28 and seen["kept"]
    assert seen["changed"] == WRITES[write][1]


# Each call, and a create over a file made where the file system has no unnamed files (under a hidden name).
KILLED = [pytest.param(name, False, id=name) for name in replacing.CALLS] + [
    pytest.param("create_basic over a file of 12 runs", True, id="create_basic over a file, without O_TMPFILE")]


@pytest.mark.parametrize("name, hidden", KILLED)
def test_a_write_killed_or_refused_at_any_of_its_file_writes_leaves_the_file_before_or_after(tmp_path, name, hidden,
                                                                                             monkeypatch):
    """SIGKILL, or ENOSPC, at the k-th write of the call, for every k it makes, and SIGKILL as the k-th write
    went on with only a prefix of it on file (torn): the file reads as before the call or as the call leaves
    it, never a mix and never damaged (hdfio at once, then h5py and h5dump); a call that reported the full
    disk left it as before, to the byte, before anything opened it again. A journal a kill left names no length
    past the file's and no more than a piece a sector. A new file made under a hidden name is its user's alone
    (0600) at every write, and what the kills left goes at the next create there."""
    replacing.need_strace()
    if hidden:
        monkeypatch.setenv("LD_PRELOAD", str(build_shim("no_tmpfile", tmp_path)))
    make, _ = replacing.CALLS[name]
    fn, done_fn = str(tmp_path / "DATA.hdf5"), str(tmp_path / "done.hdf5")
    make(fn)
    before = replacing.state(fn)
    shutil.copyfile(fn, done_fn)
    n = replacing.writes_of(done_fn, name)
    shutil.copyfile(fn, done_fn)
    replacing.CALLS[name][1](done_fn)
    after = replacing.state(done_fn)
    assert after != before

    with open(fn, "rb") as f:
        original = f.read()

    def attempt(case):  # in a folder of its own, which holds what the case leaves
        how, k = case
        (tmp_path / ("%s%d" % case)).mkdir()
        copy = str(tmp_path / ("%s%d" % case) / "DATA.hdf5")
        shutil.copyfile(fn, copy)
        if how == "tear":
            return case, copy, replacing.call_torn(copy, name, k, original)[0]
        return case, copy, replacing.call_failing(copy, name, k, "signal=KILL" if how == "kill" else "error=ENOSPC")

    cases = [(how, k) for how in ("kill", "full") for k in range(1, n + 2)] + [("tear", k) for k in range(1, n)]
    with concurrent.futures.ThreadPoolExecutor(os.cpu_count() or 2) as pool:
        for (how, k), copy, done in pool.map(attempt, cases):
            where = (how, k, n)
            if how == "full" and k <= n:
                # Judged before anything opens it again: the refused write was rolled back at once, to the byte,
                # and left no journal standing.
                with open(copy, "rb") as f:
                    assert f.read() == original, where
                assert journal_spent(copy), where
            # A kill (torn or not) before the new file took its name leaves it under its hidden name, its user's
            # alone; the next create in the folder removes it.
            left = [entry for entry in os.listdir(os.path.dirname(copy)) if entry.endswith(".new")]
            assert len(left) == (1 if hidden and how != "full" and k <= n else 0), where
            assert all(os.stat(os.path.join(os.path.dirname(copy), e)).st_mode & 0o7777 == 0o600 for e in left), where
            if left:
                hdfio.create_basic(os.path.join(os.path.dirname(copy), "other.hdf5"))
                assert not [e for e in os.listdir(os.path.dirname(copy)) if e.endswith(".new")], where
            # A journal a kill left claims no more than the file holds: the file reached the journal's largest
            # length before the journal was committed, and the write was cut into a piece a sector at most.
            assert journal_file.past_a_writers_reach(journal_of(copy), os.path.getsize(copy)) == [], where
            seen = replacing.state(copy)
            if k > n:
                assert done.returncode == 0 and seen == after, (where, done.stderr)
            elif how in ("kill", "tear"):
                assert done.returncode == -signal.SIGKILL, (where, done.stderr)
                assert seen in (before, after), where
            else:
                assert done.returncode == 3 and done.stdout.strip() == "28", (where, done.stderr)
                assert seen == before, where
            if seen != "empty":
                dump = subprocess.run(["h5dump", "-H", copy], capture_output=True, text=True, timeout=60)
                assert dump.returncode == 0, (where, dump.stderr)
