"""What a journal costs an open, whatever its header claims. A journal of the file's own mode made by hand costs a
load or a write of a run of about 1 MB at most four times the bytes read and four times the memory (and 8 MB) that
the largest real journal of that file costs: a rewrite in place of the whole file, killed at its last write. One
that claims more than a write of the file can leave is judged by its header alone: never applied nor read past its
header, the file read as it is, and set aside whole by a writer. Another user is played by root only (setpriv)."""
import collections
import grp
import hashlib
import json
import os
import pwd
import signal
import subprocess
import sys

import h5py
import numpy as np
import pytest

from Vexil.Utils import hdfio

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import journal_file  # noqa: E402
import replacing  # noqa: E402
from file_holders import another_user, journal_of, journal_spent  # noqa: E402
from lab_users import _reachable_build  # noqa: E402

N = 60000  # values of the sweep and of the channel: a run file of about 1 MB
SECTOR = 512
SLACK = 64 << 10  # what a journal's lengths may claim past twice the file's length
MB = 1 << 20

# As the writer: argv[2] "load" (hdfio.load of argv[1]) or "write" (two points appended to it), each done once on
# argv[3] first (the library's own start-up, not measured). Prints [bytes read, peak memory added in bytes].
OPEN = """
import json, sys
from Vexil.Utils import hdfio

def counter(name, key, unit=1):
    with open(name) as f:
        return next(int(line.split()[1]) * unit for line in f if line.startswith(key + ":"))

fn, role, warm = sys.argv[1:4]
hdfio.load(warm)
hdfio.data_write(warm, [[0.0]], ["p"], "LOG_0")
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # the peak counts from here
rss, rchar = counter("/proc/self/status", "VmRSS", 1024), counter("/proc/self/io", "rchar")
if role == "load":
    hdfio.load(fn)
else:
    hdfio.data_write(fn, [[1.0, 2.0]], ["p"], "LOG_0")
print(json.dumps([counter("/proc/self/io", "rchar") - rchar, counter("/proc/self/status", "VmHWM", 1024) - rss]))
"""

# As the writer: create_basic over argv[1] with argv[2] channels, whose name table is longer than the file: the
# rewrite in place covers the whole old file, and its journal saves every byte of it.
REWRITE = ("import sys\nfrom Vexil.Utils import hdfio\n"
           "hdfio.create_basic(sys.argv[1], {'w': [1.0]}, ['c%05d' % i for i in range(int(sys.argv[2]))])")

Place = collections.namedtuple("Place", "folder owner writer gid")


@pytest.fixture
def place(shared_top):
    """A folder shared by a group whose member (the writer, a user of its own, not root) may write another user's
    (nobody's) run file but not replace it: a create rewrites that file in place, through its journal."""
    owner = another_user()
    taken = {p.pw_uid for p in pwd.getpwall()} | {g.gr_gid for g in grp.getgrall()}
    writer = next(n for n in range(42100, 43000) if n not in taken)
    gid = next(n for n in range(writer + 1, 43000) if n not in taken)
    folder = shared_top / "lab"
    folder.mkdir()
    os.chown(folder, 0, gid)
    os.chmod(folder, 0o2775)
    return Place(folder, owner, writer, gid)


