"""A data file that another process holds open."""
import errno
import os
import pathlib
import re
import subprocess
import sys
import textwrap
import threading
import time

import h5py
import numpy as np
import pytest

from Vexil.Utils import hdfio
from file_holders import another_user, journal_of

WRITERS = {
    "create_basic": lambda fn: hdfio.create_basic(fn, {"x": [1]}, ["I"]),
    "data_write": lambda fn: hdfio.data_write(fn, [[1.0], [2]], ["I", "V"], "LOG_0"),
    "vol_write": lambda fn: hdfio.vol_write(fn, {"x": [5]}, "LOG_1"),
    "set_attr": lambda fn: hdfio.set_attr(fn, hdfio.IMPORTANT, True),
}
READERS = {
    "load": hdfio.load,
    "get_attr": lambda fn: hdfio.get_attr(fn, hdfio.IMPORTANT, False),
    "append_able": lambda fn: hdfio.append_able(fn, {"x": 0, "y": 0}, ["I", "V"]),
    "log_key_choices": hdfio.log_key_choices,
}


@pytest.mark.parametrize("write", WRITERS.values(), ids=WRITERS.keys())
@pytest.mark.parametrize("writer", ["lock", "r+", "a"], ids=["write lock", "h5py r+", "h5py a"])
def test_writers_refuse_a_file_another_writer_holds_and_leave_it_untouched(run_file, hold, write, writer):
    """Another writer of this package's kind (its write lock), or h5py open for writing (HDF5's own lock)."""
    hdfio.data_write(run_file, [[0.5], [1]], ["I", "V"], "LOG_0")
    if writer != "lock":  # a file no write of this package has made a journal beside yet
        os.remove(journal_of(run_file))
    holder = hold(run_file, writer)
    before = pathlib.Path(run_file).read_bytes()
    with pytest.raises(BlockingIOError, match="being written by another process|held open elsewhere"):
        write(run_file)
    assert pathlib.Path(run_file).read_bytes() == before
    # The refused open leaves no journal that only its user could open, to keep the file's other writers out.
    assert writer == "lock" or not os.path.exists(journal_of(run_file))
    holder.release()
    write(run_file)  # free again between two calls


@pytest.mark.parametrize("write", [w for k, w in WRITERS.items() if k != "create_basic"],
                         ids=[k for k in WRITERS if k != "create_basic"])
def test_a_file_open_for_reading_in_h5py_never_holds_a_writer_up(run_file, hold, write):
    """A handle left open in a notebook, with h5py's default locking."""
    hold(run_file, "r")
    write(run_file)
    hdfio.data_write(run_file, [[1.0], [2]], ["I", "V"], "LOG_0")
    assert hdfio.load_data(run_file, "LOG_0")["I"][-1] == 1.0


@pytest.mark.parametrize("write", WRITERS.values(), ids=WRITERS.keys())
def test_a_readers_read_lock_never_holds_a_writer_up(run_file, hold, write):
    """Anyone who may read the file can take an fcntl read lock on it; the write goes on at once."""
    hold(run_file, "rdlock")
    write(run_file)
    hdfio.data_write(run_file, [[1.0], [2]], ["I", "V"], "LOG_0")
    assert hdfio.load_data(run_file, "LOG_0")["I"][-1] == 1.0


# Appends argv[2] one-row chunks with I = argv[3] to argv[1], each retried while another writer is at work.
APPENDER = """
    import sys, time
    from Vexil.Utils import hdfio
    fn, rows, value = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
    busy = 0
    for i in range(rows):
        while True:
            try:
                hdfio.data_write(fn, [[value], [i]], ["I", "V"], "LOG_1")
                break
            except BlockingIOError:
                busy += 1
                time.sleep(0.001)
    print(busy)
"""


def two_appenders_land_every_row(run_file, rows, timeout, env=None):
    """Run two APPENDERs of `rows` rows each (I = 1 and 2) at once; both end well and every row lands."""
    writers = [subprocess.Popen([sys.executable, "-c", textwrap.dedent(APPENDER), run_file, str(rows), str(v)],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env) for v in (1, 2)]
    for w in writers:
        out, err = w.communicate(timeout=timeout)
        assert w.returncode == 0, err
    data = hdfio.load_data(run_file, "LOG_1")
    for v in (1, 2):
        assert sorted(data["V"][data["I"] == v]) == list(range(rows))


def test_writers_of_ones_own_exclude_each_other_past_a_readers_read_lock(run_file, hold):
    """Two processes of the user's append to one file while a reader read-locks it: every row of both
    lands, none written over."""
    hold(run_file, "rdlock")
    two_appenders_land_every_row(run_file, 150, timeout=120)


# HDF5's own lock taken whole is a writer's, whoever holds it: another user who may only read the file, one
# the permission bits let write, the file's owner. Every holder locks through a descriptor open for reading
# only. The refusal names the holder from the kernel's lock table.
FLOCK_HOLDERS = [
    # the other user (or the file's owner), the file's mode
    ("nobody", 0o644),
    ("nobody", 0o666),
    ("owner", 0o644),  # the owner, who may write the file, reads it and holds the lock
    ("owner", 0o444),  # bits that let nobody write: only root writes such a file, and is refused all the same
]


