"""Loaders and the reshaping of point series onto the sweep grid."""
import os
import re
import subprocess
import sys

import h5py
import numpy as np
import pytest

from Vexil.Utils import hdfio


def grid_of(fn, name, log="LOG_0"):
    return hdfio.load(fn)[log]["DATA_dim"][name]


def test_incomplete_grid_is_filled_with_nan(run_file):
    hdfio.data_write(run_file, [np.arange(7.0), np.arange(7)], ["I", "V"], "LOG_0")
    rec = hdfio.load(run_file)["LOG_0"]
    g = rec["DATA_dim"]["I"]
    assert g.shape == (3, 4) and g.dtype == np.float64
    np.testing.assert_array_equal(g.ravel()[:7], np.arange(7.0))
    assert np.isnan(g.ravel()[7:]).all()
    assert rec["DATA"]["V"].dtype == np.int64 and rec["DATA_dim"]["V"].dtype == np.float64


def test_extra_points_are_kept_in_data_but_not_on_the_grid(run_file):
    hdfio.data_write(run_file, [np.arange(15.0), np.arange(15)], ["I", "V"], "LOG_0")
    rec = hdfio.load(run_file)["LOG_0"]
    assert rec["DATA"]["I"].shape == (15,)
    np.testing.assert_array_equal(rec["DATA_dim"]["I"], np.arange(12.0).reshape(3, 4))


def test_traces_on_the_grid(run_file):
    traces = np.random.default_rng(1).normal(size=(12, 256))
    hdfio.data_write(run_file, [traces, np.arange(12)], ["I", "V"], "LOG_0")
    g = grid_of(run_file, "I")
    assert g.shape == (3, 4, 256)
    np.testing.assert_array_equal(g[2, 1], traces[2 * 4 + 1])


@pytest.mark.parametrize(
    "values, grid_dtype",
    [([1.0 + 2j, 3j], np.complex128), (np.array([1.5, 2], np.float32), np.float32), ([True, False], np.float64)],
)
def test_grid_element_types(run_file, values, grid_dtype):
    hdfio.data_write(run_file, [values, [0, 0]], ["I", "V"], "LOG_0")
    g = grid_of(run_file, "I")
    assert g.dtype == grid_dtype
    np.testing.assert_array_equal(g.ravel()[:2], np.asarray(values).astype(grid_dtype))
    rest = g.ravel()[2:]
    assert np.isnan(rest.real).all() and (not np.iscomplexobj(rest) or np.isnan(rest.imag).all())


def test_text_channel_is_loaded_with_empty_text_for_missing_points(run_file):
    hdfio.data_write(run_file, [["a", "b"], [1, 2]], ["I", "V"], "LOG_0")
    g = grid_of(run_file, "I")
    assert g.dtype == np.dtype("S64") and g.shape == (3, 4)
    assert list(g.ravel()) == [b"a", b"b"] + [b""] * 10


def test_without_sweep_variables_the_grid_is_one_point(fn):
    hdfio.create_basic(fn, {}, ["p", "t"])
    hdfio.vol_write(fn, {}, "LOG_0")
    hdfio.data_write(fn, [[4.0, 5.0], np.ones((2, 3))], ["p", "t"], "LOG_0")
    rec = hdfio.load(fn)["LOG_0"]
    assert rec["DATA_dim"]["p"].shape == () and rec["DATA_dim"]["p"] == 4.0
    assert rec["DATA_dim"]["t"].shape == (3,)


def test_sweep_variable_without_values_gives_an_empty_grid(fn):
    hdfio.create_basic(fn, {"x": [], "y": [1, 2]}, ["p"])
    hdfio.vol_write(fn, {"x": [], "y": [1, 2]}, "LOG_0")
    hdfio.data_write(fn, [[1.0]], ["p"], "LOG_0")
    g = grid_of(fn, "p")
    assert g.shape == (0, 2) and g.size == 0


