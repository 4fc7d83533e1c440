import pytest

import Vexil.Base.sweepcore as sc
from sweep_stubs import Vol


class Opt:
    __maj_type__ = "VLX"
    __mnr_type__ = "opt"

    def ret(self):
        return self


def kiev(deps, keys):
    """A dictionary of leaf nodes; deps maps a key to the keys it depends on."""
    d = {k: sc.IEV(k) for k in keys}
    for k, before in deps.items():
        for b in before:
            d[k].add_iRefI(b)
    return d


def liev(deps, n):
    """A list of leaf nodes with edges recorded both ways, as marking does."""
    nodes = [sc.IEV(i) for i in range(n)]
    for i, before in deps.items():
        for j in before:
            nodes[i].add_iRefI("#%d" % j)
            nodes[j].add_iRefO("#%d" % i)
    return nodes


def loop_message(key):
    return 'during topo KAHN , at around key "%s" has a loop' % key


def sort(tree, exos=()):
    """The ordering part of a sort: mark, extra pairs, order below the top, nest."""
    ievs = sc.toiev(tree)
    sc.mark_ref_rec(ievs, ievs, "")
    sc.mark_ref_extra(ievs, list(exos))
    for k, node in ievs.v.items():
        sc.topo_KAHN(node)
        node._cabage_key_ = k
    return ievs, sc.topo_VOL_dict(ievs.v)


# ----------------------------------------------------------------- Kahn

def test_dictionary_order_is_breadth_first():
    d = kiev({"c": ["a"], "b": ["d"]}, "abcd")
    out = sc.topo_KAHN_dict_iev(d)
    assert list(out) == ["a", "d", "c", "b"] and list(d) == list("abcd")
    assert all(out[k] is d[k] for k in d)
    assert d["a"].rRefO == ["c"] and d["c"].rRefI == [] and not d["b"].has("rRefO")
    assert list(sc.topo_KAHN_dict_iev(d)) == ["a", "d", "c", "b"]  # each pass starts afresh


def test_list_order_leaves_the_list_alone():
    nodes = liev({2: [0], 1: [3]}, 4)
    before = list(nodes)
    assert sc.topo_KAHN_list_iev(nodes) == [0, 3, 2, 1] and nodes == before


def test_empty_and_edge_free_containers():
    assert sc.topo_KAHN_dict_iev({}) == {} and sc.topo_KAHN_list_iev([]) == []
    assert sc.topo_KAHN_list_iev(liev({}, 3)) == [0, 1, 2]
    assert list(sc.topo_KAHN_dict_iev(kiev({"b": ["elsewhere"]}, "ab"))) == ["a", "b"]


@pytest.mark.parametrize("run, key", [
    (lambda: sc.topo_KAHN_dict_iev(kiev({"x": ["y"], "y": ["x"], "z": ["y"]}, "wxyz")), "x"),
    (lambda: sc.topo_KAHN_dict_iev(kiev({"a": ["a"]}, "ab")), "a"),
    (lambda: sc.topo_KAHN_list_iev(liev({1: [2], 2: [1]}, 3)), "#0"),  # the last key taken
    (lambda: sc.topo_KAHN_list_iev(liev({0: [1], 1: [0]}, 2)), "#1"),  # none taken: the last element
])
def test_loop_errors(run, key):
    with pytest.raises(Exception) as err:
        run()
    assert type(err.value) is Exception and str(err.value) == loop_message(key)
    assert err.value.__cause__ is None


def test_topo_kahn_orders_every_container_below():
    inner = {"q": "$p", "p": 1}
    ievs = sc.toiev({"t": {"b": "$a", "a": [inner, 2]}})
    sc.mark_ref_rec(ievs, ievs, "")
    t = ievs.v["t"]
    sc.topo_KAHN(t)
    assert list(t.v) == ["a", "b"] and t.v["a"].order == [0, 1]
    assert list(t.v["a"].v[0].v) == ["p", "q"]
    assert not t.v["a"].v[1].has("order")  # leaves get nothing


