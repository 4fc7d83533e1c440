import csv
import math
import random
import re
import struct

import numpy as np
import pytest

import Vexil.Utils.common as cm
import Vexil.Utils.tableread as tr


@pytest.fixture
def table(tmp_path):
    def make(text, name="t.csv", newline=""):
        p = tmp_path / name
        with open(p, "w", newline=newline) as f:
            f.write(text)
        return str(p)
    return make


def same(a, b):
    """Equal block values: same kind, shape and numbers (NaN equal to NaN)."""
    if isinstance(a, float) or isinstance(b, float):
        return type(a) is float and type(b) is float and (a == b or (math.isnan(a) and math.isnan(b)))
    return (isinstance(a, np.ndarray) and a.dtype == np.float64 and a.shape == np.shape(b)
            and np.array_equal(a, b, equal_nan=True))


def same_tables(got, expected):
    return list(got) == list(expected) and all(same(got[k], expected[k]) for k in expected)


def test_worked_example(table):
    text = (";bench 3 calibration\ngain,dB\n1.0, 2.5 ,3\n\n4,5,6,n/a\noffset,V\n-0.25\n_v2\n"
            "0,1e3,,inf\nempty_1\n--,n/a\n")
    got = tr.load_mtx_csv(table(text))
    assert same_tables(got, {"gain": np.array([[1.0, 2.5, 3.0], [4.0, 5.0, 6.0]]), "offset": -0.25,
                             "_v2": np.array([0.0, 1000.0, math.inf]), "empty_1": np.array([])})


E = np.array([])


@pytest.mark.parametrize("text, expected", [
    ("", {}),
    ("1,2\n3,4\n", {}),
    ("gain,1,2", {"gain": E}),
    ("ab\ncd\n1\n", {"ab": E, "cd": 1.0}),
    ("ab\nx,1,2\n", {"ab": np.array([1.0, 2.0])}),
    (" ab\n1\n", {}),
    ("ab \n1\n", {"ab ": 1.0}),
    ("ab\n1\nnan\n2\nInfinity,3\n", {"ab": 1.0, "nan": 2.0, "Infinity": E}),
    ("ab\n1\nfreq,Hz\n5\n", {"ab": 1.0, "freq": 5.0}),
    ("ab\n1e5\n-inf\n.5\n", {"ab": np.array([[1e5], [-math.inf], [0.5]])}),
    ("ab\n 2.5 ,1_000,1e3,-inf,\n", {"ab": np.array([2.5, 1000.0, 1000.0, -math.inf])}),
    ("ab\n1,,2\n3,4\n", {"ab": np.array([[1.0, 2.0], [3.0, 4.0]])}),
    ("ab\n1\n\n\n2\n", {"ab": np.array([[1.0], [2.0]])}),
    ("ab\n1,2,x\n3,4\n", {"ab": np.array([[1.0, 2.0], [3.0, 4.0]])}),
    ('ab\n"1.5","2,5"\n"gain, left",x\n7\n', {"ab": 1.5, "gain, left": 7.0}),
    ("ab\n1\ncd\n2\nab\n3,4\n", {"ab": np.array([3.0, 4.0]), "cd": 2.0}),
    ("\ufeffab\n1\n", {}),
    ("ab\r\n1,2\r3,4\r\n", {"ab": np.array([[1.0, 2.0], [3.0, 4.0]])}),
    ('ab\n"1\n2",3\n', {"ab": 3.0}),
    ("ab\n0x10,1e999,-1e-999,١٢,1__0,+.5e-3\n", {"ab": np.array([math.inf, -0.0, 12.0, 0.0005])}),
])
def test_block_rules(table, text, expected):
    assert same_tables(tr.load_mtx_csv(table(text)), expected)


def reference(path):
    """The table as the host's csv reader, float() and re make it."""
    with open(path) as f:
        rows = list(csv.reader(f))
    heads = [(i, r[0]) for i, r in enumerate(rows) if r and re.match("[_a-zA-Z][_a-zA-Z0-9]", r[0])]
    out = {}
    for j, (i, name) in enumerate(heads):
        stop = heads[j + 1][0] if j + 1 < len(heads) else len(rows)
        kept = []
        for r in rows[i + 1:stop]:
            vals = []
            for c in r:
                try:
                    vals.append(float(c))
                except ValueError:
                    pass
            if vals:
                kept.append(vals)
        if not kept:
            out[name] = np.array([])
        elif len(kept) == 1:
            out[name] = kept[0][0] if len(kept[0]) == 1 else np.array(kept[0])
        elif len({len(k) for k in kept}) > 1:
            raise ValueError("ragged")
        else:
            out[name] = np.array(kept)
    return out


