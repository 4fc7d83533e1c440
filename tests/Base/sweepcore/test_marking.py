import copy

import numpy as np
import pytest

import Vexil.Base.sweepcore as sc
from sweep_stubs import Vol


class Opt(Vol):
    __mnr_type__ = "opt"


def marked(tree):
    ievs = sc.toiev(tree)
    result = sc.mark_ref_rec(ievs, ievs, "")
    return ievs, result


def fields(node):
    return {k: v for k, v in vars(node).items() if k != "v"}


# ------------------------------------------------------------------ wrapping

def test_toiev_wraps_exact_containers_and_shares_leaves():
    leaf, arr, sub = "x", np.arange(3), sc.DICT(a=1)
    tree = {"d": {"l": [leaf, (1, 2)]}, "a": arr, "s": sub}
    before = copy.deepcopy(tree)
    n = sc.toiev(tree)
    assert list(n.v) == ["d", "a", "s"] and n.v is not tree
    lst = n.v["d"].v["l"]
    assert isinstance(lst.v, list) and lst.v[0].v is leaf and lst.v[1].v == (1, 2)
    assert n.v["a"].v is arr and n.v["s"].v is sub  # a dict subclass is a leaf
    assert fields(lst) == {} and fields(n) == {}
    assert tree.keys() == before.keys() and tree["d"] == before["d"]


def test_toiev_of_self_containing_list_raises_recursion_error():
    loop = []
    loop.append(loop)
    with pytest.raises(RecursionError):
        sc.toiev({"a": loop})


# --------------------------------------------------------- worked example

def test_worked_example():
    sweep = Vol([1, 2])
    tree = {"dev": {"f": 5, "g": "$f + 1"}, "sw": {"a": sweep, "b": "$a + $dev/g"}}
    ievs, result = marked(tree)
    assert result == ([], True)
    dev, sw = ievs.v["dev"], ievs.v["sw"]
    f, g, a, b = dev.v["f"], dev.v["g"], sw.v["a"], sw.v["b"]
    assert g.v == "${dev/f} + 1" and b.v == "${sw/a} + ${dev/g}"
    assert fields(f) == {"hasRef": True, "iRefO": ["g"]}
    assert fields(g) == {"iRefI": ["f"], "hasRef": True}
    assert fields(dev) == {"iRefO": ["sw"]}
    assert fields(a) == {"iVolFlag": True, "hasRef": True, "iRefO": ["b"]}
    assert fields(b) == {"iRefI": ["a"]}
    assert fields(sw) == {"iRefI": ["dev"], "iVolFlag": True}
    assert fields(ievs) == {"iVolFlag": True}
    assert tree["sw"]["b"] == "$a + $dev/g" and a.v is sweep  # the settings tree is untouched


def test_subtree_call_passes_outgoing_references_up():
    ievs = sc.toiev({"dev": {"g": 1}, "sw": {"b": "$dev/g", "c": 2}})
    assert sc.mark_ref_rec(ievs, ievs["sw/b"], "sw/b") == (["dev/g"], False)
    # a top-level node keeps every reference as an edge
    assert sc.mark_ref_rec(ievs, ievs["sw"], "sw") == ([], False) and ievs["sw"].iRefI == ["dev"]


# ------------------------------------------------------------------ errors

@pytest.mark.parametrize("tree, message", [
    ({"a": "$a"}, 'can not reference itself or parents "$a" at key "a"'),
    ({"x": {"y": {"z": "$.."}}}, 'can not reference itself or parents "$.." at key "x/y/z"'),
    ({"x": {"y": "${nope} + 1"}}, 'can not find the reference "${nope}" at key "x/y"'),
    ({"x": "$a/b"}, 'can not find the reference "$a/b" at key "x"'),
])
def test_reference_errors(tree, message):
    with pytest.raises(Exception) as err:
        marked(tree)
    assert type(err.value) is Exception and str(err.value) == message


@pytest.mark.parametrize("ref, inner", [
    ("$a/!b", 'key "a/!b" climax should only be at start'),
    ("${!a!}", 'key "!a!" could only have one climax'),
])
def test_climax_error_is_nested_and_chained(ref, inner):
    with pytest.raises(Exception) as err:
        marked({"a": {"b": 1}, "x": ref})
    assert str(err.value) == 'mark_ref_rec climax error at at key "x"\n' + inner
    assert isinstance(err.value.__cause__, AssertionError)


