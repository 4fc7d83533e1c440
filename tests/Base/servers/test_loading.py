import gc
import json

import pytest

import Vexil.Base.servers as sv
import Vexil.Utils.treetext as treetext

LOADED = "{} has been sucessfully loaded semantics objects"


@pytest.fixture
def srv(capsys):
    s = sv.Server("branch")
    yield s


def test_load_builds_binds_and_writes_initial_settings_in_order(srv, kit):
    Recorder, device = kit.Recorder, kit.device
    d = device("dev", "t1", volt=1.5, pair=[1, 2], off=99)
    assert srv.load(d, "") == "dev"
    assert isinstance(srv.dev, Recorder) and srv.dev.tag == "t1"
    assert srv.dev.sent == ["VOLT 1.500", "P 1 2"]


@pytest.mark.parametrize("make,bound", [
    (lambda dev: {"CONNECT": False, "PHONY": True, "NAME": "x"}, False),
    (lambda dev: {**dev("x"), "CONNECT": 0}, False),
    (lambda dev: {k: v for k, v in dev("x").items() if k != "ACTUAL_INIT"}, False),
    (lambda dev: {k: v for k, v in dev("x").items() if k != "MODULE"}, False),
    (lambda dev: {"PHONY": True, "NAME": "x", "CONNECT": True}, True),
    (lambda dev: {"PHONY": 1, "NAME": "x"}, True),
])
def test_skips_and_phony(srv, kit, make, bound):
    r = srv.load(make(kit.device), "")
    assert r == ("x" if bound else -1)
    assert isinstance(getattr(srv, "x", None), sv.Phony) is bound


def test_phony_without_name_fails(srv):
    with pytest.raises(KeyError):
        srv.load({"PHONY": True}, "")


def test_empty_initial_settings_and_failures_propagate_unchanged(srv, kit):
    Recorder, device = kit.Recorder, kit.device
    assert srv.load(device("quiet"), "") == "quiet" and srv.quiet.sent == []
    with pytest.raises(ZeroDivisionError):
        srv.load(device("bad", fail=1), "")
    assert isinstance(srv.bad, Recorder)           # stays bound after a failed write
    with pytest.raises(AttributeError):
        srv.load({**device("x"), "CLASS": "Nope"}, "")


def test_name_with_dash_is_bound_but_not_reachable(srv, kit):
    Recorder, device = kit.Recorder, kit.device
    with pytest.raises(Exception, match='no such a sub key as "a" with key as "a-b-volt"'):
        srv.load(device("a-b", volt=1), "")
    assert isinstance(getattr(srv, "a-b"), Recorder)


def test_load_file_records_prints_and_nests_errors(srv, tmp_path, capsys, kit):
    device, write_json = kit.device, kit.write_json
    good = write_json(tmp_path / "dev.json", device("dev", volt=2))
    srv.load_file(good)
    assert srv.subs == {"dev": good}
    assert capsys.readouterr().out == LOADED.format(good) + "\n"

    bad = tmp_path / "bad.json"
    bad.write_text("{not json")
    with pytest.raises(Exception) as ei:
        srv.load_file(str(bad))
    lines = str(ei.value).split("\n")
    assert lines[0] == " -ROOT- reading file '%s'" % bad
    assert lines[1] == 'during reading loading file : "%s"' % bad
    assert ei.value.__cause__ is not None


def test_skipped_descriptions_say_why(srv, tmp_path, capsys, kit):
    device, write_json = kit.device, kit.write_json
    off = write_json(tmp_path / "off.json", {**device("x"), "CONNECT": False})
    lacking = write_json(tmp_path / "lacking.json", {"NAME": "y", "MODULE": "fakedevs"})
    srv.load_file(off)
    srv.load_file(lacking)
    assert srv.subs == {-1: lacking}
    out = capsys.readouterr().out.splitlines()
    assert out[0] == LOADED.format(off)
    assert out[1] == lacking + ' has been skipped: it has no "CLASS" key'
    assert not hasattr(srv, "y")


def test_reader_is_looked_up_at_each_call(srv, tmp_path, monkeypatch, kit):
    device = kit.device
    seen = []
    monkeypatch.setattr(treetext, "read", lambda p: seen.append(p) or device("fake"))
    srv.load_file("/nowhere.json")
    assert seen == ["/nowhere.json"] and srv.subs == {"fake": "/nowhere.json"}


@pytest.fixture
def folder(tmp_path, kit):
    device, write_json = kit.device, kit.write_json
    root = tmp_path / "desc"
    write_json(root / "a.json", device("same", "first"))
    write_json(root / "b.json", device("same", "second"))
    write_json(root / "cjson", device("nodot"))
    write_json(root / "d.JSON", device("caps"))
    write_json(root / ".hidden.json", device("hidden"))
    write_json(root / "e.txt", device("txt"))
    write_json(root / "1-inst" / "x.json", device("inner", volt=3))
    write_json(root / "0-inst" / "y.json", device("earlier"))
    write_json(root / "2-ph" / "p.json", {"PHONY": True, "NAME": "p"})
    write_json(root / "z-" / "q.json", device("q"))
    (root / ".hid").mkdir()
    write_json(root / ".hid" / "h.json", device("h"))
    return root


