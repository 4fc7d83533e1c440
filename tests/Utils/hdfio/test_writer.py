"""Element types, sweep values and chunked appends, checked with h5py."""
import os
import pathlib

import h5py
import numpy as np
import pytest

from Vexil.Utils import hdfio


@pytest.mark.parametrize(
    "w, expected",
    [
        ("a", "S64"), (3, np.int64), (2.5, np.float64), (1j, np.complex128), (True, bool),
        (np.float32(1), np.float32), ([[1, 2]], np.int64), (np.zeros((2, 3), np.float32), np.float32),
        ([["t"]], "S64"), (np.zeros((1, 1, 1, 1), np.uint8), np.uint8),
    ],
)
def test_decide_type(w, expected):
    assert hdfio.decide_type(w) == expected


def test_decide_type_refuses_five_axes():
    with pytest.raises(Exception, match="^-decide_type- dimention too high$") as e:
        hdfio.decide_type(np.zeros((1,) * 5))
    assert type(e.value) is Exception


def test_decide_type_r_and_dim():
    assert hdfio.decide_type_r(str) == "S64" and hdfio.decide_type_r(np.int8) is np.int8
    assert [hdfio.dim(v) for v in (1.0, [1, 2], [[1], [2]], np.zeros((2, 3, 4)))] == [0, 1, 2, 3]


def stored(fn, name, log="LOG_0"):
    f = h5py.File(fn, "r")
    return f, f[log]["DATA"][name]


@pytest.mark.parametrize(
    "values, check",
    [
        (["ab", "c"], lambda t: (t.get_class(), t.get_size(), t.get_strpad(), t.get_cset())
         == (h5py.h5t.STRING, 64, h5py.h5t.STR_NULLPAD, h5py.h5t.CSET_ASCII) and not t.is_variable_str()),
        ([1, 2], lambda t: t.get_class() == h5py.h5t.INTEGER and t.get_size() == 8 and t.get_sign() == h5py.h5t.SGN_2),
        ([1.5, 2], lambda t: t.get_class() == h5py.h5t.FLOAT and t.get_size() == 8),
        (np.array([1.5], np.float32), lambda t: t.get_class() == h5py.h5t.FLOAT and t.get_size() == 4),
        ([1j, 2], lambda t: t.get_class() == h5py.h5t.COMPOUND and t.get_nmembers() == 2
         and [t.get_member_name(i) for i in (0, 1)] == [b"r", b"i"]
         and all(t.get_member_type(i).get_size() == 8 for i in (0, 1))),
        ([True, False], lambda t: t.get_class() == h5py.h5t.ENUM and t.get_size() == 1
         and {t.get_member_name(i): t.get_member_value(i) for i in (0, 1)} == {b"FALSE": 0, b"TRUE": 1}),
    ],
)
def test_element_types_as_stored(fn, values, check):
    hdfio.data_write(fn, [values], ["ch"], "LOG_0")
    f, ds = stored(fn, "ch")
    with f:
        assert check(ds.id.get_type())
        np.testing.assert_array_equal(ds[()], np.asarray(values, dtype=ds.dtype))


def test_shapes_chunks_and_row_order(fn):
    hdfio.data_write(fn, [np.arange(10.0), np.arange(2560.0).reshape(10, 256)], ["p", "t"], "LOG_0")
    hdfio.data_write(fn, [np.arange(10.0, 35.0), np.ones((25, 256))], ["p", "t"], "LOG_0")
    with h5py.File(fn, "r") as f:
        p, t = f["LOG_0/DATA/p"], f["LOG_0/DATA/t"]
        assert (p.shape, p.maxshape, p.chunks) == ((35,), (None,), (10,))
        assert (t.shape, t.maxshape, t.chunks) == ((35, 256), (None, 256), (10, 256))
        np.testing.assert_array_equal(p[()], np.arange(35.0))
        assert t.compression is None and t.fillvalue == 0 and len(p.attrs) == 0


def test_first_write_of_one_point_then_thirty(fn):
    hdfio.data_write(fn, [[0.5]], ["p"], "LOG_0")
    hdfio.data_write(fn, [list(range(30))], ["p"], "LOG_0")
    f, ds = stored(fn, "p")
    with f:
        assert ds.shape == (31,) and ds.chunks == (1,)
        assert ds[0] == 0.5 and ds[-1] == 29.0


