"""Journals whose writers cannot be told from here: one on a network file system that shows no access list, one
whose owner is an id outside this user namespace, one whose access list is longer than any writer makes it; and
what a writer does with a journal it cannot keep at its name: every set-aside says so, and one that cannot be made
leaves nothing behind."""
import os
import shutil
import subprocess
import sys

import pytest

from Vexil.Utils import hdfio

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import journal_file  # noqa: E402
import replacing  # noqa: E402
from access_lists import GROUP_OBJ, MASK, NO_ID, OTHER, USER, USER_OBJ, access_list, set_access_list  # noqa: E402
from file_holders import journal_of  # noqa: E402
from lab_users import give_a_shared_group  # noqa: E402
from shims import build_shim, preloaded  # noqa: E402
from ways_out import ways_in  # noqa: E402

# Loads argv[1], then sets an attribute of it: what each said, one line each ("ok" or the error), then stderr.
OPEN_TWICE = """
import sys
from Vexil.Utils import hdfio
fn = sys.argv[1]
for step in (lambda: hdfio.load(fn), lambda: hdfio.set_attr(fn, "NOTE", "x")):
    try:
        step()
        print("ok", flush=True)
    except Exception as e:
        print("refused:", e, flush=True)
"""


def open_twice(fn, env=None, prefix=()):
    done = subprocess.run([*prefix, sys.executable, "-c", OPEN_TWICE, fn], capture_output=True, text=True,
                          timeout=120, env=env)
    assert done.returncode == 0, done.stderr
    return done.stdout.splitlines(), done.stderr


@pytest.fixture
def fitting(tmp_path):
    """A file of 4 runs and a hand-made journal of a write that changed nothing (it fits the file as it is)."""
    fn = str(tmp_path / "DATA.hdf5")
    replacing.runs(fn, 4)
    journal_file.write_active(journal_of(fn), os.stat(fn))
    return fn


@pytest.mark.parametrize("mode, applied", [(0o664, True), (0o600, True), (0o666, False)],
                         ids=["the file's mode", "0600", "others may write it"])
def test_on_a_network_file_system_that_shows_no_list_the_mode_says_it_all(fitting, tmp_path, mode, applied):
    """A network file system's client that shows no access list: a journal is judged by its mode, as on a file
    system without lists. One no wider than the file is applied; one that others may write but not the file is
    never applied, and the refusal names the command that narrows it."""
    os.chmod(fitting, 0o664)
    os.chmod(journal_of(fitting), mode)
    env = preloaded(os.environ, build_shim("network_fs", tmp_path))
    said, err = open_twice(fitting, env)
    if applied:
        assert said == ["ok", "ok"] and "was rolled back" in err and "not applied" not in err, (said, err)
    else:
        assert said[0] == "ok" and said[1].startswith("refused:"), said
        assert "others may write it" in said[1] and "chmod 600 '%s'" % journal_of(fitting) in said[1], said
        assert "is not applied to" in err and "was rolled back" not in err, err


