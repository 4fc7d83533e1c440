import os
import pwd
import subprocess
import sys
import textwrap

os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")

import numpy as np
import pytest
from PyQt5 import QtCore, QtWidgets
from PyQt5.QtTest import QTest

from Vexil.Utils import hdfio

TESTS = os.path.normpath(os.path.join(os.path.dirname(__file__), os.pardir, os.pardir))
if TESTS not in sys.path:
    sys.path.append(TESTS)
from file_holders import hold  # noqa: E402,F401  (the fixture of files held by another process)

app = QtWidgets.QApplication.instance() or QtWidgets.QApplication([])

from Vexil.DataView import archivist  # noqa: E402  (after the application)

BIAS = [0.0, 0.5, 1.0]
FREQ = [1e9, 1.5e9, 2e9, 2.5e9]


def write_run(folder, vols=None, channels=None, logs=("LOG_0",), **attrs):
    """A run folder with a DATA.hdf5 as a run writes it; `channels` maps a name to its points."""
    os.makedirs(folder, exist_ok=True)
    fn = os.path.join(folder, "DATA.hdf5")
    vols = {"bias": BIAS, "freq": FREQ} if vols is None else vols
    if channels is None:
        n = int(np.prod([len(v) for v in vols.values()]))
        channels = {"S21": np.exp(1j * np.arange(n)) * (1 + np.arange(n)), "P": np.arange(n, dtype=float)}
    hdfio.create_basic(fn, vols, list(channels))
    for log in logs:
        hdfio.vol_write(fn, vols, log)
        hdfio.data_write(fn, list(channels.values()), list(channels), log)
    for k, v in attrs.items():
        hdfio.set_attr(fn, k, v)
    return fn


def age(path, t):
    os.utime(path, (t, t), follow_symlinks=False)


@pytest.fixture
def tree(tmp_path):
    """A folder of runs, newest first: run_new (important), plain, run_old, .hidden; a file."""
    root = tmp_path / "runs"
    root.mkdir()
    write_run(root / "run_old", FREE_CODE="plt.plot([1, 2, 3])\n")
    write_run(root / "run_new", IMPORTANT=True)
    (root / "plain" / "inner").mkdir(parents=True)
    (root / ".hidden").mkdir()
    (root / "notes.txt").write_text("x")
    for name, t in [("run_old", 2000), ("run_new", 4000), ("plain", 3000), (".hidden", 1000), ("notes.txt", 5000)]:
        age(root / name, 1_600_000_000 + t)
    return root


@pytest.fixture
def make_browser(monkeypatch):
    made = []

    def make(folder, *args, **kw):
        monkeypatch.chdir(folder)
        w = archivist.Archivist(*args, **kw)
        made.append(w)
        return w

    yield make
    for w in made:
        w.close()
        w.deleteLater()
    QtCore.QCoreApplication.sendPostedEvents(None, QtCore.QEvent.DeferredDelete)


@pytest.fixture
def browser(tree, make_browser):
    return make_browser(tree)


@pytest.fixture
def shown(browser):
    """The browser shown and active, so that its shortcuts take key presses."""
    browser.show()
    browser.activateWindow()
    QTest.qWaitForWindowActive(browser, 2000)
    return browser


def names(lst):
    return [lst.item(i).text() for i in range(lst.count())]


def select(lst, text):
    for i in range(lst.count()):
        if lst.item(i).text() == text:
            lst.setCurrentRow(i)
            return
    raise LookupError(text)


def open_run(w, name):
    select(w.log_list, name)
    w.log_list_left_double_click()


@pytest.fixture
def kit():
    """The helpers above, for the test modules."""
    import types

    return types.SimpleNamespace(write_run=write_run, age=age, names=names, select=select, open_run=open_run,
                                 archivist=archivist, app=app)


@pytest.fixture
def read_only():
    """Make a file unwritable: its mode for an ordinary user, the immutable flag for root."""
    done = []

    def make(path):
        path = str(path)
        if os.geteuid() != 0:
            os.chmod(path, 0o444)
        elif subprocess.run(["chattr", "+i", path], capture_output=True).returncode == 0:
            done.append(path)
        else:
            pytest.skip("no way to make a file read-only here")
        with pytest.raises(OSError):
            open(path, "r+b").close()

    yield make
    for path in done:
        subprocess.run(["chattr", "-i", path], check=True)


class OtherUser:
    """Runs a browser script in a fresh interpreter off screen. When the tests run as root, the script
    drops to the unprivileged user `nobody` (after importing the modules) and keeps its settings
    under the folder `top`, so it meets files and folders as a user other than their maker does."""

    def __init__(self):
        self.user = None
        if os.geteuid() == 0:
            try:
                self.user = pwd.getpwnam("nobody")
            except KeyError:
                pytest.skip("no unprivileged user to run as")

    @property
    def ids(self):
        return (self.user.pw_uid, self.user.pw_gid) if self.user else (-1, -1)

    def chown(self, *paths):
        for p in paths:
            os.chown(p, *self.ids, follow_symlinks=False)

    # What every such script starts with: its argument as `arg`, the modules imported before the user
    # changes (the build may lie in a folder that only its owner can read), then the drop to that user.
    PRELUDE = textwrap.dedent("""
        import contextlib, io, json, os, pathlib, random, sys
        arg, uid, gid = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
        from PyQt5 import QtCore, QtWidgets
        from PyQt5.QtTest import QTest
        from Vexil.Utils import hdfio
        from Vexil.DataView import archivist
        import matplotlib.backends.backend_qt5agg
        if uid >= 0:
            os.setgroups([])
            os.setgid(gid)
            os.setuid(uid)
        """)

    def run(self, script, top, arg):
        """Runs `script` after PRELUDE; it finds its argument in `arg`."""
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen", MPLCONFIGDIR=os.path.join(top, "mpl"))
        if self.user:
            env.update(XDG_RUNTIME_DIR=top, XDG_CONFIG_HOME=os.path.join(top, "config"),
                       XDG_CACHE_HOME=os.path.join(top, "cache"))
        uid, gid = self.ids
        return subprocess.run([sys.executable, "-c", self.PRELUDE + textwrap.dedent(script), str(arg), str(uid),
                               str(gid)], env=env, cwd=top, capture_output=True, text=True, timeout=60)


@pytest.fixture
def other_user():
    return OtherUser()