def test_logs_without_data(fn):
    hdfio.create_basic(fn, {"x": [1]}, [])
    hdfio.vol_write(fn, {"x": [1]}, "LOG_0")
    hdfio.vol_write(fn, {"x": [1]}, "LOG_1")
    hdfio.data_write(fn, [], [], "LOG_1")
    assert hdfio.load_data(fn, "LOG_0") == {} and hdfio.load_data(fn, "LOG_1") == {}
    rec = hdfio.load_log(fn, "LOG_0")
    assert list(rec) == ["VOLS", "DATA", "DATA_dim"] and rec["DATA"] == {} and rec["DATA_dim"] == {}


def test_file_record_order(fn):
    hdfio.create_basic(fn, {"x": [1]}, ["I"])
    assert list(hdfio.load(fn).items()) == [("CHANNEL_NAMES", ["I"]), ("VOL_NAMES", ["x"]), ("LOGS", [])]
    for k in ("LOG_2", "LOG_10"):
        hdfio.vol_write(fn, {"x": [1]}, k)
        hdfio.data_write(fn, [[1.0]], ["I"], k)
    with h5py.File(fn, "a") as f:
        f.create_group("LOG/VOLS")
    rec = hdfio.load(fn)
    assert list(rec) == ["CHANNEL_NAMES", "VOL_NAMES", "LOG", "LOG_10", "LOG_2", "LOGS"]
    assert rec["LOGS"] == ["LOG_10", "LOG_2"]
    assert hdfio.load_basic(fn) == (["I"], ["x"], ["LOG", "LOG_10", "LOG_2"])


def test_member_order_is_by_name(fn):
    hdfio.create_basic(fn, {"b": 0, "a": 0}, ["Z", "A"])
    hdfio.vol_write(fn, {"b": [1, 2], "a": [1]}, "LOG_0")
    hdfio.data_write(fn, [[1.0, 2.0], [3.0, 4.0]], ["Z", "A"], "LOG_0")
    rec = hdfio.load_log(fn, "LOG_0")
    assert list(rec["VOLS"]) == ["a", "b"] and list(rec["DATA"]) == ["A", "Z"]
    assert rec["DATA_dim"]["Z"].shape == (2, 1)  # grid axes follow VOL_NAMES: b, then a


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda fn: hdfio.load_log(fn, "LOG_7"), '-load_log- the log "LOG_7" is not found in file "{fn}"'),
        (lambda fn: hdfio.load_log(fn, "VOL_NAMES"), '-load_log- the log "VOL_NAMES" is not found in file "{fn}"'),
        (lambda fn: hdfio.load_vol(fn, "LOG_7"), ' in file "{fn}" has no log "LOG_7"'),
        (lambda fn: hdfio.load_data(fn, "LOG_7"), ' in file "{fn}" has no log "LOG_7"'),
    ],
)
def test_missing_log_messages(run_file, call, message):
    with pytest.raises(AssertionError) as e:
        call(run_file)
    assert str(e.value) == message.format(fn=run_file)


@pytest.fixture
def two_runs(run_file):
    hdfio.data_write(run_file, [[1.0, 2.0], [1, 2]], ["I", "V"], "LOG_0")
    hdfio.vol_write(run_file, {"x": [0, 1, 2], "y": [0.0, 0.1, 0.2, 0.3]}, "LOG_1")
    hdfio.data_write(run_file, [[3.0], [3]], ["I", "V"], "LOG_1")
    return run_file


def rename_member(fn, name, to):
    """A write of the file that moves one member (a run rolled back, or back in place). The file's
    modification time is moved on past the clock, so that the reader sees the change however soon
    it follows the last one."""
    with h5py.File(fn, "a") as f:
        f.move(name, to)
    st = os.stat(fn)
    os.utime(fn, ns=(st.st_atime_ns, st.st_mtime_ns + 1_000_000_000))


def patch_grid(monkeypatch, fn, body):
    """Route load's placing of channel I of each run of `fn` on its grid (after the run's read, before the next
    run's, under the load's open of the file) through body(fn, lk, real), real() placing it; returns the runs
    in turn."""
    real, asked = hdfio.ser_to_shape, []

    def ser_to_shape(D, shape):
        if D.dtype.kind != "f":  # channel V
            return real(D, shape)
        lk = "LOG_0" if len(D) == 2 else "LOG_1"
        asked.append(lk)
        return body(fn, lk, lambda: real(D, shape))

    monkeypatch.setattr(hdfio, "ser_to_shape", ser_to_shape)
    return asked


