"""Opening a run: the namespace, the info page, stored code, code runs and the console's lines."""
import json
import os
import pathlib
import re
import shutil
import tempfile
import time

import h5py
from PyQt5 import QtCore
from PyQt5.QtTest import QTest
import numpy as np
import pytest

from Vexil.Utils import hdfio
from file_holders import another_user

BASE_KEYS = ["self", "canvas", "plt", "np", "pwd", "hdfio"]


def attr(fn, name):
    return hdfio.get_attr(str(fn), name, None)


def test_opening_a_run(browser, tree, kit, capsys):
    w = browser
    kit.open_run(w, "run_old")
    fn = str(tree / "run_old" / "DATA.hdf5")
    assert w.data_path == fn
    assert capsys.readouterr().out == "load data\nload code\nsave code\nload data\n"
    ns = w.console.namespace
    assert list(ns)[:11] == BASE_KEYS + ["W", "WK", "LG", "CN", "VN"]
    W = ns["W"]
    assert ns["WK"] == ["CHANNEL_NAMES", "VOL_NAMES", "LOG_0", "LOGS"] and ns["LG"] is W["LOGS"]
    assert ns["CN"] is W["CHANNEL_NAMES"] and ns["VN"] is W["VOL_NAMES"] and w.dim1plot.W is W
    assert w.info.toPlainText() == "CHANNEL NAMES: S21 , P\nVOLATILE NAMES: bias , freq\nLOGS: LOG_0\n"
    # the stored code ran on the cleared axes and was stored back as the editor's code
    assert w.editor.toPlainText() == "plt.plot([1, 2, 3])\n" == attr(fn, "FREE_CODE")
    assert [list(line.get_ydata()) for line in w.plt.lines] == [[1, 2, 3]]
    assert w.console.text() == ">>> plt.plot([1, 2, 3])\n\nExecuted[0]\n" and w.exec_id == 1
    kit.open_run(w, "run_new")  # the counter runs on; the axes are cleared before each run
    assert w.console.text().endswith("\nExecuted[1]\n") and w.exec_id == 2 and len(w.plt.lines) == 0


def test_info_with_two_logs_and_no_vols(tree, make_browser, kit):
    kit.write_run(tree / "flat", vols={}, channels={"a": [1.0], "b": [2.0]}, logs=("LOG_0", "LOG_1"))
    kit.age(tree / "flat", 1_700_000_000)
    w = make_browser(tree)
    kit.open_run(w, "flat")
    assert w.info.toPlainText() == "CHANNEL NAMES: a , b\nVOLATILE NAMES: \nLOGS: LOG_0 , LOG_1\n"


@pytest.mark.parametrize(
    "stored, shown",
    [
        ({"DIM1_CODE": "x = 1\n"}, "x = 1\n"),
        ({"DIM2_CODE": "y = 2\n"}, "y = 2\n"),
        ({"DIM1_CODE": "x = 1\n", "DIM2_CODE": "y = 2\n"}, "x = 1\n"),
        ({"FREE_CODE": " \n", "DIM1_CODE": "x = 1\n"}, " \n"),
        ({"FREE_CODE": "", "DIM1_CODE": "x = 1\n"}, "x = 1\n"),
        ({}, ""),
    ],
)
def test_code_choice_and_copy_into_free_code(tree, make_browser, kit, stored, shown):
    fn = kit.write_run(tree / "coded", **stored)
    kit.age(tree / "coded", 1_700_000_000)
    w = make_browser(tree)
    kit.open_run(w, "coded")
    assert w.editor.toPlainText() == shown == attr(fn, "FREE_CODE")
    assert w.exec_id == 1 and w.console.text().endswith("\nExecuted[0]\n")


