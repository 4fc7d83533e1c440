import os
import pickle
import pwd
import shutil
import threading
import time

import h5py
import numpy as np
import pytest

import Vexil.Base.sweepcore as sc
import Vexil.Utils.common as cm
import Vexil.Utils.hdfio as hdfio


@pytest.fixture
def exp(root, server, tmp_path):
    """A root with a 2 x 3 sweep, one instrument setting and one measured channel."""
    root.SAVE_PATH_MAJ = str(tmp_path)
    root.SAVE_PATH_MNR = "run"
    root.base.update({"X": sc.vol([0, 1]), "Y": sc.vol([0, 1, 2]), "!src": "$X * 10 + $Y"})
    root.POINT = {"m": "&dev-volt"}
    server.values["dev-volt"] = 1.5
    return root


def sets(server):
    return [r.d for r in server.requests if r.op == cm.OP.SET]


def read_channel(path, name, log="LOG_0"):
    with h5py.File(path, "r") as f:
        return list(f[log]["DATA"][name][...])


def test_blocking_run_records_every_point(exp, server, capsys):
    exp.run("N")
    assert capsys.readouterr().out.splitlines()[0] == "Y"  # the last top-level sweep key
    points = [d for d in sets(server) if "src" in d]
    assert [d["src"] for d in points] == [0, 1, 2, 10, 11, 12]
    assert points[0]["ROLL"] is True and "ROLL" in points[3] and "ROLL" not in points[1]
    assert exp.CHANNEL_NAMES == ["m", "Y"] and exp.cz == 10
    assert read_channel(exp.DATA_FILE, "m") == [1.5] * 6
    assert read_channel(exp.DATA_FILE, "Y") == [0, 1, 2, 0, 1, 2]
    assert exp.Temp["CHANNEL-m"] == 1.5 and exp.Temp["!src"] == 12
    assert exp.DATA_FILE == os.path.join(exp.SAVE_PATH, "DATA.hdf5") and exp.LOG_KEY == "LOG_0"


def test_point_loop_uses_patched_set_val_and_eval_str(exp, server):
    applied, evaluated = [], []
    exp.set_val = lambda st: applied.append(st["!src"]) or sc.Root.set_val(exp, st)
    exp.eval_str = lambda s: evaluated.append(s) or sc.Root.eval_str(exp, s)
    exp.run("N")
    assert applied == [0, 1, 2, 10, 11, 12] and [d["src"] for d in sets(server) if "src" in d] == applied
    # Per point: the setting (in the walk), then the two channels (in the loop).
    assert evaluated == ['${X} * 10 + ${Y}', 'q_method("dev-volt")', 'gkstr(self.Temp ,"Y")'] * 6
    assert read_channel(exp.DATA_FILE, "m") == [1.5] * 6


def test_write_schedule_and_busy_file(exp, monkeypatch):
    exp.base["X"] = sc.vol(list(range(5)))
    exp.base["Y"] = sc.vol(list(range(5)))  # 25 points, cz = 10
    calls = []
    real = hdfio.data_write

    def spy(fn, chunk, names, key):
        calls.append(len(chunk[0]))
        if len(calls) == 1:
            raise BlockingIOError("busy")
        return real(fn, chunk, names, key)

    monkeypatch.setattr(hdfio, "data_write", spy)
    exp.run("N")
    # point 0 is refused, point 10 carries 11, point 20 carries 10, the flush 4
    assert calls == [1, 11, 10, 4]
    assert read_channel(exp.DATA_FILE, "Y") == list(range(5)) * 5


@pytest.mark.parametrize("write_time, carried", [(0, [1] * 6), (3600, [1, 5]), (None, [1, 5])])
def test_points_are_written_when_the_write_time_has_passed(exp, monkeypatch, write_time, carried):
    calls = []
    real = hdfio.data_write
    monkeypatch.setattr(hdfio, "data_write", lambda *a: calls.append(len(a[1][0])) or real(*a))
    monkeypatch.setattr(sc, "WRITE_TIME", write_time)
    exp.run("N")
    assert calls == carried and read_channel(exp.DATA_FILE, "Y") == [0, 1, 2] * 2


