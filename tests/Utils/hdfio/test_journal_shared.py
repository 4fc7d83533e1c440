"""Whoever may write a data file may use its journal, and nobody else may: a journal carries its data file's group
and permission bits, stays beside the file once made (emptied after each write, so that a write changes no
folder), and is applied only where nobody could have written it who may not write the file. Colleagues who
share a folder roll back and take over each other's journals; a stranger's file at the journal's name is never
applied, and costs a reader nothing but its header. Colleagues are played by root only (lab_users.LabUser)."""
import os
import re
import selectors
import shlex
import signal
import subprocess
import sys
import types

import h5py
import pytest

from Vexil.Utils import hdfio

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import journal_file  # noqa: E402
from access_lists import (COLLEAGUE_WRITES, GROUP, GROUP_OBJ, MASK, NO_ID, OTHER, USER, USER_OBJ,  # noqa: E402
                          access_list, entries_of, kernel_lets_write, set_access_list)
import replacing  # noqa: E402
from file_holders import Holder, another_user, journal_of  # noqa: E402
from lab_users import LabUser, give_a_shared_group  # noqa: E402
from shims import build_shim, preloaded  # noqa: E402
from ways_out import ways_in  # noqa: E402

CALL = "vol_write of a new log, 12 runs"
GIB = 1 << 30


def content(fn):
    with open(fn, "rb") as f:
        return f.read()


def journal_state(fn):
    """The journal of `fn` as it stands: (owner, group, mode, length)."""
    st = os.stat(journal_of(fn))
    return st.st_uid, st.st_gid, st.st_mode & 0o7777, st.st_size


def folder_times(folder):
    st = os.stat(folder)
    return st.st_mtime_ns, st.st_ctime_ns


# ---- a writer's journal stays beside its file, emptied, with the file's group and mode -----------------------

def refused_by_a_full_disk(fn):
    """A write the disk refuses halfway, rolled back at once (its writes counted on a file in another folder)."""
    name = "vol_write of a new log, 4 runs"
    probe = os.path.join(os.path.dirname(os.path.dirname(fn)), "probe.hdf5")
    replacing.runs(probe, 4)
    k = replacing.writes_of(probe, name) // 2 + 1
    for left in (probe, probe + ".strace", journal_of(probe)):
        os.remove(left)
    done = replacing.call_failing(fn, name, k, "error=ENOSPC")
    assert done.returncode == 3 and done.stdout.strip() == "28", done.stderr


WRITES = {
    "set_attr": lambda fn: hdfio.set_attr(fn, "NOTE", "n" * 30000),
    "vol_write": lambda fn: hdfio.vol_write(fn, replacing.new_values(2), "LOG_4"),
    "data_write": lambda fn: hdfio.data_write(fn, [[1.0, 2.0]], ["p"], "LOG_3"),
    "a write the disk refused": refused_by_a_full_disk,
}


@pytest.mark.parametrize("write", WRITES.values(), ids=WRITES.keys())
def test_a_write_leaves_its_journal_beside_the_file_emptied_and_changes_no_folder(tmp_path, write):
    """Once a write in place made the journal, later writes find it, use it and empty it: the folder's entries,
    and so its times, stay as they were (the record browser lists folders newest first by them)."""
    if write is refused_by_a_full_disk:
        replacing.need_strace()
    folder = tmp_path / "run"
    folder.mkdir()
    fn = str(folder / "DATA.hdf5")
    replacing.runs(fn, 4)
    assert os.path.exists(journal_of(fn)), "no journal stayed beside the file after its writes in place"
    assert os.path.getsize(journal_of(fn)) == 0
    before = folder_times(folder)
    write(fn)
    assert sorted(os.listdir(folder)) == sorted(["DATA.hdf5", os.path.basename(journal_of(fn))])
    assert os.path.getsize(journal_of(fn)) == 0
    assert folder_times(folder) == before


def another_users_file(fn):
    user = another_user()
    os.chown(fn, user.pw_uid, user.pw_gid)


# The data file's mode, and what else is done to it, before a write of it: the journal's mode then is mode & 0666.
MODES = {
    "0644": (0o644, None),
    "0600": (0o600, None),
    "0640": (0o640, None),
    "0660": (0o660, None),
    "0664": (0o664, None),
    "0666": (0o666, None),
    "0775, no execute bit": (0o775, None),
    "0664, a group the user shares": (0o664, give_a_shared_group),
    "0664, another user's file written by root": (0o664, another_users_file),
}


@pytest.mark.parametrize("mode, change", MODES.values(), ids=MODES.keys())
def test_the_journal_takes_the_files_owner_group_and_mode_at_each_write(tmp_path, mode, change):
    fn = str(tmp_path / "DATA.hdf5")
    replacing.runs(fn, 2)  # the journal made with the file's mode as it was
    os.chmod(fn, mode)
    if change:
        change(fn)
    hdfio.set_attr(fn, "NOTE", "x")
    st = os.stat(fn)
    assert os.path.exists(journal_of(fn)), "the journal went with its write"
    assert journal_state(fn) == (st.st_uid, st.st_gid, mode & 0o666, 0)


# ---- colleagues in a shared folder -----------------------------------------------------------------------------

# As a lab user: each argument after the file argv[1] a step on it: "set_attr", "create_basic" and "data_write"
# (the writes killed below), "note:<name>" (the attribute <name> set to the user's login), "load" (the file's
# names printed). A step refused ends the script with its error.
LAB = """
    import os, pwd, sys
    import numpy as np
    from Vexil.Utils import hdfio
    fn = sys.argv[1]
    me = pwd.getpwuid(os.getuid()).pw_name
    for step in sys.argv[2:]:
        if step == "set_attr":
            hdfio.set_attr(fn, "NOTE", me * 10000)
        elif step == "create_basic":
            hdfio.create_basic(fn, {"w": [1.0, 2.0]}, ["q", "r"])
        elif step == "data_write":
            hdfio.data_write(fn, [list(np.arange(9.0))], ["p"], "LOG_11")
        elif step.startswith("note:"):
            hdfio.set_attr(fn, step[5:], me)
        elif step == "load":
            print(sorted(hdfio.load(fn)))
"""


