"""create_basic over a file the user may write but not replace (another user's file in a folder shared by a group,
or in a sticky folder): the file keeps its owner and is rewritten in place, all or nothing through its journal.
Another user is played by root only (setpriv)."""
import collections
import concurrent.futures
import grp
import os
import pwd
import signal
import subprocess
import sys

import pytest

from Vexil.Utils import hdfio

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import journal_file  # noqa: E402
import replacing  # noqa: E402
from file_holders import another_user, journal_of, left_in  # noqa: E402
from lab_users import _reachable_build  # noqa: E402

# As the writer: create_basic of argv[1], or ("load") a read of it, which rolls back a killed write of the
# writer's own; a write refused prints its error number, with status 3.
WRITER = ("import sys\nfrom Vexil.Utils import hdfio\ntry:\n"
          "    if sys.argv[2] == 'load':\n        hdfio.load(sys.argv[1])\n"
          "    else:\n        hdfio.create_basic(sys.argv[1], {'w': [1.0, 2.0]}, ['q', 'r'])\n"
          "except OSError as e:\n    print(e.errno); sys.exit(3)")

Place = collections.namedtuple("Place", "folder owner gid mode writer groups")


@pytest.fixture(params=["group folder", "sticky folder"])
def place(request, shared_top):
    """A folder where the writer (a user of its own, not root) may write another user's (nobody's) data file but
    not replace it: one shared by a group the writer is in (2775), whose files are group-writable, or a sticky
    one (1777) whose files anyone may write."""
    owner = another_user()
    taken = {p.pw_uid for p in pwd.getpwall()} | {g.gr_gid for g in grp.getgrall()}
    writer = next(n for n in range(42100, 43000) if n not in taken)
    folder = shared_top / "lab"
    folder.mkdir()
    if request.param == "group folder":
        gid = next(n for n in range(writer + 1, 43000) if n not in taken)
        os.chown(folder, 0, gid)
        os.chmod(folder, 0o2775)
        return Place(folder, owner, gid, 0o664, writer, [gid])
    os.chmod(folder, 0o1777)
    return Place(folder, owner, owner.pw_gid, 0o666, writer, [])


def old_file(place, name):
    """A file of 12 runs in the place, its owner's."""
    fn = str(place.folder / name)
    replacing.runs(fn, 12)
    for name in (fn, journal_of(fn)):  # as its owner's own writes leave the two
        os.chown(name, place.owner.pw_uid, place.gid)
        os.chmod(name, place.mode)
    return fn


