"""The commands of the README and of each example's header run as typed, on a
machine without a display, and an example's child processes end with it."""
import os
import re
import shlex
import shutil
import signal
import subprocess
import threading

import pytest

from example_processes import PYTHON, ROOT, all_ended, cleaned_up, descendants, start, wait_until

PICTURES = ["browser.png", "iv-curve.png", "liveplot.png", "multiplot-traces.png", "multiplot.png"]


def readme_command(script):
    """The README's command line for `script`, split as a shell would."""
    with open(os.path.join(ROOT, "README.md")) as f:
        found = re.findall(r"`(\.venv/bin/python %s[^`]*)`" % re.escape(script), f.read())
    assert found, "the README names no command for " + script
    return shlex.split(found[0])


def header_command(name):
    """The command line in the first lines of an example's docstring."""
    with open(os.path.join(ROOT, "examples", name)) as f:
        found = re.findall(r"^    (\.venv/bin/python examples/%s.*)$" % re.escape(name), f.read(), re.M)
    assert found, "the header of %s names no command" % name
    return shlex.split(found[0])


@pytest.fixture(scope="module")
def two_demos(tmp_path_factory):
    """The README's `examples/demo.py --short`, twice at once into one output folder."""
    out = tmp_path_factory.mktemp("demos") / "demo-output"
    cmd = readme_command("examples/demo.py")
    assert cmd[:3] == [".venv/bin/python", "examples/demo.py", "--short"]
    procs = [start(cmd[1], *cmd[2:], out) for _ in range(2)]
    results = []
    for proc in procs:
        with cleaned_up(proc):
            _, err = proc.communicate(timeout=300)
            results.append((proc.returncode, err))
    return out, results


def test_two_demos_into_one_folder_without_a_display(two_demos):
    out, results = two_demos
    for status, err in results:
        assert status == 0, err[-3000:]
    runs = sorted(os.listdir(out))
    assert runs == ["iv-curve", "iv-curve_1"]  # nothing else: no temporary picture
    for run in runs:
        assert sorted(f for f in os.listdir(out / run) if f.endswith(".png")) == PICTURES


@pytest.mark.parametrize("name, args", [
    ("livescope_sweep.py", ["{tmp}/live.png"]),
    ("multiplot_feed.py", ["{tmp}/multi.png"]),
    ("tracer_demo.py", ["{tmp}"]),
    ("archivist_view.py", ["{demos}", "{tmp}/browser.png"]),
])
def test_example_header_command_runs_as_typed(two_demos, tmp_path, name, args):
    cmd = header_command(name)
    assert cmd[:2] == [".venv/bin/python", "examples/" + name]
    args = [a.format(tmp=tmp_path, demos=two_demos[0]) for a in args]
    proc = start(cmd[1], *args)
    with cleaned_up(proc):
        _, err = proc.communicate(timeout=120)
        assert proc.returncode == 0, err[-3000:]
    assert [p for p in tmp_path.rglob("*.png")], "no picture saved"


# The wave demo's blocks in shared memory, made by its writer process.
WAVE_BLOCKS = ["/dev/shm/hollo_nb.demo.probe-a", "/dev/shm/hollo_nb.demo.probe-b"]


@pytest.mark.parametrize("name, args, made", [
    ("livescope_sweep.py", ["{tmp}/live.png"], []),
    ("multiplot_feed.py", ["{tmp}/multi.png"], []),
    ("tracer_demo.py", ["{tmp}"], WAVE_BLOCKS),
])
@pytest.mark.parametrize("how", [signal.SIGKILL, signal.SIGTERM], ids=["SIGKILL", "SIGTERM"])
def test_no_child_outlives_its_example(tmp_path, name, args, made, how):
    """Neither a child process nor what the children made (`made`) outlives the example."""
    for path in made:  # left by an earlier run, it would pass for this run's
        if os.path.exists(path):
            os.remove(path)
    proc = start("examples/" + name, *[a.format(tmp=tmp_path) for a in args])
    with cleaned_up(proc) as seen:
        # The example's own child, past its start (its imports done), and what it makes.
        wait_until(lambda: (any(child_started(p) for p in descendants(proc.pid)) and all(map(os.path.exists, made)))
                   or proc.poll() is not None, 60, "the child process")
        assert proc.poll() is None, "the example ended early (status %s)" % proc.returncode
        kids = descendants(proc.pid)
        seen.update(kids)
        proc.send_signal(how)
        proc.communicate(timeout=10)
        assert all_ended(kids, 10) == []
    assert [path for path in made if os.path.exists(path)] == []


def child_started(pid):
    """True once the spawned child `pid` has loaded numpy (its target is running)."""
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            if b"spawn_main" not in f.read():
                return False
        with open("/proc/%d/maps" % pid) as f:
            return "numpy" in f.read()
    except (FileNotFoundError, ProcessLookupError):
        return False


def readme_script(title):
    """The code block that follows the README's section `title` (a heading of that title, at any level)."""
    with open(os.path.join(ROOT, "README.md")) as f:
        text = f.read()
    headings = list(re.finditer(r"^#+ %s$" % re.escape(title), text, re.M))
    assert len(headings) == 1, "one section %r expected in the README, found %d" % (title, len(headings))
    section = text[headings[0].start():]
    block = re.search(r"\n\n((?:    .*\n|\n)+)", section).group(1)
    return "\n".join(line[4:] for line in block.splitlines()) + "\n"