def ok(ran):
    code, out, err = ran
    assert code == 0, err
    return out, err


@pytest.fixture
def lab(shared_top):
    """vxlab and their colleague vxpeer (`lab.colleague`), both in the lab's group, and `lab.folder`: a folder of
    that group, root's, mode 3775 (set-group-id and sticky), as a lab shares its data: each may write the other's
    files there, neither may remove or replace them."""
    lab = LabUser(shared_top, shared_top / "home", colleague=shared_top / "home2")
    lab.folder = shared_top / "lab"
    lab.folder.mkdir()
    os.chown(lab.folder, 0, lab.team_gid)
    os.chmod(lab.folder, 0o3775)
    lab.made = shared_top / "made"
    lab.made.mkdir()
    return lab


def owners_file(lab, folder, name, make=lambda fn: replacing.runs(fn, 12)):
    """A file of vxlab's in `folder`, of the lab's group, mode 0664 (as their umask of 002 makes it), made by
    `make` elsewhere and moved in without a journal. Its path."""
    made = str(lab.made / name)
    make(made)
    fn = os.path.join(folder, name)
    os.rename(made, fn)
    os.chown(fn, lab.uid, lab.team_gid)
    os.chmod(fn, 0o664)
    return fn


def strace(*options):
    return ["strace", "-f", "-o", "/dev/null", "-e", "trace=pwrite64", *options]


