import asyncio
import gc
import re

import pytest

import Vexil.Base.servers as sv


def test_main_server_prints_creation_and_destruction_with_one_number(capsys):
    gc.collect()
    capsys.readouterr()
    s = sv.Server()
    b = sv.Server("branch")
    out = capsys.readouterr().out.splitlines()
    assert out == ["0x%X Server Is Created" % id(s)]
    ident = id(s)
    del s
    gc.collect()
    assert capsys.readouterr().out.splitlines() == ["0x%X Server Is Destroyed" % ident]
    del b
    gc.collect()
    assert capsys.readouterr().out == ""
    assert re.fullmatch(r"0x[0-9A-F]+", "0x%X" % ident)


@pytest.mark.parametrize("branch", [None, 1, b"main"])
def test_branch_must_be_text(branch):
    with pytest.raises(TypeError, match="branch"):
        sv.Server(branch)


@pytest.fixture
def tree(capsys):
    root = sv.Server()
    child = sv.Server("branch")
    grandchild = sv.Server("branch")
    root.child = child
    child.leaf = grandchild
    root.box = {}
    root.ph = sv.Phony()
    capsys.readouterr()
    return root


def test_write_walks_one_level_at_a_time(tree):
    tree.child.box = {}
    tree["child-box-x-y"] = 3           # the child splits the rest again, at its first "-"
    assert tree.child.box == {"x-y": 3}
    tree["child-leaf-z"] = 4
    assert tree.child.leaf.z == 4 and tree["child-leaf-z"] == 4
    tree["box-a-b"] = 5                 # a mapping child stores the whole rest
    assert tree.box == {"a-b": 5}
    assert tree["box-a-b"] == 5


def test_missing_head_raises_on_write_and_reads_none(tree):
    with pytest.raises(Exception) as ei:
        tree["nope-x-y"] = 1
    assert str(ei.value) == 'there is no such a sub key as "nope" with key as "nope-x-y"'
    assert tree["nope-x-y"] is None and tree["nope"] is None


def test_one_part_key_binds_or_replaces_a_member(tree):
    tree["child"] = 7
    assert tree.child == 7 and tree["child"] == 7
    tree["subs"] = "gone"               # fields share the namespace
    assert tree.subs == "gone"


@pytest.mark.parametrize("key,raises", [("-x", True), ("box-", False)])
def test_dash_at_either_end(tree, key, raises):
    if raises:
        with pytest.raises(Exception, match='sub key as "" with key as "-x"'):
            tree[key] = 1
    else:
        tree[key] = 1
        assert tree.box == {"": 1}


def test_fields_are_reachable_by_key(tree):
    tree.subs["dev"] = "/d/dev.json"
    assert tree["branch"] == "main" and tree["subs"] is tree.subs
    assert tree["subs-dev"] == "/d/dev.json"


def test_phony_swallows_everything(tree):
    tree["ph-a-b"] = 1
    assert tree["ph-anything"] is None and tree["ph"] is tree.ph
    assert sv.Phony.__maj_type__ == "Phony" and vars(tree.ph) == {}
    with pytest.raises(TypeError):
        sv.Phony(1)


def test_child_errors_propagate_unchanged(tree):
    tree.num = 5
    with pytest.raises(TypeError):
        tree["num-x"] = 1
    with pytest.raises(TypeError):
        tree["num-x"]


def test_setitem_is_a_coroutine_that_writes_when_awaited(tree):
    task = tree.setitem("child-q", 9)
    assert not hasattr(tree.child, "q")   # nothing before awaiting
    asyncio.run(task)
    assert tree.child.q == 9

    async def twice():
        await tree.setitem("child-q", 10)
        await tree.setitem("box-k", 11)
    asyncio.run(twice())
    assert tree.child.q == 10 and tree.box == {"k": 11}

    bad = tree.setitem("nope-x", 1)       # raises only when awaited
    with pytest.raises(Exception, match='sub key as "nope"'):
        asyncio.run(bad)
    with pytest.raises(RuntimeError):
        asyncio.run(task)                  # a finished task cannot run again


def test_subclass_without_base_init(capsys):
    gc.collect()
    capsys.readouterr()
    class Mine(sv.Server):
        def __init__(self):
            pass
    m = Mine()
    m["x"] = 1
    assert m["x"] == 1 and m["y-z"] is None
    del m
    gc.collect()
    assert capsys.readouterr().out == ""
