"""A run holds its folder while it lasts; the latest folder, its data file and the settings copies are
checked and used through the same descriptors, against a second run and against another local user."""
import errno
import fcntl
import os
import pwd
import selectors
import shutil
import signal
import struct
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
from file_holders import Holder, left_in  # noqa: E402
from lab_users import LabUser, give_a_shared_group  # noqa: E402
from shims import build_shim, preloaded  # noqa: E402


def configure(root, major, values, device="dev-y"):
    """One sweep v, the setting <device> = v, and the channel m reading it back."""
    root.SAVE_PATH_MAJ = str(major)
    root.SAVE_PATH_MNR = "run"
    root.base.update({"v": sc.vol(values), "!" + device: "$v"})
    root.POINT = {"m": "&" + device}


def logs(path):
    with h5py.File(path, "r") as f:
        return {k: [int(x) for x in f[k]["DATA"]["m"][...]] for k in f if k.startswith("LOG_")}


def quiet(root, st):
    return root.run_action(st, False, sc.quiet_bar_replace)


# A run of its own process, on the server at argv[1]: 40 points of dev-x, about 0.05 s each.
SLOW_RUN = textwrap.dedent("""
    import sys
    import Vexil.Base.sweepcore as sc
    addr, folder = sys.argv[1:]
    r = sc.Root(addr, TIMEOUT=5000)
    r.SAVE_PATH_MAJ, r.SAVE_PATH_MNR = folder, "run"
    r.base.update({"v": sc.vol(list(range(40))), "!dev-x": "$v"})
    r.POINT = {"m": "&dev-x"}
    r.DELAY = 0.05
    r.run("N", action=lambda root, st: root.run_action(st, False, sc.quiet_bar_replace))
""")


def start_slow_run(server, folder, env=None):
    p = subprocess.Popen([sys.executable, "-c", SLOW_RUN, server.addr, str(folder)],
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, env=env)
    deadline = time.monotonic() + 30
    while sum(1 for req, _ in server.replied if req.d == ["dev-x"]) < 5 and time.monotonic() < deadline:
        assert p.poll() is None, p.stderr.read()
        time.sleep(0.01)
    return p


@pytest.mark.parametrize("env", ["same", "another XDG_CACHE_HOME"])
@pytest.mark.parametrize("policy", ["A", "C"])
def test_a_run_beside_a_live_one_goes_to_a_new_folder(policy, env, root, server, tmp_path, capsys):
    """Whatever the live run's environment: started from an IDE or a job with its own XDG_CACHE_HOME, it
    holds its folder all the same."""
    other = dict(os.environ, XDG_CACHE_HOME=str(tmp_path / "elsewhere")) if env != "same" else None
    live = start_slow_run(server, tmp_path, other)
    try:
        configure(root, tmp_path, [100, 200, 300])
        capsys.readouterr()
        root.run(policy, action=quiet)
        _, err = live.communicate(timeout=60)
    finally:
        live.kill()
    assert live.returncode == 0, err
    first = str(tmp_path / "run")
    assert root.SAVE_PATH == first + "_1"
    assert [x for x in capsys.readouterr().out.splitlines() if "latest" in x] == [
        "the latest run folder '%s' is held by process %d: this run goes to a new folder '%s'"
        % (first, live.pid, root.SAVE_PATH)]
    assert logs(os.path.join(first, "DATA.hdf5")) == {"LOG_0": list(range(40))}
    assert logs(root.DATA_FILE) == {"LOG_0": [100, 200, 300]}


def test_the_folder_of_a_killed_run_is_taken_by_the_next_append(root, server, tmp_path, capsys):
    live = start_slow_run(server, tmp_path)
    live.send_signal(signal.SIGKILL)
    live.communicate(timeout=30)
    configure(root, tmp_path, [100, 200], device="dev-x")
    capsys.readouterr()
    root.run("A", action=quiet)
    assert root.SAVE_PATH == str(tmp_path / "run") and root.LOG_KEY == "LOG_1"
    assert "latest" not in capsys.readouterr().out
    assert logs(root.DATA_FILE)["LOG_1"] == [100, 200]


def test_a_root_takes_its_own_finished_folder_again_and_frees_it(root, server, tmp_path):
    configure(root, tmp_path, [1, 2])
    root.run("N", action=quiet)
    root.run("A", action=quiet)
    root.run("C", action=quiet)
    assert root.SAVE_PATH == str(tmp_path / "run") and logs(root.DATA_FILE) == {"LOG_0": [1, 2]}
    other = sc.Root(server.addr, TIMEOUT=3000)
    try:
        configure(other, tmp_path, [3])
        other.run("A", action=quiet)  # the first root's run is over: its folder is free
        assert other.SAVE_PATH == root.SAVE_PATH and logs(root.DATA_FILE)["LOG_1"] == [3]
    finally:
        other.__socket__.close(0)


def test_the_writer_keeps_to_the_file_it_opened_when_the_folder_is_renamed(root, server, tmp_path):
    configure(root, tmp_path / "other", [5])
    root.run("N", action=quiet)
    elsewhere = root.DATA_FILE
    before = open(elsewhere, "rb").read()
    configure(root, tmp_path, list(range(30)))
    root.DELAY = 0.02
    root.run("N", block=False, action=quiet)
    try:
        deadline = time.monotonic() + 30
        while sum(1 for req, _ in server.replied if req.d == ["dev-y"]) < 3 and time.monotonic() < deadline:
            time.sleep(0.01)
        # The run's folder moves away, and a folder whose DATA.hdf5 leads to another file takes its name.
        os.rename(tmp_path / "run", tmp_path / "moved")
        os.mkdir(tmp_path / "run")
        os.symlink(elsewhere, tmp_path / "run" / "DATA.hdf5")
    finally:
        root.th.join(30)
    assert logs(tmp_path / "moved" / "DATA.hdf5") == {"LOG_0": list(range(30))}
    assert open(elsewhere, "rb").read() == before


@pytest.mark.parametrize("mode, used", [(0o755, True), (0o1777, True), (0o777, False), (0o775, False)],
                         ids=["0755", "1777", "0777", "0775 of a shared group"])
def test_the_latest_folder_serves_only_where_nobody_else_can_rename_it(mode, used, root, server, tmp_path, capsys):
    parent = tmp_path / "shared"
    configure(root, parent, [1, 2])
    root.run("N", action=quiet)
    os.chmod(parent, mode)
    if mode == 0o775:
        give_a_shared_group(parent)
    capsys.readouterr()
    root.run("C", action=quiet)
    told = [x for x in capsys.readouterr().out.splitlines() if "new folder" in x]
    assert logs(root.DATA_FILE) == {"LOG_0": [1, 2]}
    if used:
        assert root.SAVE_PATH == str(parent / "run") and told == []
    else:
        assert root.SAVE_PATH == str(parent / "run_1") and told == [
            "the folder '%s' that holds the latest run folder '%s' can be written by others (mode %04o) without the "
            "sticky bit: this run goes to a new folder '%s'" % (parent, parent / "run", mode, parent / "run_1")]


@pytest.mark.parametrize("target_exists", [True, False])
def test_the_users_own_link_as_the_latest_folder(target_exists, root, server, tmp_path, capsys):
    target = tmp_path / "elsewhere"
    if target_exists:
        target.mkdir()
    os.symlink(target, tmp_path / "run")
    configure(root, tmp_path, [1, 2])
    capsys.readouterr()
    root.run("C", action=quiet)
    told = [x for x in capsys.readouterr().out.splitlines() if "new folder" in x]
    if target_exists:  # the folder it leads to takes the run
        assert root.SAVE_PATH == str(tmp_path / "run") and told == []
        assert logs(target / "DATA.hdf5") == {"LOG_0": [1, 2]}
    else:
        assert root.SAVE_PATH == str(tmp_path / "run_1") and told == [
            "the latest run folder '%s' (a link to '%s') leads to nothing: this run goes to a new folder '%s'"
            % (tmp_path / "run", target, tmp_path / "run_1")]


