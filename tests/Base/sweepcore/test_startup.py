import subprocess
import sys

import pytest

import Vexil.Base.sweepcore as sc


def run(code):
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    return r


@pytest.mark.parametrize("missing", ["Vexil.Utils.treetext", "Vexil.Utils.hdfio", "Vexil.Utils.common"])
def test_missing_module_fails_import_and_a_later_import_starts_again(missing):
    code = (
        "import sys\n"
        f"sys.modules[{missing!r}] = None\n"
        "try:\n    import Vexil.Base.sweepcore\nexcept ImportError as e:\n    print('failed')\n"
        f"del sys.modules[{missing!r}]\n"
        "import Vexil.Base.sweepcore as sc\nprint(sc.PAUSE_TIME)\n"
    )
    r = run(code)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["failed", "1"]


def test_constants():
    assert sc.PAUSE_TIME == 1 and type(sc.PAUSE_TIME) is int
    assert sc.brrrt.pattern == "[bB][r]+t" and sc.brrrt.flags == __import__("re").UNICODE
    for text, hit in [("brt", True), ("Brrrt", True), ("xbrrt", True), ("bRt", False), ("brT", False),
                      ("bt", False)]:
        assert bool(sc.brrrt.search(text)) is hit, text
    import collections.abc
    import numpy
    import Vexil.Utils.common
    import Vexil.Utils.hdfio
    import Vexil.Utils.treetext
    assert sc.Iterable is collections.abc.Iterable and sc.np is numpy
    assert sc.cm is Vexil.Utils.common and sc.treetext is Vexil.Utils.treetext
    assert sc.hdfio is Vexil.Utils.hdfio


def test_definitions_come_in_start_up_order():
    names = [n for n in vars(sc) if not n.startswith("__")]
    order = ["Iterable", "np", "cm", "treetext", "hdfio", "PAUSE_TIME", "shift_climax", "climax_check",
             "nums", "words", "ref1", "ref2", "ref3", "ref4", "ref5", "brrrt", "nreps", "do_nums", "spk",
             "nodot", "InConsistentException", "incost_exception", "get_key", "on_set_key_str", "have_key",
             "have_local_key_str", "ref_str", "get_refs", "get_refs_mach", "_resolve_path_",
             "expand_settings", "IEV", "isiev"]
    positions = [names.index(n) for n in order]
    assert positions == sorted(positions)


def test_definitions_record_the_module():
    for name in ("spk", "get_key_str", "do_nums", "get_refs", "IEV", "InConsistentException", "isiev"):
        assert getattr(sc, name).__module__ == "Vexil.Base.sweepcore", name


def test_keyword_arguments_and_identity_defaults():
    t = {"a": {"b": 1}}
    assert sc.get_key_str(r=t, s="a/b") == 1
    assert sc.get_key_str(t, "a", m=lambda x: x) == {"b": 1}
    assert sc.have_key_str(t, "a/b") and sc.have_local_key_str(t, "a/x", "b")


def test_rebinding_a_module_constant_changes_later_calls(monkeypatch):
    monkeypatch.setattr(sc, "nums", "[0-9]+q")
    monkeypatch.setitem(sc.nreps, "q", "Q{}")
    assert sc.do_nums("5q 5k") == "Q5 5k"