def as_writer(place, code, *args, strace=()):
    interpreter, build = _reachable_build()
    return subprocess.run([*strace, "setpriv", "--reuid=%d" % place.writer, "--regid=%d" % place.writer,
                           "--groups=%d" % place.gid, interpreter, "-c", code, *map(str, args)],
                          capture_output=True, text=True, timeout=120, cwd="/",
                          env={"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "PYTHONPATH": build})


def run_file(place, name):
    """A run of about 1 MB (a sweep of N values, a channel of N points), the other user's, group-writable."""
    fn = str(place.folder / name)
    hdfio.create_basic(fn, {"x": []}, ["p"])
    hdfio.vol_write(fn, {"x": np.arange(N) * 1.0}, "LOG_0")
    hdfio.data_write(fn, [list(np.arange(N) * 0.5)], ["p"], "LOG_0")
    for path in (fn, journal_of(fn)):  # as its owner's own writes leave the two
        os.chown(path, place.owner.pw_uid, place.gid)
        os.chmod(path, 0o664)
    return fn


def content(path):
    with open(path, "rb") as f:
        return f.read()


def put(fn, data):
    """`data` in the file `fn`, which keeps its inode, owner and mode."""
    with open(fn, "r+b") as f:
        f.truncate(0)
        f.write(data)


def digest(path):
    return hashlib.sha256(content(path)).hexdigest()


def sectors(n):
    return -(-n // SECTOR)


def bound_journal(more_len=0, more_pieces=0, more_saved=0, longest=False):
    """A journal of the run `data` as many as its header may claim: saved ranges that tile the whole file, two a
    sector and two more, of its bytes as they are; pieces two a sector and two more up to its largest length (the
    file's, or with `longest` twice the file's and the slack), those over the file naming its bytes as they are,
    so that the journal fits the file and its roll-back changes nothing. `more_*` goes that far past the bound."""
    def write(path, st, data):
        size = len(data)
        top = (2 * size + SLACK if longest else size) + more_len
        n_saved = 2 * sectors(size) + 2 + more_saved
        edges = [i * size // n_saved for i in range(n_saved + 1)]
        saved = [(a, data[a:b]) for a, b in zip(edges, edges[1:])]
        n_pieces = 2 * sectors(top - more_len) + 2 + more_pieces
        cuts = sorted(set(range(0, top, SECTOR // 2)) | {size, top})
        cuts = sorted(set(cuts) | set(range(1, 2 * (n_pieces - len(cuts) + 1), 2)))  # the first sector cut finer
        assert len(cuts) - 1 == n_pieces
        pieces = [(a, b - a, 0, journal_file.jhash(data[a:b]), 1) if a < size else (a, b - a, 1, 0, 1)
                  for a, b in zip(cuts, cuts[1:])]
        journal_file.write_journal(path, st, saved, pieces, old_len=size, min_len=size, max_len=top)
    return write


def claims_a_tebibyte(path, st, data):
    """A journal of the file's length that claims a largest length of 1 TiB, with 48 MB of pieces that never hash
    as its header says: a reader that held pieces before checking them would pay for all of them."""
    n = 48 * MB // journal_file.PIECE.size
    journal_file.write_active(path, st, max_len=1 << 40, n_pieces=n, pieces_hash=12345)
    with open(path, "r+b") as f:
        f.seek(journal_file.BODY)
        for _ in range(48):
            f.write(b"\x5a" * MB)


REAL = "real"
# (what stands beside the run as it is opened, how an open treats it)
CASES = {
    "no journal": (None, "none"),
    "the largest real journal: a rewrite of the whole file, killed": (REAL, "applied"),
    "at the bound: the file's length, two pieces and saved ranges a sector": (bound_journal(), "applied"),
    "at the bound: twice the file's length and 64 KiB, two pieces a sector": (bound_journal(longest=True), "applied"),
    "a length of 1 TiB": (claims_a_tebibyte, "refused"),
    "past the bound by a byte of length": (bound_journal(longest=True, more_len=1), "refused"),
    "past the bound by a piece": (bound_journal(more_pieces=1), "refused"),
    "past the bound by a saved range": (bound_journal(more_saved=1), "refused"),
}


def killed_rewrite(place, fn, base):
    """The file and its journal as a rewrite in place of the whole file by the writer leaves them, killed at its
    last write (marking its journal empty): the new content on file, the journal hot."""
    channels = len(base) // 128 + 512
    probe = run_file(place, "probe.hdf5")
    log = str(place.folder / "probe.strace")
    done = as_writer(place, REWRITE, probe, channels, strace=["strace", "-f", "-o", log, "-e", "trace=pwrite64"])
    assert done.returncode == 0, done.stderr
    with open(log) as f:
        n = f.read().count("pwrite64(")
    done = as_writer(place, REWRITE, fn, channels, strace=["strace", "-f", "-o", "/dev/null", "-e", "trace=pwrite64",
                                                          "-e", "inject=pwrite64:signal=KILL:when=%d" % n])
    assert done.returncode == -signal.SIGKILL, done.stderr
    head = journal_file.read(journal_of(fn))
    assert head["state"] == journal_file.ACTIVE and head["saved"] == [(0, base)]
    return content(fn), content(journal_of(fn))


@pytest.mark.parametrize("role", ["load", "write"])
def test_a_journal_costs_an_open_at_most_a_few_times_the_largest_real_one(place, role):
    replacing.need_strace()
    fn = run_file(place, "DATA.hdf5")
    warm = run_file(place, "warm.hdf5")
    base = content(fn)
    with h5py.File(fn, "r") as f:
        points = f["LOG_0/DATA/p"][()].tolist()
    killed_file, killed_journal = killed_rewrite(place, fn, base)
    journal = journal_of(fn)
    jst = os.stat(journal)  # the real journal's owner and mode: the file's own
    put(fn, base)

    costs = {}
    for name, (make, outcome) in CASES.items():
        for path in (journal, journal + ".unmatched"):
            if os.path.lexists(path):
                os.remove(path)
        put(fn, killed_file if make is REAL else base)
        if make is not None:
            if make is REAL:
                with open(journal, "wb") as f:
                    f.write(killed_journal)
            else:
                make(journal, os.stat(fn), base)
            os.chown(journal, jst.st_uid, jst.st_gid)
            os.chmod(journal, jst.st_mode & 0o7777)
        kept, stood = content(fn), make is not None and digest(journal)
        done = as_writer(place, OPEN, fn, role, warm)
        assert done.returncode == 0, (name, done.stderr)
        costs[name] = json.loads(done.stdout)
        err = done.stderr
        print("%-72s %s: %6.2f MB read, %+6.2f MB at its peak" % (name, role, costs[name][0] / MB, costs[name][1] / MB))

        if outcome == "refused":
            assert "claims more than a write of this file can leave" in err and "rolled back" not in err, name
            if role == "load":  # not applied, left as it is; the file read as it is
                assert "is not applied to" in err and "the file is read as it is" in err, (name, err)
                assert content(fn) == kept and digest(journal) == stood, name
            else:  # set aside whole, with a line; the write has a journal of its own
                assert "was not applied to" in err and "kept as '%s.unmatched'" % journal in err, (name, err)
                assert digest(journal + ".unmatched") == stood and journal_spent(fn), name
        else:
            assert ("rolled back" in err) == (outcome == "applied"), (name, err)
            assert journal_spent(fn), name
        with h5py.File(fn, "r") as f:
            assert f["LOG_0/VOLS/x"].shape == (N,), name
            assert f["LOG_0/DATA/p"][()].tolist() == points + ([1.0, 2.0] if role == "write" else []), name

    real_read, real_peak = costs["the largest real journal: a rewrite of the whole file, killed"]
    plain_read, plain_peak = costs["no journal"]
    for name, (make, outcome) in CASES.items():
        read, peak = costs[name]
        if outcome == "applied":
            assert read <= 4 * real_read and peak <= 4 * real_peak + 8 * MB, (name, costs)
        elif outcome == "refused":  # its body never read: about what an open costs with no journal
            assert read <= plain_read + 256 * 1024 and peak <= plain_peak + MB, (name, costs)
