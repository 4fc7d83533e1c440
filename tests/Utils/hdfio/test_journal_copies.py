"""A run folder copied or moved while a killed write's journal stood in it (a backup, a move to another disk)
keeps its journal beside its file: the copy is the file's own however it was made, so its first open rolls it
back as it would have rolled back the original, and it reads and takes writes as the original did before the
killed write, in hdfio, h5py and h5dump alike. Only the file's length and bytes decide, never its inode number
or birth time."""
import os
import shutil
import subprocess
import sys
import tempfile

import pytest

from Vexil.Utils import hdfio

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import journal_file  # noqa: E402
import replacing  # noqa: E402
from file_holders import journal_of  # noqa: E402


def run(*command):
    done = subprocess.run(command, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, (command, done.stderr)


# Each copies (or moves) the run folder `src` into the folder `into`, where it keeps its name.
def cp_a(src, into):
    run("cp", "-a", src, into)


def cp_r(src, into):
    run("cp", "-r", src, into)


def tar(src, into):
    archive = os.path.join(into, "run.tar")
    run("tar", "-C", os.path.dirname(src), "-cf", archive, os.path.basename(src))
    run("tar", "-C", into, "-xf", archive)
    os.remove(archive)


def rsync_a(src, into):
    if shutil.which("rsync") is None:
        pytest.skip("rsync is not installed here")
    run("rsync", "-a", src, into)


def mv(src, into):
    run("mv", src, into)


def copy_then_move_the_journal(src, into):
    """The file copied on its own, then its journal moved beside the copy."""
    os.mkdir(os.path.join(into, "run"))
    fn = os.path.join(src, "DATA.hdf5")
    copy = os.path.join(into, "run", "DATA.hdf5")
    shutil.copyfile(fn, copy)
    os.rename(journal_of(fn), journal_of(copy))


def the_inode_number_of_a_removed_file(src, into):
    """A copy whose journal names its device and inode numbers but not its birth time: as if the original had
    been removed and its inode number given to the copy."""
    copy_then_move_the_journal(src, into)
    copy = os.path.join(into, "run", "DATA.hdf5")
    if subprocess.run(["stat", "-c", "%W", copy], capture_output=True, text=True).stdout.strip() in ("0", "-"):
        pytest.skip("this file system keeps no birth times")
    st = os.stat(copy)
    journal_file.write_header(journal_of(copy), dev=st.st_dev, ino=st.st_ino)


@pytest.fixture
def elsewhere():
    """A folder on another file system than the tests' temporary folder: one in /dev/shm (a tmpfs)."""
    if not os.path.isdir("/dev/shm"):
        pytest.skip("no /dev/shm here")
    into = tempfile.mkdtemp(prefix="vexil_moved_", dir="/dev/shm")
    yield into
    shutil.rmtree(into, ignore_errors=True)


COPIES = {
    "cp -a": cp_a,
    "cp -r": cp_r,
    "tar, then untar": tar,
    "rsync -a": rsync_a,
    "mv to another file system": mv,
    "the file copied, its journal moved beside it": copy_then_move_the_journal,
    "the copy got a removed file's inode number": the_inode_number_of_a_removed_file,
}

# The killed writes: (the call, which of its n file writes kills it, whether that write is torn). Its last write
# marks the journal empty (all of the write on file); one in the middle leaves the file half written.
LAST, MIDDLE = (lambda n: n), (lambda n: n // 2 + 1)
KILLS = {
    "a new log killed at its last write": ("vol_write of a new log, 12 runs", LAST, False),
    "a new log killed halfway": ("vol_write of a new log, 12 runs", MIDDLE, False),
    "a new log killed halfway, its write torn": ("vol_write of a new log, 12 runs", MIDDLE, True),
    "points appended, killed at the last write": ("data_write, an append", LAST, False),
}
# Every tool with every kill; the two shapes made by hand with one.
CASES = [(kill, copy) for copy in list(COPIES)[:5] for kill in KILLS] + [
    ("a new log killed at its last write", copy) for copy in list(COPIES)[5:]]


def datasets_h5dump_lists(fn):
    done = subprocess.run(["h5dump", "-n", fn], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return {line.split()[1].lstrip("/") for line in done.stdout.splitlines() if line.split()[:1] == ["dataset"]}


@pytest.mark.parametrize("kill, copy", CASES)
def test_a_copy_of_a_folder_with_a_killed_write_reads_and_is_written_as_before_that_write(
        tmp_path, request, capsys, kill, copy):
    replacing.need_strace()
    call, pick, torn = KILLS[kill]
    src = tmp_path / "run"
    src.mkdir()
    fn = str(src / "DATA.hdf5")
    before, _ = replacing.killed_at(fn, call, pick, torn)
    assert journal_file.read(journal_of(fn))["state"] == journal_file.ACTIVE
    if copy == "mv to another file system":
        into = request.getfixturevalue("elsewhere")
        if os.stat(into).st_dev == os.stat(src).st_dev:
            pytest.skip("/dev/shm is on the same file system as the tests' temporary folder here")
    else:
        into = str(tmp_path / "copies")
        os.mkdir(into)
    COPIES[copy](str(src), into)
    copied = os.path.join(into, "run", "DATA.hdf5")
    assert os.path.getsize(journal_of(copied)) > 0
    capsys.readouterr()

    try:  # the copy's first open
        seen, failed = hdfio.load(copied), None
    except (OSError, ValueError, KeyError) as e:
        seen, failed = None, e
    err = capsys.readouterr().err
    assert "was rolled back to what it held before a write of it that did not finish" in err and failed is None, (
        err, failed)
    assert "not applied" not in err
    assert sorted(seen["LOGS"]) == sorted({k.split("/")[0] for k in before if k.startswith("LOG_")})
    assert replacing.on_file(copied) == before

    hdfio.set_attr(copied, "NOTE", "after the copy")
    after = replacing.on_file(copied)
    assert after.pop("@NOTE") == "after the copy" and after == {k: v for k, v in before.items() if k != "@NOTE"}
    assert datasets_h5dump_lists(copied) == {k for k in before if not k.startswith("@")}
    assert not [name for name in os.listdir(os.path.dirname(copied)) if ".unmatched" in name]
