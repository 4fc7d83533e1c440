import importlib
import math
import os
import random
import struct
import subprocess
import sys
import types

import numpy as np
import pytest

import Vexil.Utils.common as cm
import Vexil.Utils.treetext as tt

WORKED = (
    '{\n\t"RUN":{\n\t\t"DELAY":0.5,\n\t\t"CHUNK_SIZE":50\n\t},\n\t"list":[1,2.5,"x"],\n'
    '\t"nested":[\n\t\t{\n\t\t\t"on":true,\n\t\t\t"off":null\n\t\t},\n\t\t[]\n\t],\n'
    '\t"empty":{\n\t}\n}'
)


def test_worked_example_round_trip(tmp_path):
    p = tmp_path / "doc.json"
    p.write_text(WORKED)
    text = tt.dumps(tt.read(str(p)))
    assert text == WORKED and len(text) == 142


@pytest.mark.parametrize("value, idt, expected", [
    (True, 0, "true"), (False, 0, "false"), (1, 0, "1"), (-7, 0, "-7"), (None, 0, "null"),
    (2 ** 64 + 1, 0, "18446744073709551617"), (-(10 ** 40), 0, "-1" + "0" * 40),
    (1.0, 0, "1.0"), (1e16, 0, "1e+16"), (1e15, 0, "1000000000000000.0"), (0.00001, 0, "1e-05"),
    (0.0001, 0, "0.0001"), (-0.0, 0, "-0.0"), (100.25, 0, "100.25"), (1.5e300, 0, "1.5e+300"),
    (float("inf"), 0, "Infinity"), (float("-inf"), 0, "-Infinity"), (float("nan"), 0, "NaN"),
    ("abc", 3, '"abc"'), ('q"b\\n\n\t\r\b\f\x01\x1f\x7fé€😀', 0, '"q\\"b\\\\n\\n\\t\\r\\b\\f\\u0001\\u001f\x7fé€😀"'),
    ([], 0, "[]"), ([[]], 0, "[\n\t[]\n]"), ({}, 0, "{\n}"), ({}, 1, "{\n\t}"), ({"k": {}}, 0, '{\n\t"k":{\n\t}\n}'),
    ([[1, 2], {"a": None}], 0, '[\n\t[1,2],\n\t{\n\t\t"a":null\n\t}\n]'),
    ([1, [2]], 2, "[\n\t\t\t1,\n\t\t\t[2]\n\t\t]"),
    ([1, [2, 3]], 0, "[\n\t1,\n\t[2,3]\n]"), ([1, [2, 3]], 1, "[\n\t\t1,\n\t\t[2,3]\n\t]"),
    ([1, 2.5, "x"], 5, '[1,2.5,"x"]'), ([[[1]]], 0, "[\n\t[\n\t\t[1]\n\t]\n]"),
    ({"a": 1, "b": [1, 2]}, 1, '{\n\t\t"a":1,\n\t\t"b":[1,2]\n\t}'), ({"a::b": 1}, -3, '{\n"a::b":1\n}'),
    ({'k"\n': 1}, 0, '{\n\t"k\\"\\n":1\n}'),
])
def test_text_forms(value, idt, expected):
    assert tt.dumps(value, idt) == expected


def test_floats_are_written_as_the_host_writes_them():
    rnd = random.Random(7)
    values = [struct.unpack("<d", rnd.getrandbits(64).to_bytes(8, "little"))[0] for _ in range(20000)]
    values += [rnd.uniform(-1e6, 1e6) for _ in range(5000)] + [5e-324, 1.7976931348623157e308, 1 / 3, 0.1]
    values += [10.0 ** e for e in range(-20, 21)] + [9999999999999998.0, 0.00009999999999999999]
    for x in values:
        if math.isfinite(x):
            assert tt.dumps(x) == repr(x)


@pytest.mark.parametrize("bad", [(1,), {1}, np.float64(1.0), np.int64(3), np.array([1.0]),
                                 type("D", (dict,), {})(), type("L", (list,), {})(), b"x"])
def test_values_without_writer_fail_at_any_depth(bad):
    msg = "cant dump {} object".format(type(bad))
    for tree in (bad, [1, bad], {"a": [{"b": bad}]}):
        with pytest.raises(AssertionError) as ei:
            tt.dumps(tree)
        assert str(ei.value) == msg


def test_non_text_key_fails():
    with pytest.raises(AssertionError) as ei:
        tt.dumps({"a": {1: 2}})
    assert str(ei.value) == "dumpDict - cant hash <class 'int'> in json"


def test_tables_are_read_at_every_call(monkeypatch):
    monkeypatch.setitem(tt.DFUNC, tuple, lambda target, idt: "T{}".format(idt))
    assert tt.dumps({"a": [(1,), [(2,)]]}) == '{\n\t"a":[\n\t\tT2,\n\t\t[T3]\n\t]\n}'
    monkeypatch.setitem(tt.DFUNC, float, lambda target, idt: "F")
    assert tt.dumps([1.5, {"x": 2.5}]) == '[\n\tF,\n\t{\n\t\t"x":F\n\t}\n]'
    monkeypatch.setitem(tt.DBOOL, True, "yes")
    assert tt.dumps([True, False]) == "[yes,false]"
    monkeypatch.setattr(tt, "DBOOL", {True: "1", False: "0"})
    assert tt.dumps([True, False]) == "[1,0]"
    monkeypatch.setattr(tt, "DFUNC", {list: tt.dumpList, int: tt.dumpInt})
    assert tt.dumps([1, [2]]) == "[\n\t1,\n\t[2]\n]"
    with pytest.raises(AssertionError, match="cant dump <class 'str'> object"):
        tt.dumps(["x"])
    monkeypatch.setitem(tt.DFUNC, int, lambda target, idt: 5)
    assert tt.dumps(1) == 5  # a custom entry's result comes back as it is
    with pytest.raises(TypeError):
        tt.dumps([1])