def test_a_run_gone_while_the_file_was_read_reads_the_file_again(two_runs, monkeypatch):
    """LOG_1 is listed, then rolled back while LOG_0 is read: load gives the file as it is now."""
    def body(fn, lk, real):
        if asked == ["LOG_0"]:
            rename_member(fn, "LOG_1", "GONE_1")
        return real()

    asked = patch_grid(monkeypatch, two_runs, body)
    rec = hdfio.load(two_runs)
    assert asked[0] == asked[-1] == "LOG_0" and asked.count("LOG_0") == 2
    assert rec["LOGS"] == ["LOG_0"] and "LOG_1" not in rec
    assert list(rec["LOG_0"]["DATA"]["I"]) == [1.0, 2.0]


def test_a_file_that_changes_at_every_read_ends_in_an_error_that_says_so(two_runs, monkeypatch):
    """LOG_1 moved away and back while each try reads LOG_0."""
    def body(fn, lk, real):
        if lk == "LOG_0":
            rename_member(fn, "LOG_1", "GONE_1")
            rename_member(fn, "GONE_1", "LOG_1")
        return real()

    asked = patch_grid(monkeypatch, two_runs, body)
    with pytest.raises(Exception) as e:
        hdfio.load(two_runs)
    tries = asked.count("LOG_0")
    assert tries > 1
    assert re.search(rf"; the file was being written while it was read \({tries} tries in \d+\.\d s\)", str(e.value))


def interrupted(fn, lk, real):
    rename_member(fn, "LOG_1", "GONE_1")
    raise KeyboardInterrupt


def not_a_grid(fn, lk, real):
    if lk == "LOG_1":
        raise ValueError("not a grid")
    return real()


# Failures that load raises at once: one in a file that no write touched, and whatever is no Exception,
# though the file changed.
FAILING_AT_ONCE = [
    # the body of the grid's placing, what load raises, the runs asked for
    (not_a_grid, ValueError, ["LOG_0", "LOG_1"]),
    (interrupted, KeyboardInterrupt, ["LOG_0"]),
]


@pytest.mark.parametrize("body, raised, keys", FAILING_AT_ONCE, ids=["failure", "interrupt"])
def test_load_fails_at_once_without_a_write_met_or_on_an_interrupt(two_runs, monkeypatch, body, raised, keys):
    asked = patch_grid(monkeypatch, two_runs, body)
    with pytest.raises(raised) as e:
        hdfio.load(two_runs)
    assert asked == keys
    assert "being written" not in str(e.value)


@pytest.fixture
def bad_name_run(tmp_path):
    """A run file in a folder whose name is not UTF-8, as text with surrogate escapes."""
    folder = os.path.join(os.fsencode(tmp_path), b"bad_\xff")
    os.mkdir(folder)
    fn = os.fsdecode(os.path.join(folder, b"DATA.hdf5"))
    hdfio.create_basic(fn, {"x": [0, 1]}, ["I"])
    hdfio.vol_write(fn, {"x": [0, 1]}, "LOG_0")
    hdfio.data_write(fn, [[1.5, 2.5]], ["I"], "LOG_0")
    return fn


@pytest.mark.parametrize("kind", [str, bytes])
def test_load_takes_a_name_that_is_not_utf8(bad_name_run, kind):
    fn = bad_name_run if kind is str else os.fsencode(bad_name_run)
    rec = hdfio.load(fn)
    assert rec["LOGS"] == ["LOG_0"] and list(rec["LOG_0"]["DATA_dim"]["I"]) == [1.5, 2.5]
    assert hdfio.load_basic(fn) == (["I"], ["x"], ["LOG_0"])
    with pytest.raises(AssertionError) as e:
        hdfio.load_log(fn, "LOG_7")
    assert str(e.value) == f'-load_log- the log "LOG_7" is not found in file "{bad_name_run}"'
    with pytest.raises(AssertionError, match="has no log"):
        hdfio.load_data(fn, "LOG_7")


