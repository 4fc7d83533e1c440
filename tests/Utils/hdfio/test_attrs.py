"""Root attributes and the tree listing."""
import ctypes
import ctypes.util

import h5py
import numpy as np
import pytest

from Vexil.Utils import hdfio


@pytest.mark.parametrize("name, default", [(hdfio.IMPORTANT, False), (hdfio.DIM1_CODE, ""), ("OTHER", object())])
def test_get_attr_default(run_file, name, default):
    assert hdfio.get_attr(run_file, name, default) is default


def test_attributes_round_trip_and_stored_forms(run_file):
    hdfio.set_attr(run_file, hdfio.IMPORTANT, True)
    hdfio.set_attr(run_file, hdfio.FREE_CODE, "plot(x, 'µ')\n")
    assert hdfio.get_attr(run_file, hdfio.IMPORTANT, False) == True  # noqa: E712 (numpy truth value)
    assert hdfio.get_attr(run_file, hdfio.FREE_CODE, "") == "plot(x, 'µ')\n"
    with h5py.File(run_file, "r") as f:
        important = f.attrs.get_id("IMPORTANT")
        t = important.get_type()
        assert important.shape == () and t.get_class() == h5py.h5t.ENUM and t.get_size() == 1
        assert {t.get_member_name(i): t.get_member_value(i) for i in (0, 1)} == {b"FALSE": 0, b"TRUE": 1}
        code = f.attrs.get_id("FREE_CODE")
        t = code.get_type()
        assert code.shape == () and t.is_variable_str() and t.get_cset() == h5py.h5t.CSET_UTF8
        assert f.attrs["FREE_CODE"] == "plot(x, 'µ')\n" and f.attrs["IMPORTANT"] == True  # noqa: E712


def test_set_attr_replaces_whatever_type(run_file):
    hdfio.set_attr(run_file, hdfio.DIM1_CODE, "text")
    hdfio.set_attr(run_file, hdfio.DIM1_CODE, False)
    assert hdfio.get_attr(run_file, hdfio.DIM1_CODE, "") == False  # noqa: E712
    hdfio.set_attr(run_file, hdfio.DIM1_CODE, np.arange(3))
    np.testing.assert_array_equal(hdfio.get_attr(run_file, hdfio.DIM1_CODE, ""), [0, 1, 2])


def test_attributes_written_by_h5py_read_back(fn):
    with h5py.File(fn, "w") as f:
        f.attrs["IMPORTANT"] = np.bool_(True)
        f.attrs["FREE_CODE"] = "x = 1"
        f.attrs["N"] = 7
        f.attrs["B"] = np.bytes_(b"raw")
    assert hdfio.get_attr(fn, "IMPORTANT", False) == True  # noqa: E712
    assert hdfio.get_attr(fn, "FREE_CODE", "") == "x = 1"
    assert hdfio.get_attr(fn, "N", None) == 7 and hdfio.get_attr(fn, "B", None) == b"raw"


def test_set_attr_creates_a_missing_file(fn):
    hdfio.set_attr(fn, hdfio.IMPORTANT, True)
    with h5py.File(fn, "r") as f:
        assert len(f) == 0 and list(f.attrs) == ["IMPORTANT"]


@pytest.mark.parametrize("call", [lambda p: hdfio.get_attr(p, "IMPORTANT", False), lambda p: hdfio.print_tree(p)])
def test_reading_a_missing_file(fn, call):
    with pytest.raises(FileNotFoundError):
        call(fn)


