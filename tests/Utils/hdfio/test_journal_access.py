"""Who may write a data file and its journal is judged as the kernel judges it: a journal is applied only where
everyone the kernel lets write it may also write the file. The kernel itself is the oracle here: each user of a
small lab is played with setpriv, and `test -w` (access(2)) says what they may write. Root only."""
import os
import pwd
import shutil
import sys

import pytest

from Vexil.Utils import hdfio

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import journal_file  # noqa: E402
import replacing  # noqa: E402
from access_lists import (GROUP, GROUP_OBJ, MASK, NO_ID, OTHER, USER, USER_OBJ, access_list,  # noqa: E402
                          kernel_lets_write, set_access_list)
from file_holders import journal_of  # noqa: E402

OWNER = 42100    # the data file's owner (and its journal's: whoever owns the file may always write it)
STRANGER = 42302
NOBODY_GID = 42299  # a group that no list names
TEAM = 42201     # a group the file's list may name
GROUP_W = 0o020


@pytest.fixture(scope="module")
def named():
    """A user of the user database and their primary group, which the data file gets: the named user of the lists
    below is a member of the file's group (the databases say so, as the kernel's groups do)."""
    if os.geteuid() != 0 or shutil.which("setpriv") is None:
        pytest.skip("users are played by root with setpriv")
    for name in ("nobody", "daemon", "bin"):
        try:
            user = pwd.getpwnam(name)
        except KeyError:
            continue
        if user.pw_uid != 0 and user.pw_gid != 0:
            return user.pw_uid, user.pw_gid
    pytest.skip("no user in the database to name")


def lab_users(uid_named, file_gid):
    """The users played: (name, uid, its groups, or None for those the databases give it). A session may hold
    groups the databases do not list (one begun before the user left a group, newgrp, a directory's nested
    groups): the named user is played in each."""
    return [
        ("a stranger", STRANGER, [NOBODY_GID]),
        ("a member of the file's group", 42300, [file_gid]),
        ("a member of the named group", 42300, [TEAM]),
        ("a member of both groups", 42300, [file_gid, TEAM]),
        ("the named user", uid_named, None),
        ("the named user, in a session of no group of the files", uid_named, [NOBODY_GID]),
        ("the named user, in a session holding the team's group", uid_named, [TEAM]),
        ("the named user, in a session holding both groups", uid_named, [file_gid, TEAM]),
    ]


def file_lists(uid_named):
    """Modes and lists of a data file: masks above and below the owning group's entry, named users and groups that
    grant and deny, others over group."""
    rw, r = 6, 4
    return {
        "0664": (0o664, None),
        "0644": (0o644, None),
        "0646, others over group": (0o646, None),
        "group::rw-, mask::r--": (None, [(USER_OBJ, rw, NO_ID), (GROUP_OBJ, rw, NO_ID), (MASK, r, NO_ID),
                                         (OTHER, r, NO_ID)]),
        "group::r--, mask::rw-": (None, [(USER_OBJ, rw, NO_ID), (GROUP_OBJ, r, NO_ID), (MASK, rw, NO_ID),
                                         (OTHER, r, NO_ID)]),
        "user:X:r-- in a group that may write": (None, [(USER_OBJ, rw, NO_ID), (USER, r, uid_named),
                                                        (GROUP_OBJ, rw, NO_ID), (MASK, rw, NO_ID), (OTHER, r, NO_ID)]),
        "user:X:rw- in a group that may not": (None, [(USER_OBJ, rw, NO_ID), (USER, rw, uid_named),
                                                      (GROUP_OBJ, r, NO_ID), (MASK, rw, NO_ID), (OTHER, r, NO_ID)]),
        "user:X:r--, everyone else rw-": (None, [(USER_OBJ, rw, NO_ID), (USER, r, uid_named), (GROUP_OBJ, rw, NO_ID),
                                                 (MASK, rw, NO_ID), (OTHER, rw, NO_ID)]),
        "group:team:rw-": (None, [(USER_OBJ, rw, NO_ID), (GROUP_OBJ, r, NO_ID), (GROUP, rw, TEAM), (MASK, rw, NO_ID),
                                  (OTHER, r, NO_ID)]),
        "group:team:rw-, mask::r--": (None, [(USER_OBJ, rw, NO_ID), (GROUP_OBJ, r, NO_ID), (GROUP, rw, TEAM),
                                             (MASK, r, NO_ID), (OTHER, r, NO_ID)]),
        "group:team:r--, others rw-": (None, [(USER_OBJ, rw, NO_ID), (GROUP_OBJ, rw, NO_ID), (GROUP, r, TEAM),
                                              (MASK, rw, NO_ID), (OTHER, rw, NO_ID)]),
    }