def test_failing_open_of_a_name_that_is_not_utf8_is_an_os_error(bad_name_run):
    with open(bad_name_run, "wb") as f:
        f.write(b"garbage")
    with pytest.raises(OSError) as e:
        hdfio.load(bad_name_run)
    assert not isinstance(e.value, UnicodeError)


@pytest.mark.parametrize("func", ["load", "load_basic", "load_log", "load_data"])
def test_loaders_name_the_path_argument(func):
    args = [3] if func in ("load", "load_basic") else [3, "LOG_0"]
    with pytest.raises(TypeError, match=rf"{func}\(\) argument 'fn' must be str or bytes, not int"):
        getattr(hdfio, func)(*args)


def test_vol_name_missing_from_the_log(run_file):
    with h5py.File(run_file, "a") as f:
        del f["LOG_0/VOLS/y"]
    hdfio.data_write(run_file, [[1.0], [1]], ["I", "V"], "LOG_0")
    with pytest.raises(KeyError):
        hdfio.load(run_file)


def test_name_table_byte_outside_ascii(fn):
    with h5py.File(fn, "w") as f:
        f["CHANNEL_NAMES"] = np.array([b"ok", b"\xb0C"], "S128")
        f["VOL_NAMES"] = np.array([], "S128")
    with pytest.raises(UnicodeDecodeError):
        hdfio.load_basic(fn)


def test_file_written_by_h5py(fn):
    with h5py.File(fn, "w") as f:
        f["CHANNEL_NAMES"] = np.array([b"c", b"b", b"g/h"], "S128")
        f.create_dataset("VOL_NAMES", data=["x"], dtype=h5py.string_dtype("ascii"))  # variable-length names
        f["LOG_0/VOLS/x"] = np.linspace(0, 1, 3)
        f["LOG_0/DATA/c"] = np.array([1 + 1j, 2 - 1j])
        f["LOG_0/DATA/b"] = np.array([True, False, True])
        f["LOG_0/DATA/g/h"] = np.arange(6, dtype=np.uint16).reshape(3, 2)
    rec = hdfio.load(fn)
    assert rec["CHANNEL_NAMES"] == ["c", "b", "g/h"] and rec["VOL_NAMES"] == ["x"]
    data, grid = rec["LOG_0"]["DATA"], rec["LOG_0"]["DATA_dim"]
    assert list(data) == ["b", "c", "g/h"]
    assert data["c"].dtype == np.complex128 and data["b"].dtype == np.bool_ and data["g/h"].dtype == np.uint16
    np.testing.assert_array_equal(grid["b"], [1.0, 0.0, 1.0])
    assert np.isnan(grid["c"][2].real) and np.isnan(grid["c"][2].imag)
    assert grid["g/h"].shape == (3, 2) and grid["g/h"].dtype == np.float64


def test_ser_to_shape_copies(fn):
    D = np.arange(6.0)
    out = hdfio.ser_to_shape(D, [2, 4])
    assert not np.shares_memory(out, D)
    out[0, 0] = 99
    np.testing.assert_array_equal(D, np.arange(6.0))
    assert hdfio.ser_to_shape(np.zeros(0, np.int64), [0]).shape == (0,)


def test_vols_len_and_dim_size():
    assert hdfio.vols_len({"a": [1, 2], "b": np.arange(5)}, ["b", "a"]) == [5, 2]
    with pytest.raises(KeyError):
        hdfio.vols_len({}, ["a"])
    assert hdfio.dim_size(()) == 1 and hdfio.dim_size([3, 4, 2]) == 24


