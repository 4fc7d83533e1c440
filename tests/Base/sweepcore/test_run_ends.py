"""Every way out of a run keeps the points measured, and the root runs again."""
import asyncio
import gc
import json
import math
import os
import pwd
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import weakref

import h5py
import numpy as np
import pytest
import zmq

import Vexil.Base.sweepcore as sc
import Vexil.Utils.common as cm
import Vexil.Utils.hdfio as hdfio

TESTS = os.path.normpath(os.path.join(os.path.dirname(__file__), os.pardir, os.pardir))
if TESTS not in sys.path:
    sys.path.append(TESTS)
from file_holders import journal_of  # noqa: E402


def configure(root, tmp_path, values):
    """One sweep v, the setting dev-x = v, and the channel m reading dev-x back."""
    root.SAVE_PATH_MAJ = str(tmp_path)
    root.SAVE_PATH_MNR = "run"
    root.base.update({"v": sc.vol(values), "!dev-x": "$v"})
    root.POINT = {"m": "&dev-x"}


def answered(server):
    """The values of dev-x the server answered, in order."""
    return [a for req, a in server.replied if req.op == cm.OP.GET and req.d == ["dev-x"]]


def column(path, log, name):
    with h5py.File(path, "r") as f:
        return [int(x) for x in f[log]["DATA"][name][...]]


def second_run(root, server, values):
    server.hook = None
    root.base["v"] = sc.vol(values)
    root.run("A")
    return root.DATA_FILE, root.LOG_KEY


# Each way out runs a first run that ends early and a second run on the same
# root; it returns (file, log of the first run, file, log of the second run).

def failing_point_expression(root, server, tmp_path):
    configure(root, tmp_path, [1, 2, 3, 4, 5, 6, 7])
    root.base["!dev-x"] = "1/0 if $v == 4 else $v"
    root.CHUNK_SIZE = 3
    with pytest.raises(Exception, match="division by zero"):
        root.run("N", mode="A")
    first = root.DATA_FILE, root.LOG_KEY
    root.base["!dev-x"] = "$v"
    return first + second_run(root, server, [-1, -2, -3])


def refused_ahead_setting(root, server, tmp_path):
    configure(root, tmp_path, [1, 2, 3, 4, 5, 6, 7])
    root.base["!dev-aw"] = "$v * 10"
    root.AHEAD = [["!dev-aw", "!dev-arm"]]
    root.CHUNK_SIZE = 3
    server.hook = lambda req: ("SOME OPERATION FAILED" if req.op == cm.OP.SET and req.d.get("dev-aw") == 50
                               else None)
    with pytest.raises(ValueError, match="SOME OPERATION FAILED"):
        root.run("N", mode="A")
    return (root.DATA_FILE, root.LOG_KEY) + second_run(root, server, [-1, -2, -3])


def failing_read_after_ahead_pass(root, server, tmp_path):
    configure(root, tmp_path, [1, 2, 3, 4, 5, 6, 7])
    root.CHUNK_SIZE = 3
    root.AFF = ["dev-arm"]
    reads = []

    def hook(req):
        if req.op == cm.OP.GET and req.d == ["dev-arm"]:
            reads.append(req)
            if len(reads) == 2:
                return cm.ERROR("the arm read failed")

    server.hook = hook
    with pytest.raises(AssertionError, match="the arm read failed"):
        root.run("N", mode="A")
    return (root.DATA_FILE, root.LOG_KEY) + second_run(root, server, [-1, -2, -3])


def system_exit_in_a_channel(root, server, tmp_path):
    configure(root, tmp_path, [1, 2, 3, 4, 5])
    # m has read point 3 when this channel ends the run: point 3 is half measured
    root.POINT["halt"] = "__import__('sys').exit(3) if root.Temp['!dev-x'] == 3 else 0"
    with pytest.raises(SystemExit):
        root.run("N")
    first = root.DATA_FILE, root.LOG_KEY
    del root.POINT["halt"]
    return first + second_run(root, server, [-1, -2, -3])


SIGINT_SCRIPT = textwrap.dedent("""
    import json, sys
    import Vexil.Base.sweepcore as sc
    addr, folder = sys.argv[1:]
    r = sc.Root(addr, TIMEOUT=5000)
    r.SAVE_PATH_MAJ, r.SAVE_PATH_MNR = folder, "run"
    r.base.update({"v": sc.vol(list(range(100))), "!dev-x": "$v"})
    r.POINT = {"m": "&dev-x"}
    quiet = lambda root, st: root.run_action(st, False, sc.quiet_bar_replace)
    try:
        r.run("N", action=quiet)
        outcome = "finished"
    except KeyboardInterrupt:
        outcome = "KeyboardInterrupt"
    first = [r.DATA_FILE, r.LOG_KEY]
    r.base["v"] = sc.vol([-1, -2, -3])
    r.run("A", action=quiet)
    print(json.dumps({"outcome": outcome, "first": first, "second": [r.DATA_FILE, r.LOG_KEY]}))
""")


def ctrl_c(root, server, tmp_path):
    def slow_device(req):
        if req.op == cm.OP.GET:
            time.sleep(0.03)  # a point takes about 30 ms, nearly all of it in the read

    server.hook = slow_device
    p = subprocess.Popen([sys.executable, "-c", SIGINT_SCRIPT, server.addr, str(tmp_path)],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 30
        while len(answered(server)) < 20 and time.monotonic() < deadline and p.poll() is None:
            time.sleep(0.01)
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=60)
    finally:
        p.kill()
    assert p.returncode == 0, err
    report = json.loads(out.splitlines()[-1])
    assert report["outcome"] == "KeyboardInterrupt"
    return tuple(report["first"] + report["second"])


# way out, how many answered points the file may miss: those of the point in progress
WAYS_OUT = [
    (ctrl_c, (0, 1)),
    (failing_point_expression, (0,)),
    (refused_ahead_setting, (0,)),
    (failing_read_after_ahead_pass, (0,)),
    (system_exit_in_a_channel, (1,)),
]


@pytest.mark.parametrize("way_out, in_progress", WAYS_OUT, ids=[w.__name__ for w, _ in WAYS_OUT])
def test_a_run_that_ends_early_keeps_its_points(way_out, in_progress, root, server, tmp_path):
    path, log, path2, log2 = way_out(root, server, tmp_path)
    device = [x for x in answered(server) if x >= 0]  # the first run's points
    kept = column(path, log, "m")
    assert len(device) - len(kept) in in_progress and kept == device[:len(kept)]
    assert column(path, log, "v") == kept  # every channel holds the same complete points
    assert len(kept) >= 2  # the first write came after point 0 alone: the others were kept on the way out
    assert column(path2, log2, "m") == [-1, -2, -3] == column(path2, log2, "v")