def test_failing_reference_keeps_earlier_rewrites():
    ievs = sc.toiev({"a": 1, "s": "$a + $nope"})
    with pytest.raises(Exception, match="can not find"):
        sc.mark_ref_rec(ievs, ievs, "")
    assert ievs.v["s"].v == "${a} + $nope" and ievs.v["a"].hasRef


# ----------------------------------------------------- canonical global keys

@pytest.mark.parametrize("tree, at, text", [
    # found only from the top, written with a leading "/"
    ({"a": {"c": "$/x + 1"}, "x": 2}, "a/c", "${x} + 1"),
    ({"a": {"c": "$x//y"}, "x": {"y": 2}}, "a/c", "${x/y}"),
    # negative list indexes name the element by its index
    ({"L": ["$#-1", 7]}, "L/#0", "${L/#1}"),
    ({"L": [1, 2, 3], "s": "$L/#-3 + ${L/#-1}"}, "s", "${L/#0} + ${L/#2}"),
])
def test_references_are_rewritten_to_canonical_keys(tree, at, text):
    ievs, _ = marked(tree)
    assert ievs[at].v == text


def test_negative_list_reference_orders_the_list():
    ievs, _ = marked({"L": ["$#-1", 7]})
    first, second = ievs.v["L"].v
    assert first.iRefI == ["#1"] and second.iRefO == ["#0"]
    sc.topo_KAHN(ievs.v["L"])
    assert ievs.v["L"].order == [1, 0]


def test_rewrite_at_each_match_position():
    # "$../a" becomes "${a}"; the braced "${a}" after it names x/a and must
    # not land on the text just written.
    ievs, _ = marked({"a": 1, "x": {"a": 2, "s": "$../a + ${a}"}})
    assert ievs["x/s"].v == "${a} + ${x/a}"
    assert ievs["x"].iRefI == ["a"] and ievs["x/s"].iRefI == ["a"]


# ---------------------------------------------------------------- edge cases

def test_text_without_value_references_is_left_alone():
    text = "&dev/x + 1"
    ievs, _ = marked({"a": text, "dev": {"x": 1}})
    assert ievs.v["a"].v is text and fields(ievs.v["dev"].v["x"]) == {}


def test_two_references_into_one_sibling_record_one_edge():
    tree = {"d": {"p": 1, "q": 2}, "t": {"s": "$d/p + $d/q + $d/p"}}
    ievs = sc.toiev(tree)
    assert sc.mark_ref_rec(ievs, ievs["t/s"], "t/s") == (["d/p", "d/q", "d/p"], False)
    ievs, _ = marked(tree)
    assert ievs["t/s"].v == "${d/p} + ${d/q} + ${d/p}"
    assert ievs["t"].iRefI == ["d"] and ievs["d"].iRefO == ["t"]


def test_list_elements_and_deep_references():
    ievs, _ = marked({"L": ["$#1", 4], "x": {"y": {"z": "$../w/v"}, "w": {"v": 1}}})
    assert ievs["L/#0"].iRefI == ["#1"] and ievs["L/#1"].iRefO == ["#0"]
    assert ievs["x/y"].iRefI == ["w"] and ievs["x/w"].iRefO == ["y"]
    assert fields(ievs["x/y/z"]) == {} and fields(ievs["x/w/v"]) == {"hasRef": True}


def test_reference_to_a_container_and_already_braced_form():
    ievs, _ = marked({"dev": {"f": 1}, "sw": {"b": "$dev", "f": 2, "c": "${dev/f} + ${f}"}})
    assert ievs["dev"].hasRef and ievs["sw"].iRefI == ["dev"]
    # relative reading first, also for the braced global form
    assert ievs["sw/c"].v == "${dev/f} + ${sw/f}"


def test_sweep_flags():
    ievs, result = marked({"L": [1, {"s": Vol([1])}], "o": Opt(0), "plain": {"x": 1}})
    assert result == ([], True)
    for key in ("", "L", "L/#1", "L/#1/s", "o"):
        assert ievs[key].iVolFlag is True
    for key in ("L/#0", "plain", "plain/x"):
        assert not ievs[key].has("iVolFlag")


def test_leaves_that_are_not_scanned():
    ievs, result = marked({"t": ("$nope",), "d": sc.DICT(a="$nope"), "n": None, "x": 1.5})
    assert result == ([], False) and ievs["t"].v == ("$nope",)


def test_self_containing_node_tree_raises_recursion_error():
    node = sc.IEV({})
    node.v["me"] = node
    with pytest.raises(RecursionError):
        sc.mark_ref_rec(node, node, "")


