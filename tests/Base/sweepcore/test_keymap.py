import json

import pytest

import Vexil.Base.sweepcore as sc


@pytest.fixture
def md():
    m = sc.MDICT()
    m.update({"lockin": "SR-1", "dev": {"f": "SG-f", "g": "@lockin"}, "a": "@dev", "b": "@nowhere",
              "n": 5, "x-y": "Z"})
    return m


@pytest.mark.parametrize("key, mapped", [
    ("lockin", "SR-1"), ("lockin-X", "SR-1-X"), ("!lockin-X/sub/#0", "!SR-1-X/sub/#0"), ("--lockin-X", "SR-1-X"),
    ("lockin-", "SR-1-"), ("lockin.real", "SR-1.real"),
    ("dev-f", "SG-f"), ("dev-f-y", "SG-f-y"), ("dev-g", "SR-1"), ("a-f", "SG-f"),
])
def test_map_heads(md, key, mapped):
    assert md._map_(key) == mapped and md._map_ret_none_(key) == mapped


@pytest.mark.parametrize("key", ["dev", "dev-h", "b", "n-x", "x-y", "/lockin", "!", "", "other"])
def test_unmapped_keys_stay(md, key):
    assert md._map_(key) == key and md._map_ret_none_(key) is None


def test_map_rec_on_a_nested_table(md):
    assert md._map_rec_("f-z", md["dev"]) == "SG-f-z"
    assert md._map_rec_("g", md["dev"]) == "SR-1"
    assert md._map_rec_("nope", md["dev"]) is None


@pytest.mark.parametrize("entries, message", [
    ({"a": "@a"}, 'the "@" entries of the key map form a loop: "@a" -> "@a"'),
    ({"a": "@b", "b": "@c", "c": "@a"}, 'the "@" entries of the key map form a loop: "@b" -> "@c" -> "@a" -> "@b"'),
    ({"a": {"c": "@d"}, "d": "@e", "e": "@d"}, 'the "@" entries of the key map form a loop: "@d" -> "@e" -> "@d"'),
])
def test_at_loops_raise_naming_the_entries(entries, message):
    m = sc.MDICT()
    m.update(entries)
    with pytest.raises(Exception) as err:
        m._map_("a-c")
    assert str(err.value) == message


def test_empty_entry_and_bad_keys():
    m = sc.MDICT()
    m.update({"e": "", "l": "@e"})
    for key in ("e", "l-x"):
        with pytest.raises(IndexError):
            m._map_(key)
    with pytest.raises(TypeError):
        m._map_(5)


def test_dict_item_paths():
    d = sc.DICT()
    d["a-b-c"] = 1
    assert dict(d) == {"a": {"b": {"c": 1}}} and type(d["a"]) is dict and type(d["a-b"]) is dict
    assert d["a--b-c"] == 1 and d["a-b"] == {"c": 1} and "a-b" not in d and d[""] is d and d["-"] is d
    d["a-b-c"] = 2
    d["a-z"] = 3
    assert list(d["a"]) == ["b", "z"] and d["a-b-c"] == 2
    with pytest.raises(KeyError):
        d["a-q"]
    with pytest.raises(TypeError):
        d["a-b-c-d"]
    with pytest.raises(TypeError):
        d["a-b-c-d"] = 4
    with pytest.raises(IndexError):
        d["--"] = 4
    assert d["a-b"] == {"c": 2}
    assert sc.MDICT.__bases__ == (sc.DICT,) and sc.DICT.__bases__ == (dict,)


# ----------------------------------------------------------- globalisation

DROOT = {"x": 1, "!y": 2, "sub": {"z": 3}}


@pytest.mark.parametrize("text, expected", [
    ("$x + $w", "${P-x} + $w"),
    ("${x}+2", "${P-x}+2"),
    ("$!y", "${!P-y}"),
    ("$sub/z", "${P-sub/z}"),
    ("$x+$x", "${P-x}+${P-x}"),
    ("$z", "$z"),
    ("$../x", "$../x"),
    ("no refs", "no refs"),
    # each reference is rewritten where it stands
    ("$xa + $x", "$xa + ${P-x}"),
    ("$x/q + $x", "$x/q + ${P-x}"),
])
def test_to_global_ref_str_with_prefix(text, expected):
    assert sc.to_global_ref_str(DROOT, sc.MDICT(), "P-", text) == expected


def test_key_map_comes_before_the_prefix():
    m = sc.MDICT()
    m.update({"x": "SRV-x"})
    assert sc.to_global_ref_str(DROOT, m, "P-", "$x") == "${SRV-x}"
    assert sc.to_global_ref_str(DROOT, m, "P-", "$!x + $y") == "${!SRV-x} + $y"
    assert sc.to_global_ref_str(DROOT, m, "", "$!y") == "${!y}"


def test_to_global_ref_dict_rewrites_in_place():
    inner, lst = {"c": "$x"}, ["$x", None]
    D = {"a": "$x", "b": [lst, inner], "d": 5, "e": ("$x",)}
    lst_outer = D["b"]
    sc.to_global_ref_dict(DROOT, sc.MDICT(), "P-", D)
    assert D == {"a": "${P-x}", "b": [["${P-x}", None], {"c": "${P-x}"}], "d": 5, "e": ("$x",)}
    assert D["b"] is lst_outer and lst_outer[0] is lst and lst_outer[1] is inner
    L = ["$sub/z", {"k": "$!y"}]
    sc.to_global_ref_list(DROOT, sc.MDICT(), "P-", L)
    assert L == ["${P-sub/z}", {"k": "${!P-y}"}]


def test_globalisation_of_self_containing_input_raises_recursion_error():
    D = {}
    D["me"] = D
    with pytest.raises(RecursionError):
        sc.to_global_ref_dict(DROOT, sc.MDICT(), "P-", D)


def test_at_name_with_dash_reads_through_nested_tables():
    m = sc.MDICT()
    m.update({"a": "@b-c", "b-c": "unused", "b": {"c": "Y"}})
    assert m._map_("a-k") == "Y-k"
    del m["b"]
    with pytest.raises(KeyError):
        m._map_("a")


@pytest.mark.parametrize("written, stored", [
    ("!amp", "!lockin-amp"),                  # the folder's prefix, like any key
    ("!dmm-range", "!lockin-dmm-range"),      # a device name that is no MAP name is prefixed too
    ("!meter-range", "!dmm-range"),           # a MAP name at the head: mapped, not prefixed
    ("x", "lockin-x"),
])
def test_instrument_keys_of_a_sub_folder(tmp_path, written, stored):
    (tmp_path / "01-map.json").write_text(json.dumps({"MAP": {"meter": "dmm"}}))
    (tmp_path / "02-lockin").mkdir()
    (tmp_path / "02-lockin" / "a.json").write_text(json.dumps({"STAGING": {written: 1}}))
    root = sc.Root("127.0.0.1:9", TIMEOUT=300)
    try:
        root.load_dir(str(tmp_path))
        assert root.keys() == [stored]
    finally:
        root.__socket__.close(0)
