"""Run folders, log keys, file creation and the append test."""
import collections
import os
import pathlib

import h5py
import numpy as np
import pytest

from Vexil.Utils import hdfio


def test_module_constants():
    assert (hdfio.NAME_OF_VOLS, hdfio.NAME_OF_VOL_NAMES, hdfio.NAME_OF_CN) == ("VOLS", "VOL_NAMES", "CHANNEL_NAMES")
    assert (hdfio.LOG_NAME, hdfio.DATA_MATRIX_NAME, hdfio.DATA_MATRIX_DIM_NAME) == ("LOG", "DATA", "DATA_dim")
    assert hdfio.LOGS_NAME == "LOGS" and hdfio.TABS == "  "
    for name in ("IMPORTANT", "DIM1_CODE", "DIM2_CODE", "FREE_CODE"):
        assert getattr(hdfio, name) == name
    assert hdfio.type_shoot == {str: "S64", int: np.int64, float: np.float64, complex: np.complex128}


def name_table(f, name):
    ds = f[name]
    t = ds.id.get_type()
    assert ds.chunks is None and ds.ndim == 1
    assert (t.get_size(), t.get_strpad(), t.get_cset()) == (128, h5py.h5t.STR_NULLPAD, h5py.h5t.CSET_ASCII)
    return list(ds[()])


def test_create_basic_layout(fn):
    hdfio.create_basic(fn, {"x": [1, 2], "y": [3]}, ["I", "V"])
    with h5py.File(fn, "r") as f:
        assert list(f) == ["CHANNEL_NAMES", "VOL_NAMES"]
        assert name_table(f, "CHANNEL_NAMES") == [b"I", b"V"]
        assert name_table(f, "VOL_NAMES") == [b"x", b"y"]
        assert len(f.attrs) == 0
        buf = np.zeros(2, "V128")
        f["CHANNEL_NAMES"].id.read(h5py.h5s.ALL, h5py.h5s.ALL, buf, mtype=f["CHANNEL_NAMES"].id.get_type())
        assert bytes(buf[0]) == b"I" + b"\0" * 127


def test_create_basic_defaults_give_empty_tables(fn):
    hdfio.create_basic(fn)
    with h5py.File(fn, "r") as f:
        assert f["VOL_NAMES"].shape == (0,) and f["CHANNEL_NAMES"].shape == (0,)


def test_name_tables_drop_non_ascii_and_cut_at_128(fn):
    long, exact = "a" * 200, "b" * 128
    hdfio.create_basic(fn, {"T°C": 0}, ["U°", long, exact, "a/b"])
    with h5py.File(fn, "r") as f:
        assert name_table(f, "CHANNEL_NAMES") == [b"U", b"a" * 128, exact.encode(), b"a/b"]
        assert name_table(f, "VOL_NAMES") == [b"TC"]


def test_create_basic_truncates_a_used_file(fn):
    hdfio.create_basic(fn, {"x": [1]}, ["I"])
    hdfio.vol_write(fn, {"x": [1]}, "LOG_0")
    hdfio.data_write(fn, [[1.0]], ["I"], "LOG_0")
    hdfio.set_attr(fn, hdfio.IMPORTANT, True)
    hdfio.create_basic(fn, {"z": [1]}, ["J"])
    with h5py.File(fn, "r") as f:
        assert list(f) == ["CHANNEL_NAMES", "VOL_NAMES"] and len(f.attrs) == 0
    assert hdfio.get_attr(fn, hdfio.IMPORTANT, False) is False
    assert hdfio.log_key_choices(fn) == (None, "LOG_0")


@pytest.mark.parametrize("vols, pn_", [({"x": 1}, ["I", 3]), ({5: 1}, ["I"])])
def test_create_basic_checks_names_before_touching_the_file(fn, vols, pn_):
    hdfio.create_basic(fn, {"x": [1]}, ["I"])
    hdfio.set_attr(fn, hdfio.FREE_CODE, "kept")
    before = pathlib.Path(fn).read_bytes()
    with pytest.raises(TypeError, match="must be text"):
        hdfio.create_basic(fn, vols, pn_)
    assert pathlib.Path(fn).read_bytes() == before


@pytest.mark.parametrize(
    "call",
    [
        lambda p: hdfio.create_basic(pathlib.Path(p)),
        lambda p: hdfio.create_basic(p, collections.OrderedDict()),
        lambda p: hdfio.create_basic(p, {}, ("I",)),
        lambda p: hdfio.create_basic(p, None),
        lambda p: hdfio.append_able(p, {}, ("I",)),
        lambda p: hdfio.log_key_choices(pathlib.Path(p)),
        lambda p: hdfio.vol_write(p, [("x", [1])], "LOG_0"),
        lambda p: hdfio.vol_write(p, {}, 0),
        lambda p: hdfio.data_write(p.encode(), [], [], "LOG_0"),
        lambda p: hdfio.data_write(p, [], ("I",), "LOG_0"),
        lambda p: hdfio.load(pathlib.Path(p)),
        lambda p: hdfio.load_data(p, b"LOG_0"),
        lambda p: hdfio.load_log(p, None),
        lambda p: hdfio.get_attr(p, b"IMPORTANT", False),
        lambda p: hdfio.set_attr(p, 1, False),
        lambda p: hdfio.print_tree(pathlib.Path(p)),
    ],
)
def test_declared_types_are_enforced_before_the_file_is_opened(fn, call):
    with pytest.raises(TypeError):
        call(fn)
    assert not os.path.exists(fn)