def test_first_value_decides_for_good(fn):
    hdfio.data_write(fn, [[0], ["x" * 70]], ["n", "s"], "LOG_0")
    hdfio.data_write(fn, [[1.75, 2.5], ["y", "z"]], ["n", "s"], "LOG_0")
    with h5py.File(fn, "r") as f:
        assert list(f["LOG_0/DATA/n"][()]) == [0, 1, 2]
        assert list(f["LOG_0/DATA/s"][()]) == [b"x" * 64, b"y", b"z"]


def test_names_with_slash_are_nested_groups(fn):
    hdfio.data_write(fn, [[1.0], [2.0]], ["a/b", "a/c/d"], "LOG_0")
    with h5py.File(fn, "r") as f:
        assert isinstance(f["LOG_0/DATA/a"], h5py.Group)
        assert f["LOG_0/DATA/a/b"][0] == 1.0 and f["LOG_0/DATA/a/c/d"][0] == 2.0
    assert list(hdfio.load_data(fn, "LOG_0")) == ["a/b", "a/c/d"]


def test_non_ascii_channel_name_is_stored_whole(fn):
    hdfio.create_basic(fn, {}, ["T°"])
    hdfio.data_write(fn, [[1.0]], ["T°"], "LOG_0")
    with h5py.File(fn, "r") as f:
        assert list(f["LOG_0/DATA"]) == ["T°"]
        assert list(f["CHANNEL_NAMES"][()]) == [b"T"]


def test_no_channels_makes_log_and_data_groups(fn):
    hdfio.create_basic(fn)
    hdfio.data_write(fn, [], [], "LOG_0")
    with h5py.File(fn, "r") as f:
        assert list(f) == ["CHANNEL_NAMES", "LOG_0", "VOL_NAMES"]
        assert list(f["LOG_0"]) == ["DATA"] and len(f["LOG_0/DATA"]) == 0


def test_data_write_creates_a_missing_file(fn):
    hdfio.data_write(fn, [[1]], ["I"], "LOG_3")
    with h5py.File(fn, "r") as f:
        assert list(f) == ["LOG_3"] and list(f["LOG_3"]) == ["DATA"]


def test_empty_chunks(fn):
    with pytest.raises(IndexError):
        hdfio.data_write(fn, [[]], ["new"], "LOG_0")
    hdfio.data_write(fn, [[1.0], np.ones((1, 4))], ["p", "t"], "LOG_0")
    hdfio.data_write(fn, [[]], ["p"], "LOG_0")
    with pytest.raises(AssertionError, match="chunk dimention changed"):
        hdfio.data_write(fn, [[]], ["t"], "LOG_0")
    with h5py.File(fn, "r") as f:
        assert sorted(f["LOG_0/DATA"]) == ["p", "t"]
        assert f["LOG_0/DATA/p"].shape == (1,) and f["LOG_0/DATA/t"].shape == (1, 4)


@pytest.mark.parametrize(
    "first, second, message",
    [
        (None, 5.0, '-chunk_write-, writing file "{fn}", the channel name "c", shape not storable as ()\n'),
        ([1.0], [np.ones(3)], '-chunk_write-, writing file "{fn}", the channel name "c"\n chunk dimention changed , '
                              "input is <(1, 3)> , dataset is <(1,)> \n"),
        (np.ones((2, 512)), np.ones((2, 256)), '-chunk_write-, writing file "{fn}", the channel name "c"\n chunk sub '
                                               "dimention must be same , input is <(256,)> , dataset is <(512,)> \n"),
    ],
)
def test_refused_chunks(fn, first, second, message):
    if first is not None:
        hdfio.data_write(fn, [first], ["c"], "LOG_0")
    with pytest.raises(AssertionError) as e:
        hdfio.data_write(fn, [second], ["c"], "LOG_0")
    assert str(e.value) == message.format(fn=fn)
    if first is not None:
        with h5py.File(fn, "r") as f:
            assert f["LOG_0/DATA/c"].shape == np.shape(first)


