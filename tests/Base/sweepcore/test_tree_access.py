import pytest

import Vexil.Base.sweepcore as sc


@pytest.fixture
def tree():
    return {"x": {"y": 1, "z": [10, 20]}, "w": 2}


def test_empty_path_reads_root_and_write_fails(tree):
    assert sc.get_key_str(tree, "") is tree
    assert sc.get_key_str(tree, "/") is tree
    before = repr(tree)
    with pytest.raises(IndexError):
        sc.set_key_str(tree, "", 5)
    assert repr(tree) == before


@pytest.mark.parametrize("comp, expected", [
    ("#-1", 20), ("#0", 10), ("#+1", 20), ("#01", 20), ("# 1", 20), ("#0_1", 20),
])
def test_list_index_forms(tree, comp, expected):
    assert sc.get_key_str(tree, "x/z/" + comp) == expected


@pytest.mark.parametrize("comp, exc", [
    ("#2", IndexError), ("#-3", IndexError), ("#", ValueError), ("#x", ValueError), ("#1.5", ValueError),
])
def test_bad_list_index(tree, comp, exc):
    with pytest.raises(exc):
        sc.get_key_str(tree, "x/z/" + comp)
    with pytest.raises(exc):
        sc.set_key_str(tree, "x/z/" + comp, 0)
    assert tree["x"]["z"] == [10, 20]


def test_negative_index_write(tree):
    sc.set_key_str(tree, "x/z/#-1", 99)
    assert tree["x"]["z"] == [10, 99]


@pytest.mark.parametrize("node, comp, label", [
    ({"#0": 1}, "#0", "list-index"),
    ([1], "a", "dictionary-key"),
    ("abc", "#0", "list-index"),
    (5, "a", "dictionary-key"),
    ((1, 2), "#0", "list-index"),
    (sc.IEV({"a": 1}), "a", "dictionary-key"),
])
def test_inconsistent(node, comp, label):
    with pytest.raises(sc.InConsistentException) as e:
        sc.get_key(node, comp)
    assert str(e.value) == 'type inconsitent of {} "{}" and type "{}"'.format(label, comp, type(node))
    assert type(e.value).__bases__ == (Exception,)
    with pytest.raises(sc.InConsistentException):
        sc.set_key_value(node, comp, 0)


def test_incost_exception_is_not_raised():
    e = sc.incost_exception("#3", list)
    assert isinstance(e, sc.InConsistentException)
    assert str(e) == 'type inconsitent of list-index "#3" and type "<class \'list\'>"'


def test_missing_keys(tree):
    with pytest.raises(KeyError):
        sc.get_key_str(tree, "x/q")
    with pytest.raises(KeyError):
        sc.set_key_str(tree, "x/q/r", 1)
    assert list(tree["x"]) == ["y", "z"]
    sc.set_key_str(tree, "x/q", 1)
    assert list(tree["x"]) == ["y", "z", "q"]


def test_empty_component_in_list(tree):
    with pytest.raises(IndexError):
        sc.get_key_list(tree, ["x", ""])


def test_set_keeps_order_on_set_moves_keys():
    t = {"x": {"y": 1, "z": 2}, "w": 3}
    sc.set_key_str(t, "x/y", 5)
    assert list(t) == ["x", "w"] and list(t["x"]) == ["y", "z"]
    sc.on_set_key_str(t, "x/y", 6)
    assert list(t) == ["w", "x"] and list(t["x"]) == ["z", "y"] and t["x"]["y"] == 6


def test_on_set_failure_keeps_moves():
    t = {"x": {"y": 1}, "w": 3}
    with pytest.raises(KeyError):
        sc.on_set_key_str(t, "x/q/r", 1)
    assert list(t) == ["w", "x"] and t["x"] == {"y": 1}


def test_on_set_through_lists():
    t = {"a": [{"p": 1, "q": 2}], "b": 0}
    sc.on_set_key_str(t, "a/#0/p", 7)
    assert list(t) == ["b", "a"] and list(t["a"][0]) == ["q", "p"]


def test_unwrap_function_on_iev_tree():
    leaf = sc.IEV(3)
    lst = sc.IEV([sc.IEV(1), leaf])
    root = sc.IEV({"a": lst})
    assert sc.get_key_str(root, "a/#1", sc.IEV.gv) is leaf
    assert sc.get_key_str(root, "", sc.IEV.gv) is root
    assert sc.get_key_list(root, ["a"], m=sc.IEV.gv) is lst
    sc.set_key_str(root, "a/#0", "new", sc.IEV.gv)
    assert lst.v[0] == "new"
    calls = []
    sc.get_key_str({"a": {"b": 1}}, "a/b", lambda n: calls.append(n) or n)
    assert len(calls) == 2


def test_subclasses_are_leaves():
    class D(dict):
        pass
    with pytest.raises(sc.InConsistentException):
        sc.get_key_str({"a": D(b=1)}, "a/b")
