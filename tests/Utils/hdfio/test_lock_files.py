"""The user's own writer locks live in the folder of run holds only while a writer holds them."""
import os
import signal
import subprocess
import sys
import textwrap

import pytest

from Vexil.Utils import hdfio


def holds_folder(tmp_path, monkeypatch):
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "cache"))
    return tmp_path / "cache" / "vexil" / "run-holds"


def test_many_writes_leave_no_lock_behind(tmp_path, monkeypatch):
    holds = holds_folder(tmp_path, monkeypatch)
    files = [str(tmp_path / ("f%d.hdf5" % i)) for i in range(1000)]
    for fn in files:  # 2,000 writes of 1,000 files, all kept until the end
        hdfio.create_basic(fn, {"x": [1]}, ["I"])
        hdfio.data_write(fn, [[1.0]], ["I"], "LOG_0")
    assert os.listdir(holds) == []
    assert [hdfio.load_data(fn, "LOG_0")["I"].tolist() for fn in files[::250]] == [[1.0]] * 4


def test_a_lock_left_by_a_killed_writer_goes_with_the_next_writer(tmp_path, monkeypatch):
    holds = holds_folder(tmp_path, monkeypatch)
    fn = str(tmp_path / "DATA.hdf5")
    hdfio.create_basic(fn, {"x": [1]}, ["I"])
    st = os.stat(fn)
    name = "file-%d-%d" % (st.st_dev, st.st_ino)
    # A writer that died holding the lock leaves its (empty) lock file; the kernel freed the lock.
    stale = subprocess.Popen([sys.executable, "-c", textwrap.dedent("""
        import fcntl, os, sys
        fd = os.open(sys.argv[1], os.O_RDONLY | os.O_CREAT, 0o600)
        fcntl.flock(fd, fcntl.LOCK_EX)
        print("held", flush=True)
        sys.stdin.read()
    """), str(holds / name)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert stale.stdout.readline().strip() == "held"
        with pytest.raises(BlockingIOError):
            hdfio.data_write(fn, [[1.0]], ["I"], "LOG_0")
    finally:
        stale.send_signal(signal.SIGKILL)
        stale.wait(20)
    assert os.listdir(holds) == [name]
    hdfio.data_write(fn, [[2.0]], ["I"], "LOG_0")
    assert os.listdir(holds) == []
    assert hdfio.load_data(fn, "LOG_0")["I"].tolist() == [2.0]