def test_list_pass_drops_names_of_order_pairs():
    # Pairs naming list elements put full key paths into their edge lists;
    # the list pass keeps only sibling names, as the dictionary pass does.
    ievs = sc.toiev({"L": [1, 2, "$#0"], "x": 0})
    sc.mark_ref_rec(ievs, ievs, "")
    sc.mark_ref_extra(ievs, [["L/#1", "L/#0"], ["x", "L/#1"]])
    assert ievs["L/#0"].iRefI == ["L/#1"] and ievs["L/#1"].iRefI == ["x"]
    sc.topo_KAHN(ievs["L"])
    assert ievs["L"].order == [0, 1, 2] and ievs["L/#1"].rRefI == []


def test_self_containing_node_tree_raises_recursion_error():
    node = sc.IEV([])
    node.v.append(node)
    with pytest.raises(RecursionError):
        sc.topo_KAHN(node)


def test_extra_pairs_at_the_top_level():
    _, s = sort({"x": 1, "y": 2}, [["y", "x"]])
    assert list(s) == ["y", "x"]
    with pytest.raises(Exception, match=loop_message("x")):
        sort({"x": 1, "y": 2}, [["x", "x"]])


def stepwise_kahn(d):
    """The dictionary pass written out with the module's own steps and a
    first-in first-out queue that takes each name off its dependents' rRefI."""
    sc.clear_ref_kiev(d)
    sc.load_ref_kiev(d)
    ready = [k for k, n in d.items() if not getattr(n, "rRefI", None)]
    out = {}
    while ready:
        k = ready.pop(0)
        out[k] = d[k]
        for kp in getattr(d[k], "rRefO", []):
            d[kp].rRefI.remove(k)
            if not d[kp].rRefI:
                ready.append(kp)
    for k, n in d.items():
        if getattr(n, "rRefI", None):
            raise Exception(loop_message(k))
    return out


def random_kiev(seed, n=12):
    """Leaf nodes whose iRefI name earlier and later keys, themselves, names
    twice and names that are no key; some already hold working lists. Odd
    seeds allow loops."""
    import random
    rng = random.Random(seed)
    keys = ["k%d" % i for i in range(n)]
    d = {k: sc.IEV(k) for k in keys}
    for i, k in enumerate(keys):
        if rng.random() < 0.2:
            continue
        pool = keys if seed % 2 else keys[:i]
        names = [rng.choice(pool) for _ in range(rng.randint(0, 3)) if pool]
        if rng.random() < 0.2:
            names.append("elsewhere")
        if names and rng.random() < 0.2:
            names.append(names[0])
        d[k].iRefI = names
        if rng.random() < 0.2:
            d[k].rRefO = ["stale"]
        if rng.random() < 0.2:
            d[k].rRefI = ["stale"]
    return d


def pass_state(d):
    """Every node's fields in the order they were set, with their values."""
    return {k: list(vars(n).items()) for k, n in d.items()}


@pytest.mark.parametrize("seed", range(16))
def test_dictionary_pass_equals_its_steps(seed):
    results = []
    for run in (sc.topo_KAHN_dict_iev, stepwise_kahn):
        d = random_kiev(seed)
        try:
            out = list(run(d))
        except Exception as e:
            out = str(e)
        results.append((out, pass_state(d)))
    assert results[0] == results[1]


# --------------------------------------------------------------- nesting

def test_nesting_worked_example():
    tree = {"a": 1, "s1": Vol([1, 2]), "b": "$s1 + 1", "c": 3, "s2": Vol([3]), "d": "$s2 + $a"}
    ievs, s = sort(tree)
    assert list(sc.topo_KAHN_dict_iev(ievs.v)) == ["a", "s1", "c", "s2", "b", "d"]
    assert list(s) == ["a", "c", "s1", "b", "s2", "d"]
    assert all(s[k] is ievs.v[k] for k in tree) and list(ievs.v) == list(tree)