@pytest.fixture
def hdf5_printing():
    """The library's own error printer switched on for this thread (h5py switches it off)."""
    lib = ctypes.CDLL(ctypes.util.find_library("hdf5_serial") or "libhdf5_serial.so")
    lib.H5Eget_auto2.argtypes = [ctypes.c_int64, ctypes.POINTER(ctypes.c_void_p), ctypes.POINTER(ctypes.c_void_p)]
    lib.H5Eset_auto2.argtypes = [ctypes.c_int64, ctypes.c_void_p, ctypes.c_void_p]
    lib.H5Fopen.argtypes = [ctypes.c_char_p, ctypes.c_uint, ctypes.c_int64]
    lib.H5Fopen.restype = ctypes.c_int64

    def current():
        func, data = ctypes.c_void_p(), ctypes.c_void_p()
        lib.H5Eget_auto2(0, ctypes.byref(func), ctypes.byref(data))
        return func.value, data.value

    saved = current()
    printer = ctypes.cast(lib.H5Eprint2, ctypes.c_void_p).value
    lib.H5Eset_auto2(0, printer, None)
    yield lib, current, (printer, None)
    lib.H5Eset_auto2(0, *saved)


def test_library_error_printing_is_off_for_our_calls_only(fn, capfd, hdf5_printing):
    lib, current, printing = hdf5_printing
    with open(fn, "w") as f:
        f.write("not an HDF5 file")
    with pytest.raises(OSError):
        hdfio.load(fn)
    hdfio.create_basic(fn)
    with pytest.raises(TypeError, match="not a group"):
        hdfio.vol_write(fn, {}, "CHANNEL_NAMES")
    assert current() == printing
    assert "HDF5-DIAG" not in capfd.readouterr().err
    assert lib.H5Fopen(fn.encode() + b".missing", 0, 0) < 0  # another caller still gets the library's report
    assert "HDF5-DIAG" in capfd.readouterr().err


# ---- tree listing -------------------------------------------------------------


def test_print_tree_of_a_run_file(fn, capsys):
    hdfio.create_basic(fn, {"x": 0}, ["I"])
    for k in ("LOG_2", "LOG_10"):
        hdfio.vol_write(fn, {"x": [1, 2]}, k)
    hdfio.data_write(fn, [[1.5]], ["I"], "LOG_2")
    with h5py.File(fn, "a") as f:
        f.create_group("LOG_10/empty")
    hdfio.print_tree(fn)
    lines = capsys.readouterr().out.splitlines()
    assert [ln for ln in lines if not ln.lstrip().startswith("<")] == [
        "CHANNEL_NAMES:", "LOG_10:", "  VOLS:", "    x:", "  empty:", "LOG_2:", "  DATA:", "    I:", "  VOLS:",
        "    x:", "VOL_NAMES:"]
    described = lines[lines.index("    I:") + 1]
    assert described.startswith("       <") and '"I"' in described and "(1,)" in described and "float64" in described
    assert lines[1].startswith("   <") and "CHANNEL_NAMES" in lines[1]


def test_print_tree_shows_undecodable_member_names(fn, capsys):
    hdfio.create_basic(fn, {"x": 0}, ["I"])
    with h5py.File(fn, "a") as f:
        f.create_group(b"g\xff").create_dataset(b"d\xfe", data=[1.0])
    hdfio.print_tree(fn)
    lines = capsys.readouterr().out.splitlines()
    assert "g\ufffd:" in lines and "  d\ufffd:" in lines
    assert '"d\ufffd"' in lines[lines.index("  d\ufffd:") + 1]


def test_print_tree_rec(capsys):
    hdfio.print_tree_rec({"b": {"c": [1, 2]}, "a": 3})
    hdfio.print_tree_rec(4.5)
    hdfio.print_tree_rec("leaf", 2)
    assert capsys.readouterr().out == "b:\n  c:\n     [1, 2]\na:\n   3\n 4.5\n     leaf\n"


def test_print_tree_rec_non_text_key_and_idt_type(capsys):
    with pytest.raises(TypeError):
        hdfio.print_tree_rec({"ok": 1, 5: 2})
    assert capsys.readouterr().out == "ok:\n   1\n"
    with pytest.raises(TypeError):
        hdfio.print_tree_rec({}, True)


def test_print_tree_rec_self_containing_mapping():
    d = {}
    d["d"] = d
    with pytest.raises(RecursionError):
        hdfio.print_tree_rec(d)