@pytest.mark.parametrize(
    "names, chunks, error",
    [
        # the same trace channel again with other value axes
        (["a", "t", "t"], [[2.0], np.ones((1, 512)), np.ones((1, 256))], AssertionError),
        # text into the float channel
        (["a", "t", "new"], [["not a number"], np.ones((1, 512)), [7]], ValueError),
        # a new text channel with a character outside ASCII
        (["a", "t", "new"], [[2.0], np.ones((1, 512)), ["é"]], UnicodeEncodeError),
        # a new channel with too many axes
        (["a", "new", "t"], [[2.0], np.zeros((1, 1, 1, 1, 1)), np.ones((1, 512))], Exception),
        # fewer chunks than names
        (["a", "t", "new"], [[2.0], np.ones((1, 512))], IndexError),
    ],
)
def test_failed_chunk_leaves_every_dataset_as_it_was(fn, names, chunks, error):
    hdfio.data_write(fn, [[1.0], np.ones((1, 512))], ["a", "t"], "LOG_0")
    before = pathlib.Path(fn).read_bytes()
    with pytest.raises(error):
        hdfio.data_write(fn, chunks, names, "LOG_0")
    assert pathlib.Path(fn).read_bytes() == before


def test_failed_chunk_in_a_new_log_creates_nothing(fn):
    hdfio.create_basic(fn)
    before = pathlib.Path(fn).read_bytes()
    with pytest.raises(UnicodeEncodeError):
        hdfio.data_write(fn, [[1.0], ["é"]], ["a", "s"], "LOG_0")
    assert pathlib.Path(fn).read_bytes() == before


@pytest.mark.parametrize("names", [["/x"], ["a//b"], ["a/"], [""], ["a/./b"], ["a", "a/b"], ["p/q"]])
def test_names_that_cannot_be_stored_as_given(fn, names):
    hdfio.data_write(fn, [[1.0]], ["p"], "LOG_0")
    before = pathlib.Path(fn).read_bytes()
    with pytest.raises(ValueError, match="cannot be stored"):
        hdfio.data_write(fn, [[1.0]] * len(names), names, "LOG_0")
    assert pathlib.Path(fn).read_bytes() == before


@pytest.mark.parametrize("write", [
    lambda fn, names: hdfio.data_write(fn, [[1.0]] * len(names), names, "LOG_0"),
    lambda fn, names: hdfio.vol_write(fn, dict.fromkeys(names, [1.0]), "LOG_0"),
], ids=["data_write", "vol_write"])
def test_a_clash_with_an_undecodable_name_is_told(fn, write):
    # a name made from a file name that is not UTF-8 (surrogate escapes)
    with pytest.raises(ValueError, match='cannot be stored: it clashes with "a\ufffd"'):
        write(fn, [os.fsdecode(b"a\xff"), os.fsdecode(b"a\xff/b")])


def test_the_same_channel_twice_in_one_call(fn):
    hdfio.data_write(fn, [[1.0], [2.0, 3.0]], ["p", "p"], "LOG_0")
    with h5py.File(fn, "r") as f:
        assert list(f["LOG_0/DATA/p"][()]) == [1.0, 2.0, 3.0] and f["LOG_0/DATA/p"].chunks == (1,)


# ---- sweep values -----------------------------------------------------------


def test_vol_write_types_and_sources(fn):
    hdfio.vol_write(fn, {"r": range(3), "f": lambda: [0.5, 1.5], "s": ["a", "b"], "g": (x for x in [1j]),
                         "arr": np.arange(4, dtype=np.float32)}, "LOG_0")
    with h5py.File(fn, "r") as f:
        v = f["LOG_0/VOLS"]
        assert list(v) == ["arr", "f", "g", "r", "s"]
        assert v["r"].dtype == np.int64 and list(v["r"][()]) == [0, 1, 2]
        assert v["f"].dtype == np.float64 and v["g"].dtype == np.complex128 and v["arr"].dtype == np.float32
        assert v["s"].dtype == np.dtype("S64") and all(v[k].chunks is None for k in v)
        assert v["r"].maxshape == (3,)