# --------------------------------------------------------- splitting, tests

@pytest.mark.parametrize("cur, refs, br, pr", [
    ("a/b", ["a/c/d", "a/b/x", "x/y", "a"], ["a/c"], ["x/y", "a"]),
    ("a", ["b/c", "/a//x"], ["b"], []),
    ("", [], [], []),
    ("", ["a"], [], ["a"]),
])
def test_handle_refs(cur, refs, br, pr):
    assert sc.handle_refs(cur, refs) == (br, pr)


@pytest.mark.parametrize("cur, ref, expected", [
    ("a/b", "a/b", True), ("a/b", "a", True), ("a", "a/b/c", True), ("", "x", True),
    ("a/bc", "a/b", False), ("L/#-1", "L/#0", False), ("/a//b/", "a/b", True),
])
def test_is_self_ref_str(cur, ref, expected):
    assert sc.is_self_ref_str(cur, ref) is expected


@pytest.mark.parametrize("fn, cur, ref, expected", [
    ("is_outer_ref_str", "a/b", "a/b/c", False), ("is_outer_ref_str", "a/b", "a/b", False),
    ("is_outer_ref_str", "a/b", "a/c", True), ("is_outer_ref_str", "a/b", "x", True),
    ("is_outer_ref_str", "", "a", False),
    ("is_brother_ref_str", "a/b", "a/c/d", True), ("is_brother_ref_str", "a/b", "a/b/x", True),
    ("is_brother_ref_str", "a/b", "x/y", False), ("is_brother_ref_str", "a", "z", True),
    ("is_brother_ref_str", "", "z", True), ("is_brother_ref_str", "a/b/c", "x", False),
    ("brother_ref_str", "a/b", "a/c/d", "a/c"), ("brother_ref_str", "a/b", "a/b/x", "a/b"),
    ("brother_ref_str", "a", "z/y", "z"), ("brother_ref_str", "/a//b/", "a/c", "a/c"),
    ("brother_ref_str", "a/b", "x/y", "a/y"),
])
def test_relation_tests(fn, cur, ref, expected):
    assert getattr(sc, fn)(cur, ref) == expected


@pytest.mark.parametrize("fn, cur, ref", [
    ("is_outer_ref_str", "a/b", "a"), ("is_brother_ref_str", "a/b/c", "a"),
    ("brother_ref_str", "a/b", "a"), ("brother_ref_str", "", "a"),
])
def test_relation_tests_index_errors(fn, cur, ref):
    with pytest.raises(IndexError):
        getattr(sc, fn)(cur, ref)


def test_is_outer_ref_list_takes_component_lists():
    assert sc.is_outer_ref_list(["a", "b"], ["a", "c"]) is True
    assert sc.is_outer_ref_list([], []) is False


# ------------------------------------------------------------- ORDER pairs

def test_extra_pairs_record_edges_as_written():
    ievs = sc.toiev({"x": 1, "y": 2, "!z": 3, "d": {"p": 1, "q": 2}})
    sc.mark_ref_extra(ievs, [["y", "x"], ["y", "x"], ["z", "x"], ["nope", "x"], ["d/p", "d/q"]])
    assert ievs["y"].iRefO == ["x"] and ievs["x"].iRefI == ["y"]  # once, and "z" skipped
    assert ievs["d/p"].iRefO == ["d/q"] and ievs["d/q"].iRefI == ["d/p"]
    assert list(sc.topo_KAHN_dict_iev(ievs.v)) == ["y", "!z", "d", "x"]
    sc.topo_KAHN(ievs["d"])
    assert list(ievs["d"].v) == ["p", "q"]

    def edges():
        return {k: (list(getattr(ievs[k], "iRefO", [])), list(getattr(ievs[k], "iRefI", [])))
                for k in ["x", "y", "!z", "d", "d/p", "d/q"]}

    before = edges()
    assert sc.mark_ref_extra(ievs, []) is None
    assert edges() == before  # no pairs, no new edges


def test_extra_pair_errors_pass_through():
    ievs = sc.toiev({"L": [1, 2], "x": 1})
    sc.mark_ref_extra(ievs, [["x", "L"]])
    with pytest.raises(IndexError):
        sc.mark_ref_extra(ievs, [["L/#-3", "x"], ["L", "x"]])
    assert ievs["x"].iRefO == ["L"] and ievs["L"].iRefI == ["x"]