def test_type_error_names_the_argument(fn):
    with pytest.raises(TypeError, match="'chunked_names'"):
        hdfio.data_write(fn, [], ("I",), "LOG_0")


@pytest.mark.parametrize(
    "vols, pn_, expected",
    [
        ({"x": [9, 9, 9], "y": []}, ["I", "V"], True),  # values play no part
        ({"y": 0, "x": 0}, ["I", "V"], False),
        ({"x": 0, "y": 0}, ["I", "V", "W"], False),
        ({"x": 0, "y": 0}, ["I"], False),
        ({"x": 0, "y": 0}, ["V", "I"], False),
        ({"x": 0}, ["I", "V"], False),
    ],
)
def test_append_able(fn, vols, pn_, expected):
    hdfio.create_basic(fn, {"x": [1, 2], "y": [3]}, ["I", "V"])
    hdfio.vol_write(fn, {"x": [1, 2], "y": [3]}, "LOG_0")
    assert hdfio.append_able(fn, vols, pn_) is expected


def test_append_able_refuses_names_that_were_reduced(fn):
    hdfio.create_basic(fn, {"x": 0}, ["U°", "w" * 130])
    assert hdfio.append_able(fn, {"x": 0}, ["U°", "w" * 130]) is False
    hdfio.create_basic(fn, {"x": 0}, ["U", "w" * 128])
    assert hdfio.append_able(fn, {"x": 0}, ["U", "w" * 128]) is True


def test_append_able_needs_both_tables(fn):
    with h5py.File(fn, "w") as f:
        f["VOL_NAMES"] = np.array([b"x"], "S128")
    with pytest.raises(KeyError):
        hdfio.append_able(fn, {"other": 0}, [])


@pytest.mark.parametrize(
    "members, expected",
    [([], (None, "LOG_0")), (["LOG_0", "LOG_1"], ("LOG_1", "LOG_2")), (["LOG_0", "LOG_2"], ("LOG_0", "LOG_1")),
     (["LOG_1"], (None, "LOG_0")), (["LOG_0", "LOG_1", "LOG_10"], ("LOG_1", "LOG_2"))],
)
def test_log_key_choices(fn, members, expected):
    hdfio.create_basic(fn)
    with h5py.File(fn, "a") as f:
        for k in members:
            f.create_group(k)
    assert hdfio.log_key_choices(fn) == expected


def test_log_key_choices_counts_any_member(fn):
    hdfio.create_basic(fn)
    with h5py.File(fn, "a") as f:
        f["LOG_0"] = [1, 2]
    assert hdfio.log_key_choices(fn) == ("LOG_0", "LOG_1")


@pytest.mark.parametrize(
    "existing, expected",
    [((), (None, "P")), (("P",), ("P", "P_1")), (("P", "P_1", "P_2"), ("P_2", "P_3")), (("P", "P_2"), ("P", "P_1"))],
)
def test_dir_choices(tmp_path, existing, expected):
    for name in existing:
        (tmp_path / name).mkdir()
    got = hdfio.dir_choices(str(tmp_path / "P"))
    want = tuple(None if e is None else str(tmp_path / e) for e in expected)
    assert got == want


def test_dir_choices_trailing_separator(tmp_path):
    (tmp_path / "P").mkdir()
    p = str(tmp_path / "P") + os.sep
    assert hdfio.dir_choices(p) == (p, str(tmp_path / "P_1"))


def test_dir_choices_counts_any_entry(tmp_path):
    (tmp_path / "P").mkdir()
    (tmp_path / "P_1").write_text("a regular file")
    os.symlink(tmp_path / "nowhere", tmp_path / "P_2")  # a dangling link cannot become a folder either
    p = str(tmp_path / "P")
    assert hdfio.dir_choices(p) == (p + "_2", p + "_3")


def test_get_vnames():
    assert hdfio.get_vnames({"b": 1, "a": 2}) == ["b", "a"]
    names = ["x", "y"]
    got = hdfio.get_vnames(names)
    assert got == names and got is not names  # a new list


@pytest.mark.parametrize(
    "call",
    [lambda p: hdfio.create_basic(p), lambda p: hdfio.data_write(p, [], [], "LOG_0"),
     lambda p: hdfio.set_attr(p, "IMPORTANT", True), lambda p: hdfio.load(p)],
)
def test_missing_folder_or_file_is_file_not_found(tmp_path, call):
    with pytest.raises(FileNotFoundError):
        call(str(tmp_path / "no such folder" / "DATA.hdf5"))