def test_failed_open_restores_the_previous_run(browser, tree, kit, capsys):
    """A file that reads as a run's but does not load leaves the open run in place."""
    w = browser
    kit.open_run(w, "run_old")
    (tree / "odd").mkdir()
    with h5py.File(tree / "odd" / "DATA.hdf5", "w") as f:
        f.attrs["IMPORTANT"] = False
    w.fresh_log_list()
    kit.select(w.log_list, "odd")
    with pytest.raises(Exception):
        w.log_list_left_double_click()
    assert w.data_path == str(tree / "run_old" / "DATA.hdf5")
    w.editor.setPlainText("kept = 1\n")
    w.save_code()
    assert attr(tree / "run_old" / "DATA.hdf5", "FREE_CODE") == "kept = 1\n"
    assert attr(tree / "odd" / "DATA.hdf5", "FREE_CODE") is None
    assert w.info.toPlainText().startswith("CHANNEL NAMES: S21")


def test_failed_open_through_a_key_is_printed(browser, tree, kit, capsys):
    return_on_a_broken_run(browser, tree, kit)
    assert "CHANNEL_NAMES" in capsys.readouterr().err and browser.data_path is None and browser.isEnabled()


@pytest.mark.parametrize("op", ["load_data", "load_code", "save_code", "exec_code"])
def test_no_run_open(browser, capsys, op):
    with pytest.raises(AssertionError) as e:
        getattr(browser, op)()
    assert e.value.args == ()
    line = {"load_data": "load data", "load_code": "load code"}.get(op, "save code")
    assert capsys.readouterr().out == line + "\n" and browser.exec_id == 0
    assert browser.console.text() == ""


def test_exec_console_without_a_run_runs_nothing(browser):
    with pytest.raises(AssertionError):
        browser.exec_console("x = 1")
    assert "x" not in browser.console.namespace and browser.exec_id == 0


def test_user_code_errors_and_output_show_in_the_console(browser, tree, kit):
    w = browser
    kit.open_run(w, "run_old")
    w.editor.setPlainText("print('hello')\nplt.plot(W['LOG_0']['VOLS']['freq'])\n1/0\n")
    w.exec_code()
    text = w.console.text()
    assert "hello\n" in text and "ZeroDivisionError: division by zero" in text
    assert text.endswith("\nExecuted[1]\n") and w.exec_id == 2 and len(w.plt.lines) == 1


def test_ctrl_r_reloads_the_file_and_the_1d_tab(browser, tree, kit):
    w = browser
    kit.open_run(w, "run_old")
    hdfio.set_attr(str(tree / "run_old" / "DATA.hdf5"), "DIM1_CODE", "stored\n")
    w.dim1plot.code.setPlainText("typed, not run\n")
    w.editor.setPlainText("y = 5\n")
    w.exec_code()
    assert w.dim1plot.code.toPlainText() == "stored\n" and w.console.namespace["y"] == 5


def test_1d_run_skips_reload_and_free_code(browser, tree, kit, capsys):
    w = browser
    kit.open_run(w, "run_old")
    capsys.readouterr()
    w.editor.setPlainText("changed = 1\n")
    w.dim1plot.code.setPlainText("plt.plot([5, 6])\n")
    w.dim1plot.run_func()
    fn = tree / "run_old" / "DATA.hdf5"
    assert capsys.readouterr().out == ""
    assert attr(fn, "FREE_CODE") == "plt.plot([1, 2, 3])\n" and attr(fn, "DIM1_CODE") == "plt.plot([5, 6])\n"
    assert [list(line.get_ydata()) for line in w.plt.lines] == [[5, 6]]
    assert w.console.text().endswith("\nExecuted[1]\n")


def hold_the_file(w, b, hold):
    hold(b, "lock")  # readable, but another process is writing it


def break_the_1d_tab(w, b, hold):
    def broken(W, fn):
        raise RuntimeError("the tab failed")
    w.dim1plot.set_data = broken


