"""A data file that another process holds open."""
import pathlib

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
@pytest.mark.parametrize("mode", ["r", "a"])
def test_writers_refuse_a_held_file_and_leave_it_untouched(run_file, hold, write, mode):
    hdfio.data_write(run_file, [[0.5], [1]], ["I", "V"], "LOG_0")
    holder = hold(run_file, mode)
    before = pathlib.Path(run_file).read_bytes()  # a writer may mark the file as open when it opens it
    with pytest.raises(BlockingIOError):
        write(run_file)
    assert pathlib.Path(run_file).read_bytes() == before
    holder.release()
    write(run_file)  # free again between two calls


@pytest.mark.parametrize("read", READERS.values(), ids=READERS.keys())
def test_readers_share_with_readers_but_not_with_a_writer(run_file, hold, read):
    holder = hold(run_file, "r")
    read(run_file)
    holder.release()
    hold(run_file, "r+")
    with pytest.raises(BlockingIOError):
        read(run_file)


def test_busy_chunk_is_written_whole_by_the_next_call(run_file, hold):
    """What the point loops do: keep the refused chunk and write it with the next one."""
    holder = hold(run_file, "r")
    with pytest.raises(BlockingIOError):
        hdfio.data_write(run_file, [[1.0], [1]], ["I", "V"], "LOG_0")
    holder.release()
    hdfio.data_write(run_file, [[1.0, 2.0], [1, 2]], ["I", "V"], "LOG_0")
    data = hdfio.load_data(run_file, "LOG_0")
    np.testing.assert_array_equal(data["I"], [1.0, 2.0])
