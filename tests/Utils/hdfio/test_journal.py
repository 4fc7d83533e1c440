"""A write killed before it marked its rollback journal done leaves a hot journal: the next open rolls the file
back (readers read through the journal where they cannot), and a journal that is not the file's own, or does
not fit the file as it now is, is never applied."""
import os
import shutil
import subprocess
import sys
import time

import h5py
import pytest

from Vexil.Utils import hdfio

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import journal_file  # noqa: E402
import replacing  # noqa: E402
from file_holders import another_user, journal_of, journal_spent, old_journal_of  # noqa: E402
from shims import build_shim, preloaded  # noqa: E402

CALL = "vol_write of a new log, 12 runs"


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
    replacing.killed_at_last_write(fn, CALL, replacing.writes_of(probe, CALL))
    assert new_log_on_file(fn) and os.path.getsize(journal_of(fn)) > 0
    left = [journal_of(fn), journal_of(fn) + ".unmatched"]
    yield fn, before
    # What a test left of its journals goes (the folder is the user's own).
    if os.path.exists(fn + ".other"):
        left += [journal_of(fn + ".other"), journal_of(fn + ".other") + ".unmatched"]
    for name in left:
        if os.path.lexists(name):
            os.remove(name)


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


def test_a_journal_an_older_writer_left_is_rolled_back_too(hot, capsys):
    fn, before = hot
    journal_file.as_first_layout(journal_of(fn))
    hdfio.load(fn)
    assert "was rolled back" in capsys.readouterr().err
    assert replacing.on_file(fn) == before


def test_an_older_journal_of_an_emptied_file_never_fills_a_new_file_that_got_its_inode(tmp_path, capsys):
    """An older writer saved a whole file in the journal of a write that emptied it, and was killed; the file
    was removed since. A new empty file that got its inode number (born after the journal's last change) is
    not filled with the removed file's runs."""
    old = str(tmp_path / "old.hdf5")
    replacing.runs(old, 12)
    fn = str(tmp_path / "DATA.hdf5")
    open(fn, "wb").close()
    st = os.stat(fn)
    journal = journal_of(fn)
    os.makedirs(os.path.dirname(journal), exist_ok=True)
    journal_file.write_first_layout(journal, st.st_dev, st.st_ino, os.path.getsize(old), os.path.getsize(old),
                                    [(0, content(old))], emptied=True)
    an_hour_ago = time.time() - 3600
    os.utime(journal, (an_hour_ago, an_hour_ago))
    try:
        hdfio.load(fn)
    except OSError:  # an empty file reads as none
        pass
    assert os.path.getsize(fn) == 0 and "was rolled back" not in capsys.readouterr().err
    for name in (journal, journal + ".unmatched"):
        if os.path.exists(name):
            os.remove(name)


def test_an_older_journal_of_an_emptied_file_finishes_a_roll_back_cut_short(tmp_path, capsys):
    """An older writer emptied the file, saved it whole and wrote a new one, and was killed; a roll-back of it
    was cut short after its first old sectors went back. Its pieces name only new bytes (the file was empty
    when they were taken): a piece holding the saved old bytes is what a roll-back leaves, and the next open
    finishes it."""
    old, new = str(tmp_path / "old.hdf5"), str(tmp_path / "new.hdf5")
    replacing.runs(old, 12)
    replacing.runs(new, 2)
    before, written = content(old), content(new)
    sector = 512
    pieces = [(at, min(sector, len(written) - at), 1, 0, journal_file.jhash(written[at:at + sector]))
              for at in range(0, len(written), sector)]
    fn = str(tmp_path / "DATA.hdf5")
    with open(fn, "wb") as f:  # the first four sectors back, the rest still the new file's
        f.write(before[:4 * sector] + written[4 * sector:])
    st = os.stat(fn)
    journal_file.write_first_layout(journal_of(fn), st.st_dev, st.st_ino, len(before), len(written),
                                    [(0, before)], emptied=True, pieces=pieces)
    hdfio.load(fn)
    assert "was rolled back" in capsys.readouterr().err
    assert content(fn) == before and journal_spent(fn)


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