@pytest.mark.parametrize("write_time, raised", [("2", TypeError), (True, TypeError), ([2], TypeError),
                                                 (-1, ValueError), (float("nan"), ValueError)])
def test_a_write_time_that_is_no_time_is_refused_at_the_start(exp, server, tmp_path, monkeypatch, write_time,
                                                               raised):
    monkeypatch.setattr(sc, "WRITE_TIME", write_time)
    with pytest.raises(raised, match=r"^sweepcore\.WRITE_TIME must be a number of seconds.*or None for no time"):
        exp.run("N")
    assert sets(server) == [] and os.listdir(tmp_path) == []  # no point set, no run folder made


def test_channels_without_records_never_write(exp, monkeypatch):
    exp.base["Y"] = 3
    exp.base["X"] = 1
    exp.POINT = {}
    monkeypatch.setattr(hdfio, "data_write", lambda *a: pytest.fail("wrote"))
    exp.run("N")


def test_failure_writes_complete_points_first(exp):
    exp.POINT = {"m": "&dev-volt", "bad": "1 / ($X * 10 + $Y - 11)"}
    with pytest.raises(Exception, match="division by zero"):
        exp.run("N")
    # points 0..3 were measured; the failing point 4 left no partial values
    assert read_channel(exp.DATA_FILE, "m") == [1.5] * 4
    assert read_channel(exp.DATA_FILE, "Y") == [0, 1, 2, 0]


def test_failed_settings_are_not_recorded(exp, server):
    exp.run("X")  # prepare once so the next SETs are point settings only
    server.requests.clear()
    real_loop = server.loop
    replies = iter(["SUCCESS", "SUCCESS"])

    exp.base["Y"] = sc.vol([0, 1, 2])
    original = exp.wbash

    def wbash(d, n=[0]):
        n[0] += 1
        return "SOME OPERATION FAILED" if n[0] == 3 else original(d)

    exp.wbash = wbash
    with pytest.raises(Exception, match="SOME OPERATION FAILED"):
        exp.run("N")
    assert read_channel(exp.DATA_FILE, "Y") == [0, 1]


@pytest.mark.parametrize("refused_src, kept", [(None, [0, 1, 2, 0, 1, 2]), (10, [0, 1, 2])])
def test_a_failed_roll_token_is_told_once(exp, server, capsys, refused_src, kept):
    # the plotter device is absent: every write of its roll token fails
    exp.load({"MAP": {"ROLL": "plot-roll"}})
    server.hook = lambda req: ("SOME OPERATION FAILED" if req.op == cm.OP.SET and
                               ("plot-roll" in req.d or req.d.get("src") == refused_src) else None)
    if refused_src is None:
        exp.run("N")
    else:  # an instrument setting refused at a point that carries the token still stops the run
        with pytest.raises(ValueError, match="SOME OPERATION FAILED"):
            exp.run("N")
    told = [line for line in capsys.readouterr().out.splitlines() if "roll token" in line]
    assert told == ['the roll token "plot-roll" could not be written (the instrument server answered '
                    '"SOME OPERATION FAILED"); the run goes on']
    assert read_channel(exp.DATA_FILE, "Y") == kept


def test_a_refused_roll_token_is_not_sent_again_in_that_run(exp, server):
    # 3 sweep lines of 4 points: the token rides on the first point of each line
    exp.base.update({"X": sc.vol([0, 1, 2]), "Y": sc.vol([0, 1, 2, 3])})
    exp.load({"MAP": {"ROLL": "plot-roll"}})
    server.hook = lambda req: "SOME OPERATION FAILED" if req.op == cm.OP.SET and "plot-roll" in req.d else None
    exp.run("N")
    writes = [d for d in sets(server) if "src" in d]
    # the first point's settings go again alone to tell the token's refusal apart; then no token goes out
    assert [d.get("plot-roll") for d in writes] == [True] + [None] * 12
    assert [d["src"] for d in writes] == [0, 0, 1, 2, 3, 10, 11, 12, 13, 20, 21, 22, 23]
    assert read_channel(exp.DATA_FILE, "Y") == [0, 1, 2, 3] * 3
    server.requests.clear()
    server.hook = None
    exp.run("N")  # a new run tries the token again
    assert [d.get("plot-roll") for d in sets(server) if "src" in d][:2] == [True, None]


