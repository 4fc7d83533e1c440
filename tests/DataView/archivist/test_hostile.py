"""The browser on a damaged folder tree, driven by random keys, in a process of its own with a time limit.

The tree holds garbage, empty and truncated data files, a name that is not UTF-8, a folder that cannot be
read, a symlink loop and a dangling link. The browser must build, survive the keys, rebuild its list and
still open a good run. Where the tests run as root, the browser runs as 'nobody', so that the locked folder
really is unreadable."""
import os
import random
import shutil
import tempfile
import textwrap

import pytest

from Vexil.Utils import hdfio

STORM = textwrap.dedent(
    r"""
    tree = arg
    assert not os.access(os.path.join(tree, "locked"), os.R_OK), "the locked folder is readable"

    # The good runs' code is saved again by this user, so that it is signed with this user's key.
    for name, value in [(b"good", 1), (b"bad_\xff", 2)]:
        hdfio.set_attr(os.path.join(os.fsencode(tree), name, b"DATA.hdf5"), "FREE_CODE", f"opened = {value}\n")

    app = QtWidgets.QApplication([])

    os.chdir(tree)
    w = archivist.Archivist()

    def names():
        return [w.log_list.item(i).text() for i in range(w.log_list.count())]

    first = names()
    expected = {"..", "good", "bad_\ufffd", "garbage", "empty", "truncated", "locked", "plain"}
    assert set(first) == expected, first

    rnd = random.Random(20)
    keys = [QtCore.Qt.Key_Up, QtCore.Qt.Key_Down, QtCore.Qt.Key_Home, QtCore.Qt.Key_End, QtCore.Qt.Key_Space,
            QtCore.Qt.Key_Return, QtCore.Qt.Key_Left, QtCore.Qt.Key_Right, QtCore.Qt.Key_Enter, QtCore.Qt.Key_A,
            QtCore.Qt.Key_PageDown, QtCore.Qt.Key_F4, QtCore.Qt.Key_Escape]
    home = pathlib.Path(tree)
    for _ in range(400):
        QTest.keyClick(w.log_list, rnd.choice(keys))
        if rnd.random() < 0.05:  # a double click, through Qt as a user's
            w.log_list.doubleClicked.emit(w.log_list.currentIndex())
        # Never wander out of the tree (Space would write into other folders' runs).
        if home not in w.log_path.parents and w.log_path != home:
            w.log_path = home
            w.fresh_log_list()

    w.log_path = home
    w.fresh_log_list()
    assert names() == first, names()
    for name, value in [("good", 1), ("bad_\ufffd", 2)]:
        row = names().index(name)
        w.log_list.setCurrentRow(row)
        w.log_list_left_double_click()
        assert w.console.namespace["opened"] == value and w.console.namespace["LG"] == ["LOG_0"]
    print("survived")
    """
)


def make_run(folder, code):
    fn = os.path.join(folder, "DATA.hdf5")
    os.makedirs(folder)
    hdfio.create_basic(fn, {"x": [0.0, 1.0, 2.0]}, ["I"])
    hdfio.vol_write(fn, {"x": [0.0, 1.0, 2.0]}, "LOG_0")
    hdfio.data_write(fn, [[1.0, 2.0, 3.0]], ["I"], "LOG_0")
    hdfio.set_attr(fn, "FREE_CODE", code)
    return fn


@pytest.fixture
def damaged_tree():
    """A tree of good and damaged runs under a folder of its own (created outside the root-only temp area)."""
    top = tempfile.mkdtemp(prefix="vexil_hostile_")
    tree = os.path.join(top, "tree")
    good = make_run(os.path.join(tree, "good"), "opened = 1\n")
    make_run(os.fsdecode(os.path.join(os.fsencode(tree), b"bad_\xff")), "opened = 2\n")
    rnd = random.Random(5)
    for name, content in [("garbage", rnd.randbytes(4096)), ("empty", b""),
                          ("truncated", open(good, "rb").read()[:1500])]:
        os.makedirs(os.path.join(tree, name))
        with open(os.path.join(tree, name, "DATA.hdf5"), "wb") as f:
            f.write(content)
    os.makedirs(os.path.join(tree, "plain", "inner"))
    os.makedirs(os.path.join(tree, "locked", "inside"))
    os.symlink("loop_b", os.path.join(tree, "loop_a"))
    os.symlink("loop_a", os.path.join(tree, "loop_b"))
    os.symlink("missing", os.path.join(tree, "dangling"))
    os.chmod(os.path.join(tree, "locked"), 0)
    yield top, tree
    os.chmod(os.path.join(tree, "locked"), 0o755)
    shutil.rmtree(top)


def test_damaged_tree_and_random_keys(damaged_tree, other_user):
    top, tree = damaged_tree
    if other_user.user:
        for base, dirs, files in os.walk(top):
            other_user.chown(*(os.path.join(base, n) for n in dirs + files))
        other_user.chown(top)
    proc = other_user.run(STORM, top, tree)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert proc.stdout.rstrip().endswith("survived")