def test_empty_save_paths_are_named(root, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    configure(root, "", [1])
    root.SAVE_PATH_MNR = ""
    with pytest.raises(ValueError, match="^SAVE_PATH_MAJ and SAVE_PATH_MNR are both empty; nothing is written$"):
        root.run("N")
    assert os.listdir(tmp_path) == []
    assert root.initiate_run("X") is False


@pytest.mark.filterwarnings("ignore::pytest.PytestUnhandledThreadExceptionWarning")
@pytest.mark.parametrize("planted", [None, "mine.txt", "cfg/sub/mine.txt", "cfg/sub/deeper/mine.txt"])
def test_a_failed_run_removes_only_what_it_made(planted, root, server, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    os.makedirs("cfg/sub")
    open("cfg/sub/a.json", "w").write("{}")
    open("cfg/b.json", "w").write("{}")
    configure(root, "data", [1, 2])
    root.DIR_TO_SAVE = ["cfg"]
    root.FILE_TO_SAVE = ["cfg/b.json"]

    def plant(req):  # while the run stands at its first point, the user adds a file of their own
        if req.op == cm.OP.GET:
            if planted:
                target = os.path.join(root.SAVE_PATH, planted)
                os.makedirs(os.path.dirname(target), exist_ok=True)
                open(target, "w").write("mine")
            return cm.ERROR("no such device")

    server.hook = plant
    with pytest.raises(Exception):
        root.run("N", action=quiet)
    folder = os.path.join("data", "run")
    if planted is None:
        assert not os.path.lexists(folder)
        return
    left = sorted(os.path.relpath(os.path.join(b, n), folder) for b, ds, fs in os.walk(folder) for n in ds + fs)
    parts = planted.split("/")
    assert left == sorted("/".join(parts[:i]) for i in range(1, len(parts) + 1))
    assert open(os.path.join(folder, planted)).read() == "mine"


# A run of its own process (argv: the tests folder, the major save path, what meets the data file's journal)
# that fails before its first point, once its data file and the file's emptied journal stand in the run
# folder; just before it fails, the journal is held by another process's flock ("held"), or a writer is set
# to fill it in the moment before the failed run locks it ("filled"), or nothing happens to it ("spent").
FAILED_RUN = textwrap.dedent("""
    import os, shlex, sys
    sys.path.append(sys.argv[1])
    import Vexil.Base.sweepcore as sc
    from file_holders import Holder, journal_of
    major, meets = sys.argv[2:]
    r = sc.Root("127.0.0.1:9", TIMEOUT=500)  # no device is asked
    r.SAVE_PATH_MAJ, r.SAVE_PATH_MNR = major, "run"
    r.base.update({"v": sc.vol([1, 2]), "!dev-x": "$v"})
    r.POINT = {"m": "&dev-x"}
    holders = []

    def fail(root, st):
        journal = journal_of(root.DATA_FILE)
        assert os.path.getsize(journal) == 0
        if meets == "held":
            holders.append(Holder(journal, "flock"))
        elif meets == "filled":
            os.environ["SHIM_BEFORE_FLOCK"] = "printf hot >> " + shlex.quote(journal)
        raise RuntimeError("the run fails before its first point")

    try:
        r.run("N", action=fail)
    except RuntimeError:
        pass
    for h in holders:
        h.release()
""")


@pytest.mark.parametrize("meets, left", [("spent", None), ("held", b""), ("filled", b"hot")])
def test_a_failed_run_removes_its_files_journal_only_where_it_holds_it_spent(meets, left, tmp_path):
    """The data file goes; its journal goes with it only where the run could hold it whole, and then only
    where it held nothing under that hold: a writer's lock, and a write that reached it just before the
    hold, keep it (and so the folder)."""
    tests = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    env = preloaded(os.environ, build_shim("before_flock", tmp_path))
    done = subprocess.run([sys.executable, "-c", FAILED_RUN, tests, str(tmp_path / "data"), meets], env=env,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    folder = tmp_path / "data" / "run"
    if left is None:
        assert not os.path.lexists(folder)
        return
    assert os.listdir(folder) == [".DATA.hdf5.journal"]
    assert (folder / ".DATA.hdf5.journal").read_bytes() == left


def test_a_failing_write_names_the_data_file(root, server, tmp_path, monkeypatch):
    monkeypatch.setattr(sc, "WRITE_TIME", 1e-6)  # every point is written as soon as it is measured
    configure(root, tmp_path / "data", [1, 2, 3])
    gets = []

    def widen(req):  # m is two numbers at the first point, three from then on: its second write fails
        if req.op == cm.OP.GET:
            gets.append(req)
            return [0.0] * (2 if len(gets) == 1 else 3)

    server.hook = widen
    with pytest.raises((AssertionError, ValueError)) as raised:
        root.run("N", action=quiet)
    assert 'writing file "%s"' % root.DATA_FILE in str(raised.value) and "/proc/" not in str(raised.value)


@pytest.mark.parametrize("env", ["cache folder", "cache folder and runtime folder", "home only"])
def test_holds_live_in_a_folder_of_the_users_alone(env, root, server, tmp_path, monkeypatch):
    """Where the locks of run folders and data files are made: never where anyone else could open one, and
    in the same folder whether or not the environment has a runtime folder (a terminal, cron, ssh)."""
    runtime = tmp_path / "runtime"
    runtime.mkdir(mode=0o700)
    if "runtime" in env or env == "home only":
        monkeypatch.setenv("XDG_RUNTIME_DIR", str(runtime))
    else:
        monkeypatch.delenv("XDG_RUNTIME_DIR", raising=False)
    if env == "home only":
        monkeypatch.delenv("XDG_CACHE_HOME", raising=False)
        monkeypatch.setenv("HOME", str(tmp_path / "home"))
        (tmp_path / "home").mkdir()
        holds = tmp_path / "home" / ".cache" / "vexil" / "run-holds"
    else:
        monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "cache"))
        holds = tmp_path / "cache" / "vexil" / "run-holds"
    configure(root, tmp_path / "data", [1])
    seen = {}

    def look(req):  # while the run stands at its point: its hold, and its mode
        if req.op == cm.OP.GET and not seen:
            seen.update((name, os.stat(holds / name).st_mode & 0o777) for name in os.listdir(holds))

    server.hook = look
    root.run("N", action=quiet)
    folder = os.stat(root.SAVE_PATH)
    assert seen == {"%d-%d" % (folder.st_dev, folder.st_ino): 0o600}
    assert os.listdir(holds) == []  # each lock file goes with its holder
    assert os.listdir(runtime) == []
    assert os.stat(holds).st_mode & 0o777 == 0o700
    # A folder of holds that others may use is refused before anything is made.
    os.chmod(holds, 0o755)
    with pytest.raises(PermissionError, match="^the folder of run holds '%s' can be used by others \\(mode 0755\\); "
                       "no run can hold its folder or write its data file there: make it yours alone with: chmod 700 '%s'$"
                       % (holds, holds)):
        root.run("N", action=quiet)
    assert sorted(os.listdir(tmp_path / "data")) == ["run"]


def test_a_missing_home_folder_is_named_and_never_made(root, server, tmp_path, monkeypatch):
    monkeypatch.delenv("XDG_CACHE_HOME", raising=False)
    monkeypatch.setenv("HOME", str(tmp_path / "gone"))
    configure(root, tmp_path / "data", [1])
    with pytest.raises(FileNotFoundError, match="the folder of run holds '%s' cannot be made"
                       % (tmp_path / "gone" / ".cache" / "vexil" / "run-holds")):
        root.run("N", action=quiet)
    assert not (tmp_path / "gone").exists()


# A run on the server at argv[1] into the folder argv[2], in a process of its own: prints its folder, or how it was
# refused.
RUN_ONCE = """
    import sys
    import Vexil.Base.sweepcore as sc
    addr, data = sys.argv[1:]
    r = sc.Root(addr, TIMEOUT=5000)
    r.SAVE_PATH_MAJ, r.SAVE_PATH_MNR = data, "run"
    r.base.update({"v": sc.vol([1]), "!dev-y": "$v"})
    r.POINT = {"m": "&dev-y"}
    try:
        r.run("N", action=lambda root, st: root.run_action(st, False, sc.quiet_bar_replace))
    except OSError as e:
        print("refused: %s: %s" % (type(e).__name__, e))
    else:
        print("ran in", r.SAVE_PATH)
"""


@pytest.mark.parametrize("error", [errno.EIO, errno.ERANGE], ids=["EIO", "ERANGE"])
@pytest.mark.parametrize("env", ["cache folder", "neither cache folder nor HOME"])
def test_an_account_database_that_fails_refuses_the_run_with_its_error(error, env, server, tmp_path):
    """A look-up of the account that fails (a directory service out of reach; ERANGE however large the buffer)
    tells nothing of where the account's folders are: the run is refused with the look-up's error, and never
    takes its holds where an account without a home folder keeps them."""
    shim = build_shim("getpwuid_r_fails", tmp_path)
    # PYTHONUSERBASE: the interpreter's start looks for the user's packages without asking the database.
    environ = dict(os.environ, LD_PRELOAD=str(shim), SHIM_GETPWUID_ERRNO=str(error),
                   XDG_CACHE_HOME=str(tmp_path / "cache"), PYTHONUSERBASE=str(tmp_path / "user"))
    if env != "cache folder":
        del environ["XDG_CACHE_HOME"], environ["HOME"]
    p = subprocess.run([sys.executable, "-c", textwrap.dedent(RUN_ONCE), server.addr, str(tmp_path / "data")],
                       env=environ, capture_output=True, text=True, timeout=60)
    assert p.returncode == 0, p.stderr
    failed = "looking up user %d in the account database failed: %s" % (os.geteuid(), os.strerror(error))
    if env == "cache folder":
        why = ("the folder of data-file locks cannot be found: %s; no run can hold its folder while it is: try again "
               "once the account database answers" % failed)
    else:
        why = "no folder for run holds: neither XDG_CACHE_HOME nor HOME is set, and " + failed
    assert [x for x in p.stdout.splitlines() if x.startswith(("ran in ", "refused: "))] == [
        "refused: OSError: [Errno %d] %s" % (error, why)]
    assert not (tmp_path / "data").exists()


def test_initiate_run_is_refused_while_a_run_goes_on(root, server, tmp_path):
    """A script that prepares the next run while the last one runs in its worker thread."""
    configure(root, tmp_path, list(range(30)))
    root.DELAY = 0.02
    root.run("N", block=False, action=quiet)
    try:
        with pytest.raises(ValueError, match="^a run of this root is still going on in its worker thread; stop it "
                                             "first$"):
            root.initiate_run("A")
    finally:
        root.th.join(30)
    assert root.SAVE_PATH == str(tmp_path / "run") and os.listdir(tmp_path) == ["run"]
    assert logs(root.DATA_FILE) == {"LOG_0": list(range(30))}


def test_a_folder_that_cannot_be_made_is_named_as_text(root, tmp_path):
    configure(root, tmp_path, [1])
    root.SAVE_PATH_MNR = "x" * 300
    with pytest.raises(OSError) as raised:
        root.run("N", action=quiet)
    assert raised.value.filename == str(tmp_path / ("x" * 300))
    assert "b'" not in str(raised.value)


@pytest.mark.filterwarnings("ignore::pytest.PytestUnhandledThreadExceptionWarning")
def test_a_run_that_sets_its_points_aside_keeps_its_data_file_and_copies(root, server, tmp_path, monkeypatch):
    """The set-aside points need the sweep values and channel names of DATA.hdf5, and the settings."""
    monkeypatch.chdir(tmp_path)
    open("settings.json", "w").write("{}")
    configure(root, "data", [1, 2, 3])
    root.FILE_TO_SAVE = ["settings.json"]
    holders = []

    def hold_before_anything_is_written(req):  # another writer takes the file and never lets go
        if req.op == cm.OP.GET and not holders:
            holders.append(Holder(root.DATA_FILE, "lock"))

    server.hook = hold_before_anything_is_written
    try:
        with pytest.raises(BlockingIOError, match="3 complete points were not written"):
            root.run("N", action=quiet)
    finally:
        for h in holders:
            h.release()
    folder = os.path.join("data", "run")
    assert left_in(folder) == ["DATA.hdf5", "DATA_UNWRITTEN_LOG_0.hdf5", "settings.json"]
    assert hdfio.load_basic(os.path.join(folder, "DATA.hdf5")) == (["m", "v"], ["v"], ["LOG_0"])
    assert [int(x) for x in hdfio.load_data(os.path.join(folder, "DATA_UNWRITTEN_LOG_0.hdf5"), "LOG_0")["m"]] == [
        1, 2, 3]


@pytest.mark.parametrize("policy", ["A", "C"])
def test_a_folder_whose_run_was_killed_before_its_file_was_whole_is_left_whole(policy, root, server, tmp_path,
                                                                               monkeypatch):
    """A run's data file gets its name only once its first write made it whole, so a run killed before that
    leaves its folder without DATA.hdf5 (and the writes of hdfio leave nothing at a kill, tests/Utils/hdfio).
    The next run("C") covers that folder; run() finds no file to append to and takes a new folder."""
    configure(root, tmp_path, [1, 2])
    seen = []
    make = hdfio.create_basic

    def first_write(fn, *args):
        seen.append(os.listdir(root.SAVE_PATH))
        return make(fn, *args)

    monkeypatch.setattr(hdfio, "create_basic", first_write)
    root.run("N", action=quiet)
    assert seen == [[]]
    shutil.rmtree(tmp_path / "run")
    os.mkdir(tmp_path / "run")  # as a kill in the first write leaves it
    configure(root, tmp_path, [3, 4])
    root.run(policy, action=quiet)
    folder = "run" if policy == "C" else "run_1"
    assert root.SAVE_PATH == str(tmp_path / folder) and logs(root.DATA_FILE) == {"LOG_0": [3, 4]}
    assert "DATA.hdf5" in os.listdir(tmp_path / folder)


@pytest.mark.parametrize("policy", ["C", "N"])
def test_a_file_held_open_in_h5py_never_stops_a_run(policy, root, server, tmp_path, capsys, monkeypatch):
    """"C" does not empty the latest file that a notebook holds open: it goes to a new folder. "N" makes its data
    file whole before it has a name, so nobody can hold it half made."""
    configure(root, tmp_path, [1, 2])
    root.run("N", action=quiet)
    first = root.DATA_FILE
    holders = []
    if policy == "C":
        holders.append(h5py.File(first, "r"))  # with h5py's default locking: a shared flock
    else:
        make = hdfio.create_basic

        def held_first(fn, *args):  # nothing stands under the new file's name before it is whole
            holders.append(os.path.exists(root.DATA_FILE))
            made = make(fn, *args)
            holders.append(hdfio.load_basic(root.DATA_FILE))
            return made

        monkeypatch.setattr(hdfio, "create_basic", held_first)
    before = open(first, "rb").read()
    configure(root, tmp_path, [3, 4])
    capsys.readouterr()
    try:
        root.run(policy, action=quiet)
    finally:
        for h in holders:
            if hasattr(h, "close"):
                h.close()
    assert root.SAVE_PATH == str(tmp_path / "run_1") and logs(root.DATA_FILE) == {"LOG_0": [3, 4]}
    assert open(first, "rb").read() == before
    told = [x for x in capsys.readouterr().out.splitlines() if "new folder" in x]
    if policy == "C":
        assert told == ["the latest run file '%s' cannot be emptied ([Errno 11] Unable to truncate file (the file is held "
                        "open elsewhere; it was left unchanged): '%s'): this run goes to a new folder '%s'"
                        % (first, first, root.SAVE_PATH)]
    else:
        assert told == [] and holders == [False, (["m", "v"], ["v"], [])]


# ---- another local user ---------------------------------------------------------------------------

HOST_PYTHON = "/usr/bin/python3"  # the other user's scripts need the standard library only


def nobody():
    if os.geteuid() != 0:
        pytest.skip("another user's moves are played only where the tests run as root")
    try:
        return pwd.getpwnam("nobody")
    except KeyError:
        pytest.skip("no unprivileged user to play another user")


def as_user(user, script, *args):
    """`script` in a fresh interpreter as `user`, with no supplementary groups (as setpriv would). The
    distribution's interpreter: a build in a folder only its owner can enter is out of that user's reach."""
    return subprocess.Popen([HOST_PYTHON, "-c", textwrap.dedent(script), *map(str, args)],
                            user=user.pw_uid, group=user.pw_gid, extra_groups=[], cwd="/",
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


# Takes, as another user, what argv[1] names on argv[2]: "folder", a flock on the latest run folder; "file", an
# fcntl read lock on its DATA.hdf5 (each needs only a descriptor open for reading). Holds it until stdin closes.
OTHER_LOCK = """
    import fcntl, os, sys
    what, path = sys.argv[1:]
    fd = os.open(path, os.O_RDONLY | (os.O_DIRECTORY if what == "folder" else 0))
    if what == "folder":
        fcntl.flock(fd, fcntl.LOCK_EX)
    else:
        fcntl.lockf(fd, fcntl.LOCK_SH)
    print("held", flush=True)
    sys.stdin.read()
"""


@pytest.mark.parametrize("what", ["folder", "file"])
@pytest.mark.parametrize("policy", ["A", "C"])
def test_another_users_locks_never_send_a_run_elsewhere(what, policy, root, server, shared_top, capsys):
    """Anyone who may read a run folder or its file can lock it; the run's hold is not there."""
    user = nobody()
    configure(root, shared_top, [1, 2])
    root.run("N", action=quiet)
    folder = root.SAVE_PATH
    holder = subprocess.Popen([HOST_PYTHON, "-c", textwrap.dedent(OTHER_LOCK), what,
                               folder if what == "folder" else root.DATA_FILE],
                              user=user.pw_uid, group=user.pw_gid, extra_groups=[], cwd="/", stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        sel = selectors.DefaultSelector()
        sel.register(holder.stdout, selectors.EVENT_READ)
        assert sel.select(20) and holder.stdout.readline().strip() == "held", holder.stderr.read()
        configure(root, shared_top, [3])
        capsys.readouterr()
        root.run(policy, action=quiet)
    finally:
        holder.stdin.close()
        holder.wait(20)
    assert root.SAVE_PATH == folder and "new folder" not in capsys.readouterr().out
    assert logs(root.DATA_FILE) == ({"LOG_0": [1, 2], "LOG_1": [3]} if policy == "A" else {"LOG_0": [3]})


# Exchanges argv[1]/run and argv[1]/decoy (renameat2 RENAME_EXCHANGE) until argv[2] exists; prints how
# many exchanges took.
EXCHANGER = """
    import ctypes, os, sys
    libc = ctypes.CDLL(None, use_errno=True)
    folder, stop = sys.argv[1:]
    a, b = os.path.join(folder, "run").encode(), os.path.join(folder, "decoy").encode()
    done = 0
    while not os.path.exists(stop):
        if libc.renameat2(-100, a, -100, b, 2) == 0:
            done += 1
    print(done)
"""


@pytest.mark.parametrize("parent", [
    pytest.param((1777, "nobody"), id="made by the other user, sticky"),
    pytest.param((777, "root"), id="open to all without the sticky bit"),
    pytest.param((1777, "root"), id="sticky, like /tmp"),
])
@pytest.mark.parametrize("policy", ["A", "C"])
def test_another_user_exchanging_the_latest_folder_never_gets_a_file_written(
        parent, policy, root, server, shared_top, capsys):
    user = nobody()
    mode, owner = parent
    # The user's data file elsewhere, that the other user's decoy leads to.
    configure(root, os.path.join(shared_top, "precious"), [7, 8])
    root.run("N", action=quiet)
    precious = root.DATA_FILE
    before = open(precious, "rb").read()
    folder = os.path.join(shared_top, "shared")
    os.mkdir(folder)
    os.chmod(folder, int(str(mode), 8))
    if owner == "nobody":
        os.chown(folder, user.pw_uid, user.pw_gid)
    configure(root, folder, [1, 2])
    root.run("N", action=quiet)  # the user's latest run folder: shared/run
    decoy = os.path.join(folder, "decoy")
    os.mkdir(decoy)
    os.symlink(precious, os.path.join(decoy, "DATA.hdf5"))
    os.chown(os.path.join(decoy, "DATA.hdf5"), user.pw_uid, user.pw_gid, follow_symlinks=False)
    os.chown(decoy, user.pw_uid, user.pw_gid)
    stop = os.path.join(shared_top, "stop")
    swapper = as_user(user, EXCHANGER, folder, stop)
    trusted = (mode, owner) == (1777, "root")
    try:
        for _ in range(25):
            capsys.readouterr()
            root.run(policy, action=quiet)
            told = [x for x in capsys.readouterr().out.splitlines() if "goes to a new folder" in x]
            assert logs(root.DATA_FILE)[root.LOG_KEY] == [1, 2]
            if trusted:  # nobody else can move the user's entries: the latest folder serves
                assert root.SAVE_PATH == os.path.join(folder, "run") and told == []
            else:
                assert root.SAVE_PATH != os.path.join(folder, "run") and len(told) == 1
                shutil.rmtree(root.SAVE_PATH)  # so that the next run meets shared/run as the latest again
    finally:
        open(stop, "w").close()
        out, err = swapper.communicate(timeout=30)
    assert swapper.returncode == 0, err
    assert (int(out) == 0) == trusted  # the exchanges took wherever the folder let them
    assert open(precious, "rb").read() == before


# In argv[1], over and over until argv[3] exists: "x" becomes a regular file of the other user's, then a
# link (of theirs) to the signing key argv[2], both by an atomic rename; "y" comes and goes.
SWAPPER = """
    import os, sys
    folder, key, stop = sys.argv[1:]
    os.chdir(folder)
    n = 0
    while not os.path.exists(stop):
        n += 1
        with open(".f", "w") as f:
            f.write("plain %d" % n)
        os.rename(".f", "x")
        os.symlink(key, ".l")
        os.rename(".l", "x")
        open("y", "w").close()
        os.unlink("y")
"""


@pytest.mark.parametrize("listed", ["DIR_TO_SAVE", "FILE_TO_SAVE"])
def test_another_user_swapping_a_settings_file_and_a_link_to_the_key_never_gets_the_key_copied(
        listed, root, server, shared_top):
    """Whatever the copy meets at each run (the plain file, the link, nothing), the key and the link
    are never copied; what each of them alone gives is the test below."""
    user = nobody()
    key = signing_key(shared_top)
    with open(key, "rb") as f:
        secret = f.read()
    cfg = os.path.join(shared_top, "cfg")
    os.mkdir(cfg)
    os.chmod(cfg, 0o777)  # others may add files to it
    open(os.path.join(cfg, "a.json"), "w").write("{}")
    configure(root, os.path.join(shared_top, "data"), [1])
    if listed == "DIR_TO_SAVE":
        root.DIR_TO_SAVE = [cfg]
    else:  # the swapped name itself, copied or left out
        root.FILE_TO_SAVE = [os.path.join(cfg, "x")]
    stop = os.path.join(shared_top, "stop")
    swapper = as_user(user, SWAPPER, cfg, key, stop)
    key_copied = False
    try:
        deadline = time.monotonic() + 30
        while not os.path.lexists(os.path.join(cfg, "x")) and time.monotonic() < deadline:
            time.sleep(0.01)
        for _ in range(40):
            root.run("N", action=quiet)  # never fails
            copy = cm.os_slash(root.SAVE_PATH) + cfg
            if listed == "DIR_TO_SAVE":
                assert open(os.path.join(copy, "a.json")).read() == "{}"
            for name in os.listdir(copy) if os.path.isdir(copy) else []:
                assert not os.path.islink(os.path.join(copy, name))
                with open(os.path.join(copy, name), "rb") as f:
                    key_copied = key_copied or secret in f.read()
    finally:
        open(stop, "w").close()
        _, err = swapper.communicate(timeout=30)
    assert swapper.returncode == 0, err
    assert not key_copied, "the signing key was copied"  # never shown


def signing_key(folder):
    """The user's code signing key, made by signing a code text in a file of `folder`."""
    hdfio.create_basic(os.path.join(folder, "signed.hdf5"))
    hdfio.set_attr(os.path.join(folder, "signed.hdf5"), "FREE_CODE", "x")
    return os.path.join(os.environ["XDG_CONFIG_HOME"], "vexil", "code_signing_key")


@pytest.mark.parametrize("listed", ["DIR_TO_SAVE", "FILE_TO_SAVE"])
def test_another_users_file_is_copied_and_their_link_to_the_key_left_out(listed, root, server, shared_top, capsys):
    """The two things the swapper above alternates, each standing still."""
    user = nobody()
    key = signing_key(shared_top)
    cfg = shared_top / "cfg"
    cfg.mkdir()
    cfg.chmod(0o777)
    (cfg / "theirs").write_text("plain")
    os.chown(cfg / "theirs", user.pw_uid, user.pw_gid)
    os.symlink(key, cfg / "x")
    os.chown(cfg / "x", user.pw_uid, user.pw_gid, follow_symlinks=False)
    configure(root, shared_top / "data", [1])
    if listed == "DIR_TO_SAVE":
        root.DIR_TO_SAVE = [str(cfg)]
    else:
        root.FILE_TO_SAVE = [str(cfg / "theirs"), str(cfg / "x")]
    root.run("N", action=quiet)
    copy = cm.os_slash(root.SAVE_PATH) + str(cfg)
    assert sorted(os.listdir(copy)) == ["theirs"] and open(os.path.join(copy, "theirs")).read() == "plain"
    assert "'%s': a link of user %d (nobody), not yours" % (cfg / "x", user.pw_uid) in capsys.readouterr().out


# As another user: the new run folder argv[1]/run moves aside, and a link to argv[2], a folder of theirs,
# takes its name.
MOVER = """
    import os, sys
    folder, theirs = sys.argv[1:]
    os.rename(os.path.join(folder, "run"), os.path.join(folder, "moved"))
    os.symlink(theirs, os.path.join(folder, "run"))
"""


def test_another_user_renaming_the_run_folder_never_gets_the_settings(root, server, shared_top):
    user = nobody()
    folder = os.path.join(shared_top, "shared")
    os.mkdir(folder)
    os.chmod(folder, 0o777)  # others may rename the user's entries in it
    theirs = os.path.join(shared_top, "theirs")
    os.mkdir(theirs)
    os.chown(theirs, user.pw_uid, user.pw_gid)
    cfg = os.path.join(shared_top, "cfg")
    os.makedirs(os.path.join(cfg, "sub"))
    open(os.path.join(cfg, "sub", "a.json"), "w").write("{}")
    open(os.path.join(cfg, "b.json"), "w").write("[]")
    configure(root, folder, [1])
    assert root.initiate_run("N") and root.SAVE_PATH == os.path.join(folder, "run")  # held until the root ends
    mover = as_user(user, MOVER, folder, theirs)
    _, err = mover.communicate(timeout=30)
    assert mover.returncode == 0, err
    root.DIR_TO_SAVE, root.FILE_TO_SAVE = [cfg], [os.path.join(cfg, "b.json")]
    root.copy_settings()  # as a script may call it, with SAVE_PATH now a link to the other user's folder
    assert os.listdir(theirs) == []
    copy = cm.os_slash(os.path.join(folder, "moved")) + cfg
    assert open(os.path.join(copy, "sub", "a.json")).read() == "{}"
    assert open(os.path.join(copy, "b.json")).read() == "[]"


# As another user: argv[1]/mine moves aside, and a link of theirs to argv[2] takes its name.
LINKER = """
    import os, sys
    lab, target = sys.argv[1:]
    os.rename(os.path.join(lab, "mine"), os.path.join(lab, "mine-aside"))
    os.symlink(target, os.path.join(lab, "mine"))
"""


def test_another_user_swapping_the_working_folder_never_gets_the_points_set_aside(root, server, tmp_path, shared_top,
                                                                                 monkeypatch):
    """The run folder is removed, so the points are set aside in the working folder; it is in a shared folder
    without the sticky bit, where another user swaps it for a link to a folder of theirs as soon as it is
    named. It is passed over, and the error names the file that holds the points."""
    user = nobody()
    lab = os.path.join(shared_top, "lab")
    os.mkdir(lab)
    os.chmod(lab, 0o777)  # others may rename the user's entries in it
    os.mkdir(os.path.join(lab, "mine"))
    theirs = os.path.join(shared_top, "theirs")
    os.mkdir(theirs)
    os.chown(theirs, user.pw_uid, user.pw_gid)
    (tmp_path / "temp").mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path / "temp"))
    monkeypatch.chdir(os.path.join(lab, "mine"))
    configure(root, tmp_path, list(range(1, 9)))
    real_getcwd, on_file, swapped = os.getcwd, [], []

    def getcwd():  # the working folder, named just before the other user swaps it
        cwd = real_getcwd()
        if not swapped:
            swapped.append(as_user(user, LINKER, lab, theirs).communicate(timeout=30))
        return cwd

    def remove_the_run_folder_at_point_3(req):
        if req.op == cm.OP.GET and len([r for r, _ in server.replied if r.op == cm.OP.GET]) == 2 and not on_file:
            on_file.extend(logs(root.DATA_FILE)["LOG_0"])
            shutil.rmtree(os.path.dirname(root.DATA_FILE))
            monkeypatch.setattr(os, "getcwd", getcwd)

    server.hook = remove_the_run_folder_at_point_3
    with pytest.raises(FileNotFoundError) as e:
        root.run("N", action=quiet)
    monkeypatch.setattr(os, "getcwd", real_getcwd)
    assert os.listdir(theirs) == [] and os.path.islink(os.path.join(lab, "mine"))  # swapped, and nothing got in
    kept = str(tmp_path / "temp" / "DATA_UNWRITTEN_LOG_0.hdf5")
    assert "they are kept in '%s' (" % kept in str(e.value)
    assert ("passed over: the folder '%s' on the way to the working folder can be written by others (mode 0777) "
            "without the sticky bit" % lab) in str(e.value)
    measured = [a for r, a in server.replied if r.op == cm.OP.GET]
    assert on_file and on_file + [int(x) for x in hdfio.load_data(kept, "LOG_0")["m"]] == measured


@pytest.mark.parametrize("policy", ["A", "C", "N"])
def test_another_users_link_one_folder_up_never_leads_a_run_into_the_users_other_folder(
        policy, root, server, shared_top, capsys):
    """The user's folder `mine` lies in a lab folder that others may write without the sticky bit; another user
    puts a link to a private folder of the user's, which holds an earlier run, in its place."""
    user = nobody()
    private = os.path.join(shared_top, "private")
    configure(root, private, [7, 8])
    root.run("N", action=quiet)
    before = open(root.DATA_FILE, "rb").read()
    lab = os.path.join(shared_top, "lab")
    os.mkdir(lab)
    os.chmod(lab, 0o777)
    configure(root, os.path.join(lab, "mine"), [1, 2])
    root.run("N", action=quiet)
    linker = as_user(user, LINKER, lab, private)
    _, err = linker.communicate(timeout=30)
    assert linker.returncode == 0, err
    configure(root, os.path.join(lab, "mine"), [3])
    capsys.readouterr()
    with pytest.raises(PermissionError, match="^the folder '%s' on the way to the run folder '%s' is a link of user %d "
                       "\\(nobody\\), not yours: no run folder is made through it$"
                       % (os.path.join(lab, "mine"), os.path.join(lab, "mine", "run_1"), user.pw_uid)):
        root.run(policy, action=quiet)
    assert sorted(os.listdir(private)) == ["run"] and open(os.path.join(private, "run", "DATA.hdf5"), "rb").read() == before
    told = [x for x in capsys.readouterr().out.splitlines() if "latest" in x]
    assert told == ([] if policy == "N" else [
        "the folder '%s' above the latest run folder '%s' can be written by others (mode 0777) without the sticky bit"
        % (lab, os.path.join(lab, "mine", "run"))])


def test_the_users_own_link_one_folder_up_is_followed(root, server, tmp_path, capsys):
    configure(root, tmp_path / "elsewhere", [1, 2])
    root.run("N", action=quiet)
    os.symlink(tmp_path / "elsewhere", tmp_path / "mine")
    configure(root, tmp_path / "mine", [3])
    capsys.readouterr()
    root.run("C", action=quiet)
    assert root.SAVE_PATH == str(tmp_path / "mine" / "run") and "new folder" not in capsys.readouterr().out
    assert logs(tmp_path / "elsewhere" / "run" / "DATA.hdf5") == {"LOG_0": [3]}


# As another user, in argv[1]: "cache" moves aside and a "cache" of theirs, with folders of holds in it, takes its
# place.
CACHE_TAKER = """
    import os, sys
    shared = sys.argv[1]
    os.rename(os.path.join(shared, "cache"), os.path.join(shared, "cache-aside"))
    os.makedirs(os.path.join(shared, "cache", "vexil", "run-holds"), mode=0o700)
"""


# The way out named where the folder of holds would lie among another user's folders (a run as root with the
# user's environment, sudo -E): the measurement run as that user, without sudo.
AS_THE_USER = ("run the measurement as the user whose folders it writes, without sudo, with HOME and XDG_CACHE_HOME "
               "naming that user's own folders")


@pytest.mark.parametrize("case", ["open to all", "moved aside and replaced", "another user's", "another user's link"])
def test_a_folder_of_holds_that_others_could_move_is_refused_before_anything_is_written(
        case, root, server, shared_top, monkeypatch):
    user = nobody()
    shared = os.path.join(shared_top, "shared")
    os.makedirs(os.path.join(shared, "cache"))
    os.chmod(shared, 0o755 if case == "another user's" else 0o777)
    cache = os.path.join(shared, "cache")
    if case == "another user's":
        os.chown(shared, user.pw_uid, user.pw_gid)
    if case == "another user's link":
        os.chmod(shared, 0o755)
        os.symlink(shared, os.path.join(shared_top, "link"))
        os.chown(os.path.join(shared_top, "link"), user.pw_uid, user.pw_gid, follow_symlinks=False)
        cache = os.path.join(shared_top, "link", "cache")
    monkeypatch.setenv("XDG_CACHE_HOME", cache)
    if case == "moved aside and replaced":
        taker = as_user(user, CACHE_TAKER, shared)
        _, err = taker.communicate(timeout=30)
        assert taker.returncode == 0, err
    holds = "the folder of run holds '%s/vexil/run-holds'" % cache
    why, mend = {
        "another user's": ("the folder '%s' on the way to %s belongs to user %d (nobody), not to you"
                           % (shared, holds, user.pw_uid), AS_THE_USER),
        "another user's link": ("the folder '%s' on the way to %s is a link of user %d (nobody), not yours"
                                % (os.path.join(shared_top, "link"), holds, user.pw_uid),
                                "remove that link, or " + AS_THE_USER),
    }.get(case, ("the folder '%s' on the way to %s can be written by others (mode 0777) without the sticky bit"
                 % (shared, holds), "make it yours alone with: chmod go-w '%s'" % shared))
    configure(root, os.path.join(shared_top, "data"), [1])
    for policy in "NAC":
        with pytest.raises(PermissionError) as raised:
            root.run(policy, action=quiet)
        assert str(raised.value) == why + "; no run can hold its folder or write its data file there: " + mend
    assert not os.path.exists(os.path.join(shared_top, "data"))
    if case == "moved aside and replaced":
        assert os.listdir(os.path.join(shared, "cache", "vexil", "run-holds")) == []


# As another user, over and over until argv[3] exists: each folder "run*" in argv[1] is exchanged with the link
# argv[1]/decoy (to the user's project folder) and back (renameat2 RENAME_EXCHANGE).
LINK_SWAPPER = """
    import ctypes, os, sys
    libc = ctypes.CDLL(None, use_errno=True)
    folder, stop = sys.argv[1:]
    decoy = os.path.join(folder, "decoy").encode()
    while not os.path.exists(stop):
        for name in os.listdir(folder):
            if name.startswith("run"):
                run = os.path.join(folder, name).encode()
                for _ in range(100):
                    if libc.renameat2(-100, run, -100, decoy, 2) != 0:
                        break
                    libc.renameat2(-100, run, -100, decoy, 2)
"""


@pytest.mark.filterwarnings("ignore::pytest.PytestUnhandledThreadExceptionWarning")
def test_another_user_swapping_a_failed_runs_folder_for_a_link_never_gets_a_file_of_the_users_removed(
        root, server, shared_top, monkeypatch):
    user = nobody()
    project = os.path.join(shared_top, "project")
    os.makedirs(os.path.join(project, "cfg"))
    names = ["f%02d.json" % i for i in range(60)]
    for name in names:
        open(os.path.join(project, "cfg", name), "w").write(name)
    open(os.path.join(project, "DATA.hdf5"), "w").write("mine")
    monkeypatch.chdir(project)
    folder = os.path.join(shared_top, "shared")
    os.mkdir(folder)
    os.chmod(folder, 0o777)  # others may rename the user's entries in it
    os.symlink(project, os.path.join(folder, "decoy"))
    os.chown(os.path.join(folder, "decoy"), user.pw_uid, user.pw_gid, follow_symlinks=False)
    configure(root, folder, [1])
    root.DIR_TO_SAVE = ["cfg"]
    server.hook = lambda req: cm.ERROR("no such device") if req.op == cm.OP.GET else None  # fails at its first point
    stop = os.path.join(shared_top, "stop")
    swapper = as_user(user, LINK_SWAPPER, folder, stop)
    try:
        deadline = time.monotonic() + 8
        while time.monotonic() < deadline:
            with pytest.raises(Exception):
                root.run("N", action=quiet)
    finally:
        open(stop, "w").close()
        _, err = swapper.communicate(timeout=30)
    assert swapper.returncode == 0, err
    assert sorted(os.listdir(os.path.join(project, "cfg"))) == names
    assert [open(os.path.join(project, "cfg", n)).read() for n in names] == names
    assert open(os.path.join(project, "DATA.hdf5")).read() == "mine"


def test_a_folder_held_by_a_prepared_root_is_named_by_its_holder(root, server, tmp_path, capsys):
    configure(root, tmp_path, [1])
    root.run("N", action=quiet)
    other = sc.Root(server.addr, TIMEOUT=3000)
    try:
        configure(other, tmp_path, [2])
        assert other.initiate_run("A")  # prepared, never run: it holds the folder until its next preparation
        capsys.readouterr()
        root.run("A", action=quiet)
    finally:
        other.__socket__.close(0)
    assert [x for x in capsys.readouterr().out.splitlines() if "latest" in x] == [
        "the latest run folder '%s' is held by this process (%d), by a root that runs or prepared a run there: this "
        "run goes to a new folder '%s'" % (tmp_path / "run", os.getpid(), root.SAVE_PATH)]


@pytest.mark.parametrize("mode, relative", [(0o777, False), (0o1777, False), (0o777, True), (0o755, True)],
                         ids=["two up 0777", "two up 1777", "working folder 0777", "working folder 0755"])
def test_every_folder_above_the_latest_one_is_judged(mode, relative, root, server, tmp_path, monkeypatch, capsys):
    """The rule of the folder that holds the latest run folder holds for each folder above it too, from the working
    folder for a relative save path."""
    top = tmp_path / "top"
    (top / "lab").mkdir(parents=True)
    if relative:
        monkeypatch.chdir(top)
    save = os.path.join("lab", "mine") if relative else str(top / "lab" / "mine")
    configure(root, save, [1, 2])
    root.run("N", action=quiet)
    os.chmod(top, mode)
    configure(root, save, [3])
    capsys.readouterr()
    root.run("C", action=quiet)
    told = [x for x in capsys.readouterr().out.splitlines() if "new folder" in x]
    if not mode & 0o022 or mode & 0o1000:  # nobody else can rename its entries
        assert root.SAVE_PATH == os.path.join(save, "run") and told == []
        assert logs(root.DATA_FILE) == {"LOG_0": [3]}
    else:
        assert root.SAVE_PATH == os.path.join(save, "run_1") and told == [
            "the folder '%s' above the latest run folder '%s' can be written by others (mode %04o) without the sticky "
            "bit: this run goes to a new folder '%s'" % ("." if relative else top, os.path.join(save, "run"), mode,
                                                        root.SAVE_PATH)]
        assert logs(os.path.join(save, "run", "DATA.hdf5")) == {"LOG_0": [1, 2]}


# ---- a user with a private group of their own -----------------------------------------------------------

# As the lab user: runs N, A and C into argv[2] on the server at argv[1]; prints each run's folder, or the error.
LAB_RUNS = """
    import sys
    import Vexil.Base.sweepcore as sc
    addr, data = sys.argv[1:]
    r = sc.Root(addr, TIMEOUT=5000)
    r.SAVE_PATH_MAJ, r.SAVE_PATH_MNR = data, "run"
    r.POINT = {"m": "&dev-y"}
    for policy, values in [("N", [1, 2]), ("A", [3]), ("C", [4])]:
        r.base.update({"v": sc.vol(values), "!dev-y": "$v"})
        try:
            r.run(policy, action=lambda root, st: root.run_action(st, False, sc.quiet_bar_replace))
        except PermissionError as e:
            print("refused:", e)
        else:
            print("ran in", r.SAVE_PATH)
"""


def let_nobody_write(folder):
    """An access list on `folder` that lets user 65534 write it: its group bits are then the list's mask."""
    entries = [(0x01, 7, 0xFFFFFFFF), (0x02, 7, 65534), (0x04, 7, 0xFFFFFFFF), (0x10, 7, 0xFFFFFFFF),
               (0x20, 5, 0xFFFFFFFF)]  # the owner, user 65534, the group, the mask, others
    try:
        os.setxattr(folder, "system.posix_acl_access",
                    struct.pack("<I", 2) + b"".join(struct.pack("<HHI", *e) for e in entries))
    except OSError as e:
        pytest.skip("no access lists here: %s" % e)


# what makes the user's group more than theirs (None: nothing), the name service switch they meet, the line of their
# group in the shadow group file they meet and whether they may read it, and whether the group is then theirs alone
GROUPS_OF_A_LAB = {
    "private group": (None, None, None, True),
    "private group, switch with actions": (None, "passwd: files systemd\ngroup: files [SUCCESS=merge] systemd\n", None,
                                           True),
    "group with another member": ("member", None, None, False),
    "another account's primary group": ("primary", None, None, False),
    "second line of the gid with another member": ("share", None, None, False),
    "group not named as the login": ("named apart", None, None, False),
    "accounts from a directory service too": ("directory service",
                                              "passwd: files sss\ngroup: files [ NOTFOUND=return ] sss\n", None, False),
    "private group with an access list for another user": ("access list", None, None, False),
    "shadow line locked, the user its only member": (None, None, ("vxlab:!::vxlab", True), True),
    "shadow line with another member": (None, None, ("vxlab:*::vxmate", True), False),
    "shadow line with another administrator": (None, None, ("vxlab:!:vxmate:", True), False),
    "shadow line with a group password": (None, None, ("vxlab:$6$salt$hash::", True), False),
    "shadow line with another member, unread": (None, None, ("vxlab:!::vxmate", False), True),
    # with no shadow line of the group, newgrp takes the password of its line in the group file
    "group password in the group file, no shadow line": ("group password", None, (None, True), False),
    "group password in the group file, shadow file unread": ("group password", None, (None, False), False),
    "group password in the group file, shadow line locked": ("group password", None, ("vxlab:!::", True), True),
    "locked group password in the group file": ("locked group password", None, (None, True), True),
}


@pytest.mark.parametrize("mate, nsswitch, gshadow, yours", GROUPS_OF_A_LAB.values(), ids=GROUPS_OF_A_LAB.keys())
def test_a_folder_of_the_users_private_group_is_the_users_own(mate, nsswitch, gshadow, yours, server, shared_top):
    """A user whose group is their own, with a umask of 002: the home folder is 0775, and so is every folder a
    run makes, and ~/.cache as other programs made it. Runs append where they should, and the run holds live in
    ~/.cache; a group that anyone else is in, or may be in for all the databases tell, counts as others. A shadow
    group file the user may not read (as most users meet it) is not seen."""
    home = os.path.join(shared_top, "home")
    lab = LabUser(shared_top, home, None if mate in ("access list", "directory service") else mate, nsswitch, gshadow)
    for folder in (home, os.path.join(home, ".cache")):  # as the user's own programs made them
        os.mkdir(folder)
        os.chown(folder, lab.uid, lab.gid)
        os.chmod(folder, 0o775)
    if mate == "access list":
        let_nobody_write(home)
    data = os.path.join(home, "lab")
    code, out, err = lab.run(LAB_RUNS, server.addr, data)
    assert code == 0, err
    told = [x for x in out.splitlines() if x.startswith(("ran in ", "refused: "))]
    assert "new folder" not in out
    if yours:
        assert told == ["ran in " + os.path.join(data, "run")] * 3
        assert logs(os.path.join(data, "run", "DATA.hdf5")) == {"LOG_0": [4]}
        holds = os.path.join(home, ".cache", "vexil", "run-holds")
        assert [os.stat(p).st_mode & 0o777 for p in (data, holds)] == [0o775, 0o700] and os.listdir(holds) == []
    else:
        assert told == ["refused: the folder '%s' on the way to the folder of run holds "
                        "'%s/.cache/vexil/run-holds' can be written by others (mode 0775) without the sticky bit; "
                        "no run can hold its folder or write its data file there: make it yours alone with: "
                        "chmod go-w '%s'" % (home, home, home)] * 3
        assert os.listdir(home) == [".cache"] and os.listdir(os.path.join(home, ".cache")) == []


# ---- a finished run frozen ------------------------------------------------------------------------------

# As the lab user: runs each policy of argv[3:] into argv[2] on the server at argv[1], one after the other; prints
# the lines about the latest folder, then each run's folder, or its refusal.
LAB_POLICIES = """
    import sys
    import Vexil.Base.sweepcore as sc
    addr, data, *policies = sys.argv[1:]
    r = sc.Root(addr, TIMEOUT=5000)
    r.SAVE_PATH_MAJ, r.SAVE_PATH_MNR = data, "run"
    r.POINT = {"m": "&dev-y"}
    for n, policy in enumerate(policies):
        r.base.update({"v": sc.vol([n + 1]), "!dev-y": "$v"})
        try:
            r.run(policy, action=lambda root, st: root.run_action(st, False, sc.quiet_bar_replace))
        except OSError as e:
            print("refused: %s: %s" % (type(e).__name__, e))
        else:
            print("ran in", r.SAVE_PATH)
"""


def untouched(folder):
    """Every entry of `folder`, itself included, by what a write, a rename or a change of its rights changes:
    its bytes, mode, inode and modification and change times."""
    seen = {}
    for base, dirs, files in os.walk(folder):
        for name in ["."] + dirs + files:
            path = os.path.join(base, name)
            st = os.lstat(path)
            held = None if os.path.isdir(path) else open(path, "rb").read()
            seen[os.path.relpath(path, folder)] = (st.st_mode, st.st_ino, st.st_mtime_ns, st.st_ctime_ns, held)
    return seen


# how the lab freezes the latest run folder `run` (commands as root runs them on the user's files), and what the
# next run's line names (None: the user may still write it, as the kernel judges the owner, and it serves)
FROZEN = "the latest run folder '{run}' is read-only to you (mode 0555)"
FREEZES = {
    "chmod -R a-w": ([["chmod", "-R", "a-w", "{run}"]], FROZEN),
    "chmod a-w on the data file alone": (
        [["chmod", "a-w", "{run}/DATA.hdf5"]],
        "the data file '{run}/DATA.hdf5' of the latest run folder is read-only to you (mode 0444)"),
    "chmod -R a-w, then the data file thawed": ([["chmod", "-R", "a-w", "{run}"], ["chmod", "ug+w", "{run}/DATA.hdf5"]],
                                                FROZEN),
    "chmod -R g-w": ([["chmod", "-R", "g-w", "{run}"]], None),
    "setfacl -R -m m::rx": ([["setfacl", "-R", "-m", "m::rx", "{run}"]], None),
}


@pytest.mark.parametrize("policy", ["A", "C"])
@pytest.mark.parametrize("commands, line", FREEZES.values(), ids=FREEZES.keys())
def test_a_frozen_latest_run_is_left_as_it_is(commands, line, policy, server, shared_top):
    """A lab freezes the run it just finished and measures again: run() and run("C") go to a new folder with one
    line naming the frozen one, and change no byte or time of what was frozen. A freeze that leaves the owner's
    rights alone (the group's bits, an access list's mask) is no freeze to the owner: their runs go on into that
    folder."""
    home = shared_top / "home"
    lab = LabUser(shared_top, home)
    home.mkdir()
    os.chown(home, lab.uid, lab.gid)
    data = home / "lab"
    code, out, err = lab.run(LAB_POLICIES, server.addr, data, "N")
    assert code == 0 and out.splitlines()[-1] == "ran in %s" % (data / "run"), err
    run = str(data / "run")
    for command in commands:
        if not shutil.which(command[0]):
            pytest.skip(command[0] + " is not installed")
        done = subprocess.run([part.format(run=run) for part in command], capture_output=True, text=True)
        if done.returncode != 0 and command[0] == "setfacl":
            pytest.skip("no access lists here: " + done.stderr.strip())
        assert done.returncode == 0, done.stderr
    before = untouched(run)
    code, out, err = lab.run(LAB_POLICIES, server.addr, data, policy)
    assert code == 0, err
    lines = [x for x in out.splitlines() if x != "v"]
    if line is None:
        assert lines == ["ran in " + run]
        assert logs(os.path.join(run, "DATA.hdf5")) == ({"LOG_0": [1], "LOG_1": [1]} if policy == "A" else
                                                        {"LOG_0": [1]})
        return
    why = line.format(run=run)
    assert lines == ["%s: this run goes to a new folder '%s_1'" % (why, run), "ran in %s_1" % run]
    assert untouched(run) == before and sorted(os.listdir(data)) == ["run", "run_1"]
    assert logs(os.path.join(run + "_1", "DATA.hdf5")) == {"LOG_0": [1]}


# ---- an account without a home folder -------------------------------------------------------------

# What another user (`owner`) put at the account's own name in /var/tmp, `mine` ("vexil-<uid>" there), or below
# the account's own folders there (`lab`: the account).
def plant(case, var_tmp, mine, owner, lab):
    if case == "another user's folder":
        os.mkdir(mine, 0o700)
    elif case == "another user's folder open to all":
        os.mkdir(mine)
        os.chmod(mine, 0o777)
    elif case == "another user's link":
        os.mkdir(var_tmp / "elsewhere", 0o777)
        os.symlink(var_tmp / "elsewhere", mine)
    elif case == "another user's file":
        mine.write_text("")
    elif case == "the account's own link to another user's folder":
        os.mkdir(var_tmp / "elsewhere", 0o755)
        os.chown(var_tmp / "elsewhere", owner.pw_uid, owner.pw_gid)
        os.symlink("/var/tmp/elsewhere", mine)  # as the account meets it
        os.chown(mine, lab.uid, lab.gid, follow_symlinks=False)
        return
    elif case == "another user's folder of locks below the account's own":
        os.makedirs(mine / "vexil" / "run-holds", 0o700)
        for folder in (mine, mine / "vexil"):
            os.chown(folder, lab.uid, lab.gid)
        mine = mine / "vexil" / "run-holds"
    else:
        return
    os.chown(mine, owner.pw_uid, owner.pw_gid, follow_symlinks=False)


# what the refusal names and how it says to mend it (None: the run goes on, with its holds there)
REMOVED_BY_ROOT = "root must remove it: rm -r '{mine}'"
HOMELESS_CASES = {
    "home folder missing": (None, None),
    "no entry in the database": (None, None),
    "another user's folder": ("the folder '{mine}' on the way to {holds} belongs to {owner}, not to you",
                              REMOVED_BY_ROOT),
    "another user's folder open to all": ("the folder '{mine}' on the way to {holds} belongs to {owner}, not to you",
                                          REMOVED_BY_ROOT),
    "another user's link": ("the folder '{mine}' on the way to {holds} is a link of {owner}, not yours",
                            REMOVED_BY_ROOT),
    "another user's file": ("'{mine}' on the way to {holds} is a file of {owner}, not a folder of yours",
                            REMOVED_BY_ROOT),
    "another user's folder of locks below the account's own": ("{holds} belongs to {owner}, not to you",
                                                               "root must remove it: rm -r '{mine}/vexil/run-holds'"),
    # what the account's own link leads to is the account's to mend
    "the account's own link to another user's folder": (
        "the folder '/var/tmp/elsewhere' on the way to {holds} belongs to {owner}, not to you",
        "it must be a folder of your own"),
}


@pytest.mark.parametrize("case, refusal, mend", [(k,) + v for k, v in HOMELESS_CASES.items()],
                         ids=HOMELESS_CASES.keys())
def test_an_account_without_a_home_holds_its_runs_in_var_tmp_of_its_own(case, refusal, mend, server, shared_top):
    """An account whose home folder does not exist, or with no entry in the account database, keeps its
    data-file locks and run holds in /var/tmp/vexil-<uid>. Another user who made that name first shuts it out
    until root removes it: the refusal names them and says so, and nothing of theirs is used."""
    owner = nobody()
    var_tmp = shared_top / "var_tmp"
    var_tmp.mkdir()
    os.chmod(var_tmp, 0o1777)
    work = shared_top / "work"  # the lab user's: their run holds (XDG_CACHE_HOME) and their data
    home = shared_top / "home"
    lab = LabUser(shared_top, home, var_tmp=var_tmp)
    work.mkdir(mode=0o700)
    os.chown(work, lab.uid, lab.gid)
    env = {"XDG_CACHE_HOME": str(work / "cache")}
    if case == "no entry in the database":
        home.mkdir()  # there, but nobody can tell it is the account's
        env.update(LD_PRELOAD=str(build_shim("getpwuid_r_fails", shared_top)), SHIM_GETPWUID_ERRNO="0")
    mine = var_tmp / ("vexil-%d" % lab.uid)
    plant(case, var_tmp, mine, owner, lab)
    code, out, err = lab.run(RUN_ONCE, server.addr, work / "data", env=env)
    assert code == 0, err
    told = [x for x in out.splitlines() if x.startswith(("ran in ", "refused: "))]
    shown = "/var/tmp/vexil-%d" % lab.uid  # as the account meets it
    holds = "the folder of data-file locks '%s/vexil/run-holds'" % shown
    if refusal is None:
        assert told == ["ran in " + str(work / "data" / "run")]
        assert logs(work / "data" / "run" / "DATA.hdf5") == {"LOG_0": [1]}
        for folder in (mine, mine / "vexil", mine / "vexil" / "run-holds"):
            st = os.lstat(folder)
            assert (st.st_uid, st.st_mode) == (lab.uid, 0o40700)
        assert os.listdir(mine / "vexil" / "run-holds") == []
    else:
        names = dict(mine=shown, holds=holds, owner="user %d (%s)" % (owner.pw_uid, owner.pw_name))
        assert told == ["refused: PermissionError: %s; no run can hold its folder while it is: %s"
                        % (refusal.format(**names), mend.format(**names))]
        assert not (work / "data").exists()
        if case == "the account's own link to another user's folder":
            mine = var_tmp / "elsewhere"
        if case != "another user's file":  # nothing made in what is not the account's
            assert sorted(os.listdir(mine)) == (["vexil"] if "below" in case else [])