def chain_of(exc):
    chain = []
    while exc is not None and exc not in chain:
        chain.append(exc)
        exc = exc.__cause__ or exc.__context__
    return chain


def writes_fail_after_the_first(root, tmp_path, monkeypatch, error):
    """A run of five points that fails at point 4, whose data writes into its data file after the first
    (point 1 alone) raise `error`; returns the list of those write calls."""
    configure(root, tmp_path, [1, 2, 3, 4, 5])
    root.base["!dev-x"] = "1/0 if $v == 4 else $v"
    real, calls = hdfio.data_write, []

    def data_write(*args):
        if not os.path.samefile(args[0], root.DATA_FILE):
            return real(*args)  # the points kept in a file of their own
        calls.append(args)
        if len(calls) > 1:
            raise error
        real(*args)

    monkeypatch.setattr(hdfio, "data_write", data_write)
    return calls


def test_a_failing_write_on_the_way_out_is_chained_and_its_points_kept(root, server, tmp_path, monkeypatch):
    calls = writes_fail_after_the_first(root, tmp_path, monkeypatch, OSError("disk full"))
    with pytest.raises(Exception, match="division by zero") as e:
        root.run("N")
    kept = os.path.join(os.path.dirname(root.DATA_FILE), "DATA_UNWRITTEN_%s.hdf5" % root.LOG_KEY)
    told = [str(x) for x in chain_of(e.value) if isinstance(x, OSError)]
    assert told == ["2 complete points were not written: the data file '%s' could not be written (disk full); "
                    "they are kept in '%s' (hdfio.load_data(that file, '%s') reads them)"
                    % (root.DATA_FILE, kept, root.LOG_KEY), "disk full"]
    assert len(calls) == 2 and column(root.DATA_FILE, root.LOG_KEY, "m") == [1]
    assert column(kept, root.LOG_KEY, "m") == [2, 3]


@pytest.mark.parametrize("when", ["before", "meanwhile"])
def test_points_kept_never_take_the_place_of_what_stands_under_their_name(when, root, server, tmp_path,
                                                                         monkeypatch):
    """Names taken before the points are kept, or while their file is being written (a file, a link that
    leads nowhere), are passed by: the points go to the next free name, and what stood there stays."""
    calls = writes_fail_after_the_first(root, tmp_path, monkeypatch, OSError("disk full"))
    taken = []

    def take_names():
        if not taken:
            taken.append(os.path.dirname(root.DATA_FILE))
            with open(os.path.join(taken[0], "DATA_UNWRITTEN_LOG_0.hdf5"), "wb") as f:
                f.write(b"not points")
            os.symlink("nowhere", os.path.join(taken[0], "DATA_UNWRITTEN_LOG_0_1.hdf5"))

    data_write, create_basic = hdfio.data_write, hdfio.create_basic

    def failing_write(*args):  # as the data file's write that fails begins
        if calls and os.path.samefile(args[0], root.DATA_FILE):
            take_names()
        return data_write(*args)

    def making(*args):  # as the file of the points kept is made
        if os.path.basename(args[0]) != "DATA.hdf5":
            take_names()
        return create_basic(*args)

    monkeypatch.setattr(hdfio, *(("data_write", failing_write) if when == "before" else ("create_basic", making)))
    with pytest.raises(Exception, match="division by zero") as e:
        root.run("N")
    kept = os.path.join(taken[0], "DATA_UNWRITTEN_LOG_0_2.hdf5")
    assert str([x for x in chain_of(e.value) if isinstance(x, OSError)][0]).endswith(
        "they are kept in '%s' (hdfio.load_data(that file, 'LOG_0') reads them)" % kept)
    assert column(kept, "LOG_0", "m") == [2, 3]
    assert open(os.path.join(taken[0], "DATA_UNWRITTEN_LOG_0.hdf5"), "rb").read() == b"not points"
    assert os.readlink(os.path.join(taken[0], "DATA_UNWRITTEN_LOG_0_1.hdf5")) == "nowhere"
    assert sorted(n for n in os.listdir(taken[0]) if "UNWRITTEN" in n) == [
        "DATA_UNWRITTEN_LOG_0.hdf5", "DATA_UNWRITTEN_LOG_0_1.hdf5", "DATA_UNWRITTEN_LOG_0_2.hdf5"]


def lock_file_made_a_folder(root, tmp_path):
    """The writer's lock of the data file cannot be had: a folder took its journal's name (removed again through
    the run folder, wherever that went meanwhile)."""
    lock = journal_of(root.DATA_FILE)
    if os.path.lexists(lock):
        os.remove(lock)
    os.mkdir(lock)
    folder = os.open(os.path.dirname(lock), os.O_RDONLY | os.O_DIRECTORY)

    def undo():
        try:
            os.rmdir(os.path.basename(lock), dir_fd=folder)
        finally:
            os.close(folder)
    return undo


def hdf5_writes_refused(root, tmp_path):
    """No data file can be written at all: every write of one is refused."""
    calls = {name: getattr(hdfio, name) for name in ("create_basic", "data_write")}

    def refused(*args, **kwargs):
        raise PermissionError(13, "no data file can be written")

    for name in calls:
        setattr(hdfio, name, refused)
    return lambda: [setattr(hdfio, name, call) for name, call in calls.items()]


def run_folder_removed(root, tmp_path):
    shutil.rmtree(os.path.dirname(root.DATA_FILE))


def run_and_working_folder_removed(root, tmp_path):
    shutil.rmtree(os.path.dirname(root.DATA_FILE))
    os.rmdir(tmp_path / "work")


def run_folder_removed_during_a_write(root, tmp_path):
    """The next write returns, but its run folder was removed before it ended: its points are in no file."""
    data_write = hdfio.data_write

    def write_then_remove(*args, **kwargs):
        data_write(*args, **kwargs)
        hdfio.data_write = data_write
        shutil.rmtree(os.path.dirname(root.DATA_FILE))

    hdfio.data_write = write_then_remove
    return lambda: setattr(hdfio, "data_write", data_write)


def lock_file_made_a_folder_and_the_working_folder_opened_to_others(root, tmp_path):
    """As lock_file_made_a_folder; the working folder, a place tried only after the run folder, is passed over
    when its turn comes."""
    os.chmod(tmp_path / "work", 0o777)
    return lock_file_made_a_folder(root, tmp_path)


def run_folder_removed_and_the_temporary_folder_opened_to_others(root, tmp_path):
    os.chmod(tmp_path / "temp", 0o777)
    run_folder_removed(root, tmp_path)