FIRST, MIDDLE, LAST = (lambda n: 1), (lambda n: n // 2 + 1), (lambda n: n)
# The colleague's write killed at its file write pick(n) of its n (the first while its open holds the journal
# still empty), over the file of 12 runs of vxlab's; and whether vxlab's own journal stood beside the file before
# (or the colleague's write made it).
KILLS = {
    "set_attr, killed holding the journal empty": ("set_attr", FIRST, True),
    "set_attr, killed halfway": ("set_attr", MIDDLE, True),
    "set_attr, killed at its last write": ("set_attr", LAST, True),
    "create_basic, killed holding the journal empty": ("create_basic", FIRST, True),
    "create_basic, killed halfway": ("create_basic", MIDDLE, True),
    "create_basic, killed at its last write": ("create_basic", LAST, True),
    "points appended, killed halfway": ("data_write", MIDDLE, True),
    "points appended, killed at the last write": ("data_write", LAST, True),
    "set_attr making the journal, killed holding it empty": ("set_attr", FIRST, False),
    "set_attr making the journal, killed at its last write": ("set_attr", LAST, False),
    "create_basic making the journal, killed at its last write": ("create_basic", LAST, False),
}


@pytest.mark.parametrize("folder_mode", [0o3775, 0o2775], ids=["setgid and sticky", "setgid"])
@pytest.mark.parametrize("call, pick, owners_journal", KILLS.values(), ids=KILLS.keys())
def test_colleagues_take_over_each_others_journals_and_roll_back_each_others_killed_writes(
        lab, call, pick, owners_journal, folder_mode):
    """The colleague's write of vxlab's file killed anywhere: neither ever meets a journal it may not use, nor one
    it cannot remove in the sticky folder: vxlab writes and reads the file next, the colleague too, and the file
    holds what it held before the killed write, or all it wrote, with their notes. In a folder without the sticky
    bit too, where each may also remove or rename the other's files."""
    replacing.need_strace()
    os.chmod(lab.folder, folder_mode)
    fn = owners_file(lab, lab.folder, "DATA.hdf5")
    probe = owners_file(lab, lab.folder, "probe.hdf5")
    if owners_journal:
        for name in (fn, probe):
            ok(lab.run(LAB, name, "note:NOTE"))
    inode, before = os.stat(fn).st_ino, replacing.on_file(fn)
    log = str(lab.made / "probe.strace")
    ok(lab.colleague.run(LAB, probe, call, prefix=["strace", "-f", "-o", log, "-e", "trace=pwrite64"], timeout=120))
    with open(log) as f:
        n = sum("pwrite64(" in line for line in f)
    after = replacing.on_file(probe)
    code, _, err = lab.colleague.run(LAB, fn, call, timeout=120,
                                     prefix=strace("-e", "inject=pwrite64:signal=KILL:when=%d" % pick(n)))
    assert code == -signal.SIGKILL, err
    hot = (os.path.exists(journal_of(fn)) and os.path.getsize(journal_of(fn)) >= journal_file.HEADER.size
           and journal_file.read_header(journal_of(fn))["state"] != journal_file.EMPTY)

    _, err = ok(lab.run(LAB, fn, "note:OWNER", "load"))
    assert ("was rolled back to what it held before a write of it that did not finish" in err) == hot, err
    assert "not applied" not in err
    _, err = ok(lab.colleague.run(LAB, fn, "note:COLLEAGUE", "load"))
    assert "not applied" not in err
    seen = replacing.on_file(fn)
    assert seen.pop("@OWNER") == "vxlab" and seen.pop("@COLLEAGUE") == "vxpeer"
    assert seen in (before, after)
    st = os.stat(fn)
    assert (st.st_ino, st.st_uid, st.st_gid, st.st_mode & 0o7777) == (inode, lab.uid, lab.team_gid, 0o664)
    assert journal_state(fn)[1:] == (lab.team_gid, 0o664, 0)
    assert not [name for name in os.listdir(lab.folder) if ".unmatched" in name]


# As vxlab: sets an attribute of the file argv[1]; argv[2], where given, is a command line run just before the
# first flock the write takes (with the before_flock shim preloaded). "ok", or the refusal, on stdout.
WRITE_AFTER = """
    import os, sys
    from Vexil.Utils import hdfio
    if len(sys.argv) > 2:
        os.environ["SHIM_BEFORE_FLOCK"] = sys.argv[2]
    try:
        hdfio.set_attr(sys.argv[1], "OWNER", "vxlab")
        print("ok")
    except OSError as e:
        print("refused:", e)
"""

# What else meets vxlab's write at vxpeer's empty journal ("held": vxpeer's writer holds its flock; "written": a
# write reaches it just before vxlab's write takes the flock), and what the journal then holds where it stays (None:
# it goes).
AT_THE_EMPTY_JOURNAL = {
    "nothing": (None, None),
    "vxpeer's writer at work on it": ("held", b""),
    "a write of it just before the flock is taken": ("written", b"hot"),
}


@pytest.mark.parametrize("meets, kept", AT_THE_EMPTY_JOURNAL.values(), ids=AT_THE_EMPTY_JOURNAL.keys())
def test_a_colleagues_empty_journal_goes_only_where_it_is_held_whole_and_empty_still(lab, meets, kept):
    """vxpeer's whole write of vxlab's file leaves vxpeer's journal, empty; then the file is narrowed (chmod g-w),
    so that the lab may write the journal but not the file: vxlab does not trust it. vxlab's write removes it and
    makes its own, but only once it holds it whole (no writer at work on it) and finds it empty under that hold: a
    journal vxpeer's writer holds, or one that a write reached just before the hold, stays at its name as it is,
    and vxlab's write is refused."""
    run = lab.folder / "run"
    run.mkdir()
    os.chown(run, lab.uid, lab.team_gid)
    os.chmod(run, 0o2775)
    fn = owners_file(lab, run, "DATA.hdf5")
    ok(lab.colleague.run(LAB, fn, "note:FIRST"))
    journal = journal_of(fn)
    mine = os.stat(journal)
    assert (mine.st_uid, mine.st_size) == (lab.colleague.uid, 0)
    os.chmod(fn, 0o644)
    env = preloaded({}, build_shim("before_flock", lab.made))
    args = [fn]
    holder = None
    if meets == "held":
        holder = Holder(journal, "flock", user=types.SimpleNamespace(pw_uid=lab.colleague.uid,
                                                                      pw_gid=lab.colleague.gid))
    elif meets == "written":
        args.append("printf %s >> %s" % (kept.decode(), shlex.quote(journal)))
    try:
        out, _ = ok(lab.run(WRITE_AFTER, *args, env=env))
    finally:
        if holder is not None:
            holder.release()
    seen = replacing.on_file(fn)
    if kept is None:
        assert out.strip() == "ok" and seen["@OWNER"] == "vxlab", out
        assert journal_state(fn)[0] == lab.uid
        return
    assert out.startswith("refused:") and "is never applied" in out, out
    assert "@OWNER" not in seen
    now = os.stat(journal)
    assert (now.st_ino, now.st_uid) == (mine.st_ino, lab.colleague.uid) and content(journal) == kept


def shared_by_a_list(folder, gid):
    """Gives `folder` the access list, and the default list, of a folder a lab shares by a group entry."""
    shared = access_list((USER_OBJ, 7, NO_ID), (GROUP_OBJ, 5, NO_ID), (GROUP, 7, gid), (MASK, 7, NO_ID),
                         (OTHER, 5, NO_ID))
    set_access_list(folder, shared)
    os.setxattr(folder, "system.posix_acl_default", shared)


@pytest.mark.parametrize("named_by", ["a user entry", "a group entry"])
def test_a_colleague_an_access_list_names_never_locks_the_owner_out_of_a_sticky_folder(lab, named_by):
    """vxlab's run folder in the lab's share, sticky and shared by an access list and a default list, and vxlab's
    file there, of vxlab's own group, that its list lets vxpeer write (not a member of that group): vxpeer's whole
    write makes the journal, another of theirs is killed anywhere; vxlab writes and reads after each, the killed
    write rolled back, and removes what is left with the folder."""
    replacing.need_strace()
    run = lab.folder / "run"
    run.mkdir()
    os.chown(run, lab.uid, lab.gid)
    os.chmod(run, 0o1775)
    shared_by_a_list(run, lab.team_gid)
    colleague = (USER, 6, lab.colleague.uid) if named_by == "a user entry" else (GROUP, 6, lab.team_gid)
    files = []
    for name in ("DATA.hdf5", "probe.hdf5"):
        fn = owners_file(lab, run, name)
        os.chown(fn, lab.uid, lab.gid)
        set_access_list(fn, access_list((USER_OBJ, 6, NO_ID), colleague, (GROUP_OBJ, 6, NO_ID), (MASK, 6, NO_ID),
                                        (OTHER, 4, NO_ID)))
        files.append(fn)
    fn, probe = files
    for name in files:
        ok(lab.colleague.run(LAB, name, "note:FIRST"))  # a whole write makes the journal
    assert os.stat(journal_of(fn)).st_uid == lab.colleague.uid
    _, err = ok(lab.run(LAB, fn, "note:OWNER", "load"))
    assert "not applied" not in err and "never applied" not in err
    log = str(lab.made / "probe.strace")
    ok(lab.colleague.run(LAB, probe, "set_attr", prefix=["strace", "-f", "-o", log, "-e", "trace=pwrite64"],
                         timeout=120))
    with open(log) as f:
        n = sum("pwrite64(" in line for line in f)
    before = replacing.on_file(fn)
    code, _, err = lab.colleague.run(LAB, fn, "set_attr", timeout=120,
                                     prefix=strace("-e", "inject=pwrite64:signal=KILL:when=%d" % MIDDLE(n)))
    assert code == -signal.SIGKILL, err
    _, err = ok(lab.run(LAB, fn, "note:AFTER", "load"))
    assert "was rolled back" in err and "not applied" not in err, err
    seen = replacing.on_file(fn)
    assert seen.pop("@AFTER") == "vxlab" and seen == before
    ok(lab.run("import shutil, sys; shutil.rmtree(sys.argv[1])", run))
    assert not run.exists()


def test_without_access_lists_a_colleague_leaves_no_journal_the_owner_could_not_write(lab):
    """Where access lists cannot be set, vxpeer's journal of vxlab's file cannot name vxlab, nor take the file's
    group (vxpeer is not in it): it goes once vxpeer's write is done, and vxlab's writes in the sticky folder make
    their own."""
    run = lab.folder / "run"
    run.mkdir()
    os.chown(run, lab.uid, lab.team_gid)
    os.chmod(run, 0o1775)
    fn = owners_file(lab, run, "DATA.hdf5")
    os.chown(fn, lab.uid, lab.gid)
    set_access_list(fn, access_list((USER_OBJ, 6, NO_ID), (USER, 6, lab.colleague.uid), (GROUP_OBJ, 6, NO_ID),
                                    (MASK, 6, NO_ID), (OTHER, 4, NO_ID)))
    no_lists = {"LD_PRELOAD": str(build_shim("no_acl", lab.made))}
    ok(lab.colleague.run(LAB, fn, "note:COLLEAGUE", env=no_lists))
    assert not os.path.exists(journal_of(fn))
    _, err = ok(lab.run(LAB, fn, "note:OWNER", "load", env=no_lists))
    assert "never applied" not in err and os.stat(journal_of(fn)).st_uid == lab.uid
    seen = replacing.on_file(fn)
    assert (seen["@COLLEAGUE"], seen["@OWNER"]) == ("vxpeer", "vxlab")


def test_without_access_lists_a_journal_of_another_group_gives_that_group_nothing(lab):
    """In the lab's setgid folder, without access lists, vxpeer writes vxlab's file (of vxlab's own group, which
    others may write): the journal takes the folder's group, not the file's, so its group bits would let the lab's
    members in by a group the file does not know. It gets none (and goes, spent, as vxlab, in that group, could
    not write it), and vxlab's writes after it use a journal of their own."""
    os.chmod(lab.folder, 0o2775)
    fn = owners_file(lab, lab.folder, "DATA.hdf5")
    os.chown(fn, lab.uid, lab.gid)
    os.chmod(fn, 0o666)
    no_lists = {"LD_PRELOAD": str(build_shim("no_acl", lab.made))}
    ok(lab.colleague.run(LAB, fn, "note:COLLEAGUE", env=no_lists))
    if os.path.exists(journal_of(fn)):
        uid, gid, mode, _ = journal_state(fn)
        assert gid == os.stat(fn).st_gid or mode & 0o070 == 0, oct(mode)
    _, err = ok(lab.run(LAB, fn, "note:OWNER", "load", env=no_lists))
    assert "not applied" not in err, err
    assert journal_state(fn)[0] == lab.uid


@pytest.mark.parametrize("claim", [0, 64 * GIB], ids=["no more than it holds", "64 GiB in a sparse file"])
def test_a_colleagues_journal_that_does_not_fit_is_copied_aside_as_it_was_in_a_sticky_folder(lab, claim):
    """In the lab's sticky folder vxlab may not rename vxpeer's journal of vxlab's file. One that does not fit the
    file is copied aside as it was (holes left holes) and emptied in place, and vxlab's write keeps its journal at
    the journal's name."""
    fn = owners_file(lab, lab.folder, "DATA.hdf5")
    ok(lab.colleague.run(LAB, fn, "note:FIRST"))  # vxpeer's journal, empty
    journal = journal_of(fn)
    st = os.stat(fn)
    mine = os.stat(journal)
    assert mine.st_uid == lab.colleague.uid
    # It says the file was longer before its write than it is now: it fits no state of the file.
    journal_file.write_active(journal, st, old_len=st.st_size + 4096, min_len=st.st_size + 4096,
                              max_len=st.st_size + 4096, n_saved=1 if claim else 0, saved_bytes=claim)
    if claim:
        os.truncate(journal, journal_file.BODY + claim)
    before = os.stat(journal)
    kept = content(journal) if not claim else None
    _, err = ok(lab.run(LAB, fn, "note:OWNER"))
    assert "was not applied to" in err and "it is kept as" in err, err
    aside = os.stat(journal + ".unmatched")
    assert aside.st_uid == lab.uid and aside.st_size == before.st_size
    # It holds the file's old bytes: nobody may do more with it than with the journal.
    assert aside.st_gid == before.st_gid and aside.st_mode & 0o777 & ~before.st_mode == 0
    assert aside.st_blocks <= before.st_blocks + 8
    if kept is not None:
        assert content(journal + ".unmatched") == kept
    now = os.stat(journal)
    assert (now.st_ino, now.st_uid, now.st_size) == (mine.st_ino, lab.colleague.uid, 0)
    assert replacing.on_file(fn)["@OWNER"] == "vxlab"


def test_a_journal_of_a_group_that_may_not_write_the_file_gives_its_group_nothing(lab):
    """In the lab's setgid folder, vxlab writes vxpeer's file, which its list lets vxlab write: the journal gets
    the folder's group, which vxlab may not change to the file's (vxlab is not in vxpeer's group). The lab's
    members may not write the file, nor the journal; its owner may write both."""
    os.chmod(lab.folder, 0o2775)
    fn = owners_file(lab, lab.folder, "DATA.hdf5")
    os.chown(fn, lab.colleague.uid, lab.colleague.gid)
    set_access_list(fn, access_list((USER_OBJ, 6, NO_ID), (USER, 6, lab.uid), (GROUP_OBJ, 6, NO_ID), (MASK, 6, NO_ID),
                                    (OTHER, 4, NO_ID)))
    ok(lab.run(LAB, fn, "note:NOTE"))
    assert journal_state(fn)[:2] == (lab.uid, lab.team_gid)
    a_member = 42999
    assert kernel_lets_write(a_member, [lab.team_gid], fn, journal_of(fn)) == [False, False]
    assert kernel_lets_write(lab.colleague.uid, [lab.colleague.gid], fn, journal_of(fn)) == [True, True]
    _, err = ok(lab.colleague.run(LAB, fn, "note:OWNER", "load"))
    assert "not applied" not in err and "never applied" not in err


def test_roots_write_leaves_a_journal_the_files_owner_may_use(lab):
    """Root's write of vxlab's file makes a journal of vxlab's, with the file's group and mode; root's write
    killed leaves it hot, and vxlab rolls it back."""
    replacing.need_strace()
    fn = owners_file(lab, lab.folder, "DATA.hdf5")
    probe = owners_file(lab, lab.folder, "probe.hdf5")
    for name in (fn, probe):
        hdfio.set_attr(name, "ROOT", "1")
    assert os.path.exists(journal_of(fn)), "the journal went with its write"
    assert journal_state(fn) == (lab.uid, lab.team_gid, 0o664, 0)
    before = replacing.on_file(fn)
    call = "set_attr over an attribute"
    replacing.killed_at_last_write(fn, call, replacing.writes_of(probe, call))
    assert journal_file.read(journal_of(fn))["state"] == journal_file.ACTIVE
    assert journal_state(fn)[:3] == (lab.uid, lab.team_gid, 0o664)

    _, err = ok(lab.run(LAB, fn, "note:OWNER", "load"))
    assert "was rolled back" in err and "not applied" not in err
    seen = replacing.on_file(fn)
    assert seen.pop("@OWNER") == "vxlab" and seen == before
    assert journal_state(fn) == (lab.uid, lab.team_gid, 0o664, 0)


def test_a_colleagues_write_changes_no_folder_and_a_new_file_still_does(lab):
    """vxlab's run folder keeps its times through the colleague's writes of its data file (the journal vxlab's
    first write made serves them); another process's new file in it changes them, and the next write leaves them
    so: nothing puts a folder's time back."""
    run = lab.folder / "run"
    run.mkdir()
    os.chown(run, lab.uid, lab.team_gid)
    os.chmod(run, 0o2775)
    fn = owners_file(lab, run, "DATA.hdf5")
    ok(lab.run(LAB, fn, "note:NOTE"))
    an_hour_ago = os.stat(run).st_mtime_ns - 3600 * 10**9
    os.utime(run, ns=(an_hour_ago, an_hour_ago))
    before = folder_times(run)
    ok(lab.colleague.run(LAB, fn, "note:FREE_CODE", "data_write", "load"))
    assert folder_times(run) == before
    subprocess.run(["touch", str(run / "notes.txt")], check=True, timeout=60)
    touched = folder_times(run)
    assert touched[0] != an_hour_ago
    ok(lab.run(LAB, fn, "note:NOTE", "load"))
    ok(lab.colleague.run(LAB, fn, "note:NOTE", "load"))
    assert folder_times(run) == touched


@pytest.mark.parametrize("planted", ["a journal that fits the file", "an empty file"])
def test_a_strangers_file_at_the_journals_name_is_never_applied(shared_top, planted):
    """In a folder anyone may write (1777), a user who may not write vxlab's file puts a file at its journal's name:
    vxlab's writes are refused, naming its owner, and vxlab's reads read the file as it is, with one line."""
    stranger = another_user()
    lab = LabUser(shared_top, shared_top / "home")
    folder = shared_top / "open"
    folder.mkdir()
    os.chmod(folder, 0o1777)
    (shared_top / "made").mkdir()
    made = str(shared_top / "made" / "DATA.hdf5")
    if planted == "an empty file":
        replacing.runs(made, 12)
        open(journal_of(made), "wb").close()
    else:
        replacing.need_strace()
        replacing.killed_at(made, CALL)  # the file with the new log, the journal hot
    fn = str(folder / "DATA.hdf5")
    os.rename(made, fn)
    os.chown(fn, lab.uid, lab.gid)
    os.chmod(fn, 0o664)
    os.rename(journal_of(made), journal_of(fn))
    os.chown(journal_of(fn), stranger.pw_uid, stranger.pw_gid)
    os.chmod(journal_of(fn), 0o644)
    kept, planted_bytes = content(fn), content(journal_of(fn))

    code, _, err = lab.run(LAB, fn, "note:NOTE")
    assert code != 0 and "is never applied" in err and stranger.pw_name in err, err
    out, err = ok(lab.run(LAB, fn, "load"))
    assert "'LOG_11'" in out and ("'LOG_12'" in out) == (planted != "an empty file")
    if planted != "an empty file":
        assert err.count("is not applied to") == 1 and "the file is read as it is" in err, err
    assert content(fn) == kept and content(journal_of(fn)) == planted_bytes
    assert journal_state(fn)[0] == stranger.pw_uid


# ---- who may write the journal ---------------------------------------------------------------------------------

# Each makes the hot journal of `fn` one that someone may write who may not write the file (or gives it another
# name): the journal's owner, whom a writer names, or None where it is the user's own.
def others_may_write(fn, journal):
    os.chmod(fn, 0o644)
    os.chmod(journal, 0o666)


def a_group_not_the_files(fn, journal):
    os.chmod(fn, 0o664)
    os.chmod(journal, 0o664)
    give_a_shared_group(journal)


def a_group_that_may_not_write_the_file(fn, journal):
    os.chmod(fn, 0o644)
    os.chown(journal, -1, os.stat(fn).st_gid)
    os.chmod(journal, 0o664)


def a_second_name(fn, journal):
    os.link(journal, os.path.join(os.path.dirname(fn), "kept-journal"))


def another_users(fn, journal):
    user = another_user()
    os.chmod(fn, 0o644)
    os.chown(journal, user.pw_uid, user.pw_gid)
    os.chmod(journal, 0o644)
    return user.pw_name


def an_access_list_naming_a_stranger(fn, journal):
    os.chmod(fn, 0o644)
    set_access_list(journal, COLLEAGUE_WRITES)


UNTRUSTED = {
    "others may write it (0666 on a 0644 file)": others_may_write,
    "group-writable, of a group not the file's": a_group_not_the_files,
    "group-writable, on a file its group may not write": a_group_that_may_not_write_the_file,
    "a hard link": a_second_name,
    "another user's, who may not write the file": another_users,
    "an access list lets a user write it who may not write the file": an_access_list_naming_a_stranger,
}


@pytest.fixture
def hot(tmp_path):
    """(file, what it held before): a write killed at its last file write, so that every change is on file (a new
    log, LOG_12) and its journal is hot."""
    replacing.need_strace()
    fn = str(tmp_path / "DATA.hdf5")
    before, _ = replacing.killed_at(fn, CALL)
    return fn, before


def new_log_on_file(fn):
    with h5py.File(fn, "r") as f:
        return "LOG_12" in f


@pytest.mark.parametrize("spoil", UNTRUSTED.values(), ids=UNTRUSTED.keys())
def test_a_journal_someone_else_could_write_is_never_applied(hot, capsys, spoil):
    fn, _ = hot
    journal = journal_of(fn)
    owner = spoil(fn, journal)
    kept, kept_journal = content(fn), content(journal)
    capsys.readouterr()
    seen = hdfio.load(fn)  # a reader reads the file as it is, and says so once
    hdfio.load(fn)
    err = capsys.readouterr().err
    assert "LOG_12" in seen["LOGS"] and content(fn) == kept and content(journal) == kept_journal
    assert err.count("is not applied to") == 1 and "the file is read as it is" in err, err
    with pytest.raises(OSError) as refused:  # a write over the file would make the killed write's half permanent
        hdfio.set_attr(fn, "NOTE", "x")
    assert "was rolled back" not in capsys.readouterr().err
    assert "is never applied" in str(refused.value) and (owner or "if you trust it") in str(refused.value)
    assert content(fn) == kept and content(journal) == kept_journal and not os.path.exists(journal + ".unmatched")


def narrowed_by_chmod(fn, journal):
    os.chmod(fn, 0o644)


def narrowed_by_chgrp(fn, journal):
    give_a_shared_group(fn)


NARROWED = {"chmod g-w": narrowed_by_chmod, "chgrp to another group": narrowed_by_chgrp}


@pytest.mark.parametrize("narrow", NARROWED.values(), ids=NARROWED.keys())
def test_a_file_narrowed_after_a_kill_is_never_written_over_and_each_way_out_rolls_it_back(hot, capsys, narrow):
    """A write of a group-writable file killed, then the file narrowed before anyone opened it (a lab
    write-protects a crashed run): its journal, group-writable still, is not trusted. A reader reads the file as
    it is and a writer refuses, both naming the same ways out, and nothing is written; each way out, its commands
    run as written in a copy of the folder, then the file opened once, rolls the file back."""
    fn, before = hot
    journal = journal_of(fn)
    os.chmod(fn, 0o664)
    os.chmod(journal, 0o664)
    narrow(fn, journal)
    kept, kept_journal = content(fn), content(journal)
    capsys.readouterr()
    hdfio.load(fn)
    line = capsys.readouterr().err
    with pytest.raises(OSError) as refused:
        hdfio.set_attr(fn, "NOTE", "x")
    refused = str(refused.value)
    assert "so that the write can still be rolled back" in refused and content(fn) == kept
    assert content(journal) == kept_journal
    ways = ways_in(refused)
    assert len(ways) >= 2 and ways == ways_in(line) and "is not applied to" in line, (refused, line)
    # the user is the file's and the journal's owner: they run each way and open the file themselves
    assert all(runner is None and command and opener is None for runner, command, opener in ways), ways
    folder = os.path.dirname(fn)
    for n, (_, command, _) in enumerate(ways):
        copy = "%s-way%d" % (folder, n)
        subprocess.run(["cp", "-a", folder, copy], check=True, timeout=60)
        done = subprocess.run(command.replace(folder, copy), shell=True, capture_output=True, text=True, timeout=60)
        assert done.returncode == 0, (command, done.stderr)
        copied = os.path.join(copy, os.path.basename(fn))
        hdfio.set_attr(copied, "NOTE", "x")
        assert "was rolled back" in capsys.readouterr().err, command
        seen = replacing.on_file(copied)
        assert seen.pop("@NOTE") == "x" and seen == {k: v for k, v in before.items() if k != "@NOTE"}, command


# The user's own hot journal with the mode given, beside the file with its mode: nobody may write it who may not
# write the file.
TRUSTED = {
    "the file's own mode, group-writable (0664)": (0o664, 0o664),
    "the file's own mode, its group's alone (0660)": (0o660, 0o660),
    "a file anyone may write (0666)": (0o666, 0o666),
    "the user's alone beside a file others may read (0600 by 0644)": (0o644, 0o600),
}


@pytest.mark.parametrize("role", ["load", "set_attr"])
@pytest.mark.parametrize("file_mode, journal_mode", TRUSTED.values(), ids=TRUSTED.keys())
def test_a_journal_only_the_files_writers_may_write_is_applied(hot, capsys, file_mode, journal_mode, role):
    fn, before = hot
    os.chmod(fn, file_mode)
    os.chmod(journal_of(fn), journal_mode)
    capsys.readouterr()
    if role == "load":
        hdfio.load(fn)
    else:
        hdfio.set_attr(fn, "NOTE", "x")
    err = capsys.readouterr().err
    assert "was rolled back" in err and "not applied" not in err, err
    seen = replacing.on_file(fn)
    if role == "set_attr":
        assert seen.pop("@NOTE") == "x"
        before = {k: v for k, v in before.items() if k != "@NOTE"}
    assert seen == before


def test_the_journal_carries_the_files_access_list_and_whom_it_names_may_use_it(hot, capsys):
    """A colleague the file's access list lets write (the mode's group bits are then the list's mask) may write
    the journal too, and a journal whose list names them is applied; each write gives the journal the file's
    list again."""
    fn, before = hot
    set_access_list(fn, COLLEAGUE_WRITES)
    set_access_list(journal_of(fn), COLLEAGUE_WRITES)
    hdfio.load(fn)
    assert "was rolled back" in capsys.readouterr().err and replacing.on_file(fn) == before
    os.removexattr(journal_of(fn), "system.posix_acl_access")
    hdfio.set_attr(fn, "NOTE", "x")
    assert entries_of(journal_of(fn)) == entries_of(fn)


# ---- what a journal that is not applied costs a reader ---------------------------------------------------------

# A reader in a process of its own: what it had read (/proc/self/io's rchar) before and after loading argv[1], the
# file's runs, and its own peak memory (VmHWM: getrusage's peak of a process counts its parent's where it was
# started by a vfork, so a test's own memory would hide the reader's).
READER = """
import sys
from Vexil.Utils import hdfio

def read_so_far():
    with open("/proc/self/io") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("rchar:"))

def peak_memory():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))

print("before", read_so_far(), flush=True)
seen = hdfio.load(sys.argv[1])
print("after", read_so_far(), len(seen["LOGS"]), peak_memory(), flush=True)
"""


def bytes_read_by_a_reader(fn, give_up_at=64 << 20):
    """Loads `fn` in a process of its own: (bytes it read while loading, its runs, its stderr, its peak memory in
    KiB). A reader that reads more than `give_up_at` is ended there, as one that reads what it should not."""
    proc = subprocess.Popen([sys.executable, "-c", READER, fn], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)
    try:
        sel = selectors.DefaultSelector()
        sel.register(proc.stdout, selectors.EVENT_READ)
        assert sel.select(60), "the reader did not start"
        first = proc.stdout.readline().split()
        assert first[:1] == ["before"], (first, proc.stderr.read() if proc.poll() is not None else "")
        start = int(first[1])
        for _ in range(24000):  # each look at what it read so far, until it ends
            try:
                with open("/proc/%d/io" % proc.pid) as f:
                    so_far = next(int(line.split()[1]) for line in f if line.startswith("rchar:"))
            except (OSError, StopIteration):  # it ended meanwhile
                break
            if so_far - start > give_up_at:
                proc.kill()
                proc.wait(60)
                pytest.fail("the reader read more than %d MiB of a journal it does not apply" % (give_up_at >> 20))
            if proc.poll() is not None:
                break
            sel.select(0.005)
        # Through the same buffered reader as the first line: a quick reader's last line may be in its buffer
        # already, where communicate(), which reads the pipe itself, would not see it.
        # Its output is a few lines, well within a pipe's buffer: it ends without being read.
        proc.wait(120)
        out = proc.stdout.read()
        err = proc.stderr.read()
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(60)
    last = out.split()
    assert proc.returncode == 0 and last[:1] == ["after"], err
    return int(last[1]) - start, int(last[2]), err, int(last[3])


def sparse_journal(fn, saved_bytes):
    """An active journal of `fn` whose header says that it saved `saved_bytes` in one range, and that is that long
    (a sparse file: nothing of it on the disk)."""
    journal = journal_of(fn)
    journal_file.write_active(journal, os.stat(fn), n_saved=1, saved_bytes=saved_bytes)
    try:
        os.truncate(journal, journal_file.BODY + saved_bytes)
    except OSError as e:
        os.remove(journal)
        pytest.skip("no sparse file of %d GiB here: %s" % (saved_bytes // GIB, e))
    return journal


def the_users_own(fn, journal):
    """Trusted, but it says it saved more than a write of the file can have: more than the file held, with a
    range head of 16 bytes for each range."""
    os.chmod(journal, 0o600)
    head = journal_file.read_header(journal)
    assert head["saved_bytes"] > head["old_len"] + 16 * head["n_saved"]


def ranges_of_nothing(fn, journal):
    """Trusted, but it says it saved a range head for every 16 bytes of its length: ranges of no byte."""
    os.chmod(journal, 0o600)
    journal_file.write_active(journal, os.stat(fn), n_saved=64 * GIB // 16, saved_bytes=64 * GIB)


def pieces_it_does_not_hold(fn, journal):
    """Trusted, but it says its write added 64 GiB to the file, in pieces that are holes of a sparse file."""
    os.chmod(journal, 0o600)
    st = os.stat(fn)
    n = 64 * GIB // journal_file.PIECE.size
    journal_file.write_active(journal, st, max_len=st.st_size + 64 * GIB, n_pieces=n)
    os.truncate(journal, journal_file.BODY + n * journal_file.PIECE.size)


def a_piece_for_every_byte_it_added(fn, journal):
    """Trusted, and holding on the disk (no holes) a piece of one byte for every byte its write added to the file
    (8 MiB of pieces): more than a writer cuts what it adds into, which is a piece for two bytes at most."""
    st = os.stat(fn)
    n = 256 << 10
    blank = journal_file.jhash(b"\0")
    journal_file.write_pieces(journal, st, n, lambda i: (st.st_size + i, 1, 1, 0, blank), max_len=st.st_size + n)


COSTLESS = {
    "others may write it": others_may_write,
    "another user's, who may not write the file": another_users,
    "the user's own, saying it saved more than the file held": the_users_own,
    "the user's own, saying it saved ranges of no byte": ranges_of_nothing,
    "the user's own, claiming pieces it does not hold": pieces_it_does_not_hold,
    "the user's own, with a piece for every byte its write added": a_piece_for_every_byte_it_added,
}


@pytest.mark.parametrize("make_it", COSTLESS.values(), ids=COSTLESS.keys())
def test_a_journal_that_is_not_applied_costs_a_reader_its_header_only(tmp_path, make_it):
    """A journal beside a file of 12 runs that claims a body of 64 GiB, or holds one of megabytes that no write
    can have made: the reader reads its header and none of its body (counted in bytes read), holds no more memory
    than a reader of the file alone, and reads the file as it is, with one line."""
    fn = str(tmp_path / "DATA.hdf5")
    replacing.runs(fn, 12)
    _, _, _, alone = bytes_read_by_a_reader(fn)
    journal = sparse_journal(fn, 64 * GIB)
    try:
        make_it(fn, journal)
        read, runs, err, memory = bytes_read_by_a_reader(fn)
        assert runs == 12 and err.count("is not applied to") == 1, err
        assert read < 4 << 20, "the reader read %d bytes" % read
        assert memory < alone + (2 << 10), "the reader held %d KiB, %d KiB alone" % (memory, alone)
    finally:
        os.remove(journal)


DAMAGED = "its pieces are damaged"
SECTOR = 512


def past_the_end(fn):
    """The start of the first sector of `fn` that lies wholly past its end: where a writer's pieces of what it adds
    to the file may begin a sector of their own."""
    return -(-os.path.getsize(fn) // SECTOR) * SECTOR


def test_pieces_that_read_one_sector_again_and_again_cost_a_reader_what_a_writers_pieces_do(tmp_path):
    """Two journals of the user's own, of as many pieces each, whose last piece does not fit the file (so each is
    judged again at every open of a load): one whose pieces lie as a writer cuts them, a sector each from a sector's
    start past the file's end, which pass the check of how pieces lie and are refused at the last piece's bytes; and
    one whose pieces but the last each cover the file's first sector, which that check refuses. The second costs a
    reader no more than the first: whatever the pieces claim, a judgement reads the file no more than once over."""
    fn = str(tmp_path / "DATA.hdf5")
    replacing.runs(fn, 12)
    # Zeros past its end address, as a writer killed once it grew the file leaves it: 4 MiB of pieces past that
    # end are then within what a write of the file can leave.
    os.truncate(fn, 4 << 20)
    st = os.stat(fn)
    with open(fn, "rb") as f:
        first = journal_file.jhash(f.read(SECTOR))
    blank = journal_file.jhash(bytes(SECTOR))
    n = 8 << 10  # 256 KiB of pieces; 4 MiB of the file at each judgement, were the first sector read each time
    start = past_the_end(fn)
    end = start + SECTOR * n
    misfit = (end - SECTOR, SECTOR, 0, 1, 2)  # old bytes past the file's end: it does not fit
    read = {}
    for layout, piece, why in [
            ("a writer's", lambda i: (start + SECTOR * i, SECTOR, 1, 0, blank),
             "the file holds bytes at %d that neither it held nor its write put there" % misfit[0]),
            ("the first sector's", lambda i: (0, SECTOR, 0, first, first), DAMAGED)]:
        journal_file.write_pieces(journal_of(fn), st, n, lambda i: misfit if i == n - 1 else piece(i), max_len=end)
        read[layout], runs, err, _ = bytes_read_by_a_reader(fn)
        assert runs == 12 and err.count("is not applied to") == 1 and why in err, (layout, err)
    assert read["the first sector's"] < read["a writer's"] + (1 << 20), read


# Pieces of what a write added past the file's end, as (address, length) from a sector's start there, before a last
# piece of old bytes in the fourth sector, which does not fit the file; and whether they lie otherwise than a writer
# cuts pieces (each within one sector, in address order, none over another).
PIECE_LAYOUTS = {
    "a sector each": ([(0, 512), (512, 512), (1024, 512)], False),
    "two in one sector, a byte apart": ([(0, 100), (101, 411), (512, 512)], False),
    "one from a sector's middle to its end": ([(256, 256), (512, 512)], False),
    "two in one sector, overlapping": ([(0, 200), (100, 200)], True),
    "one crossing a sector's end": ([(0, 512), (768, 512)], True),
    "one longer than a sector": ([(0, 1024)], True),
    "out of address order": ([(512, 512), (0, 512)], True),
}


@pytest.mark.parametrize("pieces, damaged", PIECE_LAYOUTS.values(), ids=PIECE_LAYOUTS.keys())
def test_only_pieces_that_lie_as_a_writer_cuts_them_are_judged_on_the_files_bytes(tmp_path, capsys, pieces, damaged):
    """A journal of the user's own whose pieces lie as a writer cuts them is judged on the file's bytes, and refused
    at its last piece; one whose pieces lie otherwise is refused by how they lie, before the file is read."""
    fn = str(tmp_path / "DATA.hdf5")
    replacing.runs(fn, 4)
    st = os.stat(fn)
    start = past_the_end(fn)
    last = (start + 3 * SECTOR, SECTOR, 0, 1, 2)
    laid = [(start + at, length, 1, 0, journal_file.jhash(bytes(length))) for at, length in pieces] + [last]
    journal_file.write_pieces(journal_of(fn), st, len(laid), laid.__getitem__, max_len=start + 4 * SECTOR)
    kept = content(fn)
    capsys.readouterr()
    seen = hdfio.load(fn)
    err = capsys.readouterr().err
    why = DAMAGED if damaged else "the file holds bytes at %d that neither it held nor its write put there" % last[0]
    assert len(seen["LOGS"]) == 4 and err.count("is not applied to") == 1 and why in err, err
    assert content(fn) == kept


def test_a_journal_that_may_not_be_trusted_is_judged_by_its_header_however_well_formed(tmp_path):
    """A journal others may write, whose header claims 8 MiB of saved bytes that it really holds (a write of the
    file could have saved them): a reader reads its header, not its body."""
    fn = str(tmp_path / "DATA.hdf5")
    replacing.runs(fn, 12)
    hdfio.data_write(fn, [list(range(1 << 20))], ["p"], "LOG_11")  # 8 MiB more in the file
    alone, _, _, _ = bytes_read_by_a_reader(fn)
    saved = 8 << 20
    journal = journal_of(fn)
    journal_file.write_active(journal, os.stat(fn), n_saved=1, saved_bytes=16 + saved)
    with open(journal, "r+b") as f:
        f.seek(journal_file.BODY)
        f.write((0).to_bytes(8, "little") + saved.to_bytes(8, "little") + os.urandom(saved))
    others_may_write(fn, journal)
    read, runs, err, _ = bytes_read_by_a_reader(fn)
    assert runs == 12 and err.count("is not applied to") == 1, err
    assert read < alone + (1 << 20), "the reader read %d bytes, %d without the journal" % (read, alone)