def test_final_flush_prints_the_busy_message_per_attempt(exp, monkeypatch, capsys):
    real, calls, naps = hdfio.data_write, [], []

    def busy_at_the_end(*args):
        calls.append(args)
        if len(calls) in (2, 3):  # the flush finds the file busy twice
            raise BlockingIOError("busy")
        real(*args)

    monkeypatch.setattr(hdfio, "data_write", busy_at_the_end)
    monkeypatch.setattr(time, "sleep", naps.append)
    exp.run("N")
    assert capsys.readouterr().out.splitlines()[1:] == ["hdf5 file writing IO temporarily blocked"] * 2
    assert naps == [0.5, 0.5] and read_channel(exp.DATA_FILE, "Y") == [0, 1, 2] * 2


AHEAD_LOOPS = [{"mode": "A"}, {"action": sc.Root.run_action_ahead}]


@pytest.mark.parametrize("loop", AHEAD_LOOPS, ids=["ahead2", "ahead"])
@pytest.mark.parametrize("size, chunks", [(2.0, 3), (np.float64(2.5), 2)])
def test_chunk_size_compares_as_a_number(exp, server, loop, size, chunks):
    exp.CHUNK_SIZE = size
    exp.BEF = ["b"]
    exp.run("N", **loop)
    assert sum(r.d == ["b"] for r in server.requests) == chunks  # 6 points
    assert read_channel(exp.DATA_FILE, "Y") == [0, 1, 2] * 2


@pytest.mark.parametrize("loop", AHEAD_LOOPS, ids=["ahead2", "ahead"])
def test_chunk_size_that_cannot_be_compared(exp, server, tmp_path, loop):
    exp.CHUNK_SIZE = "2"
    with pytest.raises(TypeError, match="CHUNK_SIZE must be a number of points, not str"):
        exp.run("N", **loop)
    assert os.listdir(tmp_path) == [] and server.requests == []
    exp.run("N")  # the normal loop does not use it
    assert [d["src"] for d in sets(server) if "src" in d] == [0, 1, 2, 10, 11, 12]
    assert read_channel(exp.DATA_FILE, "Y") == [0, 1, 2] * 2


def test_stop_and_pause_from_another_thread(exp, server):
    exp.base["Y"] = sc.vol(list(range(1000)))
    exp.DELAY = 0.001
    exp.run("N", block=False)
    assert exp.th.is_alive()
    with pytest.raises(Exception, match="still going on"):
        exp.run("N")
    time.sleep(0.2)
    exp.pause()
    time.sleep(0.3)
    exp.stop()  # a stop also ends the pause
    assert not exp.th.is_alive()
    n = len(read_channel(exp.DATA_FILE, "Y"))
    assert 0 < n < 2000
    exp.stop()  # a finished worker: only the flag


def test_policies(exp, tmp_path, capsys):
    exp.run("N")
    first = exp.SAVE_PATH
    exp.run("A")
    assert exp.SAVE_PATH == first and exp.LOG_KEY == "LOG_1"
    exp.run("N")
    assert exp.SAVE_PATH == first + "_1"
    exp.run("C")
    assert exp.SAVE_PATH == first + "_1" and exp.LOG_KEY == "LOG_0"
    exp.POINT["extra"] = "1"
    exp.run("A")  # the channel names changed: a new folder
    assert exp.SAVE_PATH == first + "_2"
    before = sorted(os.listdir(tmp_path))
    exp.Temp = "kept"
    exp.run("X")
    assert "Experiment Aborted" in capsys.readouterr().out
    assert sorted(os.listdir(tmp_path)) == before and exp.Temp == "kept"
    with pytest.raises(AssertionError):
        exp.run("a")