# what stops the run's writes at point 3, where the points are kept and in what form, the error raised, the
# places whose data file failed the same way before (a place whose turn never came is never named)
WRITE_STOPPERS = [
    (lock_file_made_a_folder, "run", ".hdf5", OSError, []),
    (lock_file_made_a_folder_and_the_working_folder_opened_to_others, "run", ".hdf5", OSError, []),
    (run_folder_removed_and_the_temporary_folder_opened_to_others, "work", ".hdf5", FileNotFoundError, ["run"]),
    (hdf5_writes_refused, "run", ".npz", PermissionError, ["run", "work", "temp"]),
    (run_folder_removed, "work", ".hdf5", FileNotFoundError, ["run"]),
    (run_folder_removed_during_a_write, "work", ".hdf5", FileNotFoundError, ["run"]),
    (run_and_working_folder_removed, "temp", ".hdf5", FileNotFoundError, ["run"]),
]


def kept_column(path, log, name):
    if path.endswith(".npz"):
        return [int(x) for x in np.load(path)[name]]
    return column(path, log, name)


def writes_stopped_at_point_3(stop_writes, raised, root, server, tmp_path, monkeypatch):
    """Runs the configured root, its writes stopped by `stop_writes` at point 3, in a working folder "work" and
    with the temporary folder "temp"; returns the error, the points not written to the data file, and the
    folder of each place where they may be kept."""
    (tmp_path / "work").mkdir()
    (tmp_path / "temp").mkdir()
    monkeypatch.chdir(tmp_path / "work")
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path / "temp"))
    on_file_before, undo = [], []

    def stop_at_point_3(req):
        if req.op == cm.OP.GET and len(answered(server)) == 2 and not on_file_before:
            on_file_before.extend(column(root.DATA_FILE, root.LOG_KEY, "v"))
            undo.append(stop_writes(root, tmp_path))

    server.hook = stop_at_point_3
    try:
        with pytest.raises(raised) as e:
            root.run("N", action=lambda r, st: r.run_action(st, False, sc.quiet_bar_replace))
    finally:
        for u in undo:
            u and u()
    lost = answered(server)[len(on_file_before):]
    assert on_file_before and lost
    assert str(e.value).startswith("%d complete points were not written: the data file '%s' could not be written ("
                                   % (len(lost), root.DATA_FILE))
    return e.value, lost, {"run": os.path.dirname(root.DATA_FILE), "work": str(tmp_path / "work"),
                           "temp": str(tmp_path / "temp")}


@pytest.mark.parametrize("stop_writes, kept_in, ending, raised, failed_before", WRITE_STOPPERS,
                         ids=[w[0].__name__ for w in WRITE_STOPPERS])
def test_a_write_stopped_for_any_reason_keeps_its_points_where_the_error_says(
        stop_writes, kept_in, ending, raised, failed_before, root, server, tmp_path, monkeypatch):
    configure(root, tmp_path, list(range(1, 9)))
    e, lost, folders = writes_stopped_at_point_3(stop_writes, raised, root, server, tmp_path, monkeypatch)
    kept = os.path.join(folders[kept_in], "DATA_UNWRITTEN_%s%s" % (root.LOG_KEY, ending))
    # The places tried before are named once each, and the data file's cause is not said again for them.
    reader = ("numpy.load(that file) reads them, an array per channel" if ending == ".npz" else
              "hdfio.load_data(that file, '%s') reads them" % root.LOG_KEY)
    before = ", ".join("'%s'" % os.path.join(folders[f], "DATA_UNWRITTEN_%s.hdf5" % root.LOG_KEY)
                       for f in failed_before)
    assert str(e).endswith("; they are kept in '%s' (%s)" % (kept, reader) +
                           ("; before that, %s failed the same way" % before if before else ""))
    assert kept_column(kept, root.LOG_KEY, "m") == lost == kept_column(kept, root.LOG_KEY, "v")
    if kept_in == "temp":
        assert os.stat(kept).st_mode & 0o777 == 0o600
    # The tries that failed left nothing behind, under any name.
    made = {f: sorted(n for n in os.listdir(folders[f]) if "UNWRITTEN" in n)
            for f in folders if os.path.isdir(folders[f])}
    assert made == {f: [os.path.basename(kept)] if f == kept_in else [] for f in made}


# Where the points go, the form, and where the process that keeps them is killed: before or after a step of
# making the file (hdfio's create_basic and data_write; a member of the archive, the archive's close).
KILLED_WHILE_KEEPING = [
    ("run", ".hdf5", "before create_basic"),
    ("run", ".hdf5", "after create_basic"),
    ("run", ".hdf5", "after data_write"),
    ("temp", ".hdf5", "after create_basic"),
    ("run", ".npz", "after the first member"),
    ("run", ".npz", "after the archive's close"),
]

# A run in a working folder argv[3] of five points on the server argv[1], in argv[2]/run, that fails at point 4
# and whose data writes after the first (point 1 alone) fail: points 2 and 3 are kept. Kept as argv[4] (".npz":
# no data file can be made anywhere), in argv[5] ("temp": the run and the working folder are removed as the
# writes fail), and killed at argv[6].
KILLED_KEEPER = textwrap.dedent("""
    import os, shutil, signal, sys, zipfile
    import numpy as np
    import Vexil.Base.sweepcore as sc
    import Vexil.Utils.hdfio as hdfio
    addr, folder, work, ending, where, step = sys.argv[1:]
    os.chdir(work)
    r = sc.Root(addr, TIMEOUT=5000)
    r.SAVE_PATH_MAJ, r.SAVE_PATH_MNR = folder, "run"
    r.base.update({"v": sc.vol([1, 2, 3, 4, 5]), "!dev-x": "1/0 if $v == 4 else $v"})
    r.POINT = {"m": "&dev-x"}

    def kill_at(at):
        if at == step:
            os.kill(os.getpid(), signal.SIGKILL)

    def kept(path):  # any file but the run's own data file, whatever path the run gives it
        if os.path.basename(os.fsdecode(path)) == "DATA.hdf5":
            return False
        try:
            return not os.path.samefile(path, r.DATA_FILE)
        except OSError:
            return True

    create_basic, data_write, writes = hdfio.create_basic, hdfio.data_write, []

    def creating(path, *args):
        if kept(path):
            if ending == ".npz":
                raise OSError("no data file can be made")
            kill_at("before create_basic")
        create_basic(path, *args)
        if kept(path):
            kill_at("after create_basic")

    def writing(path, *args):
        if kept(path):
            data_write(path, *args)
            return kill_at("after data_write")
        writes.append(path)
        if len(writes) > 1:
            if where == "temp":
                shutil.rmtree(os.path.join(folder, "run"))
                os.rmdir(work)
            raise OSError("disk full")
        data_write(path, *args)

    hdfio.create_basic, hdfio.data_write = creating, writing
    write_array, close = np.lib.format.write_array, zipfile.ZipFile.close

    def member(*args, **kwargs):
        write_array(*args, **kwargs)
        kill_at("after the first member")

    def closing(archive):
        close(archive)
        kill_at("after the archive's close")

    np.lib.format.write_array, zipfile.ZipFile.close = member, closing
    r.run("N", action=lambda root, st: root.run_action(st, False, sc.quiet_bar_replace))
""")