# Who may write the journal, besides the file's owner who owns it: (its group, its mode, its list).
def journal_rights(uid_named, file_gid):
    rw = 6
    return {
        "its group, the file's": (file_gid, 0o620, None),
        "its group, the team": (TEAM, 0o620, None),
        "others": (NOBODY_GID, 0o602, None),
        "the named user, by its list": (NOBODY_GID, None, [(USER_OBJ, rw, NO_ID), (USER, rw, uid_named),
                                                           (GROUP_OBJ, 0, NO_ID), (MASK, rw, NO_ID),
                                                           (OTHER, 0, NO_ID)]),
        # chmod g-rwx over a list: the kernel then reads the mode alone, and the named user is one of others.
        "others, by a list whose mask is ---": (NOBODY_GID, None, [(USER_OBJ, rw, NO_ID), (USER, rw, uid_named),
                                                                   (GROUP_OBJ, 0, NO_ID), (MASK, 0, NO_ID),
                                                                   (OTHER, rw, NO_ID)]),
    }


def give(path, mode, entries):
    if entries is None:
        try:
            os.removexattr(path, "system.posix_acl_access")
        except OSError:
            pass
        os.chmod(path, mode)
    else:
        set_access_list(path, access_list(*entries))


def test_a_journal_is_applied_exactly_where_everyone_the_kernel_lets_write_it_may_write_the_file(shared_top, named,
                                                                                                capsys):
    uid_named, file_gid = named
    users = lab_users(uid_named, file_gid)
    made = str(shared_top / "made.hdf5")
    replacing.runs(made, 2)
    cases = [(f, j) for f in file_lists(uid_named) for j in journal_rights(uid_named, file_gid)]
    wrong = []
    for n, (file_case, journal_case) in enumerate(cases):
        folder = shared_top / ("case%d" % n)
        folder.mkdir()
        os.chmod(folder, 0o755)
        fn = str(folder / "DATA.hdf5")
        shutil.copyfile(made, fn)
        journal_file.write_active(journal_of(fn), os.stat(fn))  # a write that changed nothing: it fits
        os.chown(fn, OWNER, file_gid)
        give(fn, *file_lists(uid_named)[file_case])
        group, mode, entries = journal_rights(uid_named, file_gid)[journal_case]
        os.chown(journal_of(fn), OWNER, group)
        give(journal_of(fn), mode, entries)
        seen = [kernel_lets_write(uid, groups, journal_of(fn), fn) for _, uid, groups in users]
        expected = all(may_file for may_journal, may_file in seen if may_journal)
        capsys.readouterr()
        hdfio.load(fn)
        err = capsys.readouterr().err
        applied = "was rolled back" in err
        assert applied or "is not applied to" in err, err
        if applied != expected:
            wrong.append((file_case, journal_case, "applied" if applied else "not applied",
                          [name for (name, _, _), (mj, mf) in zip(users, seen) if mj and not mf]))
    assert not wrong, wrong


def test_a_journal_a_member_made_after_the_file_was_narrowed_is_never_applied(shared_top, named, capsys):
    """A member of the file's group plants a journal that fits, after the file stopped letting the group write
    (chmod g-w over a list, whose mask then holds the group back): the owner's open, root's here, never rolls the
    planted bytes in."""
    uid_named, file_gid = named
    fn = str(shared_top / "DATA.hdf5")
    replacing.runs(fn, 2)
    kept = open(fn, "rb").read()
    os.chown(fn, OWNER, file_gid)
    set_access_list(fn, access_list((USER_OBJ, 6, NO_ID), (GROUP_OBJ, 6, NO_ID), (MASK, 6, NO_ID), (OTHER, 4, NO_ID)))
    os.chmod(fn, os.stat(fn).st_mode & ~GROUP_W)  # the mask goes to r--; the group's entry stays rw-
    assert kernel_lets_write(42300, [file_gid], fn) == [False]
    journal_file.write_active(journal_of(fn), os.stat(fn))
    os.chown(journal_of(fn), 42300, file_gid)
    os.chmod(journal_of(fn), 0o640)
    capsys.readouterr()
    hdfio.load(fn)
    err = capsys.readouterr().err
    assert "is not applied to" in err and "was rolled back" not in err, err
    assert open(fn, "rb").read() == kept