@pytest.mark.parametrize("spoil", [hold_the_file, break_the_1d_tab], ids=["saving its code", "filling the 1-D tab"])
def test_a_failed_open_never_saves_one_runs_code_into_another(shown, tree, kit, hold, capsys, spoil):
    """Once anything of run B is shown, data_path is B's: Ctrl+S never writes into run A."""
    w = shown
    a, b = tree / "run_old" / "DATA.hdf5", tree / "run_new" / "DATA.hdf5"
    hdfio.set_attr(str(b), "FREE_CODE", "b_code = 1\n")
    kit.open_run(w, "run_old")
    spoil(w, b, hold)
    kit.select(w.log_list, "run_new")
    QTest.keyClick(w.log_list, QtCore.Qt.Key_Return)
    assert w.data_path == str(b) and w.console.namespace["CN"] == ["S21", "P"]
    assert w.editor.toPlainText() == "b_code = 1\n"
    w.tabBar.setCurrentWidget(w.editor)
    t0 = time.monotonic()
    QTest.keyClick(w.editor, QtCore.Qt.Key_S, QtCore.Qt.ControlModifier)
    assert attr(a, "FREE_CODE") == "plt.plot([1, 2, 3])\n" and attr(b, "FREE_CODE") == "b_code = 1\n"
    if spoil is hold_the_file:  # said on the console, after a brief wait at most
        assert time.monotonic() - t0 < 2
        assert w.console.text().endswith(f"\n# The code was not stored in {b}: it is being written by another "
                                         "process (a run under way).\n")


def test_another_users_read_lock_never_keeps_the_code_from_being_stored(shown, tree, kit, hold):
    """Anyone who may read a run file can put an fcntl read lock on it; the code is stored all the same."""
    w = shown
    fn = tree / "run_old" / "DATA.hdf5"
    kit.open_run(w, "run_old")
    hold(str(fn), "rdlock", user=another_user())
    w.editor.setPlainText("stored = 2\n")
    w.tabBar.setCurrentWidget(w.editor)
    t0 = time.monotonic()
    QTest.keyClick(w.editor, QtCore.Qt.Key_S, QtCore.Qt.ControlModifier)
    assert attr(fn, "FREE_CODE") == "stored = 2\n" and time.monotonic() - t0 < 2
    assert "not stored" not in w.console.text()


def ctrl_s_without_a_run(w, tree, kit):
    w.tabBar.setCurrentWidget(w.editor)
    QTest.keyClick(w.editor, QtCore.Qt.Key_S, QtCore.Qt.ControlModifier)


def return_on_a_broken_run(w, tree, kit):
    (tree / "odd").mkdir()
    with h5py.File(tree / "odd" / "DATA.hdf5", "w"):
        pass
    w.fresh_log_list()
    kit.select(w.log_list, "odd")
    QTest.keyClick(w.log_list, QtCore.Qt.Key_Return)


def dim1_run_without_a_run(w, tree, kit):
    w.tabBar.setCurrentWidget(w.dim1plot)
    QTest.mouseClick(w.dim1plot.run, QtCore.Qt.LeftButton)


@pytest.mark.parametrize("act, expected", [
    (ctrl_s_without_a_run, "AssertionError"),
    (return_on_a_broken_run, "CHANNEL_NAMES"),
    (dim1_run_without_a_run, "AssertionError"),
])
def test_failures_of_slots_and_shortcuts_are_written_to_the_console(shown, tree, kit, capsys, act, expected):
    w = shown
    act(w, tree, kit)
    err = capsys.readouterr().err
    assert expected in err and expected in w.console.text() and w.isVisible()


NOTHING_SAVED = "\n# Nothing was saved: no code has been loaded or typed for this run (its code could not be loaded).\n"


