import pytest

import Vexil.Base.sweepcore as sc
import Vexil.Utils.common as cm


@pytest.mark.parametrize("node", [{}, [], 5, "text", None])
def test_empty_path_always_exists(node):
    assert sc.have_key_str(node, "") and sc.have_key_str(node, "/")


@pytest.mark.parametrize("comp, expected", [
    ("#0", True), ("#1", True), ("#-1", True), ("#-2", True), ("#2", False), ("#-3", True),
])
def test_have_key_on_list(comp, expected):
    assert sc.have_key([1, 2], comp) is expected


def test_negative_index_beyond_start_raises_in_path_test():
    with pytest.raises(IndexError):
        sc.have_key_str({"l": [1, 2]}, "l/#-3")
    assert sc.have_key([], "#-1")
    with pytest.raises(IndexError):
        sc.have_key_str({"l": []}, "l/#-1")


@pytest.mark.parametrize("node, comp", [
    ({"#0": 1}, "#0"), ([1], "a"), (type("D", (dict,), {})(a=1), "a"),
    ("abc", "#0"), ({"a": 1}, "b"), ({"a": {}}, "#x"),
])
def test_have_key_false(node, comp):
    assert sc.have_key(node, comp) is False


def test_have_key_none_value_and_bad_index():
    assert sc.have_key({"a": None}, "a") is True
    with pytest.raises(ValueError):
        sc.have_key([1], "#x")


def test_have_key_list_empty_does_not_call_m():
    def m(_):
        raise AssertionError("called")
    assert sc.have_key_list({"a": 1}, [], m)


def test_subclass_in_tree_is_leaf():
    D = type("D", (dict,), {})
    assert not sc.have_key_str({"a": D(b=1)}, "a/b")


@pytest.mark.parametrize("cur, ref, expected", [
    (["a", "b", "c"], ["..", "..", "..", "x"], ["x"]),
    (["a"], ["."], []),
    ([], ["..", "y"], ["y"]),
    (["a", "c"], ["x", "..", "y"], ["a", "y"]),
])
def test_resolve_local_key_list(cur, ref, expected):
    before = list(cur)
    assert sc.resolve_local_key_list(cur, ref) == expected
    assert cur == before


def test_resolve_local_key_str_returns_list():
    assert sc.resolve_local_key_str("a/c", "/b") == ["a", "b"]


TREE = {"a": {"b": 1, "c": "$b"}, "x": 2}


@pytest.mark.parametrize("ref, expected", [
    ("b", "a/b"), ("./b", "a/b"), ("../x", "x"), ("../../../x", "x"), ("x", "x"),
    ("/x", "/x"), ("c", "a/c"), (".", "a"), ("..", ""), ("y", None),
])
def test_resolve_path(ref, expected):
    assert sc._resolve_path_(TREE, "a/c", ref) == expected


def test_resolve_path_from_top_and_on_ievs():
    assert sc._resolve_path_(TREE, "", "../a/b") == "a/b"
    ievs = sc.IEV({"a": sc.IEV({"b": sc.IEV(1)}), "x": sc.IEV(2)})
    assert sc._resolve_path_(ievs, "a/b", "../x", sc.IEV.gv) == "x"
    assert sc.have_local_key_str(TREE, "a/c", "../x")
    assert not sc.have_local_key_str(TREE, "a/c", "x")


def test_expand_settings():
    st = {"p": 1, "g": cm.MSET({"p": 2, "q": 3}), "q": 4}
    out = {}
    assert sc.expand_settings(st, out) is out
    assert list(out.items()) == [("p", 2), ("q", 4)]


def test_expand_settings_nested_and_subclass():
    Sub = type("Sub", (cm.MSET,), {})
    st = {"g": cm.MSET({"a": 1, "h": Sub({"b": 2}), "e": cm.MSET({})}), "a": 3}
    out = {"old": 0}
    sc.expand_settings(st, out)
    assert list(out.items()) == [("old", 0), ("a", 3), ("b", 2)]


def test_expand_settings_errors():
    out = {}
    with pytest.raises(AttributeError):
        sc.expand_settings({"a": 1, "g": cm.MSET(None)}, out)
    assert out == {"a": 1}
    g = cm.MSET({})
    g.v["self"] = g
    with pytest.raises(RecursionError):
        sc.expand_settings({"g": g}, {})