TOKENS = ["gain", "_v2", "x", "ab cd", "1", "-2.5", "1e3", " 3 ", "1_0", "inf", "NaN", "-Infinity", "٣",
          "1e999", ".5", "+.5e-3", "0x1", "--", "", "é", '"q,uote"', '"a""b"', '"1\n2"', '"2.5"x', 'a"b',
          '"', "\t4", "1e", "5.", "nan(1)", "\x00"]


def random_table(rnd):
    lines = []
    for _ in range(rnd.randint(0, 12)):
        cells = [rnd.choice(TOKENS) for _ in range(rnd.randint(0, 4))]
        lines.append(",".join(cells))
    ends = [rnd.choice(["\n", "\r\n", "\r"]) for _ in lines]
    text = "".join(line + end for line, end in zip(lines, ends))
    return text if rnd.random() < 0.7 else text.rstrip("\r\n")


def test_agrees_with_host_csv_and_float(table):
    rnd = random.Random(11)
    for i in range(1500):
        p = table(random_table(rnd))
        try:
            expected = reference(p)
        except ValueError:
            with pytest.raises(ValueError, match="rows hold different numbers of values"):
                tr.load_mtx_csv(p)
            continue
        assert same_tables(tr.load_mtx_csv(p), expected), open(p, newline="").read()


def test_reader_errors(table, tmp_path):
    limit = csv.field_size_limit()
    p = table("ab\n" + "1" * (limit + 1) + "\n")
    with pytest.raises(csv.Error) as ei:
        tr.load_mtx_csv(p)
    with pytest.raises(csv.Error) as host:
        with open(p) as f:
            list(csv.reader(f))
    assert str(ei.value) == str(host.value)
    with pytest.raises(FileNotFoundError):
        tr.load_mtx_csv(str(tmp_path / "missing.csv"))
    with pytest.raises(IsADirectoryError):
        tr.load_mtx_csv(str(tmp_path))
    (tmp_path / "raw.csv").write_bytes(b"ab\n\xff\n")
    with pytest.raises(UnicodeDecodeError):
        tr.load_mtx_csv(fn=str(tmp_path / "raw.csv"))


def test_ragged_block_is_named(table):
    with pytest.raises(ValueError, match=r'^block "cal": rows hold different numbers of values \(2 and 1\)$'):
        tr.load_mtx_csv(table("ok\n1\ncal\n1,2\n3\n"))


def test_digest():
    assert same(tr.digest([]), E) and same(tr.digest([[], ["x"]]), E)
    assert same(tr.digest([["2.5"]]), 2.5)
    assert same(tr.digest(_lines_=[[1, "2", " 3 "], [True, 5.0, "6"]]), np.array([[1.0, 2.0, 3.0], [1.0, 5.0, 6.0]]))
    assert same(tr.digest([["gain", "1"]]), 1.0)  # no name test on the rows given
    assert same(tr.digest((("1", "x", "2"),)), np.array([1.0, 2.0]))
    with pytest.raises(TypeError):
        tr.digest([["1", None]])
    with pytest.raises(ValueError, match=r"^rows hold different numbers of values \(1 and 2\)$"):
        tr.digest([["1"], ["2", "3"]])


def test_start_up_and_names(table, monkeypatch):
    assert tr.cm is cm and tr.names.pattern == "[_a-zA-Z][_a-zA-Z0-9]"
    assert tr.np is np and tr.csv is csv and tr.re is re
    monkeypatch.setattr(tr, "names", re.compile("#"))
    assert same_tables(tr.load_mtx_csv(table("ab\n1\n#x\n2\n")), {"#x": 2.0})


def test_numbers_read_exactly_as_float_does():
    rnd = random.Random(23)
    cells = []
    for _ in range(20000):
        x = struct.unpack("<d", rnd.getrandbits(64).to_bytes(8, "little"))[0]
        cells += [repr(x), "{:.25e}".format(x) if math.isfinite(x) else "nan", "%.17g" % x]
    for _ in range(5000):
        mant = "".join(rnd.choice("0123456789") for _ in range(rnd.randint(1, 40)))
        point = rnd.randint(0, len(mant))
        sign = rnd.choice(["", "+", "-"])
        exp = rnd.choice(["", "e{}".format(rnd.randint(-340, 320)), "E+{}".format(rnd.randint(0, 400))])
        cells.append(sign + mant[:point] + "." + mant[point:] + exp)
    cells += ["1e-400", "-1e400", "2.4703282292062328e-324", "2.4703282292062327e-324", "5.", ".5", "+.5e-3",
              "9007199254740993", "1.7976931348623158e308", "1.7976931348623159e308", "0e0", "-0.0e-0"]
    for cell in cells:
        try:
            expected = float(cell)
        except ValueError:
            expected = None
        got = tr.digest([[cell]])
        if expected is None:
            assert got.size == 0, cell
        else:
            assert same(got, expected) and math.copysign(1, got) == math.copysign(1, expected), cell
