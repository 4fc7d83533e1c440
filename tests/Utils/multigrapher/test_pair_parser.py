import re

import pytest

from Vexil.Utils.multigrapher import tunebar

CN = ["tsec", "Vin", "Vout1", "Vout2", "Iload"]


@pytest.mark.parametrize("text, pairs", [
    ("(tsec,Vin)", [("tsec", "Vin")]),
    ("( tsec , Vout. )", [("tsec", "Vout1"), ("tsec", "Vout2")]),
    ("(tsec,Vout2;V.*)", [("tsec", "Vout2"), ("tsec", "Vin"), ("tsec", "Vout1")]),
    ("(Vin,Iload)(Vout1,Iload)", [("Vin", "Iload"), ("Vout1", "Iload")]),
    ("x(tsec,Vin) and (Vin,Vout1)", [("tsec", "Vin"), ("Vin", "Vout1")]),
    ("(tsec,Iload|Vin)", [("tsec", "Vin"), ("tsec", "Iload")]),
    ("(tsec,.*)", [("tsec", n) for n in CN]),
    ("(tsec,Vin,Iload)", [("tsec", "Vin")]),
    ("(tsec,;Vin;)", [("tsec", "Vin")]),
    ("(tsec,Vin)(tsec,Vin)", [("tsec", "Vin"), ("tsec", "Vin")]),
    ("(tsec,Vin;Vin;V.n)", [("tsec", "Vin")]),
    ("(Vin,V.*)", [("Vin", "Vin"), ("Vin", "Vout1"), ("Vin", "Vout2")]),
    ("( ts ec , V in )", [("tsec", "Vin")]),
    ("\t(tsec,\tVin)", [("tsec", "Vin")]),
    ("((tsec,Vin)", [("tsec", "Vin")]),
    ("(a,(tsec,Vin))", [("tsec", "Vin")]),
    ("(tsec,Vin)\n(tsec,Iload)", [("tsec", "Vin")]),
    ("\n(tsec,Vin)", []),
    ("(tsec,Vin", []),
    ("tsec,Vin", []),
    ("(Vbias,Vin)", []),
    ("(Tsec,Vin)", []),
    ("(tsec,V)", []),
    ("(tsec,vin)", []),
    ("(tsec,)", []),
    ("(tsec)", []),
    ("(tsec,(Vin|Iload))", []),
    ("", []),
    # an invalid pattern that is never compiled: no x match, or past the first line
    ("(Vbias,Vout[)", []),
    ("\n(tsec,Vout[)", []),
    ("(tsec,Vin)\n(tsec,Vout[)", [("tsec", "Vin")]),
])
def test_pairs(text, pairs):
    got = tunebar.xy_pair_from_match(text, CN)
    assert got == pairs
    assert type(got) is list and all(type(p) is tuple for p in got)


@pytest.mark.parametrize("text", ["(tsec,Vout[)", "(tsec,Vin;Vout[)", "(tsec,*)"])
def test_invalid_pattern_passes_the_engine_error(text):
    with pytest.raises(re.error):
        tunebar.xy_pair_from_match(text, CN)


def test_empty_names_and_fresh_results():
    assert tunebar.xy_pair_from_match("(tsec,Vin)", []) == []
    a = tunebar.xy_pair_from_match("(tsec,Vin)", CN)
    assert a is not tunebar.xy_pair_from_match("(tsec,Vin)", CN)


def test_repeated_names_in_the_list():
    assert tunebar.get_matches("V.*", ["Vin", "Vin", "Vo"]) == ["Vin", "Vo"]
    assert tunebar.xy_pair_from_match("(t,Vin)", ["t", "Vin", "Vin"]) == [("t", "Vin")]


def test_get_matches():
    assert tunebar.get_matches(a=" V out2 ; V.* \n Iload", b=CN) == ["Vout2", "Vin", "Vout1"]
    assert tunebar.get_matches("", CN) == []
    # a name with a space is reached by a pattern, never as X
    names = ["t", "V in"]
    assert tunebar.get_matches("V.in", names) == ["V in"]
    assert tunebar.xy_pair_from_match("(V in,t)", names) == []
    with pytest.raises(re.error):
        tunebar.get_matches("Vin;(", CN)
    with pytest.raises(TypeError):
        tunebar.get_matches("V")


def test_bracket_pattern():
    assert tunebar.re_bras.pattern == r"\([^()]*\)"
    assert tunebar.re_bras.flags == re.compile("").flags


def test_module_names_read_at_each_use(monkeypatch):
    monkeypatch.setattr(tunebar, "re_bras", re.compile(r"\[[^\[\]]*\]"))
    assert tunebar.xy_pair_from_match("[tsec,Vin](tsec,Iload)", CN) == [("tsec", "Vin")]
    monkeypatch.undo()
    monkeypatch.setattr(tunebar, "de_space", lambda t: t.replace("_", ""))
    assert tunebar.xy_pair_from_match("(ts_ec,Vin)", CN) == [("tsec", "Vin")]
    monkeypatch.undo()

    class Engine:
        error = re.error

        @staticmethod
        def compile(p):
            return re.compile(p, re.I)
    monkeypatch.setattr(tunebar, "re", Engine)
    assert tunebar.get_matches("vin", CN) == ["Vin"]
