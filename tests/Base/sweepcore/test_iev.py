import sys
import tracemalloc

import pytest

import Vexil.Base.sweepcore as sc


def test_new_node_has_only_its_payload():
    payload = {"a": 1}
    n = sc.IEV(payload)
    assert n.v is payload and n.gv() is payload and sc.IEV.gv(n) is payload
    assert n.has("v") and not n.has("hasRef") and n.has("__maj_type__") and n.has("gv")
    assert sc.IEV.__maj_type__ == "IEV" and sc.IEV.__bases__ == (object,)
    with pytest.raises(TypeError):
        n.has(3)


ORDERING_FIELDS = ["hasRef", "iRefI", "iRefO", "iVolFlag", "rRefI", "rRefO", "order", "rVolFlag", "path",
                   "_cabage_key_"]


@pytest.mark.skipif(sys.version_info[:2] not in ((3, 11), (3, 12)),
                    reason="measures the attribute storage of these host versions")
@pytest.mark.parametrize("order", [ORDERING_FIELDS, ORDERING_FIELDS[::-1]], ids=["as set", "reversed"])
def test_ordering_fields_take_no_dictionary_per_node(order):
    # A field the host's shared name table of the class lacks gives each node
    # a dictionary of its own, a few hundred bytes: on a large tree the
    # ordering then walks several times the memory.
    nodes = [sc.toiev(float(i)) for i in range(200)]
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        for n in nodes:
            for f in order:
                setattr(n, f, True)
        grown = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    assert grown < 16 * len(nodes)
    assert list(vars(nodes[0])) == ["v"] + order  # fields keep the order they were set in


@pytest.mark.parametrize("add, field", [
    ("add_iRefI", "iRefI"), ("add_iRefO", "iRefO"), ("add_rRefI", "rRefI"), ("add_rRefO", "rRefO"),
])
def test_adding_names_keeps_first_copy(add, field):
    n = sc.IEV(0)
    for name in ("b", "a", "b"):
        getattr(n, add)(name)
    assert getattr(n, field) == ["b", "a"]


def test_clearing_and_loading():
    n = sc.IEV(0)
    n.run_ref_clear()
    n.init_ref_reset()
    assert not n.has("rRefI") and not n.has("iRefI")
    n.add_iRefI("x")
    n.add_iRefI("y")
    n.add_rRefO("keep")
    n.load_ref()
    assert n.rRefI == ["x", "y"] and n.rRefO == ["keep"]
    n.rRefI.remove("x")
    assert n.iRefI == ["x", "y"]
    n.run_ref_clear()
    assert n.rRefI == [] and n.rRefO == []
    n.init_ref_reset()
    assert n.iRefI == [] and not n.has("iRefO")


def test_next_link():
    n = sc.IEV(0)
    with pytest.raises(AttributeError):
        n.get_nxt()
    n.clear_nxt()
    assert n.get_nxt() is None
    n.set_nxt(5)
    assert n.get_nxt() == 5


def test_subscript():
    second = sc.IEV("b")
    lst = sc.IEV([sc.IEV("a"), second])
    n = sc.IEV({"a": lst})
    assert n["a/#1"] is second and n["a"] is lst and n[""] is n and n["/"] is n
    with pytest.raises(KeyError):
        n["b"]
    with pytest.raises(sc.InConsistentException):
        n["#0"]


def test_isiev_by_tag():
    tagged = type("T", (), {"__maj_type__": "IEV"})()
    vol_like = type("V", (), {"__maj_type__": "VLX", "__mnr_type__": "vol"})()
    assert sc.isiev(sc.IEV(1)) and sc.isiev(tagged)
    for v in ({}, [], 3, None, vol_like):
        assert not sc.isiev(v)


def test_path_tests_through_gv_match_plain_tree():
    plain = {"a": [1, {"b": 2}], "c": 3}

    def wrap(v):
        if type(v) is dict:
            return sc.IEV({k: wrap(x) for k, x in v.items()})
        if type(v) is list:
            return sc.IEV([wrap(x) for x in v])
        return sc.IEV(v)

    tree = wrap(plain)
    for path in ("a", "a/#1/b", "a/#2", "c/x", "a/#-1/b", "q"):
        assert sc.have_key_str(tree, path, sc.IEV.gv) == sc.have_key_str(plain, path)


def test_subclass_without_base_init():
    class Node(sc.IEV):
        def __init__(self):
            self.v = "mine"
    n = Node()
    assert n.gv() == "mine"