def test_per_kind_writers_called_directly():
    assert tt.dumpList((1, [2]), 0) == "[\n\t1,\n\t[2]\n]"
    assert tt.dumpDict(types.MappingProxyType({"a": (1)}), 1) == '{\n\t\t"a":1\n\t}'
    assert (tt.dumpNone(None, 9), tt.dumpBool(True, 9), tt.dumpInt(3, 9), tt.dumpFloat(2.0, 9),
            tt.dumpString("s", 9)) == ("null", "true", "3", "2.0", '"s"')
    assert tt.dumpList(target=[], idt=0) == "[]"
    with pytest.raises(TypeError):
        tt.dumpInt(3)
    with pytest.raises(AssertionError, match="cant dump <class 'tuple'> object"):
        tt.dumpList([(1,)], 0)


def test_deep_or_self_containing_trees_raise_recursion_error():
    loop = [1]
    loop.append(loop)
    d = {}
    d["me"] = [d]
    deep = []
    for _ in range(100000):
        deep = [deep]
    for tree in (loop, d, deep):
        with pytest.raises(RecursionError):
            tt.dumps(tree)


ALL_TYPES = {
    "none": None, "t": True, "f": False, "int": -12, "big": 3 ** 100, "float": 2.5e-7, "neg0": -0.0,
    "specials": [float("inf"), float("-inf")],
    "text": 'quote " backslash \\ newline \n tab \t cr \r ctl \x00\x1b end',
    "non-ascii ключ ✓": "Grüße, 温度, emoji 😀, combining é",
    "lists": [[], [[]], [1, "a", None], [{"x": [1, 2]}, []]], "dicts": {"": {}, "a::b": {"c": {}}},
}


def test_write_read_round_trip(tmp_path):
    p = str(tmp_path / "all.json")
    tt.write(ALL_TYPES, p)
    back = tt.read(p)
    assert back == ALL_TYPES
    assert list(back) == list(ALL_TYPES) and math.copysign(1, back["neg0"]) == -1
    with open(p) as f:
        text = f.read()
    assert text == tt.dumps(ALL_TYPES) and not text.endswith("\n")
    nan_back = tt.read(_written(tmp_path, [float("nan")]))
    assert math.isnan(nan_back[0])


def _written(tmp_path, value, name="v.json"):
    p = str(tmp_path / name)
    tt.write(value, p)
    return p


def test_write_single_value_and_keyword_arguments(tmp_path):
    p = str(tmp_path / "s.json")
    tt.write(target="hello", fpath=p)
    with open(p) as f:
        assert f.read() == '"hello"'
    tt.write([1], os.fsencode(p))
    assert tt.read(p) == [1]


def test_failed_write_keeps_existing_file(tmp_path):
    p = _written(tmp_path, {"keep": 1})
    os.chmod(p, 0o640)
    with pytest.raises(AssertionError):
        tt.write({"a": (1, 2)}, p)
    assert tt.read(p) == {"keep": 1}

    class Boom:
        pass
    tt.DFUNC[Boom] = lambda target, idt: 1 / 0
    try:
        with pytest.raises(ZeroDivisionError):
            tt.write([Boom()], p)
    finally:
        del tt.DFUNC[Boom]
    assert tt.read(p) == {"keep": 1}
    tt.write({"new": 2}, p)
    assert tt.read(p) == {"new": 2}
    assert os.stat(p).st_mode & 0o777 == 0o640
    assert os.listdir(tmp_path) == ["v.json"]


def test_write_through_link_and_errors(tmp_path):
    real = _written(tmp_path, 1, "real.json")
    link = tmp_path / "link.json"
    link.symlink_to(real)
    tt.write(2, str(link))
    assert link.is_symlink() and tt.read(real) == 2
    with pytest.raises(FileNotFoundError) as ei:
        tt.write(1, str(tmp_path / "missing" / "x.json"))
    assert ei.value.filename == str(tmp_path / "missing" / "x.json")
    with pytest.raises(IsADirectoryError):
        tt.write(1, str(tmp_path))
    assert sorted(os.listdir(tmp_path)) == ["link.json", "real.json"]


def test_start_up_and_reload_leave_the_module_unchanged():
    assert tt.cm is cm and tt.json is sys.modules["json"]
    before = dict(vars(tt))
    again = importlib.reload(tt)
    assert again is tt
    for name in ("DFUNC", "DBOOL", "dumps", "read", "write", "mux_dict", "dumpList"):
        assert getattr(tt, name) is before[name]
    assert tt.DFUNC[list] is tt.dumpList and list(tt.DFUNC) == [type(None), bool, int, float, str, list, dict]


def test_without_assertions(tmp_path):
    code = (
        "import Vexil.Utils.treetext as tt\n"
        "print(tt.dumps({1: 2}).replace('\\n', '|').replace('\\t', '_'))\n"
        "try:\n    tt.dumps((1,))\nexcept KeyError as e:\n    print('KeyError', e)\n"
    )
    out = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ['{|_"1":2|}', "KeyError <class 'tuple'>"]