@pytest.mark.parametrize("mode", [0o644, 0o664], ids=["0644", "0664"])
def test_a_write_torn_on_a_client_that_shows_no_list_is_rolled_back_by_the_next_open(tmp_path, monkeypatch, mode):
    """On a network file system's client, the writer makes the journal itself (the file's mode, no list) and its
    write is torn by a kill. The file is judged as the kill left it, before any open; then the next open rolls it
    back, told so, and nothing is set aside."""
    replacing.need_strace()
    env = preloaded(os.environ, build_shim("network_fs", tmp_path))
    for key, value in env.items():
        if os.environ.get(key) != value:
            monkeypatch.setenv(key, value)
    fn = str(tmp_path / "DATA.hdf5")
    umask = os.umask(0o777 & ~mode & ~0o111)
    try:
        before, _ = replacing.killed_at(fn, "data_write, an append", lambda n: n // 2, torn=True)
    finally:
        os.umask(umask)
    # As the kill left it: a write held by a journal that the writer gave the file's mode, and no list.
    journal = journal_of(fn)
    assert journal_file.read_header(journal)["state"] != journal_file.EMPTY
    assert os.stat(journal).st_mode & 0o777 == os.stat(fn).st_mode & 0o777 == mode
    said, err = open_twice(fn, env)
    assert said == ["ok", "ok"] and "was rolled back" in err and "not applied" not in err, (said, err)
    seen = replacing.on_file(fn)
    assert seen.pop("@NOTE") == "x" and seen == before
    assert not [name for name in os.listdir(tmp_path) if ".unmatched" in name]


def test_owners_outside_a_user_namespace_are_not_taken_for_one_another(fitting):
    """Inside a user namespace that maps root alone, a file and a journal of two other users both show the
    overflow id: the journal is not taken for the file owner's own, and is not applied. Outside, it is judged
    by its real owner (who may not write the file) and is not applied either. Root only."""
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        pytest.skip("the owners are given by root, and the namespace made with unshare")
    os.chmod(os.path.dirname(fitting), 0o755)
    os.chown(fitting, 42000, 42000)
    os.chmod(fitting, 0o644)
    os.chown(journal_of(fitting), 42001, 42001)
    os.chmod(journal_of(fitting), 0o644)
    probe = subprocess.run(["unshare", "--user", "--map-root-user", "stat", "-c", "%u", journal_of(fitting)],
                           capture_output=True, text=True, timeout=60)
    if probe.returncode != 0 or probe.stdout.strip() != "65534":
        pytest.skip("no user namespace here that shows unmapped owners as the overflow id")
    kept = open(fitting, "rb").read()
    said, err = open_twice(fitting, prefix=["unshare", "--user", "--map-root-user"])
    assert "not known inside this user namespace" in err and "was rolled back" not in err, err
    said, err = open_twice(fitting)
    assert "was rolled back" not in err and "user 42001" in said[1], (said, err)
    assert open(fitting, "rb").read() == kept


def readers_list(n):
    """An access list of `n` entries: its owner's (rw), the owning group's, the mask's and others' (r), and n - 4
    users named with read alone. Nobody but its owner may write a file of this list."""
    return access_list((USER_OBJ, 6, NO_ID), (GROUP_OBJ, 4, NO_ID), (MASK, 4, NO_ID), (OTHER, 4, NO_ID),
                       *[(USER, 4, 43000 + i) for i in range(n - 4)])


TOO_LONG = "its access list names more users and groups than any writer gives it"

# The number of entries of the data file's list (0: it has none) and of its journal's, and whether the journal's is
# longer than any writer makes it: a writer gives a journal the file's entries and its owner and group besides, so
# a list of more than 256 entries, and of more than the file's and 32 besides, is no writer's.
LONG_LISTS = {
    "257 entries beside a file of none": (0, 257, True),
    "256 entries beside a file of none": (0, 256, False),
    "290 entries beside a file of 257": (257, 290, True),
    "289 entries beside a file of 257": (257, 289, False),
}


@pytest.mark.parametrize("file_entries, journal_entries, too_long", LONG_LISTS.values(), ids=LONG_LISTS.keys())
def test_a_journal_whose_list_is_longer_than_any_writer_makes_is_applied_once_its_owner_drops_the_list(
        tmp_path, file_entries, journal_entries, too_long):
    """A killed write's hot journal of the user's own whose list names many users, each with read alone (it lets
    nobody write it who may not write the file): where the list is longer than a writer makes it, it is not applied,
    the reader and the writer naming why and one way out, the user's own; that way, run as written, and the next
    open rolls the file back. A list within the bound is judged by its entries and applied at once."""
    replacing.need_strace()
    if too_long and shutil.which("setfacl") is None:
        pytest.skip("setfacl (the acl package) is not installed")
    fn = str(tmp_path / "DATA.hdf5")
    before, _ = replacing.killed_at(fn, "vol_write of a new log, 12 runs")
    if file_entries:
        set_access_list(fn, readers_list(file_entries))
    set_access_list(journal_of(fn), readers_list(journal_entries))
    kept = open(fn, "rb").read()
    said, err = open_twice(fn)
    if too_long:
        assert said[0] == "ok" and said[1].startswith("refused:") and TOO_LONG in said[1], said
        assert "is not applied to" in err and TOO_LONG in err and "was rolled back" not in err, err
        assert open(fn, "rb").read() == kept
        ways = ways_in(said[1])
        assert len(ways) == 1 and ways == ways_in(err) and ways[0][0] is None, (said, err)
        done = subprocess.run(ways[0][1], shell=True, capture_output=True, text=True, timeout=60)
        assert done.returncode == 0, (ways[0][1], done.stderr)
        said, err = open_twice(fn)
    assert said == ["ok", "ok"] and "was rolled back" in err and "not applied" not in err, (said, err)
    seen = replacing.on_file(fn)
    assert seen.pop("@NOTE") == "x" and seen == before


@pytest.mark.parametrize("earlier", [[], [".unmatched"], [".unmatched", ".unmatched-2"]],
                         ids=["none set aside before", "one set aside before", "two set aside before"])
def test_a_set_aside_that_can_be_neither_renamed_nor_copied_leaves_nothing_behind(tmp_path, earlier):
    """A journal that does not fit, in a folder where it cannot be renamed aside and its copy cannot be given
    rights: the write is refused, naming the command that sets it aside at the first free name (journals set aside
    before are kept), and no copy is left (the next try would otherwise move on to another name)."""
    fn = str(tmp_path / "DATA.hdf5")
    replacing.runs(fn, 4)
    st = os.stat(fn)
    journal = journal_of(fn)
    journal_file.write_active(journal, st, old_len=st.st_size + 4096, min_len=st.st_size + 4096,
                              max_len=st.st_size + 4096)
    for suffix in earlier:
        with open(journal + suffix, "wb") as f:
            f.write(b"kept")
    env = preloaded(os.environ, build_shim("no_rights_aside", tmp_path))
    planted = open(journal, "rb").read()
    free = ".unmatched" + ("-%d" % (len(earlier) + 1) if earlier else "")
    for _ in range(2):
        said, _ = open_twice(fn, env)
        assert said[1].startswith("refused:") and "cannot be set aside" in said[1], said
        assert "mv -n -T '%s' '%s%s'" % (journal, journal, free) in said[1], said
        assert sorted(name for name in os.listdir(tmp_path) if ".unmatched" in name) == \
            sorted(os.path.basename(journal) + suffix for suffix in earlier)
        assert open(journal, "rb").read() == planted  # kept whole at its name


def named_command(fn, env=None):
    """The one way the write of `fn` is refused with, which its reader runs: its command."""
    said, _ = open_twice(fn, env)
    ways = ways_in(said[1])
    assert said[1].startswith("refused:") and len(ways) == 1 and ways[0][0] is None, said
    return ways[0][1]


def set_aside_named(tmp_path, fn):
    """A journal that does not fit, which the write cannot set aside itself, beside one set aside before."""
    st = os.stat(fn)
    journal_file.write_active(journal_of(fn), st, old_len=st.st_size + 4096, min_len=st.st_size + 4096,
                              max_len=st.st_size + 4096)
    with open(journal_of(fn) + ".unmatched", "wb") as f:
        f.write(b"kept")
    return named_command(fn, preloaded(os.environ, build_shim("no_rights_aside", tmp_path)))


def link_removal_named(tmp_path, fn):
    """A link to the data file at its journal's name (in place of the empty journal its writes left)."""
    os.remove(journal_of(fn))
    os.symlink("DATA.hdf5", journal_of(fn))
    return named_command(fn)


def target_taken(fn):
    with open(journal_of(fn) + ".unmatched-2", "wb") as f:
        f.write(b"another's")


def link_replaced_by_a_journal(fn):
    os.remove(journal_of(fn))
    journal_file.write_active(journal_of(fn), os.stat(fn))


def entries(folder):
    """Each entry of `folder`: its bytes, or where it leads (a link)."""
    return {name: os.readlink(folder / name) if os.path.islink(folder / name) else (folder / name).read_bytes()
            for name in os.listdir(folder)}


@pytest.mark.parametrize("named, meanwhile", [(set_aside_named, target_taken),
                                              (link_removal_named, link_replaced_by_a_journal)],
                         ids=["a set-aside whose target was taken", "a link's removal, a journal there now"])
def test_a_way_that_would_do_nothing_as_things_stand_now_fails_and_changes_nothing(tmp_path, named, meanwhile):
    """A way that moves or removes the journal, run once the folder changed under it, moves and removes nothing and
    exits with a failure; run as named, it frees the journal's name (a link goes, never what it leads to), and the
    write that follows succeeds."""
    fn = str(tmp_path / "DATA.hdf5")
    replacing.runs(fn, 4)
    before = replacing.on_file(fn)
    command = named(tmp_path, fn)
    kept = entries(tmp_path)
    meanwhile(fn)
    changed = entries(tmp_path)
    done = subprocess.run(command, shell=True, cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert done.returncode != 0, command
    assert entries(tmp_path) == changed
    for name in changed:  # the folder as it was when the way was named
        os.remove(tmp_path / name)
    for name, content in kept.items():
        if isinstance(content, str):
            os.symlink(content, tmp_path / name)
        else:
            with open(tmp_path / name, "wb") as f:
                f.write(content)
    done = subprocess.run(command, shell=True, cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, (command, done.stderr)
    assert not os.path.lexists(journal_of(fn))
    said, _ = open_twice(fn)
    assert said == ["ok", "ok"], said
    seen = replacing.on_file(fn)
    assert seen.pop("@NOTE") == "x" and seen == before


def test_the_users_own_untrusted_journal_that_holds_nothing_is_set_aside_with_a_line(tmp_path):
    """A journal of the user's own that others may write, holding an empty header: the write sets it aside, and
    says so, as every set-aside does."""
    fn = str(tmp_path / "DATA.hdf5")
    replacing.runs(fn, 4)
    os.chmod(fn, 0o644)
    journal = journal_of(fn)
    journal_file.write_active(journal, os.stat(fn), state=journal_file.EMPTY)
    os.chmod(journal, 0o666)
    planted, planted_inode = open(journal, "rb").read(), os.stat(journal).st_ino
    said, err = open_twice(fn)
    assert said == ["ok", "ok"], said
    assert "was not applied to" in err and "others may write it" in err and "it is kept as" in err, err
    aside = os.stat(journal + ".unmatched")
    assert aside.st_ino == planted_inode and open(journal + ".unmatched", "rb").read() == planted
    now = os.stat(journal)  # the write's own journal at the name, emptied, with the file's mode
    assert now.st_ino != planted_inode and now.st_size == 0 and now.st_mode & 0o777 == 0o644


def test_a_journal_given_another_group_is_closed_before_it_gets_it(tmp_path):
    """The file's group changed since its journal was made (group-writable, of the old group): the next write gives
    the journal the new group, and at the moment it has it, the journal lets nobody but its owner in: the rights
    it had for its old group never reach its new one."""
    fn = str(tmp_path / "DATA.hdf5")
    replacing.runs(fn, 2)
    os.chmod(fn, 0o666)
    hdfio.set_attr(fn, "A", "a")
    assert os.stat(journal_of(fn)).st_mode & 0o777 == 0o666
    give_a_shared_group(fn)
    log = tmp_path / "fchown.log"
    env = dict(preloaded(os.environ, build_shim("fchown_log", tmp_path)), VX_SHIM_LOG=str(log))
    said, _ = open_twice(fn, env)
    assert said == ["ok", "ok"], said
    new_gid = os.stat(fn).st_gid
    moments = [line.split() for line in log.read_text().splitlines()]
    at_new_group = [int(mode, 8) for gid, mode in moments if int(gid) == new_gid]
    assert at_new_group and all(mode & 0o077 == 0 for mode in at_new_group), moments
    assert os.stat(journal_of(fn)).st_gid == new_gid


@pytest.mark.parametrize("call, torn", [("vol_write of a new log, 12 runs", False),
                                        ("vol_write over a log of 12 sweep variables", True)],
                         ids=["killed between writes", "a write torn by the kill"])
def test_a_file_that_does_not_read_without_its_journal_says_so_and_the_way_out_brings_it_back(tmp_path, capsys,
                                                                                             call, torn):
    """A write killed halfway (between two of its writes, or in one, cut short as a fatal signal cuts it), so that
    the file does not read as it is, beside a journal that is not trusted (others may write it): judged before
    anything rolls it back, the reader's error says that the file does not read without that journal, and the
    way out its line names, taken as written, brings every run back."""
    replacing.need_strace()
    fn = str(tmp_path / "DATA.hdf5")
    probe = str(tmp_path / "probe.hdf5")
    replacing.CALLS[call][0](probe)
    n = replacing.writes_of(probe, call)
    lines = ""  # each line is told once in a process
    for pick in range(2, n):  # the first write after which the file does not read
        for name in os.listdir(tmp_path):
            os.remove(tmp_path / name)
        try:
            before, _ = replacing.killed_at(fn, call, pick=lambda n, k=pick: k, torn=torn)
        except AssertionError:  # torn: no write of the file's is left after this one
            pytest.skip("no write of this call leaves a file that does not read")
        os.chmod(fn, 0o644)
        os.chmod(journal_of(fn), 0o666)
        lines += capsys.readouterr().err
        try:
            hdfio.load(fn)
        except Exception as e:
            failed = str(e)
            break
    else:
        pytest.skip("no write of this call leaves a file that does not read")
    assert "does not read without its rollback journal '%s'" % journal_of(fn) in failed, failed
    lines += capsys.readouterr().err
    ways = ways_in(lines)
    assert ways and all(runner is None and command and opener is None for runner, command, opener in ways), lines
    done = subprocess.run(ways[0][1], shell=True, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert replacing.on_file(fn) == before and "was rolled back" in capsys.readouterr().err