def sector_changed(fn, journal):
    """A sector the write changed in place holds a third state: neither what it held nor what the write put."""
    addr, length, _ = next(p for p in journal_file.read(journal)["pieces"] if not p[2])
    with open(fn, "r+b") as f:
        f.seek(addr + length // 2)
        byte = f.read(1)
        f.seek(addr + length // 2)
        f.write(bytes([byte[0] ^ 0xFF]))
    return fn, journal


@pytest.mark.parametrize("spoil, why", [
    (other_users_journal, "who may not write the file"),
    (content_replaced, ""),
    (cut_short, "the file's length"),
    (sector_changed, "that neither it held nor its write put there"),
], ids=["another user's journal", "the file replaced in its inode", "ranges past the file's end",
        "a sector changed since"])
def test_a_journal_that_is_not_the_files_own_is_never_applied(hot, capsys, spoil, why):
    fn, journal = spoil(hot[0], journal_of(hot[0]))
    kept = content(fn)
    try:  # a reader leaves it where it is, and names it once
        hdfio.load(fn)
        hdfio.load(fn)
    except (OSError, ValueError):  # the file as it is may not read
        pass
    err = capsys.readouterr().err
    assert content(fn) == kept and os.path.exists(journal)
    assert "was rolled back" not in err
    assert err.count("not applied") == 1 and journal in err and why in err
    try:  # a writer sets it aside and goes on; one that may not be trusted it refuses to write beside
        hdfio.set_attr(fn, "NOTE", "x")
        refused = ""
    except (OSError, ValueError) as e:
        refused = str(e)
    err = capsys.readouterr().err
    assert "was rolled back" not in err
    if spoil is other_users_journal:
        assert "never applied" in refused and another_user().pw_name in refused
        assert content(fn) == kept and os.path.exists(journal)
    else:
        assert err.count(journal) == 2 and os.path.exists(journal + ".unmatched")  # named, and where it is kept
        assert journal_spent(fn)


@pytest.mark.parametrize("torn", [False, True], ids=["killed between two writes", "killed tearing a write"])
def test_a_journal_set_aside_is_kept_whole_and_the_write_after_it_has_one_of_its_own(hot, capsys, tmp_path, torn):
    """A journal that does not fit (another program rewrote the file in its inode) is set aside as it was, and the
    write that follows keeps a journal at the journal's name: killed, at its last write or tearing one halfway,
    it is rolled back by the next open."""
    fn, journal = content_replaced(hot[0], journal_of(hot[0]))
    kept_journal, before, raw = content(journal), replacing.on_file(fn), content(fn)
    # A write with a write of its own to the file long enough to tear.
    call = "vol_write of a new log, 12 runs" if torn else "set_attr over an attribute"
    probe = str(tmp_path / "probe.hdf5")  # the same file and journal, to count the write's writes on
    shutil.copyfile(fn, probe)
    shutil.copyfile(journal, journal_of(probe))
    n = replacing.writes_of(probe, call)
    if not torn:
        replacing.killed_at_last_write(fn, call, n)
    else:
        for k in range(1, n + 1):
            done, was_torn = replacing.call_torn(fn, call, k, raw)
            assert done.returncode == -9, done.stderr
            if was_torn:
                break
            # That write was the journal's: the file, its journal and nothing aside as they were, for the next.
            for path, data in ((fn, raw), (journal, kept_journal)):
                with open(path, "wb") as f:
                    f.write(data)
            os.remove(journal + ".unmatched")
        else:
            pytest.fail("no write of the call after the set-aside went to the file")
    # As the kill left them, before any open repairs anything.
    assert content(journal + ".unmatched") == kept_journal
    assert journal_file.read_header(journal)["state"] == journal_file.ACTIVE
    capsys.readouterr()
    hdfio.load(fn)
    assert "was rolled back" in capsys.readouterr().err
    assert replacing.on_file(fn) == before and journal_spent(fn)


@pytest.mark.parametrize("flock", [True, False], ids=["flock", "no flock"])
def test_a_reader_empties_a_spent_journal_only_where_it_holds_it(hot, tmp_path, flock):
    """A writer killed as it emptied its journal (the header says "empty", the length is not cut yet): a reader
    that holds it whole cuts it, as a writer would. Where the file system has no flock, nobody can tell that no
    writer is at work on it: a reader leaves it."""
    fn, _ = hot
    hdfio.load(fn)  # rolled back: the journal spent
    journal_file.write_active(journal_of(fn), os.stat(fn), state=journal_file.EMPTY)
    size = os.path.getsize(journal_of(fn))
    env = dict(os.environ) if flock else preloaded(os.environ, build_shim("no_flock", tmp_path))
    done = subprocess.run([sys.executable, "-c", "import sys; from Vexil.Utils import hdfio; hdfio.load(sys.argv[1])",
                           fn], capture_output=True, text=True, timeout=60, env=env)
    assert done.returncode == 0, done.stderr
    assert os.path.getsize(journal_of(fn)) == (0 if flock else size)


def moved_to_the_folder_of_locks(fn, layout):
    """The hot journal of `fn` where an older build kept it: in the folder of data-file locks, named by device
    and inode. One in the second layout names the file's birth time, and is put under another device number
    (the disk came back under another one); one in the first names none, and keeps the file's device."""
    old = old_journal_of(fn)
    os.makedirs(os.path.dirname(old), mode=0o700, exist_ok=True)
    if layout == "second":
        st = os.stat(fn)
        old = os.path.join(os.path.dirname(old), "file-%d-%d" % (st.st_dev + 1, st.st_ino))
        journal_file.write_header(journal_of(fn), dev=st.st_dev + 1)
    else:
        journal_file.as_first_layout(journal_of(fn))
    shutil.move(journal_of(fn), old)
    return old


@pytest.mark.parametrize("layout", ["second", "first"])
@pytest.mark.parametrize("fits", [True, False], ids=["fits", "a sector changed since"])
def test_a_journal_an_older_build_left_in_the_folder_of_locks_is_still_met(hot, capsys, layout, fits):
    fn, before = hot
    changed = next(p for p in journal_file.read(journal_of(fn))["pieces"] if not p[2])[0] + 7
    old = moved_to_the_folder_of_locks(fn, layout)
    try:
        if not fits:
            with open(fn, "r+b") as f:
                f.seek(changed)
                byte = f.read(1)
                f.seek(changed)
                f.write(bytes([byte[0] ^ 0xFF]))
            kept = content(fn)
        try:
            hdfio.set_attr(fn, "NOTE", "x")
        except OSError:  # the changed file may not open
            assert not fits
        err = capsys.readouterr().err
        if fits:
            seen = replacing.on_file(fn)
            assert "was rolled back" in err and seen.pop("@NOTE") == "x"
            assert seen == {k: v for k, v in before.items() if k != "@NOTE"} and not os.path.exists(old)
        else:
            assert "was rolled back" not in err and "not applied" in err and err.count(old) == 2
            assert os.path.exists(old + ".unmatched") and not os.path.exists(old)
            assert content(fn) == kept
    finally:
        for name in (old, old + ".unmatched"):
            if os.path.lexists(name):
                os.remove(name)


# A reader's open in a process of its own, its roll-back killed at its last file write (marking the journal
# empty): the file whole as before the write, the journal still "rolling back".
ROLL_BACK = "import sys\nfrom Vexil.Utils import hdfio\nhdfio.load(sys.argv[1])"


def roll_back_killed_at_its_last_write(fn):
    # Its writes: the mark "rolling back", each saved range put back, the mark "empty".
    n = len(journal_file.read(journal_of(fn))["saved"]) + 2
    done = subprocess.run(["strace", "-f", "-o", "/dev/null", "-e", "trace=pwrite64",
                           "-e", "inject=pwrite64:signal=KILL:when=%d" % n, sys.executable, "-c", ROLL_BACK, fn],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode < 0 and journal_file.read(journal_of(fn))["state"] == journal_file.ROLLING_BACK


def backup_copied_over(fn):
    other = fn + ".backup"
    replacing.runs(other, 3)
    shutil.copyfile(other, fn)  # the same inode, another content
    # (what the writer then writes itself aside)
    return lambda: {k: v for k, v in replacing.on_file(fn).items() if k != "@OURS"} == replacing.on_file(other)


def made_anew_by_h5py(fn):
    with h5py.File(fn, "w") as f:
        f["x"] = [1.0, 2.0]
    return lambda: h5py.File(fn, "r")["x"][()].tolist() == [1.0, 2.0]


def h5py_root_attribute(fn):
    with h5py.File(fn, "a") as f:
        f.attrs["NOTE"] = "h5py"
    return lambda: h5py.File(fn, "r").attrs["NOTE"] == "h5py" and "LOG_11" in h5py.File(fn, "r")


def truncated(fn):
    os.truncate(fn, os.path.getsize(fn) // 2)
    kept = content(fn)
    return lambda: content(fn) == kept


def runs_appended_after_the_roll_back(fn):
    """The roll-back finished and two runs were appended since; then the journal as it stood comes back beside the
    file (as a backup of the folder put back over it brings it)."""
    journal = journal_of(fn)
    kept, mode = content(journal), os.stat(journal).st_mode & 0o7777
    hdfio.load(fn)
    for log in ("LOG_12", "LOG_13"):
        hdfio.vol_write(fn, replacing.new_values(2), log)
        hdfio.data_write(fn, [[1.0, 2.0]], ["p"], log)
    with open(os.open(journal, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "wb") as f:
        f.write(kept)
    os.chmod(journal, mode)

    def intact():
        with h5py.File(fn, "r") as f:
            return {"LOG_12", "LOG_13"} <= set(f) and f["LOG_13/DATA/p"][()].tolist() == [1.0, 2.0]
    return intact


def copied(fn):
    """The file and its journal copied (cp -a) into a folder of their own: the copy."""
    into = os.path.join(os.path.dirname(fn), "copy")
    os.mkdir(into)
    subprocess.run(["cp", "-a", fn, journal_of(fn), into], check=True, timeout=60)
    return os.path.join(into, os.path.basename(fn))


@pytest.mark.parametrize("where", ["in place", "in a copy"])
@pytest.mark.parametrize("other_program", [backup_copied_over, made_anew_by_h5py, h5py_root_attribute, truncated,
                                           runs_appended_after_the_roll_back])
def test_a_roll_back_cut_short_is_never_finished_over_what_another_program_wrote(hot, capsys, other_program, where):
    fn, _ = hot
    roll_back_killed_at_its_last_write(fn)
    if where == "in a copy":
        fn = copied(fn)
    capsys.readouterr()
    intact = other_program(fn)
    journal = journal_of(fn)
    try:
        hdfio.load(fn)
    except (OSError, KeyError):  # another program's file may not read as a run file
        pass
    assert "not applied" in capsys.readouterr().err and intact() and os.path.exists(journal)
    try:
        hdfio.set_attr(fn, "OURS", "x")
    except OSError:
        pass
    err = capsys.readouterr().err
    assert "was rolled back" not in err and "not applied" in err and intact()
    assert os.path.exists(journal + ".unmatched") and journal_spent(fn)


# hdfio in a process of its own whose environment names other folders: a reader (argv[2] "load") or a writer.
OTHER_PROCESS = ("import sys\nfrom Vexil.Utils import hdfio\n"
                 "hdfio.load(sys.argv[1]) if sys.argv[2] == 'load' else hdfio.set_attr(sys.argv[1], 'NOTE', 'x')")


@pytest.mark.parametrize("role", ["load", "set_attr"])
def test_a_hot_journal_is_found_whatever_the_environment(hot, tmp_path, role):
    """Started from an IDE, a cron job or with another XDG_CACHE_HOME, hdfio finds the journal all the same."""
    fn, before = hot
    env = dict(os.environ, XDG_CACHE_HOME=str(tmp_path / "elsewhere"), HOME=str(tmp_path / "home"))
    done = subprocess.run([sys.executable, "-c", OTHER_PROCESS, fn, role], env=env, capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0 and "was rolled back" in done.stderr, done.stderr
    seen = replacing.on_file(fn)
    if role == "set_attr":
        assert seen.pop("@NOTE") == "x"
        before = {k: v for k, v in before.items() if k != "@NOTE"}
    assert seen == before


def test_a_reader_with_locking_off_leaves_a_file_held_elsewhere_alone(hot, hold, monkeypatch, capsys):
    """HDF5_USE_FILE_LOCKING=FALSE does not let a reader roll back a file another program holds: it reads
    through the journal and writes nothing."""
    fn, before = hot
    kept = content(fn)
    holder = hold(fn, "flock")
    monkeypatch.setenv("HDF5_USE_FILE_LOCKING", "FALSE")
    seen = hdfio.load(fn)
    assert "LOG_12" not in seen and content(fn) == kept
    holder.release()
    monkeypatch.delenv("HDF5_USE_FILE_LOCKING")
    hdfio.load(fn)
    assert replacing.on_file(fn) == before and "was rolled back" in capsys.readouterr().err


def test_lines_name_the_data_file_by_its_path(hot, capsys):
    """A file opened through a descriptor (as a run writes its own) is named by where it lies."""
    fn, _ = hot
    fd = os.open(fn, os.O_RDONLY)
    try:
        hdfio.load("/proc/self/fd/%d" % fd)
    finally:
        os.close(fd)
    err = capsys.readouterr().err
    assert "'%s' was rolled back" % fn in err and "/proc/self/fd" not in err


def test_a_journal_whose_header_was_never_written_is_no_journal(tmp_path, capsys):
    """A writer killed between its journal's body and its header left no
    journal: nothing is said, set aside or applied."""
    fn = str(tmp_path / "DATA.hdf5")
    replacing.runs(fn, 2)
    before = replacing.on_file(fn)
    journal = journal_of(fn)
    with open(journal, "wb") as f:  # the file's own journal, made by its writes
        f.write(bytes(4096) + os.urandom(300))
    hdfio.load(fn)
    hdfio.set_attr(fn, "NOTE", "x")
    assert "journal" not in capsys.readouterr().err
    assert journal_spent(fn) and not os.path.exists(journal + ".unmatched")
    seen = replacing.on_file(fn)
    assert seen.pop("@NOTE") == "x" and seen == before
