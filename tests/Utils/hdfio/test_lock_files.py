"""A writer's journal, which is also its lock of the data file, stands beside the file only while a writer holds
it or a killed write left it."""
import os
import signal
import subprocess
import sys
import textwrap

import pytest

from Vexil.Utils import hdfio

TESTS = os.path.normpath(os.path.join(os.path.dirname(__file__), os.pardir, os.pardir))
if TESTS not in sys.path:
    sys.path.append(TESTS)
from file_holders import journal_of, journal_spent  # noqa: E402


def test_many_writes_leave_no_lock_behind(tmp_path):
    files = [str(tmp_path / ("f%d.hdf5" % i)) for i in range(1000)]
    for fn in files:  # 2,000 writes of 1,000 files, all kept until the end
        hdfio.create_basic(fn, {"x": [1]}, ["I"])
        hdfio.data_write(fn, [[1.0]], ["I"], "LOG_0")
    assert all(journal_spent(fn) for fn in files)
    assert [hdfio.load_data(fn, "LOG_0")["I"].tolist() for fn in files[::250]] == [[1.0]] * 4


def test_a_lock_left_by_a_killed_writer_goes_with_the_next_writer(tmp_path):
    fn = str(tmp_path / "DATA.hdf5")
    hdfio.create_basic(fn, {"x": [1]}, ["I"])
    lock = journal_of(fn)
    # A writer that died holding the lock leaves its (empty) lock file; the kernel freed the lock.
    stale = subprocess.Popen([sys.executable, "-c", textwrap.dedent("""
        import fcntl, os, sys
        fd = os.open(sys.argv[1], os.O_RDONLY | os.O_CREAT, 0o600)
        fcntl.flock(fd, fcntl.LOCK_EX)
        print("held", flush=True)
        sys.stdin.read()
    """), lock], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert stale.stdout.readline().strip() == "held"
        with pytest.raises(BlockingIOError):
            hdfio.data_write(fn, [[1.0]], ["I"], "LOG_0")
    finally:
        stale.send_signal(signal.SIGKILL)
        stale.wait(20)
    assert os.path.exists(lock)
    hdfio.data_write(fn, [[2.0]], ["I"], "LOG_0")
    assert journal_spent(fn)
    assert hdfio.load_data(fn, "LOG_0")["I"].tolist() == [2.0]


@pytest.mark.parametrize("write", [
    lambda fn: hdfio.set_attr(fn, "FREE_CODE", "x = 1\n"),
    lambda fn: hdfio.data_write(fn, [[1.0]], ["I"], "LOG_0"),
], ids=["set_attr", "data_write"])
def test_a_write_in_place_leaves_its_folders_time_as_it_was(tmp_path, write):
    """The journal, once made by the file's first write in place, stays beside the file, emptied: later writes
    change none of the folder's entries, so the folder keeps its modification time, by which the record browser
    lists folders newest first. Nothing puts the time back: another process's new file there still changes it."""
    run = tmp_path / "run"
    fn = str(run / "DATA.hdf5")
    os.mkdir(run)
    hdfio.create_basic(fn, {"x": [1]}, ["I"])
    hdfio.set_attr(fn, "NOTE", "first")
    an_hour_ago = os.stat(run).st_mtime_ns - 3600 * 10**9
    os.utime(run, ns=(an_hour_ago, an_hour_ago))
    write(fn)
    assert os.stat(run).st_mtime_ns == an_hour_ago
    assert sorted(os.listdir(run)) == [".DATA.hdf5.journal", "DATA.hdf5"] and journal_spent(fn)
    (run / "plot.png").write_bytes(b"")
    write(fn)
    assert os.stat(run).st_mtime_ns > an_hour_ago
