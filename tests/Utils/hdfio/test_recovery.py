"""A roll-back that is itself cut short (killed at any of its writes, its truncate or its sync, torn, or refused
by a full disk) is finished by the next open; a new file appears under its name whole or not at all, and one that
replaces a file gives nobody a right the old one did not."""
import concurrent.futures
import errno
import grp
import os
import re
import shutil
import signal
import subprocess
import sys

import pytest

from Vexil.Utils import hdfio

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import journal_file  # noqa: E402
from access_lists import (COLLEAGUE_WRITES, GROUP_OBJ, MASK, NO_ID, OTHER, USER, USER_OBJ,  # noqa: E402
                          access_list, entries_of, set_access_list)
import replacing  # noqa: E402
from file_holders import another_user, journal_of, journal_spent, left_in  # noqa: E402
from lab_users import _reachable_build  # noqa: E402
from shims import build_shim, preloaded  # noqa: E402

# The writes whose journals are cut short in their roll-back: a new log in a file of 12 runs, and an empty file
# (one a caller made to hold the name) filled in place.
KINDS = ["vol_write of a new log, 12 runs", "create_basic into an empty file"]

# A reader's open of argv[1], which rolls back a hot journal (its errors ignored: an empty file reads as none).
RECOVER = ("import sys\nfrom Vexil.Utils import hdfio\ntry:\n    hdfio.load(sys.argv[1])\nexcept OSError:\n"
           "    pass")
TRACED = ("pwrite64", "ftruncate", "fdatasync")


def recovery(fn, inject=None):
    """The reader's open of `fn` in a child process, under strace (`inject`: "<call>:<what>:when=<k>")."""
    log = fn + ".strace"
    cmd = ["strace", "-f", "-o", log, "-e", "trace=" + ",".join(TRACED)]
    if inject:
        cmd += ["-e", "inject=" + inject]
    done = subprocess.run(cmd + [sys.executable, "-c", RECOVER, fn], capture_output=True, text=True, timeout=120)
    with open(log) as f:
        calls = f.read()
    return done, {name: calls.count(name + "(") for name in TRACED}


def hot_copy(base, fn, kind, n):
    """A copy of `base` at `fn` whose write `kind` was killed at its last file write (marking its journal
    empty): the whole write on file, its journal hot."""
    shutil.copyfile(base, fn)
    replacing.killed_at_last_write(fn, kind, n)
    assert journal_file.read(journal_of(fn))["state"] == journal_file.ACTIVE