@pytest.mark.parametrize("where, ending, step", KILLED_WHILE_KEEPING, ids=[" ".join(k) for k in KILLED_WHILE_KEEPING])
def test_a_process_killed_while_it_keeps_points_leaves_them_whole_or_under_no_name(where, ending, step,
                                                                                     server, tmp_path):
    """The file of points kept has its name only while it is whole: a kill at any step leaves no file under
    that name half made (empty, with empty name tables, an archive cut short) in any place; what it leaves
    in the temporary folder is readable by the user alone."""
    (tmp_path / "work").mkdir()
    (tmp_path / "temp").mkdir()
    done = subprocess.run([sys.executable, "-c", KILLED_KEEPER, server.addr, str(tmp_path), str(tmp_path / "work"),
                           ending, where, step], env=dict(os.environ, TMPDIR=str(tmp_path / "temp")),
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == -signal.SIGKILL, done.stderr
    assert answered(server) == [1, 2, 3]
    folders = [tmp_path / "run", tmp_path / "work", tmp_path / "temp"]
    left = {f: sorted(n for n in os.listdir(f) if "UNWRITTEN" in n) for f in folders if f.is_dir()}
    assert left[tmp_path / where], left  # killed as it kept them there
    for folder, names in left.items():
        for name in names:
            if not name.startswith("."):
                assert kept_column(str(folder / name), "LOG_0", "m") == [2, 3], name
            if folder.name == "temp":
                assert os.stat(folder / name).st_mode & 0o077 == 0, name



# the folder the run folder moves into at point 3 (its mode, and whether it is another user's), and whether the
# points are then kept beside the run, where it went
MOVED_RUN_FOLDERS = {
    "into a folder of the user's": (0o755, False, True),
    "into a folder others may write, with the sticky bit": (0o1777, False, True),
    "into a folder others may write": (0o777, False, False),
    "into another user's folder with the sticky bit": (0o1777, True, False),
}


@pytest.mark.parametrize("mode, theirs, beside", MOVED_RUN_FOLDERS.values(), ids=MOVED_RUN_FOLDERS.keys())
def test_a_moved_run_folder_is_judged_where_it_went(mode, theirs, beside, root, server, tmp_path, monkeypatch):
    """The live run folder moves below another folder, and the writes stop (the lock of its data file cannot be
    had): beside the run, the points are kept only where nobody else can rename entries of any folder on the way;
    else the run folder is passed over as any such place is, and they go to the working folder."""
    if theirs and os.geteuid() != 0:
        pytest.skip("another user's folder is made only where the tests run as root")
    into = tmp_path / "into"

    def move_the_run_folder(root, tmp_path):
        undo = lock_file_made_a_folder(root, tmp_path)
        into.mkdir()
        os.rename(os.path.dirname(root.DATA_FILE), into / "iv")
        os.chmod(into, mode)
        if theirs:
            os.chown(into, 65534, 65534)
        return undo

    configure(root, tmp_path, list(range(1, 9)))
    e, lost, folders = writes_stopped_at_point_3(move_the_run_folder, OSError, root, server, tmp_path, monkeypatch)
    name = "DATA_UNWRITTEN_%s.hdf5" % root.LOG_KEY
    kept = os.path.join(into / "iv" if beside else folders["work"], name)
    told = "; they are kept in '%s' (hdfio.load_data(that file, '%s') reads them)" % (kept, root.LOG_KEY)
    moved = ": the run folder '%s' was moved to '%s' meanwhile" % (folders["run"], into / "iv")
    if beside:
        assert str(e).endswith(told + moved)
    else:
        try:
            owner = "user 65534 (%s)" % pwd.getpwuid(65534).pw_name
        except KeyError:
            owner = "user 65534"
        why = "belongs to %s, not to you" % owner if theirs else "can be written by others (mode 0777) without the sticky bit"
        assert str(e).endswith(told + "; before that, passed over: the folder '%s' on the way to the run folder %s%s"
                               % (into, why, moved))
        assert name not in os.listdir(into / "iv")
    assert kept_column(kept, root.LOG_KEY, "m") == lost

def test_a_run_folder_unmounted_meanwhile_is_passed_over(root, server, tmp_path, monkeypatch):
    """The file system of the live run folder is unmounted (lazily: the run still holds the folder), and the writes
    stop: no path leads to the folder any more, so the points go to the working folder, where they can be found."""
    if os.geteuid() != 0:
        pytest.skip("a file system is mounted only where the tests run as root")
    disk = tmp_path / "disk"
    disk.mkdir()
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", str(disk)], capture_output=True).returncode:
        pytest.skip("tmpfs cannot be mounted here")

    def unmount(root, tmp_path):
        undo = lock_file_made_a_folder(root, tmp_path)
        subprocess.run(["umount", "-l", str(disk)], check=True)
        return undo

    configure(root, disk, list(range(1, 9)))
    try:
        e, lost, folders = writes_stopped_at_point_3(unmount, OSError, root, server, tmp_path, monkeypatch)
    finally:
        subprocess.run(["umount", "-l", str(disk)], capture_output=True)  # still mounted where the run ended sooner
    kept = os.path.join(folders["work"], "DATA_UNWRITTEN_%s.hdf5" % root.LOG_KEY)
    assert str(e).endswith("; they are kept in '%s' (hdfio.load_data(that file, '%s') reads them); before that, "
                           "passed over: the run folder '%s' was moved or unmounted meanwhile, and no path leads to it"
                           % (kept, root.LOG_KEY, folders["run"]))
    assert kept_column(kept, root.LOG_KEY, "m") == lost

# channel names, the archive's members: each as numpy.savez names a keyword's, unless numpy.load would then find
# another channel's points under a name
NUMPY_MEMBERS = [
    (["file"], ["file.npy", "v.npy"]),
    (["allow_pickle"], ["allow_pickle.npy", "v.npy"]),
    (["args"], ["args.npy", "v.npy"]),
    (["a/b"], ["a/b.npy", "v.npy"]),
    (["\u00b5-\u00e9t\u00e9"], ["\u00b5-\u00e9t\u00e9.npy", "v.npy"]),
    (["a.npy.npy"], ["a.npy.npy.npy", "v.npy"]),
    (["a", "a.npy"], ["a", "a.npy.npy", "v.npy"]),
    (["a.npy", "a"], ["a", "a.npy.npy", "v.npy"]),
    (["a", "a.npy", "a.npy.npy"], ["a", "a.npy", "a.npy.npy.npy", "v.npy"]),
    (["v.npy"], ["v", "v.npy.npy"]),
]


@pytest.mark.parametrize("names, members", NUMPY_MEMBERS, ids=[" ".join(n) for n, _ in NUMPY_MEMBERS])
def test_the_numpy_file_gives_each_channel_its_own_points_by_name(names, members, root, server, tmp_path,
                                                                  monkeypatch):
    configure(root, tmp_path, list(range(1, 9)))
    # the first channel reads dev-x (one read a point, as the stop counts them), the others are scaled sweep values
    root.POINT = {name: "%s * %d" % ("$v" if i else "&dev-x", 10 ** (i + 1)) for i, name in enumerate(names)}
    e, lost, folders = writes_stopped_at_point_3(hdf5_writes_refused, PermissionError, root, server,
                                                 tmp_path, monkeypatch)
    kept = os.path.join(folders["run"], "DATA_UNWRITTEN_%s.npz" % root.LOG_KEY)
    assert "they are kept in '%s' (" % kept in str(e)
    with np.load(kept) as arrays:
        assert sorted(arrays.zip.namelist()) == sorted(members)
        assert {name: [int(x) for x in arrays[name]] for name in names + ["v"]} == dict(
            {name: [x * 10 ** (i + 1) for x in lost] for i, name in enumerate(names)}, v=lost)


# another process holds the file when the run fails at point 4: released after
# a while, kept, or kept until a second Ctrl+C ends the wait
BUSY_WAYS_OUT = [
    # release after, SIGINT after, error raised, points kept, points told as lost
    (0.6, None, Exception, [1, 2, 3], None),
    (None, None, Exception, [1], 2),
    (None, 0.5, KeyboardInterrupt, [1], 2),
]


@pytest.mark.parametrize("release_after, interrupt_after, raised, kept, lost", BUSY_WAYS_OUT,
                         ids=["released", "kept busy", "second ctrl-c"])
def test_the_way_out_waits_for_a_busy_file(release_after, interrupt_after, raised, kept, lost,
                                           root, server, tmp_path):
    from file_holders import Holder
    configure(root, tmp_path, [1, 2, 3, 4, 5])
    root.base["!dev-x"] = "1/0 if $v == 4 else $v"
    holders, timers = [], []

    def hold_at_point_3(req):
        if req.op == cm.OP.GET and len(answered(server)) == 2:  # the read of point 3
            holders.append(Holder(root.DATA_FILE, "lock"))
            if release_after is not None:
                timers.append(threading.Timer(release_after, holders[0].release))
            if interrupt_after is not None:
                timers.append(threading.Timer(interrupt_after, signal.pthread_kill,
                                              (threading.main_thread().ident, signal.SIGINT)))
            for t in timers:
                t.start()

    server.hook = hold_at_point_3
    try:
        t0 = time.monotonic()
        with pytest.raises(raised) as e:
            root.run("N", action=lambda r, st: r.run_action(st, False, sc.quiet_bar_replace))
        took = time.monotonic() - t0
    finally:
        for t in timers:
            t.join(10)
        for h in holders:
            h.release()
    told = [str(x) for x in chain_of(e.value) if isinstance(x, BlockingIOError)]
    if lost is None:
        assert told == []
    else:
        assert told[0].startswith("%d complete points were not written: the data file '%s' stayed busy for "
                                  % (lost, root.DATA_FILE))
    assert any("division by zero" in str(x) for x in chain_of(e.value))
    assert took < (2 if interrupt_after else 4)
    assert column(root.DATA_FILE, root.LOG_KEY, "m") == kept


def test_a_data_file_missing_on_the_way_out_is_told_as_missing(root, server, tmp_path, monkeypatch):
    writes_fail_after_the_first(root, tmp_path, monkeypatch, FileExistsError("not there"))
    with pytest.raises(Exception, match="division by zero") as e:
        root.run("N", action=lambda r, st: r.run_action(st, False, sc.quiet_bar_replace))
    told = [str(x) for x in chain_of(e.value) if isinstance(x, FileExistsError)]
    assert told[0].startswith("2 complete points were not written: the data file '%s' was missing for "
                              % root.DATA_FILE)
    assert column(root.DATA_FILE, root.LOG_KEY, "m") == [1]


# A run's writes told on stdout: how many points each write placed.
REPORTED_WRITES = textwrap.dedent("""
    import sys
    import Vexil.Base.sweepcore as sc
    import Vexil.Utils.hdfio as hdfio

    class Reporting:
        \"\"\"hdfio, telling on stdout how many points each write of the run placed.\"\"\"
        def __getattr__(self, name):
            return getattr(hdfio, name)

        def data_write(self, fn, chunk, names, log):
            hdfio.data_write(fn, chunk, names, log)
            print("wrote", len(chunk[0]), flush=True)

    sc.hdfio = Reporting()
""")

SLOW_SWEEP = REPORTED_WRITES + textwrap.dedent("""
    addr, folder = sys.argv[1:]
    r = sc.Root(addr, TIMEOUT=5000)
    r.SAVE_PATH_MAJ, r.SAVE_PATH_MNR = folder, "run"
    r.base.update({"v": sc.vol(list(range(200))), "!dev-x": "$v"})
    r.POINT = {"m": "&dev-x"}
    r.run("N", action=lambda root, st: root.run_action(st, False, sc.quiet_bar_replace))
""")

# The simulated device answers a point in DEVICE_SECONDS at the soonest,
# however busy the machine: between two writes, WRITE_TIME apart, the run
# measures at most WRITE_TIME / DEVICE_SECONDS points (one more for rounding),
# however much a load slows it down.
DEVICE_SECONDS = 0.1
DEFAULT_WRITE_TIME = sc.WRITE_TIME  # as the module binds it
MOST_POINTS_BETWEEN_WRITES = round(DEFAULT_WRITE_TIME / DEVICE_SECONDS) + 1


@pytest.mark.parametrize("sig", [signal.SIGKILL, signal.SIGTERM], ids=["SIGKILL", "SIGTERM"])
def test_a_killed_run_lost_only_its_last_seconds(sig, server, tmp_path):
    # One sweep line of 200 points at about 10 points a second: the write
    # interval in points alone would write point 0 and then nothing for 20 s.
    # Judged in points, against what the run reported writing, so that a
    # loaded machine's slow turns change nothing.
    def slow_device(req):
        if req.op == cm.OP.GET:
            time.sleep(DEVICE_SECONDS)

    server.hook = slow_device
    p = subprocess.Popen([sys.executable, "-c", SLOW_SWEEP, server.addr, str(tmp_path)],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 60
        while len(answered(server)) < 50 and time.monotonic() < deadline and p.poll() is None:
            time.sleep(0.01)
        p.send_signal(sig)
        out, err = p.communicate(timeout=30)
    finally:
        p.kill()
    assert p.returncode == -sig, err
    measured = answered(server)
    writes = [int(line.split()[1]) for line in out.splitlines() if line.startswith("wrote ")]
    kept = column(tmp_path / "run" / "DATA.hdf5", "LOG_0", "m")
    assert len(measured) >= 50
    # The run wrote while the line went on, a few seconds' points each time,
    # and everything it reported writing is on file, in order.
    assert len(writes) >= 2 and max(writes) <= MOST_POINTS_BETWEEN_WRITES
    assert len(kept) >= sum(writes) and kept == measured[:len(kept)]
    # Lost: at most the points since the last write, and the one in flight.
    assert len(measured) - len(kept) <= MOST_POINTS_BETWEEN_WRITES + 1


PAUSED_RUN = REPORTED_WRITES + textwrap.dedent("""
    addr, folder, write_time = sys.argv[1:]
    sc.PAUSE_TIME, sc.WRITE_TIME = 0.05, eval(write_time)
    r = sc.Root(addr, TIMEOUT=5000)
    r.SAVE_PATH_MAJ, r.SAVE_PATH_MNR = folder, "run"
    r.base.update({"v": sc.vol(list(range(100))), "!dev-x": "$v"})
    # The run pauses itself after point 5; nothing ends the pause.
    r.POINT = {"m": "&dev-x", "paused": "(root.pause(), 1)[1] if root.Temp['!dev-x'] == 5 else 0"}
    r.run("N", action=lambda root, st: root.run_action(st, False, sc.quiet_bar_replace))
""")


# How the pause begins, WRITE_TIME in the run's process, and how many "pausing" lines (ten looks each, each
# look at least PAUSE_TIME, 0.05 s) the pause goes on once the file is free before the run is killed.
# Written as it begins: no time bound, and a write interval of 10 points or more, so that only the pause
# writes points 1-5. Busy as it begins: another process holds the file from the read of point 5 for ten
# looks of the pause; once it lets go, the points are written while the pause lasts: within WRITE_TIME
# (0.3 s, six looks), or without a time bound within the module's default interval (2 s, forty looks).
PAUSES = {
    "written as the pause begins": (False, "None", 2),
    "busy as the pause begins": (True, "0.3", 2),
    "busy as the pause begins, no time bound": (True, "None", math.ceil(DEFAULT_WRITE_TIME / 0.05 / 10) + 1),
}


@pytest.mark.parametrize("busy, write_time, lines", PAUSES.values(), ids=PAUSES.keys())
def test_a_run_killed_while_paused_loses_nothing_measured_before(busy, write_time, lines, server, tmp_path):
    from file_holders import Holder
    holders = []

    def hold_at_point_5(req):
        if busy and req.op == cm.OP.GET and len(answered(server)) == 5 and not holders:
            holders.append(Holder(tmp_path / "run" / "DATA.hdf5", "lock"))

    server.hook = hold_at_point_5
    p = subprocess.Popen([sys.executable, "-u", "-c", PAUSED_RUN, server.addr, str(tmp_path), write_time],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    bound = threading.Timer(60, p.kill)
    bound.start()
    try:
        looks = 0
        for line in p.stdout:
            if line.strip() != "pausing":
                continue
            if holders:
                holders.pop().release()
                continue
            looks += 1
            if looks == lines:
                break
        p.kill()  # SIGKILL
        err = p.communicate(timeout=30)[1]
    finally:
        bound.cancel()
        p.kill()
        for h in holders:
            h.release()
    assert looks == lines, err
    measured = answered(server)
    assert measured == list(range(6)) and column(tmp_path / "run" / "DATA.hdf5", "LOG_0", "m") == measured


def test_a_failed_run_in_the_worker_thread_is_raised_by_stop_once(server, tmp_path):
    refuse_2 = lambda req: "SOME OPERATION FAILED" if req.op == cm.OP.SET and req.d.get("dev-x") == 2 else None
    quiet = lambda r, st: r.run_action(st, False, sc.quiet_bar_replace)
    unraisable, ended, last = [], [], []
    # The threads' ends kept as their types; the last one itself only until it is compared: its traceback
    # holds the worker's frames, and they the root.
    hooks = sys.unraisablehook, threading.excepthook
    sys.unraisablehook = unraisable.append
    threading.excepthook = lambda args: (ended.append(args.exc_type), last.append(args.exc_value))
    try:
        for stopped in (True, False):
            root = sc.Root(server.addr, TIMEOUT=3000)
            configure(root, tmp_path, [1, 2, 3])
            server.hook = None
            root.run("N", block=False, action=quiet)
            root.stop()  # a run that went well
            server.hook = refuse_2
            root.run("N", block=False, action=quiet)
            root.th.join(30)
            if stopped:
                with pytest.raises(ValueError) as e:
                    root.stop()
                assert e.value is last[0] and "SOME OPERATION FAILED" in str(e.value)
                assert e.value.__notes__ == [ENDED_THE_RUN]
                del e  # its traceback holds the worker's frames, and they the root
                root.stop()  # told once
            last.clear()
            root.__socket__.close(0)
            freed = weakref.ref(root)
            del root  # never stopped: its end stays silent
            gc.collect()
            assert freed() is None  # so its end has come
    finally:
        sys.unraisablehook, threading.excepthook = hooks
    assert unraisable == [] and ended == [ValueError, ValueError]


ENDED_THE_RUN = "it ended the run in the root's worker thread"


class Halt(BaseException):
    """An end of a script's own that takes no single message."""

    def __init__(self, why, code):
        super().__init__(why, code)


class Cancelled(BaseException):
    """A cancellation that only its own machinery makes: it has no public constructor."""

    def __new__(cls, *args):
        raise TypeError("Cancelled cannot be made directly")


class Unsayable(Exception):
    def __str__(self):
        raise RuntimeError("no text")


class QuietExit(SystemExit):
    def __str__(self):
        raise RuntimeError("no text")


def throw(exc):
    raise exc


# Ends of a run in the worker thread: what a helper the channel calls raises at point 3 (a factory of it), and
# the code of a SystemExit that stop() raises. The threading module's hook prints the tracebacks of all but
# SystemExit (pytest's here).
RUN_ENDS = {
    "a helper's sys.exit(3)": (lambda: sys.exit(3), "ended by SystemExit: 3"),
    "a helper's sys.exit()": (sys.exit, "ended by SystemExit"),
    "a helper's sys.exit(0)": (lambda: sys.exit(0), "ended by SystemExit: 0"),
    "a SystemExit whose str() fails": (lambda: throw(QuietExit(4)), "ended by QuietExit(4)"),
    "a test framework's failed check": (lambda: pytest.fail("the check of point 3 failed"), None),
    "a cancellation": (lambda: throw(asyncio.CancelledError()), None),
    "a cancellation with no public constructor": (lambda: throw(BaseException.__new__(Cancelled)), None),
    "a KeyboardInterrupt": (lambda: throw(KeyboardInterrupt()), None),
    "a GeneratorExit": (lambda: throw(GeneratorExit()), None),
    "an end that takes no single message": (lambda: throw(Halt("done", 2)), None),
}


@pytest.mark.filterwarnings("ignore::pytest.PytestUnhandledThreadExceptionWarning")
@pytest.mark.parametrize("helper, code", RUN_ENDS.values(), ids=RUN_ENDS.keys())
def test_a_run_in_the_worker_thread_ended_by_any_error_is_raised_by_stop_once_as_itself(root, server, tmp_path,
                                                                                       capfd, helper, code):
    configure(root, tmp_path, [1, 2, 3, 4, 5, 6, 7])
    ended = []  # what the helper raised

    def check():
        try:
            helper()
        except BaseException as exc:
            ended.append(exc)
            raise

    root.globals["check"] = check
    # m has read point 3 when the helper ends the run: point 3 is half measured
    root.POINT["checked"] = "check() if root.Temp['!dev-x'] == 3 else 0"
    root.run("N", block=False, action=lambda r, st: r.run_action(st, False, sc.quiet_bar_replace))
    root.th.join(30)
    assert not root.th.is_alive()
    # the points measured before are on file; a SystemExit, which the threading module passes over, is told
    assert column(root.DATA_FILE, root.LOG_KEY, "m") == [1, 2]
    told = capfd.readouterr().err.splitlines()
    if isinstance(ended[0], SystemExit):
        assert told[0].startswith("Exception in thread ")
    if type(ended[0]) is SystemExit:
        assert told[-1] == code[len("ended by "):]
    with pytest.raises(BaseException) as e:
        root.stop()
    # the very error, with its chain as the worker left it; a SystemExit ends a script with status 1 and a line
    # that says the run did not finish, whatever code it had
    assert e.value is ended[0] and e.value.__notes__ == [ENDED_THE_RUN]
    assert e.value.__cause__ is None and e.value.__context__ is None
    if code is not None:
        assert e.value.code == "the run in the root's worker thread failed: " + code
    root.stop()  # told once
    assert e.value.__notes__ == [ENDED_THE_RUN]
    del e, ended[:]
    del root.POINT["checked"]
    root.run("N")  # the root runs again
    assert column(root.DATA_FILE, root.LOG_KEY, "m") == [1, 2, 3, 4, 5, 6, 7]


@pytest.mark.filterwarnings("ignore::pytest.PytestUnhandledThreadExceptionWarning")
@pytest.mark.parametrize("own_context", [False, True], ids=["alone", "raised while handling another"])
def test_stop_raises_the_error_of_a_run_whose_text_fails_with_its_own_chain(root, tmp_path, own_context):
    configure(root, tmp_path, [1, 2, 3])

    def action(r, st):  # a loop action whose error no layer of the run wraps
        r.run_action(st, False, sc.quiet_bar_replace)
        if not own_context:
            raise Unsayable()
        try:
            raise KeyError("inner")
        except KeyError:
            raise Unsayable()

    root.run("N", block=False, action=action)
    root.th.join(30)
    try:
        raise LookupError("the caller's own")
    except LookupError:
        with pytest.raises(Unsayable) as e:
            root.stop()
    assert e.value.__notes__ == [ENDED_THE_RUN]
    # a context of its own stays; without one, the error the caller handles becomes it, as a raise there makes it
    assert type(e.value.__context__) is (KeyError if own_context else LookupError)
    assert column(root.DATA_FILE, root.LOG_KEY, "m") == [1, 2, 3]


class Nameless(Exception):
    def __str__(self):
        raise RuntimeError("no text")

    def __repr__(self):
        raise RuntimeError("no repr")


# Where an error raised by the script's own code ends a background run, wrapped by the layers of the run: the
# settings of the sweep, the mode, and the text the error shows for itself in their messages.
WRAPPED_ENDS = {
    "a channel, str() failing": ({"!dev-x": "$v"}, {"b": "boom() if root.Temp['!dev-x'] == 2 else 0"}, "N", Unsayable,
                                 "Unsayable('x')"),
    "a setting in ahead mode, str() failing": ({"!dev-x": "boom() if $v == 2 else $v"}, {}, "A", Unsayable,
                                               "Unsayable('x')"),
    "a channel, str() and repr() failing": ({"!dev-x": "$v"}, {"b": "boom() if root.Temp['!dev-x'] == 2 else 0"},
                                            "N", Nameless, "Nameless"),
}


@pytest.mark.filterwarnings("ignore::pytest.PytestUnhandledThreadExceptionWarning")
@pytest.mark.parametrize("settings, channels, mode, unsayable, shown", WRAPPED_ENDS.values(), ids=WRAPPED_ENDS.keys())
def test_stop_raises_the_runs_error_over_one_whose_text_fails_as_over_any(root, tmp_path, settings, channels, mode,
                                                                          unsayable, shown):
    """The layers of a run nest their lines over an error whose text fails as over any other: stop() raises the
    run's own error, of the same types over the very object the script raised, chained once, its text shown by
    repr() or by its type's name; no error of its str() takes its place in the chain."""
    configure(root, tmp_path, [1, 2, 3])
    root.base.update(settings)
    root.POINT.update(channels)
    raised = []

    def boom():
        raised.append(error("x"))
        raise raised[-1]

    root.globals["boom"] = boom
    ends = []
    for error in (Exception, unsayable):
        root.run("N", block=False, mode=mode)
        root.th.join(30)
        with pytest.raises(Exception) as e:
            root.stop()
        ends.append(e.value)
        del e
    said, unsaid = (chain_of(end) for end in ends)
    assert [type(x) for x in unsaid] == [type(x) for x in said[:-1]] + [unsayable]
    assert unsaid[-1] is raised[1] and sum(x is raised[1] for x in unsaid) == 1
    assert str(ends[1]).splitlines() == str(ends[0]).splitlines()[:-1] + [shown]
    root.stop()  # told once


STOPPED_SCRIPT = textwrap.dedent("""
    import sys
    import Vexil.Base.sweepcore as sc
    addr, folder, end = sys.argv[1:]

    class Cancelled(BaseException):
        def __new__(cls, *args):
            raise TypeError("no public constructor")

    def check():
        if end == "sys.exit(0)":
            sys.exit(0)
        raise BaseException.__new__(Cancelled)

    r = sc.Root(addr, TIMEOUT=5000)
    r.SAVE_PATH_MAJ, r.SAVE_PATH_MNR = folder, "run"
    r.base.update({"v": sc.vol([1, 2, 3]), "!dev-x": "$v"})
    r.POINT = {"m": "&dev-x", "checked": "check() if root.Temp['!dev-x'] == 2 else 0"}
    r.globals["check"] = check
    r.run("N", block=False, action=lambda root, st: root.run_action(st, False, sc.quiet_bar_replace))
    r.th.join(30)
    try:
        r.stop()
    finally:
        print("stopped")
""")

# how the run in the worker thread ends, and the last line of the script's stderr as stop() ends it
STOPPED_SCRIPTS = {
    "sys.exit(0)": "the run in the root's worker thread failed: ended by SystemExit: 0",
    "a cancellation with no public constructor": ENDED_THE_RUN,
}


@pytest.mark.parametrize("end, last_line", STOPPED_SCRIPTS.items(), ids=STOPPED_SCRIPTS.keys())
def test_a_script_that_stop_raises_the_end_of_its_run_to_ends_with_a_non_zero_status(server, tmp_path, end,
                                                                                     last_line):
    p = subprocess.run([sys.executable, "-c", STOPPED_SCRIPT, server.addr, str(tmp_path), end],
                       capture_output=True, text=True, timeout=60)
    assert p.stdout.endswith("stopped\n") and p.returncode == 1, p.stderr
    assert p.stderr.splitlines()[-1] == last_line


def no_server(root, server, offline_root, tmp_path):
    return offline_root, {}


def settings_copies_and_no_server(root, server, offline_root, tmp_path):
    os.makedirs(tmp_path / "cfg" / "sub")
    (tmp_path / "cfg" / "sub" / "a.json").write_text("{}")
    offline_root.DIR_TO_SAVE = [str(tmp_path / "cfg")]
    offline_root.FILE_TO_SAVE = [str(tmp_path / "cfg" / "sub" / "a.json")]
    return offline_root, {}


def failing_first_point(root, server, offline_root, tmp_path):
    root.POINT["bad"] = "1 / 0"
    return root, {}


def no_server_in_the_worker_thread(root, server, offline_root, tmp_path):
    return offline_root, {"block": False}


def a_stranger_file_in_the_folder(root, server, offline_root, tmp_path):
    def plant(req):
        if req.op == cm.OP.GET:
            open(os.path.join(root.SAVE_PATH, "notes.txt"), "w").close()
            return cm.ERROR("no such device")

    server.hook = plant
    return root, {}


def appending_to_a_run_that_has_points(root, server, offline_root, tmp_path):
    configure(root, tmp_path, [1, 2])
    root.run("N")
    root.base["!dev-x"] = "1 / 0"
    return root, {"Choose": "A"}


# how the run fails, the error it ends with, whether its folder goes
FAILED_RUNS = [
    (no_server, (zmq.Again, "Resource temporarily unavailable"), True),
    (settings_copies_and_no_server, (zmq.Again, "Resource temporarily unavailable"), True),
    (failing_first_point, (Exception, "division by zero"), True),
    (no_server_in_the_worker_thread, (zmq.Again, "Resource temporarily unavailable"), True),
    (a_stranger_file_in_the_folder, (Exception, "no such device"), False),
    (appending_to_a_run_that_has_points, (Exception, "division by zero"), False),
]


@pytest.mark.parametrize("fail, error, removed", FAILED_RUNS, ids=[f.__name__ for f, _, _ in FAILED_RUNS])
def test_a_run_that_fails_before_its_first_point_leaves_no_folder(fail, error, removed, root, server, offline_root,
                                                                 tmp_path):
    for r in (root, offline_root):
        configure(r, tmp_path, [1, 2, 3])
    r, how = fail(root, server, offline_root, tmp_path)
    before = set(os.listdir(tmp_path)) - {"run"}
    how = dict({"action": lambda r, st: r.run_action(st, False, sc.quiet_bar_replace)}, **how)
    raised = []  # the run's failure, in the caller or in its worker thread
    hook, threading.excepthook = threading.excepthook, lambda args: raised.append(args.exc_value)
    try:
        r.run(**how)
        if not how.get("block", True):
            r.th.join(10)
    except Exception as e:
        raised.append(e)
    finally:
        threading.excepthook = hook
    assert len(raised) == 1 and isinstance(raised[0], error[0]) and error[1] in str(raised[0])
    folder = r.SAVE_PATH
    assert os.path.isdir(folder) is not removed
    assert set(os.listdir(tmp_path)) - before == (set() if removed else {"run"})
    server.hook = None
    configure(root, tmp_path, [1, 2, 3])
    root.run("N")  # the next good run takes the first free name
    assert root.SAVE_PATH == (folder if removed else folder + "_1")


FIRST_POINT_SCRIPT = textwrap.dedent("""
    import sys
    import Vexil.Base.sweepcore as sc
    addr, folder = sys.argv[1:]
    r = sc.Root(addr, TIMEOUT=60000)
    r.SAVE_PATH_MAJ, r.SAVE_PATH_MNR = folder, "run"
    r.base.update({"v": sc.vol([1, 2, 3]), "!dev-x": "$v"})
    r.POINT = {"m": "&dev-x"}
    r.run("N", action=lambda root, st: root.run_action(st, False, sc.quiet_bar_replace))
""")


def killed_at_its_first_read(root, server, tmp_path):
    asked, killed = threading.Event(), threading.Event()

    def hold_the_read(req):
        if req.op == cm.OP.GET:
            asked.set()
            killed.wait(60)

    server.hook = hold_the_read
    p = subprocess.Popen([sys.executable, "-c", FIRST_POINT_SCRIPT, server.addr, str(tmp_path)],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        assert asked.wait(60)
        p.kill()
        p.wait(30)
    finally:
        killed.set()
        p.kill()
    return str(tmp_path / "run" / "DATA.hdf5"), "LOG_0"


def failed_at_its_first_point_appending(root, server, tmp_path):
    configure(root, tmp_path, [1, 2, 3])
    root.run("N")
    root.base["!dev-x"] = "1 / 0"
    with pytest.raises(Exception, match="division by zero"):
        root.run("A")
    return root.DATA_FILE, "LOG_1"


@pytest.mark.parametrize("end", [killed_at_its_first_read, failed_at_its_first_point_appending],
                         ids=lambda f: f.__name__)
def test_a_run_that_ends_before_its_first_point_leaves_its_log_group_without_data(end, root, server, tmp_path):
    path, log = end(root, server, tmp_path)
    run = hdfio.load(path)[log]
    assert run["VOLS"]["v"].tolist() == [1, 2, 3] and run["DATA"] == {} and run["DATA_dim"] == {}
    with h5py.File(path, "r") as f:
        assert list(f[log]) == ["VOLS"]  # f[log]["DATA"] is a KeyError