def test_load_dir_walks_in_sorted_order(folder, capsys):
    s = sv.Server("branch")
    s.load_dir(str(folder))
    assert s.same.tag == "second" and s.subs["same"] == str(folder / "b.json")
    assert set(s.subs) == {"same", "nodot"}
    for absent in ("caps", "hidden", "txt", "h", "hid"):
        assert not hasattr(s, absent)
    # "1-inst" sorts after "0-inst" and replaces it under the name "inst"
    assert s.inst.branch == "branch" and hasattr(s.inst, "inner") and not hasattr(s.inst, "earlier")
    assert s.inst.subs == {"inner": str(folder / "1-inst" / "x.json")}
    assert s["inst-inner"].sent == ["VOLT 3.000"]
    assert isinstance(s.ph.p, sv.Phony)
    assert hasattr(getattr(s, ""), "q")              # "z-" is bound under the empty name
    out = capsys.readouterr().out.splitlines()
    assert out.index(LOADED.format(folder / "a.json")) < out.index(LOADED.format(folder / "b.json"))


def test_load_dir_error_names_each_level(tmp_path, kit):
    device, write_json = kit.device, kit.write_json
    root = tmp_path / "desc"
    write_json(root / "1.json", device("first"))
    (root / "3-outer" / "4-inner").mkdir(parents=True)
    broken = root / "3-outer" / "4-inner" / "broken.json"
    broken.write_text("[1,")
    write_json(root / "z.json", device("late"))
    s = sv.Server("branch")
    with pytest.raises(Exception) as ei:
        s.load_dir(str(root))
    lines = str(ei.value).split("\n")
    assert lines[:4] == [" -ROOT- reading directory '3-outer'", " -ROOT- reading directory '4-inner'",
                         " -ROOT- reading file 'broken.json'", 'during reading loading file : "%s"' % broken]
    assert len(lines) >= 5
    assert hasattr(s, "first") and not hasattr(s, "late")   # the walk ended at the failure


def test_reload_rebuilds_from_the_recorded_file(srv, tmp_path, capsys, kit):
    device, write_json = kit.device, kit.write_json
    path = write_json(tmp_path / "dev.json", device("dev", "v1"))
    srv.load_file(path)
    old = srv.dev
    write_json(tmp_path / "dev.json", device("dev", "v2"))
    capsys.readouterr()
    srv.reload("dev")
    assert srv.dev is not old and srv.dev.tag == "v2"
    srv.reload("ghost")
    assert capsys.readouterr().out.splitlines() == ["reloading  dev", "ghost not in the server"]


def test_reload_drops_the_old_device_first(srv, tmp_path, kit):
    Recorder, device, write_json = kit.Recorder, kit.device, kit.write_json
    path = write_json(tmp_path / "dev.json", device("dev"))
    srv.load_file(path)
    write_json(tmp_path / "dev.json", device("other"))
    srv.reload("dev")
    assert srv.dev is None and isinstance(srv.other, Recorder)


def test_replaced_device_is_released(srv, kit):
    device = kit.device
    import weakref
    srv.load(device("dev"), "")
    ref = weakref.ref(srv.dev)
    srv.load(device("dev"), "")
    gc.collect()
    assert ref() is None


def test_load_dir_takes_names_that_are_not_utf8(tmp_path, capsys, kit):
    """A name the file system holds as undecodable bytes is skipped or loaded like
    any other; the printed line and an error name it as the os module does."""
    import os
    root = tmp_path / "desc"
    kit.write_json(root / "sub" / "x.json", kit.device("inner"))
    raw = os.fsencode(str(root))
    with open(os.path.join(raw, b"\xff.txt"), "w") as f:
        f.write("ignored")
    with open(os.path.join(raw, b"sub", b"\xfe.txt"), "w") as f:
        f.write("ignored")
    with open(os.path.join(raw, b"\xfd.json"), "w") as f:
        f.write(json.dumps(kit.device("odd")))
    s = sv.Server("branch")
    s.load_dir(str(root))
    odd = os.fsdecode(os.path.join(raw, b"\xfd.json"))
    assert s.subs == {"odd": odd} and s.sub.subs == {"inner": str(root / "sub" / "x.json")}
    # A stream that refuses lone surrogates gets them as backslash escapes.
    shown = odd.encode("utf-8", "backslashreplace").decode("utf-8")
    assert LOADED.format(shown) in capsys.readouterr().out.splitlines()

    with open(os.path.join(raw, b"\xfc.json"), "w") as f:
        f.write("[1,")
    with pytest.raises(Exception) as ei:
        sv.Server("branch").load_dir(str(root))
    assert str(ei.value).startswith(" -ROOT- reading file '\udcfc.json'\n")