def torn(fn):
    """The roll-back's first write torn: a prefix of the largest range it puts back, cut at a sector boundary
    of the file, as a fatal signal cuts a write short."""
    saved = journal_file.read(journal_of(fn))["saved"]
    if not saved:
        return
    addr, old = max(saved, key=lambda s: len(s[1]))
    cut = max((addr + len(old) // 2) // 512 * 512 - addr, 0)
    with open(fn, "r+b") as f:
        f.seek(addr)
        f.write(old[:cut])


@pytest.mark.parametrize("kind", KINDS)
def test_a_roll_back_cut_short_anywhere_is_finished_by_the_next_open(tmp_path, kind):
    replacing.need_strace()
    base = str(tmp_path / "base.hdf5")
    replacing.CALLS[kind][0](base)
    before = replacing.state(base)
    probe = str(tmp_path / "probe.hdf5")
    shutil.copyfile(base, probe)
    n = replacing.writes_of(probe, kind)
    hot_copy(base, probe, kind, n)
    done, counts = recovery(probe)
    assert done.returncode == 0 and replacing.state(probe) == before, done.stderr
    assert counts["pwrite64"] >= 2 and counts["ftruncate"] >= 1 and counts["fdatasync"] >= 1

    cases = [(call, k, how) for call in TRACED for k in range(1, counts[call] + 1) for how in ("KILL", "ENOSPC")
             if how == "KILL" or call == "pwrite64"] + [("torn", 2, "KILL")]

    def attempt(case):
        call, k, how = case
        fn = str(tmp_path / ("%s-%d-%s.hdf5" % case))
        hot_copy(base, fn, kind, n)
        what = "signal=KILL" if how == "KILL" else "error=ENOSPC"
        done, _ = recovery(fn, "%s:%s:when=%d" % ("pwrite64" if call == "torn" else call, what, k))
        return case, fn, done

    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        for case, fn, done in pool.map(attempt, cases):
            if case[2] == "KILL":
                assert done.returncode == -signal.SIGKILL, (case, done.stderr)
            if case[0] == "torn":  # killed as the first old bytes went back: the roll-back had begun
                assert journal_file.read(journal_of(fn))["state"] == journal_file.ROLLING_BACK
                torn(fn)
            assert replacing.state(fn) == before, case
            assert journal_spent(fn), case
            if before != "empty":
                dump = subprocess.run(["h5dump", "-H", fn], capture_output=True, text=True, timeout=60)
                assert dump.returncode == 0, (case, dump.stderr)


NEW_FILES = replacing.NEW_FILES
MAKE = ("import sys; sys.path.insert(0, sys.argv[2]); import replacing\n"
        "replacing.NEW_FILES[sys.argv[3]][0](sys.argv[1])")


@pytest.fixture
def no_tmpfile(tmp_path):
    """The environment of a child process on a file system without unnamed files (O_TMPFILE answers
    EOPNOTSUPP): a create makes its file under a hidden name in the folder."""
    return preloaded(os.environ, build_shim("no_tmpfile", tmp_path))


def umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


@pytest.mark.parametrize("made", ["unnamed", "hidden name"])
@pytest.mark.parametrize("how", NEW_FILES.keys())
def test_a_new_file_killed_at_any_write_is_absent_or_whole(tmp_path, how, made, request):
    """The name stands only once the file is whole: a kill at any write leaves nothing under it. Made under a
    hidden name, the file is its user's alone (0600) at every write, gets the mode a create gives only as it
    takes its name, and what a kill left is removed by the next create in the folder."""
    replacing.need_strace()
    env = request.getfixturevalue("no_tmpfile") if made == "hidden name" else os.environ
    probe = tmp_path / "probe"
    probe.mkdir()
    log = str(tmp_path / "probe.strace")
    subprocess.run(["strace", "-f", "-o", log, "-e", "trace=pwrite64,linkat", sys.executable, "-c", MAKE,
                    str(probe / "DATA.hdf5"), HERE, how], check=True, capture_output=True, timeout=120, env=env)
    with open(log) as f:
        n = f.read().count("pwrite64(")
    assert n > 0

    def attempt(k):
        folder = tmp_path / ("k%d" % k)
        folder.mkdir()
        done = subprocess.run(["strace", "-f", "-o", "/dev/null", "-e", "trace=pwrite64",
                               "-e", "inject=pwrite64:signal=KILL:when=%d" % k, sys.executable, "-c", MAKE,
                               str(folder / "DATA.hdf5"), HERE, how], capture_output=True, text=True, timeout=120,
                              env=env)
        return k, folder, done

    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        for k, folder, done in pool.map(attempt, range(1, n + 1)):
            assert done.returncode == -signal.SIGKILL, (k, done.stderr)
            left = left_in(folder)
            if made == "unnamed":
                assert left == [], k
                continue
            assert len(left) == 1 and LEFTOVER.match(left[0]), (k, left)
            assert os.stat(folder / left[0]).st_mode & 0o7777 == 0o600, k
            hdfio.create_basic(str(folder / "other.hdf5"))
            assert left_in(folder) == ["other.hdf5"], k
    fn = str(probe / "DATA.hdf5")
    assert left_in(probe) == ["DATA.hdf5"]
    assert os.stat(fn).st_mode & 0o7777 == 0o666 & ~umask()
    channels = NEW_FILES[how][1]
    if channels:
        assert hdfio.load_basic(fn)[0] == channels


# What a killed create leaves under a hidden name, as the driver names it.
LEFTOVER = re.compile(r"^\..+\.[0-9a-f]{16}\.new$")
HEX = "0123456789abcdef"


def test_a_create_removes_only_the_users_own_leftovers_that_no_process_holds(tmp_path, hold):
    """What killed creates left in the folder (of any name) goes at the next create; a file a live process holds,
    a name of another pattern, a link, a folder and (as root) another user's file stay."""
    def plant(name, how="file"):
        path = tmp_path / name
        if how == "folder":
            path.mkdir()
        elif how == "link":
            (tmp_path / "target").write_bytes(b"kept")
            os.symlink("target", path)
        else:
            path.write_bytes(b"left")
            os.chmod(path, 0o600)
        return name

    removed = [plant(".DATA.hdf5.%s.new" % HEX), plant(".other.hdf5.%s.new" % HEX[::-1])]
    held = plant(".DATA.hdf5.%s.new" % ("f" * 16))
    hold(str(tmp_path / held), "flock")
    kept = [held, plant(".DATA.hdf5.%s.new" % HEX[1:]), plant(".DATA.hdf5.%s.new" % HEX.upper()),
            plant("DATA.hdf5.%s.new" % HEX), plant(".DATA.hdf5.%s.new.bak" % HEX), plant("..%s.new" % HEX),
            plant(".link.%s.new" % HEX, "link"), plant(".folder.%s.new" % HEX, "folder"), "target"]
    if os.geteuid() == 0:  # only root can give a file to another user
        kept.append(plant(".theirs.%s.new" % HEX))
        os.chown(tmp_path / kept[-1], 65534, 65534)
    hdfio.create_basic(str(tmp_path / "DATA.hdf5"))
    assert left_in(tmp_path) == sorted(kept + ["DATA.hdf5"])
    assert (tmp_path / "target").read_bytes() == b"kept"


# create_basic of argv[1] in a child process: its error number and message on stdout, status 3, where it fails.
CREATE = ("import sys\nfrom Vexil.Utils import hdfio\ntry:\n    hdfio.create_basic(sys.argv[1], {'w': [1.0]}, ['q'])\n"
          "except OSError as e:\n    print(e.errno, e); sys.exit(3)")


# What another program does while a create writes its new file: (a file stood at the name and is moved aside,
# another file is put at the name, whether the file system can exchange two names).
MEANWHILE = {
    "a file put at a new name": (False, True, True),
    "the file moved aside, another put there": (True, True, True),
    "the file moved aside, another put there, no exchange": (True, True, False),
    "the file moved aside": (True, False, True),
    "the file moved aside, no exchange": (True, False, False),
}


@pytest.mark.parametrize("moved, planted, exchange", MEANWHILE.values(), ids=MEANWHILE.keys())
@pytest.mark.parametrize("made", ["unnamed", "hidden name"])
def test_a_create_takes_the_name_only_where_its_old_file_or_nothing_stands(tmp_path, made, moved, planted, exchange,
                                                                          request):
    """Another program changes the name while create_basic writes its new file. Where it put a file there, the
    call is refused, naming what happened, and that file stays as it was; where it only moved the old file
    aside, the new file takes the free name. A file moved aside stays as it was, and nothing of the create is
    left in the folder. Where the file system cannot exchange two names, the name is checked just before the
    rename."""
    folder = tmp_path / "run"
    folder.mkdir()
    fn = str(folder / "DATA.hdf5")
    aside = str(folder / "aside.hdf5")
    other = str(tmp_path / "other.hdf5")
    replacing.runs(other, 1)
    commands = []
    if moved:
        replacing.runs(fn, 2)
        old = replacing.on_file(fn)
        commands.append("mv %s %s" % (fn, aside))
    if planted:
        commands.append("cp %s %s" % (other, fn))
    env = request.getfixturevalue("no_tmpfile") if made == "hidden name" else os.environ
    env = dict(preloaded(env, build_shim("before_rename", tmp_path)), SHIM_BEFORE_RENAME=" && ".join(commands))
    if not exchange:
        env["SHIM_NO_EXCHANGE"] = "1"
    done = subprocess.run([sys.executable, "-c", CREATE, fn], capture_output=True, text=True, timeout=60, env=env)
    if planted:
        assert done.returncode == 3, done.stderr
        assert done.stdout.startswith("17 ") and "another file was put at its name" in done.stdout
        with open(other, "rb") as a, open(fn, "rb") as b:
            assert a.read() == b.read()
    else:
        assert done.returncode == 0, done.stdout + done.stderr
        assert hdfio.load_basic(fn) == (["q"], ["w"], [])
    assert left_in(folder) == (["DATA.hdf5", "aside.hdf5"] if moved else ["DATA.hdf5"])
    if moved:
        assert replacing.on_file(aside) == old


def test_a_file_replaced_by_a_create_keeps_its_mode_and_a_link_to_it(tmp_path):
    fn = str(tmp_path / "DATA.hdf5")
    replacing.runs(fn, 2)
    os.chmod(fn, 0o640)
    link = str(tmp_path / "latest.hdf5")
    os.symlink("DATA.hdf5", link)
    hdfio.create_basic(link, {"w": [1.0]}, ["q"])
    assert os.path.islink(link) and os.stat(fn).st_mode & 0o777 == 0o640
    assert hdfio.load_basic(fn) == (["q"], ["w"], [])
    assert left_in(tmp_path) == ["DATA.hdf5", "latest.hdf5"]


# What a folder gives every file made in it: user 12345 may read and write.
FOLDER_DEFAULT = access_list((USER_OBJ, 7, NO_ID), (USER, 7, 12345), (GROUP_OBJ, 5, NO_ID), (MASK, 7, NO_ID),
                             (OTHER, 5, NO_ID))


# The group may write by its entry, but the mask holds it back (chmod g-w of a file with a list).
GROUP_HELD_BACK = access_list((USER_OBJ, 6, NO_ID), (GROUP_OBJ, 6, NO_ID), (MASK, 4, NO_ID), (OTHER, 4, NO_ID))


@pytest.mark.parametrize("case", ["access list", "access list the file system refuses",
                                  "access list the file system refuses, the group held back by the mask",
                                  "folder's default list"])
def test_a_file_replaced_by_a_create_gives_nobody_a_right_the_old_one_did_not(tmp_path, case):
    """The new file has the old one's access list. Where the list cannot be set, the group gets what the list
    let the owning group do: its entry, masked, never the mask alone. A default list of the folder, which the new
    file takes as it is made, goes where the old file had none."""
    folder = tmp_path / "run"
    folder.mkdir()
    fn = str(folder / "DATA.hdf5")
    replacing.runs(fn, 2)
    env = dict(os.environ)
    if case == "folder's default list":
        os.chmod(fn, 0o640)
        try:
            os.setxattr(folder, "system.posix_acl_default", FOLDER_DEFAULT)
        except OSError as e:
            if e.errno != errno.EOPNOTSUPP:
                raise
            pytest.skip("this file system keeps no access lists")
    else:
        set_access_list(fn, GROUP_HELD_BACK if "held back" in case else COLLEAGUE_WRITES)
        if case.startswith("access list the file system refuses"):
            env = preloaded(env, build_shim("no_acl", tmp_path))
    old = entries_of(fn)
    done = subprocess.run([sys.executable, "-c", CREATE, fn], capture_output=True, text=True, timeout=60, env=env)
    assert done.returncode == 0, done.stdout + done.stderr
    assert hdfio.load_basic(fn) == (["q"], ["w"], [])
    expected = {"access list": (old, 0o664), "access list the file system refuses": (None, 0o644),
                "access list the file system refuses, the group held back by the mask": (None, 0o644),
                "folder's default list": (None, 0o640)}[case]
    assert (entries_of(fn), os.stat(fn).st_mode & 0o7777) == expected


@pytest.mark.parametrize("listed", [False, True], ids=["mode", "access list"])
def test_a_file_whose_group_the_user_is_not_in_is_replaced_without_group_rights(shared_top, listed):
    """A file of the user's own, in a group they are not in (an administrator gave it to a project group): the
    new file cannot have that group, and the group it has (the user's) gets no rights, neither by its mode nor
    by the access list's owning-group entry; everyone else keeps what they had. Root sets it up, and the user
    (nobody) replaces it."""
    user = another_user()
    folder = shared_top / "runs"
    folder.mkdir()
    os.chown(folder, user.pw_uid, user.pw_gid)
    fn = str(folder / "DATA.hdf5")
    replacing.runs(fn, 2)
    project = next(g.gr_gid for g in grp.getgrall() if g.gr_gid != user.pw_gid)
    os.chown(fn, user.pw_uid, project)
    os.chmod(fn, 0o664)
    if listed:  # the project group and a colleague may write
        set_access_list(fn, access_list((USER_OBJ, 6, NO_ID), (USER, 6, 12345), (GROUP_OBJ, 6, NO_ID),
                                        (MASK, 6, NO_ID), (OTHER, 4, NO_ID)))
    old = entries_of(fn)
    interpreter, build = _reachable_build()
    done = subprocess.run(["setpriv", "--reuid=%d" % user.pw_uid, "--regid=%d" % user.pw_gid, "--clear-groups",
                           "--", interpreter, "-c", CREATE, fn],
                          env={"PATH": "/usr/bin:/bin", "HOME": "/nonexistent", "PYTHONPATH": build}, cwd="/",
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stdout + done.stderr
    st = os.stat(fn)
    assert (st.st_uid, st.st_gid) == (user.pw_uid, user.pw_gid)
    assert hdfio.load_basic(fn) == (["q"], ["w"], [])
    if listed:
        assert entries_of(fn) == {**old, (GROUP_OBJ, NO_ID): 0}
        assert st.st_mode & 0o7777 == 0o664  # the mask, which the owning group's entry no longer reaches
    else:
        assert entries_of(fn) is None and st.st_mode & 0o7777 == 0o604