@pytest.mark.parametrize(
    "values, dtype",
    [
        ([0, 1, 2], np.int64),                             # integers only stay integers
        ([0, 1.0, 2.0], np.int64),                         # every value converts exactly: first value's type
        ([0, 0.3, 0.6], np.float64),                       # an integer first value must not cut the fractions
        ((0, float("nan")), np.float64),
        ([2**53 + 1, 1.0], np.int64),                      # kept exact, not rounded through float64
        ([0.5, 1, 2], np.float64),
        ([0, 1j, 2.5], np.complex128),
        ([1.5, 2j], np.complex128),
        ([True, False], np.bool_),
        ([True, 2], np.int64),
        ([True, 0.5], np.float64),
        ([np.float32(0.5), 1], np.float32),
        ([np.float32(0.5), 0.1], np.float64),
        (np.arange(3, dtype=np.int16), np.int16),
        (["a", "bc"], np.dtype("S64")),
    ],
)
def test_sweep_values_are_stored_exactly(fn, values, dtype):
    hdfio.create_basic(fn, {"x": values}, ["I"])
    hdfio.vol_write(fn, {"x": values}, "LOG_0")
    hdfio.data_write(fn, [np.arange(len(values), dtype=float)], ["I"], "LOG_0")
    expected = np.asarray(values, dtype=dtype)
    with h5py.File(fn, "r") as f:
        ds = f["LOG_0/VOLS/x"]
        assert ds.dtype == dtype
        np.testing.assert_array_equal(ds[()], expected)
    run = hdfio.load(fn)["LOG_0"]
    assert run["VOLS"]["x"].dtype == dtype
    np.testing.assert_array_equal(run["VOLS"]["x"], expected)
    np.testing.assert_array_equal(run["DATA_dim"]["I"], np.arange(len(values), dtype=float))


@pytest.mark.parametrize("values, error", [([0, "a"], ValueError), ([0, 2**64], OverflowError)])
def test_sweep_values_that_no_number_type_holds_stay_refused(fn, values, error):
    with pytest.raises(error):
        hdfio.vol_write(fn, {"x": values}, "LOG_0")


def test_vol_write_replaces_only_the_names_given(fn):
    hdfio.vol_write(fn, {"x": [1, 2], "y": [3]}, "LOG_0")
    hdfio.vol_write(fn, {"x": [0.5]}, "LOG_0")
    with h5py.File(fn, "r") as f:
        assert list(f["LOG_0/VOLS/x"][()]) == [0.5] and list(f["LOG_0/VOLS/y"][()]) == [3]


def test_vol_without_values_is_a_zero_length_dataset(fn):
    hdfio.vol_write(fn, {"x": []}, "LOG_0")
    with h5py.File(fn, "r") as f:
        assert f["LOG_0/VOLS/x"].shape == (0,)


def broken_source():
    raise RuntimeError("no values")


@pytest.mark.parametrize("bad", [["é"], broken_source, [[1, 2], [3, 4]]])
def test_failed_sweep_variable_keeps_the_old_datasets(fn, bad):
    hdfio.vol_write(fn, {"x": [1, 2], "y": [3]}, "LOG_0")
    before = pathlib.Path(fn).read_bytes()
    with pytest.raises(Exception):
        hdfio.vol_write(fn, {"x": [5.0], "y": bad}, "LOG_0")
    assert pathlib.Path(fn).read_bytes() == before


def test_appending_after_left_overs_of_a_killed_writer(fn):
    """Bytes past the end the superblock records (a writer killed mid-write) are not data."""
    hdfio.data_write(fn, [[1.0, 2.0]], ["p"], "LOG_0")
    size = pathlib.Path(fn).stat().st_size
    with open(fn, "ab") as f:
        f.write(b"\xff" * 5000)
    hdfio.data_write(fn, [[3.0]], ["p"], "LOG_0")
    with h5py.File(fn, "r") as f:
        assert list(f["LOG_0/DATA/p"][()]) == [1.0, 2.0, 3.0]
    assert pathlib.Path(fn).stat().st_size < size + 5000


def test_shape_checks_hold_with_assertions_off(fn):
    import subprocess
    import sys

    code = ("import sys, numpy as np; from Vexil.Utils import hdfio as h; fn = sys.argv[1]\n"
            "h.data_write(fn, [np.ones((1, 4))], ['t'], 'L')\n"
            "try:\n    h.data_write(fn, [np.ones((1, 3))], ['t'], 'L')\n"
            "except ValueError as e:\n    print('refused', 'sub dimention' in str(e))\n")
    out = subprocess.run([sys.executable, "-O", "-c", code, fn], capture_output=True, text=True, timeout=60)
    assert out.stdout.strip() == "refused True", out.stderr