def test_only_a_minor_save_path_runs_in_the_working_directory(exp, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    name = "mnr-only-" + tmp_path.name  # a name nobody else uses, should the run land elsewhere
    exp.SAVE_PATH_MAJ, exp.SAVE_PATH_MNR = "", name
    try:
        exp.run("N")
        exp.run("A")
    finally:
        for stray in ("/" + name, "/" + name + "_1"):
            if os.path.isdir(stray):
                shutil.rmtree(stray)
    assert exp.SAVE_PATH == name and exp.DATA_FILE == os.path.join(name, "DATA.hdf5")
    assert os.listdir(tmp_path) == [name] and exp.LOG_KEY == "LOG_1"
    assert read_channel(tmp_path / name / "DATA.hdf5", "Y", "LOG_1") == [0, 1, 2] * 2


def test_a_new_run_never_shares_a_folder_made_at_the_same_moment(exp, monkeypatch):
    # Another run (another process) takes the next free folder between this
    # run's look for it and its mkdir: this run goes on to the one after.
    real = hdfio.dir_choices
    taken = []

    def racing(path):
        latest, free = real(path)
        if not taken:
            os.mkdir(free)
            taken.append(free)
        return latest, free

    monkeypatch.setattr(hdfio, "dir_choices", racing)
    exp.run("N")
    assert exp.SAVE_PATH == taken[0] + "_1"
    assert os.listdir(taken[0]) == [] and read_channel(exp.DATA_FILE, "Y") == [0, 1, 2] * 2


@pytest.mark.parametrize("policy", ["N", "A"])
def test_damaged_latest_file_does_not_stop_new_runs(exp, capsys, policy):
    exp.run("N")
    damaged = exp.DATA_FILE
    with open(damaged, "wb") as f:
        f.write(b"not hdf5")
    before = os.stat(damaged)
    capsys.readouterr()
    exp.run(policy)
    assert exp.SAVE_PATH.endswith("run_1") and read_channel(exp.DATA_FILE, "Y") == [0, 1, 2] * 2
    told = [line for line in capsys.readouterr().out.splitlines() if "cannot be read" in line]
    assert told == ([] if policy == "N" else
                    ["the latest run file '%s' cannot be read (Unable to open file (file signature not found)): "
                     "this run goes to a new folder '%s'" % (damaged, exp.SAVE_PATH)])
    assert open(damaged, "rb").read() == b"not hdf5" and os.stat(damaged).st_mtime_ns == before.st_mtime_ns


def other_user():
    if os.geteuid() != 0:
        pytest.skip("only root can make files of another user here")
    try:
        user = pwd.getpwnam("nobody")
    except KeyError:
        pytest.skip("no other user")
    return user.pw_uid, "user %d (nobody)" % user.pw_uid


def planted_folder(latest, mine, uid):
    """Another user's folder with a data file that would take the run."""
    os.mkdir(latest)
    shutil.copy(mine, os.path.join(latest, "DATA.hdf5"))
    for p in (latest, os.path.join(latest, "DATA.hdf5")):
        os.chown(p, uid, uid)
    return os.path.join(latest, "DATA.hdf5"), "the latest run folder '%s' belongs to {who}, not to you" % latest


def planted_link(latest, mine, uid):
    """Another user's link to a run folder of the user's own elsewhere."""
    os.symlink(os.path.dirname(mine), latest)
    os.chown(latest, uid, uid, follow_symlinks=False)
    return mine, "the latest run folder '%s' belongs to {who}, not to you" % latest


def link_to_a_foreign_folder(latest, mine, uid):
    """The user's own link, to a folder of another user."""
    elsewhere = latest + "-elsewhere"
    target, _ = planted_folder(elsewhere, mine, uid)
    os.symlink(elsewhere, latest)
    return target, "the latest run folder '%s' (a link to '%s') belongs to {who}, not to you" % (latest, elsewhere)


def foreign_data_file(latest, mine, uid):
    """The user's own folder holding another user's data file."""
    os.mkdir(latest)
    shutil.copy(mine, os.path.join(latest, "DATA.hdf5"))
    os.chown(os.path.join(latest, "DATA.hdf5"), uid, uid)
    df = os.path.join(latest, "DATA.hdf5")
    return df, "the data file '%s' of the latest run folder belongs to {who}, not to you" % df


def data_file_link(latest, mine, uid):
    """The user's own folder whose data file is a link to a file elsewhere."""
    os.mkdir(latest)
    df = os.path.join(latest, "DATA.hdf5")
    os.symlink(mine, df)
    os.chown(df, uid, uid, follow_symlinks=False)
    return mine, "the data file '%s' of the latest run folder is a link of {who}, not a file" % df


PLANTED = [planted_folder, planted_link, link_to_a_foreign_folder, foreign_data_file, data_file_link]


@pytest.mark.parametrize("policy", ["A", "C"])
@pytest.mark.parametrize("plant", PLANTED, ids=[p.__name__ for p in PLANTED])
def test_a_latest_run_of_another_user_is_not_used(exp, tmp_path, capsys, plant, policy):
    uid, who = other_user()
    exp.run("N")  # the user's own run, elsewhere
    mine = str(tmp_path / "mine" / "DATA.hdf5")
    os.rename(exp.SAVE_PATH, os.path.dirname(mine))
    latest = str(tmp_path / "run")
    target, line = plant(latest, mine, uid)
    before = open(target, "rb").read()
    capsys.readouterr()
    exp.run(policy)
    assert exp.SAVE_PATH == latest + "_1" and read_channel(exp.DATA_FILE, "Y") == [0, 1, 2] * 2
    assert [x for x in capsys.readouterr().out.splitlines() if "latest" in x] == [
        line.format(who=who) + ": this run goes to a new folder %r" % exp.SAVE_PATH]
    assert open(target, "rb").read() == before


def test_settings_copies(exp, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    os.makedirs("cfg/sub")
    open("cfg/sub/a.json", "w").write("{}")
    open("notes.txt", "w").write("n")
    exp.DIR_TO_SAVE = ["cfg"]
    exp.FILE_TO_SAVE = ["notes.txt"]
    exp.run("N")
    assert open(os.path.join(exp.SAVE_PATH, "cfg", "sub", "a.json")).read() == "{}"
    assert os.path.exists(os.path.join(exp.SAVE_PATH, "notes.txt"))
    exp.FILE_TO_SAVE = ["../escape.txt"]
    with pytest.raises(ValueError, match="outside the run folder"):
        exp.run("N")
    exp.FILE_TO_SAVE = []
    exp.DIR_TO_SAVE = ["."]
    exp.SAVE_PATH_MAJ = "."
    with pytest.raises(ValueError):
        exp.run("N")


def signing_key(tmp_path):
    hdfio.create_basic(str(tmp_path / "signed.hdf5"))
    hdfio.set_attr(str(tmp_path / "signed.hdf5"), "FREE_CODE", "x")  # makes the key when there is none
    return os.path.join(os.environ["XDG_CONFIG_HOME"], "vexil", "code_signing_key")


def own_link(cfg, tmp_path):
    (tmp_path / "mine.txt").write_text("mine")
    os.symlink(tmp_path / "mine.txt", cfg / "mine")
    return "mine", None


def link_of_another_user(cfg, tmp_path):
    uid, who = other_user()
    (tmp_path / "secret.txt").write_text("secret")
    os.makedirs(cfg / "sub")
    os.symlink(tmp_path / "secret.txt", cfg / "sub" / "theirs")
    os.chown(cfg / "sub" / "theirs", uid, uid, follow_symlinks=False)
    return os.path.join("sub", "theirs"), "a link of %s, not yours" % who


def link_to_the_key(cfg, tmp_path):
    os.symlink(signing_key(tmp_path), cfg / "key")
    return "key", "it is the code signing key"


def hard_link_to_the_key(cfg, tmp_path):
    try:
        os.link(signing_key(tmp_path), cfg / "key")
    except OSError as e:
        pytest.skip("no hard link to the key here: %s" % e)
    return "key", "it is the code signing key"


LINKS = [own_link, link_of_another_user, link_to_the_key, hard_link_to_the_key]


@pytest.mark.parametrize("make", LINKS, ids=[m.__name__ for m in LINKS])
def test_settings_folder_copies_leave_out_foreign_links_and_the_key(exp, tmp_path, capsys, make):
    cfg = tmp_path / "cfg"
    os.makedirs(cfg)
    (cfg / "a.json").write_text("{}")
    entry, why = make(cfg, tmp_path)
    exp.DIR_TO_SAVE = [str(cfg)]
    capsys.readouterr()
    exp.run("N")
    copy = cm.os_slash(exp.SAVE_PATH) + str(cfg)
    told = [x for x in capsys.readouterr().out.splitlines() if "leaves out" in x]
    assert open(os.path.join(copy, "a.json")).read() == "{}"
    if why is None:  # the user's own link: its content
        assert told == [] and not os.path.islink(os.path.join(copy, entry))
        assert open(os.path.join(copy, entry)).read() == "mine"
    else:
        assert told == ["the settings copy leaves out '%s': %s" % (cfg / entry, why)]
        assert not os.path.lexists(os.path.join(copy, entry))


def test_live_values_and_roll_switches(exp, server):
    exp.GRAPHER = "plot"
    exp.TRACE = {"t": "np.arange(2)"}
    exp.run("N")
    s = sets(server)
    assert s[0] == {"plot-pcn": ["m", "Y"]} and s[1] == {"plot-tcn": ["t"]}
    trs = [d["plot-trs"] for d in s if "plot-trs" in d]
    assert len(trs) == 6 and list(trs[0][0]) == [0, 1]
    pts = [d["plot-pts"] for d in s if "plot-pts" in d]
    assert pts[-1] == [1.5, 2]
    server.requests.clear()
    exp.disable_grapher()
    exp.run("N")
    s = sets(server)
    assert not any(k.startswith("plot") for d in s for k in d)
    # the token left pending by the last sweep line rides on the first point only
    assert not any("ROLL" in d for d in s[1:])


def test_ahead_loop(exp, server):
    exp.base.update({"!aw": "$Y * 100"})
    exp.AHEAD = [["!aw", "!arm"]]
    exp.CHUNK_SIZE = 4
    exp.BEF = ["b"]
    exp.AFF = ["f"]
    exp.run("N", mode="brrt")
    reqs = [(r.op, r.d) for r in server.requests]
    gets = [d for op, d in reqs if op == cm.OP.GET and d != ["dev-volt"]]
    assert gets == [["b"], ["f"], ["b"], ["f"]]  # chunks of 4 and 2 points
    first_chunk = [d for op, d in reqs if op == cm.OP.SET][:8]
    assert [d for d in first_chunk[:4]] == [{"aw": 0}, {"aw": 100}, {"aw": 200}, {"aw": 0}]
    assert first_chunk[4]["arm"] is None and "aw" not in first_chunk[4]
    assert read_channel(exp.DATA_FILE, "Y") == [0, 1, 2, 0, 1, 2]


def test_accumulating_ahead_loop_measures_leftovers(exp, server):
    exp.base.update({"!aw": "$Y * 100"})
    exp.AHEAD = [["!aw", "!arm"], "!other"]
    exp.CHUNK_SIZE = 50
    exp.run("N", action=sc.Root.run_action_ahead)
    ahead_sets = [r.d for r in server.requests if r.op == cm.OP.SET and "aw" in r.d]
    assert len(ahead_sets) == 6
    assert read_channel(exp.DATA_FILE, "m") == [1.5] * 6


def test_an_ahead_mode_run_whose_ahead_key_names_no_setting_does_not_start(exp, server):
    exp.base.update({"!aw": "$Y * 100"})
    exp.AHEAD = [["!aw", "!arm"], ["aw", "!arm"]]  # set by the script: no file to name
    with pytest.raises(ValueError) as e:
        exp.run("N", mode="A")
    assert str(e.value).startswith("the AHEAD pair [\"aw\", \"!arm\"] names no setting of the run: the ahead key "
                                   "'aw' is not one of root.keys(); did you mean '!aw'?\n")
    assert sets(server) == []


def test_an_ahead_key_that_names_no_setting_is_told_at_the_start(exp, server, capsys):
    # The accumulating ahead loop: "aw" without its "!" is a key no setting has; "!aw" is one, and two
    # pairs name the missing one.
    exp.base.update({"!aw": "$Y * 100"})
    exp.AHEAD = [["aw", "!arm"], ["!aw", "!arm"], ["aw", "!arm2"]]
    exp.run("N", action=sc.Root.run_action_ahead)
    lines = capsys.readouterr().out.splitlines()
    told = [line for line in lines if "AHEAD key" in line]
    assert told == ["the AHEAD key 'aw' names no setting (the keys are as root.keys() lists them): "
                    "nothing is sent ahead for it"]
    assert lines.index(told[0]) == 1  # after the run's first line, before any point
    assert read_channel(exp.DATA_FILE, "Y") == [0, 1, 2, 0, 1, 2]  # the run goes on


def test_optimisation_hooks(exp):
    exp.base["Y"] = sc.vol([0, 1, 2])
    exp.base["X"] = sc.opt(0)
    exp.base["G"] = sc.opt(1)
    exp.setup_opt("N", lambda root: sum(root.DATA["m"]))
    assert exp.cz == 3 and list(exp.opts) == ["X", "G"]
    with pytest.raises(AssertionError, match="Can't do run with opt instance"):
        exp.run("N")
    assert exp.opt_function2([5, 6]) == 4.5
    assert exp.opt_function2([7, 8]) == 4.5 and exp.roll is False and exp.dirty is False
    assert exp.base["X"].optv == 7
    assert read_channel(exp.DATA_FILE, "_iter_n") == [1, 1, 1, 2, 2, 2]
    exp.data_handle_function = lambda data: len(data["m"])
    assert exp.opt_function([1, 2]) == 3


def test_set_val_and_set_single(root, server):
    root.Temp = {}
    sel_on, sel_off = cm.SEL_ACT(1, 5), cm.SEL_ACT(2, 6)
    root.set_val({"!a": 1, "b": 2, "!s": sel_on, "!t": sel_off,
                  "g": cm.MSET({"!x": 1, "h": cm.MSET({"!y": 2})}), "!x": 3})
    assert server.requests[-1].d == {"a": 1, "s": 5, "x": 3, "y": 2}
    assert root.Temp["!s"] is sel_on and root.Temp["!t"] is sel_off and "g" not in root.Temp
    root.set_single("k", 1)
    assert len(server.requests) == 1 and root.Temp["k"] == 1
    root.set_single("!k", 2)
    assert server.requests[-1].d == {"k": 2}


def test_run_dispatch(exp):
    seen = []
    exp.run("N", mode="A", action=lambda r, st: seen.append(st))
    exp.run("N", run_whole=False, action=lambda r, st: seen.append(st))
    assert seen == [0, exp.dynstart]
    assert exp.run("N") is None


def test_helpers_and_control():
    assert sc.empl(2) == [[], []] and sc.empd(["a", "b", "a"]) == {"a": [], "b": []}
    assert list(sc.quiet_bar_replace([1, 2], 3, total=2)) == [1, 2]
    r = sc.Root("127.0.0.1:9", TIMEOUT=100)
    r.ap(p="1")
    r.at(t="2")
    r.ap(p="3")
    assert r.POINT == {"p": "3"} and r.TRACE == {"t": "2"}
    r.pause()
    assert r.ShouldPause and r.__pausen__ == 0
    r.unpause()
    r.disable_roll()
    assert r.roll is False
    r.enable_roll()
    r.set_iter_zero()
    assert r.globals["_iter_n"] == 0
    r.stop()
    assert r.ShouldStop is True
    r.__del__()
    del r.__socket__
    r.__del__()  # no socket: nothing to close