@pytest.mark.parametrize("who, mode", FLOCK_HOLDERS, ids=["reader", "may write", "owner", "owner of read-only bits"])
def test_hdf5s_lock_held_whole_stops_a_writer_whoever_holds_it(run_file, hold, who, mode):
    user = another_user() if who == "nobody" else None
    if not mode & 0o200 and os.geteuid() != 0:
        pytest.skip("only root may write a file whose bits let nobody write it")
    hdfio.data_write(run_file, [[0.5], [1]], ["I", "V"], "LOG_0")
    os.chmod(run_file, mode)
    holder = hold(run_file, "flock", user=user)
    before = pathlib.Path(run_file).read_bytes()
    with pytest.raises(BlockingIOError) as refused:
        hdfio.data_write(run_file, [[1.0], [2]], ["I", "V"], "LOG_0")
    assert pathlib.Path(run_file).read_bytes() == before
    # setpriv runs the holder in its own process
    assert "held whole by process %d of user %d" % (holder.proc.pid, user.pw_uid if user else os.geteuid()) \
        in str(refused.value)
    holder.release()
    hdfio.data_write(run_file, [[1.0], [2]], ["I", "V"], "LOG_0")
    assert hdfio.load_data(run_file, "LOG_0")["I"].tolist() == [0.5, 1.0]


# A notebook's session on the file: opens it with h5py in "a" mode (again while a write holds it), sets an
# attribute, adds a dataset, keeps the file open for argv[2] seconds, closes it; argv[3] times.
NOTEBOOK = """
    import sys, time
    import h5py
    fn, held, sessions = sys.argv[1], float(sys.argv[2]), int(sys.argv[3])
    refused = 0
    for n in range(sessions):
        while True:
            try:
                f = h5py.File(fn, "a")
                break
            except OSError:
                refused += 1
                time.sleep(0.005)
        f.attrs["note_%d" % n] = "seen"
        f["notes/n%d" % n] = list(range(100))
        time.sleep(held)
        f.close()
        time.sleep(0.05)
    print(refused)
"""