@pytest.mark.parametrize(
    "kwargs",
    [
        {},                                                    # contiguous
        {"chunks": (4, 3), "maxshape": (None, 3)},             # chunked, last chunk partly outside
        {"chunks": (2, 2)},                                    # chunks that do not span whole rows
        {"chunks": (4, 3), "compression": "gzip"},             # filtered
        {"chunks": (4, 3), "dtype": ">f8"},                    # stored big-endian
        {"chunks": (4, 3), "holes": True},                     # chunks never written read as fill value
    ],
)
def test_dataset_layouts_read_back(fn, kwargs):
    kwargs = dict(kwargs)
    holes = kwargs.pop("holes", False)
    values = np.arange(30.0).reshape(10, 3)
    with h5py.File(fn, "w") as f:
        ds = f.create_dataset("LOG_0/DATA/c", shape=values.shape, dtype=kwargs.pop("dtype", "f8"), **kwargs)
        if holes:
            ds[:4] = values[:4]
            values[4:] = 0
        else:
            ds[...] = values
        f["LOG_0/VOLS/x"] = np.arange(10)
    got = hdfio.load_data(fn, "LOG_0")["c"]
    assert got.dtype == np.float64
    np.testing.assert_array_equal(got, values)


def test_load_sees_new_points_past_an_h5py_handle_left_open(run_file):
    """HDF5 shares one open file within a process, so with an h5py handle left open every later h5py
    open sees the file as that handle saw it; hdfio.load reads the points written since (here by
    another process, as a run does)."""
    hdfio.data_write(run_file, [[1.0], [1]], ["I", "V"], "LOG_0")
    with h5py.File(run_file, "r") as kept:
        assert kept["LOG_0/DATA/I"].shape == (1,)
        subprocess.run([sys.executable, "-c", "from Vexil.Utils import hdfio; import sys; "
                        "hdfio.data_write(sys.argv[1], [[2.0, 3.0], [2, 3]], ['I', 'V'], 'LOG_0')", run_file],
                       check=True, timeout=60)
        with h5py.File(run_file, "r") as again:
            assert again["LOG_0/DATA/I"].shape == (1,)  # the note in the README, as h5py behaves
        assert list(hdfio.load(run_file)["LOG_0"]["DATA"]["I"]) == [1.0, 2.0, 3.0]
    with h5py.File(run_file, "r") as fresh:
        assert fresh["LOG_0/DATA/I"].shape == (3,)


@pytest.mark.parametrize(
    "kwargs",
    [
        {},                                                    # contiguous
        {"chunks": (400, 1024), "maxshape": (None, 1024)},     # whole-row chunks, the last one partly outside
        {"chunks": (400, 1024), "compression": "gzip"},        # filtered: the library's general read
    ],
)
def test_large_channels_read_back_exactly(fn, kwargs):
    """Arrays of several MB are read with their pages faulted in on a second thread: every value of
    the channels and of their grid arrays (NaN past the last point, integers as floats) is the stored one."""
    points, samples, grid = 1100, 1024, 1200  # 9 MB per channel, a grid with 100 points to spare
    rng = np.random.default_rng(7)
    floats = rng.normal(size=(points, samples))
    ints = rng.integers(-2**40, 2**40, size=(points, samples))
    with h5py.File(fn, "w") as f:
        f["CHANNEL_NAMES"] = np.array([b"f", b"i"], "S128")
        f["VOL_NAMES"] = np.array([b"x"], "S128")
        f["LOG_0/VOLS/x"] = np.arange(grid, dtype=np.float64)
        f.create_dataset("LOG_0/DATA/f", data=floats, **kwargs)
        f.create_dataset("LOG_0/DATA/i", data=ints, **kwargs)
    rec = hdfio.load(fn)["LOG_0"]
    data, dim = rec["DATA"], rec["DATA_dim"]
    assert data["f"].dtype == np.float64 and data["i"].dtype == np.int64
    np.testing.assert_array_equal(data["f"], floats)
    np.testing.assert_array_equal(data["i"], ints)
    for name, values in (("f", floats), ("i", ints.astype(np.float64))):
        g = dim[name]
        assert g.dtype == np.float64 and g.shape == (grid, samples)
        np.testing.assert_array_equal(g[:points], values)
        assert np.isnan(g[points:]).all()
        assert not np.shares_memory(g, data[name])
