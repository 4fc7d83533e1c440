"""Readers of a run file while the run writes it: none of them holds the run up or keeps it from ending."""
import json
import os
import pwd
import selectors
import shutil
import subprocess
import sys
import tempfile
import textwrap
import time

import h5py
import pytest

import Vexil.Base.sweepcore as sc
import Vexil.Utils.common as cm
import Vexil.Utils.hdfio as hdfio

TESTS = os.path.normpath(os.path.join(os.path.dirname(__file__), os.pardir, os.pardir))
if TESTS not in sys.path:
    sys.path.append(TESTS)
from file_holders import Holder, another_user  # noqa: E402

OUTER, INNER = 10, 20  # 200 points, written once per line of 20


def sweep(root, save_path):
    root.SAVE_PATH_MAJ = save_path
    root.SAVE_PATH_MNR = "run"
    root.base.update({"o": sc.vol(list(range(OUTER))), "v": sc.vol(list(range(INNER))),
                      "!dev-x": "$o * 100 + $v"})
    root.POINT = {"m": "&dev-x"}


def first_run(root, save_path):
    """A short run that makes the data file; the run under test appends to it as LOG_1."""
    sweep(root, save_path)
    root.base["o"] = sc.vol([0])
    root.run("N")
    root.base["o"] = sc.vol(list(range(OUTER)))
    return root.DATA_FILE


def timed_run(root, delay=0.005):
    root.DELAY = delay
    t0 = time.monotonic()
    root.run("A")
    return time.monotonic() - t0


def on_file(path, log):
    return [int(x) for x in hdfio.load_data(path, log)["m"]]


EVERY_POINT = [o * 100 + v for o in range(OUTER) for v in range(INNER)]

# What the record browser does on opening a run, in a loop: load the data, read the stored code and
# its signature, store the editor's code (refused while the run writes; the browser says so and goes
# on). Prints the largest number of points seen in LOG_1 before `stop` appeared, and every failure.
BROWSER_LOOP = textwrap.dedent("""
    import json, os, sys, time
    from Vexil.Utils import hdfio
    fn, stop = sys.argv[1], sys.argv[2]
    most, loads, failures, refused = 0, 0, [], 0
    deadline = time.monotonic() + 60
    while not os.path.exists(stop) and time.monotonic() < deadline:
        try:
            W = hdfio.load(fn)
            loads += 1
            if "LOG_1" in W:
                most = max(most, len(W["LOG_1"]["DATA"].get("m", [])))
            hdfio.get_attr(fn, "FREE_CODE", "")
            hdfio.get_attr(fn, "FREE_CODE_SIGNATURE", None)
            try:
                hdfio.set_attr(fn, "FREE_CODE", "plt.plot(W['LOG_1']['DATA']['m'])\\n")
            except BlockingIOError:
                refused += 1
        except Exception as e:
            failures.append("%s: %s" % (type(e).__name__, e))
    print(json.dumps({"most": most, "loads": loads, "refused": refused, "failures": failures[:3],
                      "failed": len(failures)}), flush=True)
    """)


def test_looping_browsers_never_hold_the_run_up(root, server, tmp_path, monkeypatch):
    monkeypatch.setenv("XDG_CONFIG_HOME", str(tmp_path / "config"))
    fn = first_run(root, str(tmp_path / "runs"))
    hdfio.set_attr(fn, "FREE_CODE", "pass\n")  # the signing key exists before the loops start
    stop = str(tmp_path / "stop")
    loops = [subprocess.Popen([sys.executable, "-c", BROWSER_LOOP, fn, stop], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True) for _ in range(4)]
    try:
        time.sleep(1)  # the loops are under way
        took = timed_run(root)
    finally:
        open(stop, "w").close()
        outs = [p.communicate(timeout=60) for p in loops]
    assert root.DATA_FILE == fn and on_file(fn, "LOG_1") == EVERY_POINT
    assert took < 20
    seen = [json.loads(out) for out, _ in outs]
    assert all(s["loads"] > 0 and s["failed"] == 0 for s in seen), [s["failures"] for s in seen]
    # points reached the file while the run went on, not only at its end
    assert max(s["most"] for s in seen) >= len(EVERY_POINT) // 2


@pytest.mark.parametrize("where", ["this process", "another process"])
def test_a_held_h5py_handle_never_holds_the_run_up(root, server, tmp_path, where):
    """A notebook that left the run file open in h5py (with its default locking)."""
    fn = first_run(root, str(tmp_path / "runs"))
    if where == "this process":
        handle = h5py.File(fn, "r")
    else:
        handle = Holder(fn, "r")
    try:
        took = timed_run(root)
        assert on_file(fn, "LOG_1") == EVERY_POINT and took < 20
    finally:
        handle.close() if where == "this process" else handle.release()


# Takes a shared lock on argv[1], opened for reading: an flock (HDF5's own), or an fcntl read lock over the
# whole file, which conflicts with the write lock on the file that writers take.
HOLD_SHARED = textwrap.dedent("""
    import fcntl, sys
    f = open(sys.argv[1], "rb")
    if sys.argv[2] == "flock":
        fcntl.flock(f, fcntl.LOCK_SH)
    else:
        fcntl.lockf(f, fcntl.LOCK_SH)
    print("held", flush=True)
    sys.stdin.read()
    """)