def as_writer(place, fn, what, strace=()):
    """WRITER run as the writer (under `strace`, where given): the finished process."""
    interpreter, build = _reachable_build()
    groups = ["--groups=" + ",".join(map(str, place.groups))] if place.groups else ["--clear-groups"]
    return subprocess.run([*strace, "setpriv", "--reuid=%d" % place.writer, "--regid=%d" % place.writer, *groups,
                           interpreter, "-c", WRITER, fn, what], capture_output=True, text=True, timeout=120,
                          cwd="/", env={"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "PYTHONPATH": build})


def active(journal):
    """Whether a journal that rolls its file back stands (a writer killed before its journal's header left one
    that holds nothing, which the next writer removes)."""
    return (os.path.exists(journal) and os.path.getsize(journal) >= journal_file.HEADER.size
            and journal_file.read(journal)["state"] != journal_file.EMPTY)


def content_of(fn):
    with open(fn, "rb") as f:
        return f.read()


def owned_as_before(place, fn):
    st = os.stat(fn)
    return (st.st_uid, st.st_gid, st.st_mode & 0o7777) == (place.owner.pw_uid, place.gid, place.mode)


def test_another_users_file_keeps_its_owner_and_takes_the_new_content(place, shared_top):
    fn = old_file(place, "DATA.hdf5")
    inode = os.stat(fn).st_ino
    done = as_writer(place, fn, "create")
    assert done.returncode == 0, done.stderr
    assert owned_as_before(place, fn) and os.stat(fn).st_ino == inode
    assert hdfio.load_basic(fn) == (["q", "r"], ["w"], [])
    # Cut to the new file's end: nothing of the old file is left past it.
    reference = str(shared_top / "reference.hdf5")
    hdfio.create_basic(reference, {"w": [1.0, 2.0]}, ["q", "r"])
    assert os.path.getsize(fn) == os.path.getsize(reference)
    assert left_in(place.folder) == ["DATA.hdf5"]


def test_another_users_file_killed_or_refused_at_any_write_is_before_or_after(place, shared_top):
    """SIGKILL at each write and truncate of the rewrite, ENOSPC at each write: the writer's next open finds the
    file as it was or as the create leaves it (a kill once the journal is empty: the new file, only longer); a
    refused write leaves it as it was to the byte. The journal holds the old bytes the new content covers, never
    the whole old file."""
    replacing.need_strace()
    probe = old_file(place, "probe.hdf5")
    before = replacing.state(probe)
    log = str(shared_top / "probe.strace")
    done = as_writer(place, probe, "create", ["strace", "-f", "-o", log, "-e", "trace=pwrite64,ftruncate"])
    assert done.returncode == 0, done.stderr
    with open(log) as f:
        calls = f.read()
    after = replacing.state(probe)
    new_size = os.path.getsize(probe)
    counts = {call: calls.count(call + "(") for call in ("pwrite64", "ftruncate")}
    assert counts["pwrite64"] >= 3 and counts["ftruncate"] >= 1 and after != before
    cases = ([(call, k, "KILL") for call in counts for k in range(1, counts[call] + 1)]
             + [("pwrite64", k, "ENOSPC") for k in range(1, counts["pwrite64"] + 1)]
             + [("pwrite64", k, "TEAR") for k in range(1, counts["pwrite64"])])

    # Made here, not in the workers: hdfio and h5py (which judges the files here) are not used from two threads.
    files = {case: old_file(place, "%s-%d-%s.hdf5" % case) for case in cases}
    originals = {case: content_of(fn) for case, fn in files.items()}

    def attempt(case):
        call, k, how = case
        fn = files[case]
        if how == "TEAR":  # killed as its k-th write went on, only a prefix of it on file
            done = replacing.call_torn(fn, None, k, originals[case],
                                       run=lambda strace: as_writer(place, fn, "create", strace))[0]
        else:
            inject = "inject=%s:%s:when=%d" % (call, "signal=KILL" if how == "KILL" else "error=ENOSPC", k)
            done = as_writer(place, fn, "create",
                             ["strace", "-f", "-o", "/dev/null", "-e", "trace=" + call, "-e", inject])
        journal = os.path.getsize(journal_of(fn)) if os.path.exists(journal_of(fn)) else 0
        return case, fn, done, journal, content_of(fn)

    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        for case, fn, done, journal, content in pool.map(attempt, cases):
            call, k, how = case
            where = (call, k, how, counts)
            assert journal <= 4096 + 2 * new_size < len(originals[case]), where
            if how == "ENOSPC":
                assert done.returncode == 3 and done.stdout.strip() == "28", (where, done.stderr)
                assert content == originals[case] and journal == 0, where
            else:
                assert done.returncode == -signal.SIGKILL, (where, done.stderr)
                # Judged before anything opens it again: untouched, or its journal stands to roll it back, or
                # (killed at the cut, once the journal was empty) the new file whole.
                assert (content == originals[case] or active(journal_of(fn))
                        or (call == "ftruncate" and replacing.state(fn) == after)), where
            reopened = as_writer(place, fn, "load")
            assert reopened.returncode == 0, (where, reopened.stderr)
            seen = replacing.state(fn)
            assert seen == (after if call == "ftruncate" else before), where
            assert owned_as_before(place, fn) and not active(journal_of(fn)), where
            dump = subprocess.run(["h5dump", "-H", fn], capture_output=True, text=True, timeout=60)
            assert dump.returncode == 0, (where, dump.stderr)
