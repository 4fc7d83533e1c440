import random
import re

import pytest

import Vexil.Base.sweepcore as sc


@pytest.mark.parametrize("text, refs", [
    ("$a+1", ["$a"]), ("$a.real", ["$a"]), ("$x[0]", ["$x"]),
    ("$a-1", ["$a-1"]), ("$../b", ["$../b"]), ("${../b}", ["${../b}"]),
    ("$a..b", ["$a..b"]), ("$a...b", ["$a.."]),
    ("$ a", []), ("$(a)", []), ("$$a", ["$a"]),
    ("${a b}", []), ("${a.b}", []), ("${}", []), ("${a", []), ("${a}b", ["${a}"]),
    ("${a} + $b + $a", ["$b", "$a", "${a}"]), ("no refs", []),
    ("$!x/#0~_-Z9", ["$!x/#0~_-Z9"]), ("é$aé", ["$a"]),
])
def test_get_refs(text, refs):
    assert sc.get_refs(text) == refs
    assert sc.get_refs_mach(text.replace("$", "&")) == [r.replace("$", "&") for r in refs]


def test_machine_and_value_refs_are_apart():
    assert sc.get_refs("&a + ${b}") == ["${b}"]
    assert sc.get_refs_mach("&a + ${b} + &{c}") == ["&a", "&{c}"]


@pytest.mark.parametrize("ref, path", [
    ("${a/b}", "a/b"), ("&{a/b}", "a/b"), ("$a/b", "a/b"), ("&a/b", "a/b"), ("$x", "x"),
])
def test_ref_str(ref, path):
    assert sc.ref_str(ref) == path


def test_ref_str_empty():
    with pytest.raises(IndexError):
        sc.ref_str("")


@pytest.mark.parametrize("text, out", [
    ("1.5k", "((1.5) * 1000) "), ("10m", "((10) / 1000) "), ("2M", "((2) * 1000_000) "),
    ("3K", "((3) * 1000) "), ("4n", "((4) / 1000_000_000) "),
    ("1k + 1k", "((1) * 1000)  + ((1) * 1000) "),
    ("a1k", "a((1) * 1000) "), ("10ms", "((10) / 1000) s"), (".5k", ".((5) * 1000) "),
    ("1e3k", "1e((3) * 1000) "), ("2", "2"), ("2.k", "2.k"), ("1f", "1f"), ("2P", "2P"),
    ("01k", "((01) * 1000) "), ("'a/b2k'", "'a/b((2) * 1000) '"),
    ("3p+2u+1G+7T", "((3) / 1000_000_000_000) +((2) / 1000_000) +((1) * 1000_000_000) +((7) * 1000_000_000_000) "),
])
def test_do_nums(text, out):
    assert sc.do_nums(text) == out


def literal_do_nums(s):
    """The rewriting as a plain loop over the host's regex engine."""
    for mt in re.findall(sc.nums, s):
        s = s.replace(mt, sc.nreps[mt[-1]].format(mt[:-1]), 1)
    return s


def test_do_nums_agrees_with_the_literal_rewrite():
    rng = random.Random(7)
    alphabet = "0123456789.kmMunpGTKfPx $é"
    for _ in range(3000):
        s = "".join(rng.choice(alphabet) for _ in range(rng.randint(0, 14)))
        assert sc.do_nums(s) == literal_do_nums(s), s


def test_scanners_agree_with_the_patterns():
    rng = random.Random(11)
    alphabet = "$&{}./a1#!-_~ b"
    for _ in range(3000):
        s = "".join(rng.choice(alphabet) for _ in range(rng.randint(0, 14)))
        assert sc.get_refs(s) == sc.ref1.findall(s) + sc.ref2.findall(s), s
        assert sc.get_refs_mach(s) == sc.ref4.findall(s) + sc.ref5.findall(s), s


def test_rebound_constants_are_used(monkeypatch):
    monkeypatch.setitem(sc.nreps, "k", "[{}k]")
    assert sc.do_nums("1k 2m") == "[1k] ((2) / 1000) "
    monkeypatch.setattr(sc, "nums", "[0-9]+x")
    monkeypatch.setitem(sc.nreps, "x", "<{}>")
    assert sc.do_nums("3x 1k") == "<3> 1k"
    monkeypatch.setattr(sc, "ref1", re.compile(r"\$q"))
    assert sc.get_refs("$q $r ${s}") == ["$q", "${s}"]


def test_non_text_arguments():
    for fn in (sc.get_refs, sc.get_refs_mach, sc.do_nums):
        with pytest.raises(TypeError):
            fn(5)
    assert sc.get_refs(s="$a") == ["$a"]


def test_patterns_and_tables():
    assert sc.nums == r"[0-9]+\.[0-9]+[pnumkKMGT]|[0-9]+[pnumkKMGT]"
    assert sc.words[0] == ".." and len(sc.words) == 69 and "".join(sc.words[1:]) == (
        "/!-_~#0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ")
    assert list(sc.nreps) == list("fpnumkKMGTP")
    assert all(v.endswith(") ") and "{}" in v for v in sc.nreps.values())
    assert eval(sc.nreps["M"].format(2)) == 2_000_000
    assert eval(sc.do_nums("1.5k + 2m")) == 1500.002
    assert sc.ref3.match("!a-b_1/c").group(0) == "!a-b_1"
    assert sc.ref3.match("/a") is None