def test_a_notebook_writing_with_h5py_and_the_writer_take_turns(run_file):
    """Every write that returned is on file, with the notebook's additions, and the file opens whole,
    whoever got the file when. That a session of the notebook refuses the writer is
    test_writers_refuse_a_file_another_writer_holds_and_leave_it_untouched."""
    notebook = subprocess.Popen([sys.executable, "-c", textwrap.dedent(NOTEBOOK), run_file, "0.3", "6"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    written = []
    while notebook.poll() is None or len(written) < 50:
        try:
            hdfio.data_write(run_file, [[float(len(written))], [len(written)]], ["I", "V"], "LOG_0")
            written.append(len(written))
        except BlockingIOError:
            pass  # a session holds the file: the next try
        time.sleep(0.01)
    out, err = notebook.communicate(timeout=60)
    assert notebook.returncode == 0, err
    with h5py.File(run_file, "r") as f:
        assert all(f.attrs["note_%d" % n] == "seen" and list(f["notes/n%d" % n]) == list(range(100))
                   for n in range(6))
        assert list(f["LOG_0/DATA/V"]) == written


@pytest.mark.parametrize("locking", ["FALSE", "BEST_EFFORT"])
def test_writers_of_ones_own_exclude_each_other_whatever_hdf5_locking_says(run_file, locking):
    """HDF5_USE_FILE_LOCKING governs the locks on the data file only: the user's own lock still keeps
    two processes apart, every row of both lands."""
    two_appenders_land_every_row(run_file, 1500, timeout=300, env=dict(os.environ, HDF5_USE_FILE_LOCKING=locking))


def test_a_file_open_elsewhere_is_not_emptied(run_file, hold):
    hold(run_file, "r")
    before = pathlib.Path(run_file).read_bytes()
    with pytest.raises(BlockingIOError, match="held open elsewhere"):
        hdfio.create_basic(run_file, {"x": [1]}, ["I"])
    assert pathlib.Path(run_file).read_bytes() == before


@pytest.mark.parametrize("read", READERS.values(), ids=READERS.keys())
@pytest.mark.parametrize("mode", ["r", "r+", "lock"])
def test_readers_read_whatever_holds_the_file(run_file, hold, read, mode):
    hdfio.data_write(run_file, [[0.5], [1]], ["I", "V"], "LOG_0")
    hold(run_file, mode)
    read(run_file)


# A read that fails while a writer is at work on the file (HDF5's lock held whole, whoever holds it) is tried
# again and says so; one that fails while only a reader holds the file is raised at once.
READS_MEETING = [
    # how the file is held, by another user, whether that is a writer at work
    ("lock", False, True),  # a writer of this package
    ("flock", False, True),  # HDF5's own lock held whole: a writer on the library (h5py in "a" mode)
    ("flock", True, True),  # the same lock taken by another user who may only read the file: a writer's too
    ("rdlock", False, False),
]


@pytest.mark.parametrize("read", ["load", "load_data"])  # the whole file, and one part of it at an open of its own
@pytest.mark.parametrize("mode, other_user, writer", READS_MEETING,
                         ids=["write lock", "HDF5 lock", "HDF5 lock of a reader", "read lock"])
def test_a_failed_read_is_tried_again_only_while_a_writer_is_at_work(run_file, hold, mode, other_user, writer, read):
    user = another_user() if other_user else None
    hdfio.data_write(run_file, [[0.5], [1]], ["I", "V"], "LOG_0")
    os.truncate(run_file, os.path.getsize(run_file) // 2)  # what a read can meet mid-write
    os.chmod(run_file, 0o644)
    holder = hold(run_file, mode, user=user)
    t0 = time.monotonic()
    with pytest.raises(OSError) as raised:
        hdfio.load(run_file) if read == "load" else hdfio.load_data(run_file, "LOG_0")
    waited = time.monotonic() - t0
    holder.release()
    assert ("being written while it was read" in str(raised.value)) == writer, raised.value
    assert (waited > 1.5) == writer, waited
    # busy, told by its type and raised from the last read's own error; otherwise that error itself
    assert isinstance(raised.value, BlockingIOError) == writer and (raised.value.__cause__ is not None) == writer


# Writes one-row chunks to argv[1] one after the other, never pausing, until argv[2] exists.
RESTLESS_WRITER = """
    import os, sys
    from Vexil.Utils import hdfio
    fn, stop = sys.argv[1:]
    i = 0
    while not os.path.exists(stop):
        try:
            hdfio.data_write(fn, [[float(i)], [i]], ["I", "V"], "LOG_0")
            i += 1
        except BlockingIOError:
            pass
"""


def test_a_load_beside_a_writer_that_never_pauses_fails_as_busy(run_file, tmp_path):
    """Whatever a load's last try met (a torn read failing in the library, datasets of different lengths, a
    file that changed under it), a load that runs out of time beside a live writer raises BlockingIOError, so
    that a viewer tells a busy file from a damaged one by its type; the last try's own error is its cause."""
    stop = tmp_path / "stop"
    writer = subprocess.Popen([sys.executable, "-c", textwrap.dedent(RESTLESS_WRITER), run_file, str(stop)],
                              stderr=subprocess.PIPE, text=True)
    failures, loads = [], 0
    try:
        deadline = time.monotonic() + 30
        while not hdfio.load_data(run_file, "LOG_0") and time.monotonic() < deadline:
            assert writer.poll() is None, writer.stderr.read()
            time.sleep(0.01)
        started = time.monotonic()
        while time.monotonic() - started < 2.5:
            loads += 1
            try:
                hdfio.load(run_file)
            except Exception as e:  # noqa: BLE001  (every failure is looked at)
                failures.append(e)
    finally:
        stop.touch()
        _, err = writer.communicate(timeout=30)
    assert writer.returncode == 0, err
    assert failures, "no load met the writer in %d loads" % loads
    for e in failures:
        assert type(e) is BlockingIOError and e.errno == errno.EAGAIN and e.filename == run_file, repr(e)
        assert re.fullmatch(r"Unable to read file; the file was being written while it was read "
                            r"\(\d+ tries in \d+\.\d s\)", e.strerror), e.strerror
        assert isinstance(e.__cause__, Exception) and e.__suppress_context__, repr(e)
        assert "being written" not in str(e.__cause__), e.__cause__  # the read's own error, as it was raised


def test_busy_chunk_is_written_whole_by_the_next_call(run_file, hold):
    """What the point loops do: keep the refused chunk and write it with the next one."""
    holder = hold(run_file, "lock")
    with pytest.raises(BlockingIOError):
        hdfio.data_write(run_file, [[1.0], [1]], ["I", "V"], "LOG_0")
    holder.release()
    hdfio.data_write(run_file, [[1.0, 2.0], [1, 2]], ["I", "V"], "LOG_0")
    data = hdfio.load_data(run_file, "LOG_0")
    np.testing.assert_array_equal(data["I"], [1.0, 2.0])


def test_a_reader_thread_of_the_same_process_never_holds_the_writer_up(run_file):
    """A browser beside a run started with block=False: one process, a reader and a writer."""
    stop, failures, loads = threading.Event(), [], []

    def browse():
        while not stop.is_set():
            try:
                loads.append(len(hdfio.load(run_file)["LOG_0"]["DATA"].get("I", [])))
            except Exception as e:  # noqa: BLE001  (any failure is the fault)
                failures.append(repr(e))

    reader = threading.Thread(target=browse)
    reader.start()
    try:
        for i in range(300):
            hdfio.data_write(run_file, [[float(i)] * 4, [i] * 4], ["I", "V"], "LOG_0")
    finally:
        stop.set()
        reader.join(30)
    assert failures == [] and loads
    assert list(hdfio.load_data(run_file, "LOG_0")["V"]) == [i for i in range(300) for _ in range(4)]
    assert all(n % 4 == 0 for n in loads)  # whole writes only
