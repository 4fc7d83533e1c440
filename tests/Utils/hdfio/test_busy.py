"""A data file that another process holds open."""
import pathlib
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

from Vexil.Utils import hdfio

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
def test_writers_refuse_a_file_another_writer_holds_and_leave_it_untouched(run_file, hold, write):
    hdfio.data_write(run_file, [[0.5], [1]], ["I", "V"], "LOG_0")
    holder = hold(run_file, "lock")
    before = pathlib.Path(run_file).read_bytes()
    with pytest.raises(BlockingIOError, match="being written by another process"):
        write(run_file)
    assert pathlib.Path(run_file).read_bytes() == before
    holder.release()
    write(run_file)  # free again between two calls


@pytest.mark.parametrize("write", [w for k, w in WRITERS.items() if k != "create_basic"],
                         ids=[k for k in WRITERS if k != "create_basic"])
@pytest.mark.parametrize("mode", ["r", "r+"])
def test_a_file_open_in_h5py_never_holds_a_writer_up(run_file, hold, write, mode):
    """A handle left open in a notebook, with h5py's default locking, reading or writing."""
    hold(run_file, mode)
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


def test_writers_of_ones_own_exclude_each_other_past_a_readers_read_lock(run_file, hold):
    """Two processes of the user's append to one file while a reader read-locks it: every row of both
    lands, none written over."""
    hold(run_file, "rdlock")
    rows = 150
    writers = [subprocess.Popen([sys.executable, "-c", textwrap.dedent(APPENDER), run_file, str(rows), str(v)],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for v in (1, 2)]
    for w in writers:
        out, err = w.communicate(timeout=120)
        assert w.returncode == 0, err
    data = hdfio.load_data(run_file, "LOG_1")
    for v in (1, 2):
        assert sorted(data["V"][data["I"] == v]) == list(range(rows))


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