def test_split_of_one_step():
    ievs, _ = sort({"a": 1, "s1": Vol([1]), "b": "$s1", "c": 3, "s2": Vol([2]), "d": "$s2 + $a"})
    d = sc.topo_KAHN_dict_iev(ievs.v)
    sc.clear_vol_dict(d)
    sc.clear_ref_kiev(d)
    sc.load_ref_kiev(d)
    sc.set_vol_dict(d)
    sc.mark_vol_dict(d)
    assert {k: n.rVolFlag for k, n in d.items() if n.has("rVolFlag")} == {"s1": 2, "s2": 2, "b": 1, "d": 1}
    a, b, c = sc.topo_VOL_split(d)
    assert (list(a), list(b), list(c)) == (["a", "c"], ["s1"], ["s2", "b", "d"])
    sc.clear_vol_dict(d)
    assert {n.rVolFlag for n in d.values() if n.has("rVolFlag")} == {0}


@pytest.mark.parametrize("tree, order", [
    ({}, []),
    ({"x": "$y", "y": 1, "z": 2}, ["y", "z", "x"]),  # no sweep: the dependency order
    ({"s1": Vol([1]), "t": {"v": Vol([2]), "e": "$../s1"}}, ["s1", "t"]),
    ({"p": Vol([1]), "q": Vol([2]), "r": 0}, ["r", "p", "q"]),
    ({"x": "$y", "y": "$s1", "z": 5, "s1": Vol([1])}, ["z", "s1", "y", "x"]),
    ({"o": Opt(), "f": "$o", "g": 1}, ["g", "o", "f"]),
])
def test_nesting_orders(tree, order):
    _, s = sort(tree)
    assert list(s) == order


def test_nesting_of_an_empty_dictionary_is_a_new_one():
    empty = {}
    out = sc.topo_VOL_dict(empty)
    assert out == {} and out is not empty


def test_nesting_passes_loops_on():
    with pytest.raises(Exception, match=loop_message("a")):
        sort({"a": "$b", "b": "$a", "s": Vol([1])})


# --------------------------------------------------------------- listing

def test_listing_flat_names_in_nesting_order():
    F, X, Y, Q = Vol([1, 2]), Vol(range(3)), Vol([5]), Opt()
    _, s = sort({"!F": F, "P": {"x": X, "y": [3, Y]}, "Q": Q})
    assert list(sc.get_vols_kiev(s).items()) == [("!F", [1, 2]), ("P_x", range(3)), ("P_y_1", [5])]
    assert sc.get_vols_kiev(s, "vol") == sc.get_vols_kiev(s)
    assert sc.get_vols_kiev(s, "opt") == {"Q": Q}
    assert sc.get_vols_iev(s["P"], "P") == {"P_x": range(3), "P_y_1": [5]}
    assert sc.get_vols_kiev(sort({"a": 1, "b": [2]})[1]) == {}


def test_listing_follows_list_order():
    tree = {"L": [{"v": Vol("inner"), "e": "$../#1/v"}, {"v": Vol("outer")}]}
    ievs, s = sort(tree)
    assert ievs.v["L"].order == [1, 0]
    assert list(sc.get_vols_kiev(s).items()) == [("L_1_v", "outer"), ("L_0_v", "inner")]
    # a list that was never ordered is walked in index order
    assert list(sc.get_vols_iev(sc.toiev(tree["L"]), "L")) == ["L_0_v", "L_1_v"]


@pytest.mark.parametrize("tree, name, kind", [
    ({"P_x": Vol([1]), "P": {"x": Vol([2])}}, "P_x", "vol"),
    ({"P": {"x": [Vol([1]), Vol([2])], "x_1": Vol([3])}}, "P_x_1", "vol"),
    ({"a": {"b": Opt()}, "a_b": Opt()}, "a_b", "opt"),
])
def test_two_sweep_values_with_one_flat_name_fail_the_sort(tree, name, kind):
    message = 'two %s values share the flat name "%s"' % (kind, name)
    with pytest.raises(Exception) as err:
        sort(tree)
    assert str(err.value) == message
    ievs = sc.toiev(tree)
    with pytest.raises(Exception, match=message):
        sc.get_vols_kiev(ievs.v, kind)