@pytest.mark.parametrize("folders, status", [
    (["devices", "settings"], 0),
    (["devices"], 1),  # no settings folder: the load fails
])
def test_readme_measurement_script(tmp_path, folders, status):
    for name in folders:
        shutil.copytree(os.path.join(ROOT, "examples", name), tmp_path / name)
    (tmp_path / "measure.py").write_text(readme_script("A measurement script"))
    env = dict(os.environ, PYTHONPATH=os.path.join(ROOT, "examples", "instruments"))
    proc = subprocess.Popen([os.path.join(ROOT, PYTHON), "measure.py"], cwd=tmp_path, env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
    with cleaned_up(proc) as seen:
        wait_until(lambda: descendants(proc.pid) or proc.poll() is not None, 30, "the server")
        seen.update(descendants(proc.pid))
        _, err = proc.communicate(timeout=60)  # ends, instead of waiting for its server for ever
        assert proc.returncode == status, err[-3000:]
        assert all_ended(seen, 10) == []
    assert os.path.exists(tmp_path / "data" / "iv-curve" / "DATA.hdf5") == (status == 0)


def readme_script_in(tmp_path, title, name, delay=None):
    """The README's script of section `title` as `name` in `tmp_path`, beside copies of the demo's
    device and settings folders (its run waiting `delay` s at each point, when given)."""
    for folder in ("devices", "settings"):
        shutil.copytree(os.path.join(ROOT, "examples", folder), tmp_path / folder)
    if delay is not None:
        sweep = tmp_path / "settings" / "01-sweep.json"
        text = sweep.read_text()
        assert '"DELAY": 0.05' in text
        sweep.write_text(text.replace('"DELAY": 0.05', '"DELAY": %g' % delay))
    (tmp_path / name).write_text(readme_script(title))


class Stderr:
    """What a process writes to its stderr pipe so far, read by a thread."""

    def __init__(self, proc):
        self.text = ""
        self.thread = threading.Thread(target=self.read, args=(proc.stderr,), daemon=True)
        self.thread.start()

    def read(self, f):
        for chunk in iter(lambda: f.read(1), ""):
            self.text += chunk

    def counted(self, total):
        """Points the run's progress bar has counted."""
        return max([int(n) for n in re.findall(r"(\d+)/%d \[" % total, self.text)] or [0])


@pytest.mark.parametrize("how, status", [
    ("Ctrl+C", -signal.SIGINT),        # to the terminal's process group: the server as well
    ("SIGTERM", 128 + signal.SIGTERM),  # to the script alone
], ids=["Ctrl+C", "SIGTERM"])
def test_readme_measurement_script_ends_its_run_and_server(tmp_path, how, status):
    readme_script_in(tmp_path, "A measurement script", "measure.py", delay=0.3)
    env = dict(os.environ, PYTHONPATH=os.path.join(ROOT, "examples", "instruments"))
    proc = subprocess.Popen([os.path.join(ROOT, PYTHON), "measure.py"], cwd=tmp_path, env=env, text=True,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
    with cleaned_up(proc) as seen:
        err = Stderr(proc)
        wait_until(lambda: err.counted(93) >= 3 or proc.poll() is not None, 60, "a few points")
        assert proc.poll() is None, err.text[-3000:]
        kids = descendants(proc.pid)
        seen.update(kids)
        if how == "Ctrl+C":
            # The server takes no part in a Ctrl+C, whenever it comes: the run goes on.
            (server,) = [k for k in kids if b"spawn_main" in open("/proc/%d/cmdline" % k, "rb").read()]
            os.kill(server, signal.SIGINT)
            before = err.counted(93)
            wait_until(lambda: err.counted(93) >= before + 2 or proc.poll() is not None, 30, "more points")
            assert proc.poll() is None and "Traceback" not in err.text, err.text[-3000:]
            os.killpg(proc.pid, signal.SIGINT)
        else:
            proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=10)
        err.thread.join(10)
        assert proc.returncode == status, err.text[-3000:]
        assert all_ended(kids, 10) == []
        assert err.text.count("Traceback") == (1 if how == "Ctrl+C" else 0), err.text[-3000:]  # the script's own
    import h5py
    with h5py.File(tmp_path / "data" / "iv-curve" / "DATA.hdf5", "r") as f:
        n = len(f["LOG_0"]["DATA"]["current"])
    counted = err.counted(93)
    assert 3 <= counted <= n <= counted + 1


# Closes the windows of the README's viewers script once its event loop runs,
# as a user closes them.
CLOSE_WINDOWS = """
import runpy, sys
from PyQt5 import QtCore, QtWidgets
if __name__ == "__main__":
    exec_ = QtWidgets.QApplication.exec_
    def closing_exec(*app):
        QtCore.QTimer.singleShot(1500, QtWidgets.QApplication.closeAllWindows)
        return exec_()
    QtWidgets.QApplication.exec_ = closing_exec
    runpy.run_path(sys.argv[1], run_name="__main__")
"""


def test_readme_viewers_script_ends_once_its_windows_are_closed(tmp_path):
    readme_script_in(tmp_path, "Viewers", "viewers.py")
    (tmp_path / "close.py").write_text(CLOSE_WINDOWS)
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    proc = subprocess.Popen([os.path.join(ROOT, PYTHON), "close.py", "viewers.py"], cwd=tmp_path, env=env,
                            text=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
    with cleaned_up(proc) as seen:
        wait_until(lambda: descendants(proc.pid) or proc.poll() is not None, 30, "the live plotter")
        kids = descendants(proc.pid)
        seen.update(kids)
        try:
            _, err = proc.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            pytest.fail("the script did not end once its windows were closed")
        assert proc.returncode == 0, err[-3000:]
        assert all_ended(kids, 10) == []