@pytest.mark.parametrize("lock", ["flock", "fcntl"])
def test_another_user_holding_a_shared_lock_never_holds_the_run_up(lock, root, server):
    if os.geteuid() != 0:
        pytest.skip("only root can act as another user here")
    try:
        nobody = pwd.getpwnam("nobody")
    except KeyError:
        pytest.skip("no unprivileged user")
    if shutil.which("setpriv") is None:
        pytest.skip("no setpriv")
    top = tempfile.mkdtemp()
    try:
        os.chmod(top, 0o755)  # the other user reaches the 0644 run file, and may only read it
        fn = first_run(root, top)
        holder = subprocess.Popen(["setpriv", "--reuid=%d" % nobody.pw_uid, "--regid=%d" % nobody.pw_gid,
                                   "--clear-groups", "/usr/bin/python3", "-c", HOLD_SHARED, fn, lock],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            sel = selectors.DefaultSelector()
            sel.register(holder.stdout, selectors.EVENT_READ)
            assert sel.select(20) and holder.stdout.readline().strip() == "held", holder.stderr.read()
            tried = subprocess.run(["setpriv", "--reuid=%d" % nobody.pw_uid, "--regid=%d" % nobody.pw_gid,
                                    "--clear-groups", "/usr/bin/python3", "-c", "open(%r, 'r+b')" % fn],
                                   capture_output=True, text=True, timeout=20)
            assert "PermissionError" in tried.stderr  # that user may only read the file
            took = timed_run(root)
            assert on_file(fn, "LOG_1") == EVERY_POINT and took < 20
        finally:
            holder.stdin.close()
            holder.wait(20)
    finally:
        shutil.rmtree(top)


def test_a_notebook_writing_to_the_live_run_holds_its_writes_up_and_loses_nothing(root, server, tmp_path, capsys):
    """h5py opens the run file in "a" mode in another process from the 45th point of the run to the 62nd:
    the write that follows the 61st point (a run writes after points 1, 21, 41, 61, ...) is refused, and
    its points are written by the next one."""
    fn = first_run(root, str(tmp_path / "runs"))
    gets, holders = [], []

    def hold_across_a_write(req):
        if req.op == cm.OP.GET and req.d == ["dev-x"]:
            gets.append(req)
            if len(gets) == 2 * INNER + 5:
                holders.append(Holder(fn, "a"))
            elif len(gets) == 3 * INNER + 2:  # the write after the previous point was tried
                holders[0].release()

    server.hook = hold_across_a_write
    try:
        timed_run(root, delay=0.01)
    finally:
        for h in holders:
            h.release()
    assert holders and on_file(fn, "LOG_1") == EVERY_POINT
    assert "hdf5 file writing IO temporarily blocked" in capsys.readouterr().out


# whether the run folder was renamed meanwhile, the other writer: one of this package's kind (its write
# lock), h5py in "a" mode, or HDF5's lock taken whole by another user who may only read the 0644 file
STAYS_BLOCKED = [(False, "lock"), (True, "lock"), (False, "a"), (False, "flock")]


@pytest.mark.parametrize("moved, writer", STAYS_BLOCKED,
                         ids=["in place", "run folder renamed meanwhile", "h5py", "another user's HDF5 lock"])
def test_a_last_write_that_stays_blocked_ends_the_run_and_keeps_its_points(moved, writer, root, server, tmp_path,
                                                                           capsys):
    """Another writer that never lets go: the run ends in bounded time, saying where the points are. They
    are kept beside the data file in the folder the run holds, even when another folder took its name; the
    error then names the file where the folder is, and says it was moved."""
    user = another_user() if writer == "flock" else None
    fn = first_run(root, str(tmp_path / "runs"))
    folder = os.path.dirname(fn)
    holders = []
    gets = []

    def hold_in_the_second_line(req):
        if req.op == cm.OP.GET and req.d == ["dev-x"] and not holders:
            gets.append(req)
            if len(gets) == INNER + 5:
                holders.append(Holder(fn, writer, user=user))
                if moved:
                    os.rename(folder, folder + "_moved")
                    os.mkdir(folder)

    server.hook = hold_in_the_second_line
    root.base["o"] = sc.vol([0, 1])
    try:
        t0 = time.monotonic()
        with pytest.raises(BlockingIOError) as e:
            root.run("A")
        took = time.monotonic() - t0
    finally:
        for h in holders:
            h.release()
    held = folder + "_moved" if moved else folder
    kept_file = os.path.join(held, "DATA_UNWRITTEN_LOG_1.hdf5")
    written = on_file(os.path.join(held, "DATA.hdf5"), "LOG_1")
    kept = [int(x) for x in hdfio.load_data(kept_file, "LOG_1")["m"]]
    assert written + kept == [o * 100 + v for o in range(2) for v in range(INNER)] and kept
    assert os.listdir(folder) == [] or not moved
    assert str(e.value).startswith("%d complete points were not written: the data file '%s' stayed busy for "
                                   % (len(kept), fn))
    # the file as it is named when the error is made, where the run folder is then
    assert str(e.value).endswith("they are kept in '%s' (hdfio.load_data(that file, 'LOG_1') reads them)%s" % (
        kept_file, ": the run folder '%s' was moved to '%s' meanwhile" % (folder, held) if moved else ""))
    assert took < 15
    assert "hdf5 file writing IO temporarily blocked" in capsys.readouterr().out
    if user is not None:
        assert oct(os.stat(fn).st_mode & 0o777) == "0o644"
        assert "process %d of user %d" % (holders[0].proc.pid, user.pw_uid) in str(e.value.__cause__)