def test_a_vol_and_an_opt_may_share_a_name():
    V, O = Vol([1]), Opt()
    _, s = sort({"P_x": V, "P": {"x": O}})
    assert sc.get_vols_kiev(s) == {"P_x": [1]} and sc.get_vols_kiev(s, "opt") == {"P_x": O}


def stepwise_nesting(kiev_):
    """The nesting written out with the module's own steps."""
    if not kiev_:
        return {}
    d = sc.topo_KAHN_dict_iev(kiev_)
    sc.clear_vol_dict(d)
    sc.clear_ref_kiev(d)
    sc.load_ref_kiev(d)
    sc.set_vol_dict(d)
    sc.mark_vol_dict(d)
    a, b, c = sc.topo_VOL_split(d)
    a.update(b)
    a.update(stepwise_nesting(c))
    return a


def random_top_level(seed, n=40):
    import random
    rng = random.Random(seed)
    tree = {}
    for i in range(n):
        key = "k%d" % i
        if rng.random() < 0.15:
            tree[key] = Vol([i]) if rng.random() < 0.8 else Opt()
        elif i and rng.random() < 0.8:
            tree[key] = " + ".join("$k%d" % rng.randrange(i) for _ in range(rng.randint(1, 3)))
        else:
            tree[key] = i
    return tree


def node_state(d):
    return {k: (getattr(n, "rRefI", None), getattr(n, "rRefO", None), getattr(n, "rVolFlag", None))
            for k, n in d.items()}


@pytest.mark.parametrize("seed", range(8))
def test_nesting_equals_its_steps(seed):
    tree = random_top_level(seed)
    fast = sc.toiev(tree)
    slow = sc.toiev(tree)
    for ievs in (fast, slow):
        sc.mark_ref_rec(ievs, ievs, "")
    exos = [["k1", "k3"], ["k2", "k7"]]
    sc.mark_ref_extra(fast, exos)
    sc.mark_ref_extra(slow, exos)
    assert list(sc.topo_VOL_dict(fast.v)) == list(stepwise_nesting(slow.v))
    assert node_state(fast.v) == node_state(slow.v)
    # a second nesting of the same nodes starts from the marks the first left
    assert list(sc.topo_VOL_dict(fast.v)) == list(stepwise_nesting(slow.v))
    assert node_state(fast.v) == node_state(slow.v)


def test_listing_self_containing_tree_raises_recursion_error():
    node = sc.IEV({})
    node.v["me"] = node
    with pytest.raises(RecursionError):
        sc.get_vols_iev(node, "x")


def test_definitions_in_start_up_order():
    names = ["isiev", "toiev", "is_outer_ref_list", "is_outer_ref_str", "is_self_ref_str", "is_brother_ref_str",
             "brother_ref_str", "handle_refs", "mark_ref_rec", "mark_ref_extra", "clear_ref_kiev", "load_ref_kiev",
             "clear_ref_liev", "load_ref_liev", "topo_KAHN_dict_iev", "topo_KAHN_list_iev", "topo_KAHN",
             "clear_vol_dict", "set_vol_dict", "mark_vol_dict", "topo_VOL_split", "topo_VOL_dict", "get_vols_iev",
             "get_vols_kiev", "dfs_create_list", "locate_cab", "DICT", "MDICT", "to_global_ref_str",
             "to_global_ref_dict", "to_global_ref_list", "popn", "RK"]
    order = list(vars(sc))
    assert [order.index(n) for n in names] == sorted(order.index(n) for n in names)
    for cls in (sc.DICT, sc.MDICT, sc.RK):
        assert cls.__module__ == "Vexil.Base.sweepcore"
