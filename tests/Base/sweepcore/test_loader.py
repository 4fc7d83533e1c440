import sys
import textwrap

import numpy as np
import pytest

import Vexil.Base.sweepcore as sc


def test_worked_example(offline_root):
    r = offline_root
    doc = {"NAME": "sg", "STAGING": {"FREQ": "2k", "!AMP": "$FREQ * 2", "LIST": ["$FREQ", 1]},
           "ORDER": [["FREQ", "!AMP"]]}
    r.load(doc, "lock-")
    assert list(r.base.items()) == [("lock-sg-FREQ", "2k"), ("!lock-sg-AMP", "${lock-sg-FREQ} * 2"),
                                    ("lock-sg-LIST", ["${lock-sg-FREQ}", 1])]
    assert r.exos == [["lock-sg-FREQ", "!lock-sg-AMP"]]
    assert doc["STAGING"]["LIST"] is r.base["lock-sg-LIST"] and doc["STAGING"]["!AMP"] == "$FREQ * 2"


@pytest.mark.parametrize("connect", [False, 0])
def test_connect_false_ignores_document(offline_root, connect):
    offline_root.load({"CONNECT": connect, "MAP": {"a": "b"}, "STAGING": {"x": 1}})
    assert offline_root.base == {} and dict(offline_root.defs) == {}


@pytest.mark.parametrize("connect", [True, 1, "yes"])
def test_connect_true_applies(offline_root, connect):
    offline_root.load({"CONNECT": connect, "STAGING": {"x": 1}})
    assert list(offline_root.base) == ["x"]


def test_sections_apply_in_fixed_order(offline_root):
    r = offline_root
    r.load({"STAGING": {"a-k": 1, "n": "$a-k"}, "MAP": {"a": "dev"}, "MACRO": {"m": "z"}, "other": 1})
    assert r.base == {"dev-k": 1, "n": "${dev-k}"}
    assert dict(r.defs) == {"a": "dev"} and r.MACROS == {}


def test_climax_keys(offline_root):
    r = offline_root
    r.load({"STAGING": {"!FREQ": 1}}, "dev-")
    assert list(r.base) == ["!dev-FREQ"]
    with pytest.raises(AssertionError, match='key "F!REQ" climax should only be at start'):
        r.load({"STAGING": {"F!REQ": 1}})
    with pytest.raises(AssertionError, match='key "!!FREQ" could only have one climax'):
        r.load({"STAGING": {"!!FREQ": 1}})
    with pytest.raises(IndexError):
        r.load({"STAGING": {"": 1}})
    with pytest.raises(TypeError):
        r.load({"STAGING": {"x": 1}}, None)


def test_staging_immediate(offline_root):
    r = offline_root
    r.ctx(helper=lambda: (1, 2))
    r.load({"STAGING_IMMEDIATE": {"a": "2k", "t": "helper()", "arr": "np.arange(2)", "f": "np.float64(1.5)"}})
    assert r.base["a"] == 2000 and r.base["t"] == (1, 2)
    assert list(r.base["arr"]) == [0, 1] and r.base["f"] == 1.5
    with pytest.raises(Exception, match="eval_str"):
        r.load({"STAGING_IMMEDIATE": {"b": "$a + 1"}})


def test_predo_and_lists(root, server):
    server.values["dev-idn"] = "X"
    root.load({"PREDO": ["dev-idn"], "BEF": ["b1"], "AFF": ["f1"], "AHEAD": (["ak", "k"],)})
    root.load({"PREDO": "dev-idn", "BEF": ["b2"]})
    assert [q.d for q in server.requests] == [["dev-idn"]]
    assert root.BEF == ["b1", "b2"] and root.AFF == ["f1"] and root.AHEAD == [["ak", "k"]]
    with pytest.raises(TypeError):
        root.load({"BEF": "b3"})


def test_order_run_and_repeats(offline_root):
    r = offline_root
    doc = {"ORDER": [["a", "b", "c"], [], ["x"]], "RUN": {"DELAY": 2, "TOKEN_KEY": "T"}}
    r.load(doc)
    r.load({"RUN": {"DELAY": 3}})
    assert r.exos == [["a", "b"], ["b", "c"]] and r.DELAY == 3 and r.TOKEN_KEY == "T"
    r.load(doc)
    assert len(r.exos) == 4


def test_empty_run_section_keeps_run_attributes(offline_root):
    r = offline_root
    r.load({"RUN": {"POINT": {"m": "&dev-v"}, "SAVE_PATH_MAJ": "data", "DELAY": 0.1, "GRAPHER": "plot"}})
    r.load({"RUN": {}})
    assert r.POINT == {"m": "&dev-v"} and r.SAVE_PATH_MAJ == "data" and r.DELAY == 0.1 and r.GRAPHER == "plot"


def test_imports(offline_root, tmp_path, monkeypatch):
    mod = tmp_path / "vx_snippet_mod.py"
    mod.write_text("import builtins\nbuiltins.vx_runs = getattr(builtins, 'vx_runs', 0) + 1\nVALUE = 41\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    import builtins
    r = offline_root
    r.load({"IMPORT": {"vx_snippet_mod": "m"}})
    first = builtins.vx_runs
    r.load({"IMPORT": {"vx_snippet_mod": ""}, "STAGING_IMMEDIATE": {"q": "m.VALUE + 1"}})
    assert builtins.vx_runs == first + 1 and r.base["q"] == 42 and r.globals["VALUE"] == 41
    r.load({"IMPORT_ONCE": {"vx_snippet_mod": "m2"}})
    assert builtins.vx_runs == first + 1 and r.globals["m2"] is sys.modules["vx_snippet_mod"]
    # A document's IMPORT comes after its STAGING_IMMEDIATE: the name is not bound yet.
    with pytest.raises(Exception, match="name 'late' is not defined"):
        r.load({"IMPORT": {"vx_snippet_mod": "late"}, "STAGING_IMMEDIATE": {"z": "late.VALUE"}})
    del builtins.vx_runs


def test_am(offline_root):
    offline_root.am(m="a")
    offline_root.am(m="b", n="c")
    assert offline_root.MACROS == {"m": "b", "n": "c"}
