import pytest

import Vexil.Base.sweepcore as sc


def test_empty_base(offline_root):
    r = offline_root
    r.sort()
    assert r.s == {} and r.sta == {} and r.dyn == {} and r.seq == [] and r.CabTab == {}
    assert r.dynstart == 0 and r.get_vols() == {} and r.get_opts() == {}


def test_before_any_sort(offline_root, capsys):
    offline_root.base["a"] = 1
    offline_root.show_order()
    assert capsys.readouterr().out == ""
    assert offline_root.get_vols() == {} and offline_root.total() == 1 and offline_root.chunk_size() == 1
    assert offline_root.keys() == ["a"]


def test_static_and_dynamic(offline_root, capsys):
    r = offline_root
    r.base.update({"F": sc.vol([1, 2]), "G": sc.vol([3]), "X": "$F", "Y": "$F + $G", "S": 1, "O": sc.opt(0)})
    r.sort()
    assert list(r.s) == ["S", "F", "X", "G", "Y", "O"]
    assert list(r.sta) == ["S"] and r.dynstart == 1
    r.show_order()
    assert capsys.readouterr().out.split() == ["S", "F", "X", "G", "Y", "O"]
    assert r.keys() == ["S", "F", "X", "G", "Y", "O"]
    assert list(r.get_opts()) == ["O"]
    r.base["late"] = 2
    assert "late" not in r.keys()


def test_sweep_names_and_counts(offline_root):
    r = offline_root
    src = [1, 2]
    r.base.update({"A": sc.vol(src), "B": {"x": sc.vol([3])}, "C": [5, sc.vol([6, 7])]})
    r.sort()
    vols = r.get_vols()
    assert list(vols) == ["A", "B_x", "C_1"] and vols["A"] is src
    assert r.total() == 4 and r.chunk_size() == 2


def test_channels_lists(offline_root):
    r = offline_root
    r.TRACE = {"t": "1", "*u": "2"}
    r.POINT = {"p": "$t"}
    r.sort()
    assert r.CHANNEL_NAMES == ["t", "p"] and r.CHANNEL_NAMES_SHOT == ["t", "u", "p"]
    assert r.lcm == 2 and r.alcm == 3 and r.POINT_SHOT["p"].rec_idx == 1


def test_order(offline_root):
    r = offline_root
    r.order(["A", "B", "C"], ["x"], [], "AB")
    assert r.exos == [["A", "B"], ["B", "C"], ["A", "B"]]
    r.base.update({"B": 1, "A": 2, "C": 3})
    r.exos[:] = [["A", "B"], ["nope", "B"]]
    r.sort()
    assert list(r.s) == ["A", "C", "B"]
    before = [list(r.s), r.dynstart, len(r.seq)]
    r.sort()
    assert [list(r.s), r.dynstart, len(r.seq)] == before and len(r.exos) == 2


def test_sort_failures_pass_through(offline_root):
    offline_root.base.update({"a": "$b"})
    with pytest.raises(Exception, match='can not find the reference'):
        offline_root.sort()