def test_ctrl_s_after_a_failed_open_stores_nothing_until_code_is_typed(shown, tree, kit):
    """Run B is shown but its code could not be loaded: the emptied editor is never stored over B's code."""
    w = shown
    b = tree / "run_new" / "DATA.hdf5"
    hdfio.set_attr(str(b), "FREE_CODE", "b_code = 1\n")
    kit.open_run(w, "run_old")
    w.editor.setFocus()
    QTest.keyClicks(w.editor, "typed = 1  ")  # typed for run A: not B's either

    def broken():
        raise OSError("cannot read the code")

    w.load_code = broken
    kit.select(w.log_list, "run_new")
    QTest.keyClick(w.log_list, QtCore.Qt.Key_Return)
    assert w.data_path == str(b) and w.editor.toPlainText() == ""
    w.tabBar.setCurrentWidget(w.editor)
    w.editor.setFocus()
    QTest.keyClick(w.editor, QtCore.Qt.Key_S, QtCore.Qt.ControlModifier)
    assert attr(b, "FREE_CODE") == "b_code = 1\n" and w.console.text().endswith(NOTHING_SAVED)
    QTest.keyClicks(w.editor, "mine = 2")  # typed for this run: stored
    QTest.keyClick(w.editor, QtCore.Qt.Key_S, QtCore.Qt.ControlModifier)
    assert attr(b, "FREE_CODE") == "mine = 2"


AS_READER = r"""
tree = arg
app = QtWidgets.QApplication([])
os.chdir(tree)
w = archivist.Archivist()
seen = {}
for name in ("theirs", "mine"):
    w.log_list.setCurrentRow([w.log_list.item(i).text() for i in range(w.log_list.count())].index(name))
    before = len(w.console.text())
    w.log_list_left_double_click()
    w.dim1plot.add_func()
    w.dim1plot.run_func()  # the 1-D tab plots
    seen[name] = {"console": w.console.text()[before:], "ns": sorted(w.console.namespace),
                  "lines": [[list(l.get_xdata()), list(l.get_ydata())] for l in w.plt.lines]}
print("RESULT " + json.dumps(seen))
"""


@pytest.fixture
def top():
    """A folder outside the tests' own (which only their user may enter)."""
    path = tempfile.mkdtemp(prefix="vexil_reader_")
    yield pathlib.Path(path)
    shutil.rmtree(path)


def test_a_run_the_user_may_only_read_opens_and_plots_as_any_other(top, kit, other_user):
    """A colleague's run (root's, mode 0644) opens and plots as the user's own; nothing is written into it."""
    tree = top / "tree"
    theirs = kit.write_run(tree / "theirs", vols={"x": [1.0, 2.0]}, channels={"y": [3.0, 5.0]})
    mine = kit.write_run(tree / "mine", vols={"x": [1.0, 2.0]}, channels={"y": [3.0, 5.0]})
    other_user.chown(top, tree / "mine", mine)
    if other_user.user is None:
        os.chmod(theirs, 0o444)  # the tests' own user: a file it may only read
    else:
        os.chmod(theirs, 0o644)  # root's, readable by all
    before = (open(theirs, "rb").read(), os.stat(theirs).st_mtime_ns)
    proc = other_user.run(AS_READER, str(top), str(tree))
    assert proc.returncode == 0, proc.stderr[-3000:]
    seen = json.loads(proc.stdout.splitlines()[-1][len("RESULT "):])
    assert (open(theirs, "rb").read(), os.stat(theirs).st_mtime_ns) == before
    not_stored = f"\n# The code was not stored in {theirs}: Permission denied.\n"
    assert seen["theirs"]["console"].count(not_stored) == 2  # on opening, and by the 1-D tab's run
    numbered = re.compile(r"Executed\[\d+\]")  # the window counts its runs
    assert numbered.sub("", seen["theirs"]["console"].replace(not_stored, "")) == numbered.sub("", seen["mine"]["console"])
    assert "Error" not in seen["mine"]["console"] and "Executed[" in seen["mine"]["console"]
    assert seen["theirs"]["ns"] == seen["mine"]["ns"]
    assert seen["theirs"]["lines"] == seen["mine"]["lines"] == [[[1.0, 2.0], [3.0, 5.0]]]
    assert attr(mine, "DIM1_CODE") != ""  # a run the user may write keeps its code as ever
