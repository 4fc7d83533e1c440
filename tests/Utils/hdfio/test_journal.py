"""A write killed before it marked its rollback journal done leaves a hot journal: the next open rolls the file
back (readers read through the journal where they cannot), and a journal that is not the file's own, or does
not fit the file as it now is, is never applied."""
import os
import shutil
import signal
import subprocess
import sys

import h5py
import pytest

from Vexil.Utils import hdfio

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import replacing  # noqa: E402
from file_holders import another_user, lock_file_of  # noqa: E402

CALL = "vol_write of a new log, 12 runs"


journal_of = lock_file_of


def content(fn):
    with open(fn, "rb") as f:
        return f.read()


def new_log_on_file(fn):
    """Whether the write's new log is on file, as a reader that knows no journal sees it."""
    with h5py.File(fn, "r") as f:
        return "LOG_12" in f


@pytest.fixture
def hot(tmp_path):
    """(file, what it held before): a write killed at its very last file write (marking its journal done), so
    that every change is on file and the journal is hot."""
    replacing.need_strace()
    fn = str(tmp_path / "DATA.hdf5")
    replacing.CALLS[CALL][0](fn)
    before = replacing.on_file(fn)
    probe = str(tmp_path / "probe.hdf5")
    shutil.copyfile(fn, probe)
    n = replacing.writes_of(probe, CALL)
    done = replacing.call_failing(fn, CALL, n, "signal=KILL")
    assert done.returncode == -signal.SIGKILL, done.stderr
    assert new_log_on_file(fn) and os.path.getsize(journal_of(fn)) > 0
    return fn, before


def test_the_next_open_rolls_a_killed_write_back_and_h5py_reads_the_file_as_before(hot, capsys):
    fn, before = hot
    hdfio.load(fn)
    assert "was rolled back" in capsys.readouterr().err
    assert not new_log_on_file(fn) and replacing.on_file(fn) == before
    assert subprocess.run(["h5dump", "-H", fn], capture_output=True).returncode == 0


def test_a_reader_that_cannot_take_the_writers_locks_reads_through_the_journal(hot, hold, capsys):
    fn, before = hot
    kept = content(fn)
    holder = hold(fn, "flock")  # HDF5's lock held whole: the file cannot be rolled back now
    seen = hdfio.load(fn)
    assert "LOG_12" not in seen and sorted(seen["LOGS"]) == sorted("LOG_%d" % i for i in range(12))
    assert content(fn) == kept
    holder.release()
    hdfio.load(fn)
    assert not new_log_on_file(fn) and replacing.on_file(fn) == before
    assert capsys.readouterr().err.count("was rolled back") == 1


def test_a_writer_rolls_a_killed_write_back_before_it_writes(hot):
    fn, before = hot
    hdfio.set_attr(fn, "NOTE", "after the kill")
    seen = replacing.on_file(fn)
    assert seen.pop("@NOTE") == "after the kill"
    assert seen == {k: v for k, v in before.items() if k != "@NOTE"}


def other_users_journal(fn, journal):
    user = another_user()
    os.chown(journal, user.pw_uid, user.pw_gid)
    return fn, journal


def content_replaced(fn, journal):
    """Another file's bytes in the same inode (as when a file is removed and its inode number reused)."""
    other = fn + ".other"
    replacing.runs(other, 3)
    with open(fn, "r+b") as f:
        f.truncate(0)
        f.write(content(other))
    return fn, journal


def cut_short(fn, journal):
    with open(fn, "r+b") as f:
        f.truncate(os.path.getsize(fn) // 2)
    return fn, journal


def made_for_another_file(fn, journal):
    """The journal under the name of another file (a copy of the file)."""
    other = fn + ".other"
    shutil.copyfile(fn, other)
    os.rename(journal, journal_of(other))
    return other, journal_of(other)


@pytest.mark.parametrize("spoil", [other_users_journal, content_replaced, cut_short, made_for_another_file],
                         ids=["another user's journal", "the file replaced in its inode",
                              "ranges past the file's end", "made for another file"])
def test_a_journal_that_is_not_the_files_own_is_never_applied(hot, capsys, spoil):
    fn, journal = spoil(hot[0], journal_of(hot[0]))
    kept = content(fn)
    try:  # a reader leaves it where it is, and names it once
        hdfio.load(fn)
        hdfio.load(fn)
    except OSError:
        pass
    err = capsys.readouterr().err
    assert content(fn) == kept and os.path.exists(journal)
    assert "was rolled back" not in err
    assert err.count(journal) == 1 and "not applied" in err
    try:  # a writer keeps a copy aside and goes on; another user's it refuses to write beside
        hdfio.set_attr(fn, "NOTE", "x")
        refused = ""
    except OSError as e:
        refused = str(e)
    err = capsys.readouterr().err
    assert "was rolled back" not in err
    if spoil is other_users_journal:
        assert "not a regular file of your own" in refused and content(fn) == kept and os.path.exists(journal)
    else:
        assert err.count(journal) == 2 and os.path.exists(journal + ".unmatched")  # named, and the copy's name
        assert not os.path.exists(journal)
