import pytest

import Vexil.Base.sweepcore as sc
from sweep_stubs import Vol


def top_node(tree, key, order=None, refs=()):
    """A top-level node as a sort leaves it: ordered, keyed, some nodes referenced."""
    node = sc.toiev(tree)
    sc.topo_KAHN(node)
    if order is not None:
        node["b"].order = order
    for path in refs:
        node[path].hasRef = True
    node._cabage_key_ = key
    return node


@pytest.mark.parametrize("order, leaf_order", [([0, 1], ["x", "y"]), ([1, 0], ["y", "x"])])
def test_block_layout_and_paths(order, leaf_order):
    T = top_node({"a": 1, "b": ["x", "y"]}, "T", order, refs=["a", "b/#0", "b/#1", "b"])
    seq, CK = [], {}
    sc.dfs_create_list(T, seq, "T", CK)
    assert [n.v for n in seq[:3]] == [1] + leaf_order
    assert seq[3] is T["b"] and seq[4] is T and CK == {4: "T"}
    assert [T["a"].path, T["b/#0"].path, T["b/#1"].path, T["b"].path] == ["T/a", "T/b/#0", "T/b/#1", "T/b"]
    assert not T.has("path")  # only referenced nodes get their key

    U = top_node(7, "U")
    sc.dfs_create_list(U, seq, "U", CK)
    assert seq[5] is U and CK == {4: "T", 5: "U"}
    assert [sc.locate_cab(CK, i) for i in range(7)] == ["T"] * 5 + ["U", ""]


@pytest.mark.parametrize("payload", [{}, []])
def test_empty_container_is_its_own_block(payload):
    seq, CK = [], {}
    sc.dfs_create_list(top_node(payload, "E"), seq, "E", CK)
    assert len(seq) == 1 and CK == {0: "E"}


def test_default_path():
    node = top_node({"a": [1]}, "k", refs=["a", "a/#0"])
    sc.dfs_create_list(node, [])  # path "" and the shared position table
    assert node["a"].path == "a" and node["a/#0"].path == "a/#0"
    lst = top_node([5], "other", refs=["#0"])
    sc.dfs_create_list(lst, [], CK={})
    assert lst["#0"].path == "#0"


def test_missing_order_fails_with_attribute_error():
    with pytest.raises(AttributeError):
        sc.dfs_create_list(sc.IEV([sc.IEV(1)]), [], "", {})


def test_self_containing_tree_raises_recursion_error():
    node = sc.IEV({})
    node.v["me"] = node
    with pytest.raises(RecursionError):
        sc.dfs_create_list(node, [], "", {})


def test_whole_sort_sequence():
    tree = {"k1": 3, "k2": Vol([1.0, 2.0]), "k3": Vol([0, 5, 10]), "k4": "2 * $k3"}
    ievs = sc.toiev(tree)
    sc.mark_ref_rec(ievs, ievs, "")
    for k, node in ievs.v.items():
        sc.topo_KAHN(node)
        node._cabage_key_ = k
    s = sc.topo_VOL_dict(ievs.v)
    seq, CK = [], {}
    for k, node in s.items():
        sc.dfs_create_list(node, seq, k, CK)
    assert seq == [ievs.v[k] for k in ("k1", "k2", "k3", "k4")]
    assert CK == {0: "k1", 1: "k2", 2: "k3", 3: "k4"}
    assert ievs.v["k3"].path == "k3" and ievs.v["k4"].v == "2 * ${k3}"
    assert list(sc.get_vols_kiev(s)) == ["k2", "k3"]


# ------------------------------------------------------------ stack, record

@pytest.mark.parametrize("n, taken, left", [(2, [2, 3], [1]), (0, [], [1, 2, 3]), (-1, [], [1, 2, 3]), (3, [1, 2, 3], [])])
def test_popn(n, taken, left):
    stack = [1, 2, 3]
    assert sc.popn(stack, n) == taken and stack == left


def test_popn_on_short_stack():
    stack = [1, 2, 3]
    with pytest.raises(Exception) as err:
        sc.popn(stack, 4)
    assert str(err.value) == "pop - Stack empty" and stack == [1, 2, 3]


def test_rk_record():
    r = sc.RK()
    assert (r.rec_idx, r.content, str(r)) == (-1, "", "")
    r = sc.RK(3, "np.abs(x)")
    assert (r.rec_idx, r.content, str(r)) == (3, "np.abs(x)", "np.abs(x)")
    assert sc.RK.__bases__ == (object,) and sc.RK.__module__ == "Vexil.Base.sweepcore"
