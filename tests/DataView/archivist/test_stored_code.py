"""Opening a run runs its stored code only when the code was signed on this machine."""
import h5py
import pytest
from PyQt5 import QtGui, QtWidgets
from PyQt5.QtTest import QTest

from Vexil.Utils import hdfio

LINE = "\n# The stored code was not written on this machine, so it did not run; Ctrl+R runs it.\n"
BOX = ("\n# The 1-D tab's code box holds code from the run file that was not signed on this machine: read it before "
       "you press the tab's \"run\" button, which runs it; the key \"r\" does not.\n")
ALTERED = ("\n# The editor does not hold the stored code exactly as it was signed (it changes line and paragraph "
           "separators and no-break spaces, among others), so it did not run; Ctrl+R runs what the editor shows.\n")


@pytest.fixture
def marker(tmp_path):
    """A path and the code that creates a file there when it runs."""
    path = tmp_path / "ran"
    return path, f"open({str(path)!r}, 'w').close()\n"


@pytest.fixture
def run(tree, kit):
    """A fresh run folder, listed first, without stored code; its data file's path."""
    fn = kit.write_run(tree / "foreign")
    kit.age(tree / "foreign", 1_700_000_000)
    return fn


def h5py_write(fn, **attrs):
    with h5py.File(fn, "a") as f:
        for k, v in attrs.items():
            f.attrs[k] = v


def stored(fn):
    with h5py.File(fn, "r") as f:
        return dict(f.attrs)


def open_foreign(make_browser, tree, kit):
    w = make_browser(tree)
    kit.open_run(w, "foreign")
    return w


@pytest.mark.parametrize("name", ["FREE_CODE", "DIM1_CODE", "DIM2_CODE"])
def test_code_written_elsewhere_is_shown_not_run(run, tree, make_browser, kit, marker, capsys, name):
    path, code = marker
    h5py_write(run, **{name: code})
    before = stored(run)
    w = open_foreign(make_browser, tree, kit)
    assert not path.exists() and w.editor.toPlainText() == code
    assert w.console.text() == (BOX if name == "DIM1_CODE" else "") + LINE and w.exec_id == 0
    assert capsys.readouterr().out == "load data\nload code\n"
    assert stored(run) == before  # neither saved nor signed by opening


@pytest.mark.parametrize("name", ["FREE_CODE", "DIM1_CODE", "DIM2_CODE"])
def test_the_same_text_stored_through_hdfio_runs(run, tree, make_browser, kit, marker, name):
    path, code = marker
    hdfio.set_attr(run, name, code)
    w = open_foreign(make_browser, tree, kit)
    assert path.exists() and w.console.text().endswith("\nExecuted[0]\n") and w.exec_id == 1


@pytest.mark.parametrize(
    "tamper",
    [
        {"FREE_CODE": "changed = 1\n"},  # the text changed after it was signed
        {"FREE_CODE_SIGNATURE": "hmac-sha256:" + "0" * 64},
        {"FREE_CODE_SIGNATURE": b"not text"},
        {"FREE_CODE": "", "DIM1_CODE": "changed = 1\n"},  # the signed text moved away
    ],
)
def test_signed_code_changed_afterwards_does_not_run(run, tree, make_browser, kit, tamper):
    hdfio.set_attr(run, "FREE_CODE", "changed = 0\n")
    hdfio.set_attr(run, "DIM1_CODE", "changed = 0\n")
    h5py_write(run, **tamper)
    w = open_foreign(make_browser, tree, kit)
    assert "changed" not in w.console.namespace and w.console.text().endswith(LINE)


def test_a_signature_of_another_run_does_not_fit(run, tree, make_browser, kit):
    fn = kit.write_run(tree / "other")
    hdfio.set_attr(fn, "FREE_CODE", "x = 1\n")
    h5py_write(run, FREE_CODE="y = 1\n", FREE_CODE_SIGNATURE=stored(fn)["FREE_CODE_SIGNATURE"])
    w = open_foreign(make_browser, tree, kit)
    assert "y" not in w.console.namespace and w.console.text() == LINE


def test_ctrl_r_runs_and_signs_then_opening_runs_it(run, tree, make_browser, kit, marker):
    path, code = marker
    h5py_write(run, FREE_CODE=code)
    w = open_foreign(make_browser, tree, kit)
    w.show()
    w.activateWindow()
    QTest.qWaitForWindowActive(w, 2000)
    w.tabBar.setCurrentWidget(w.editor)
    w.editor.setFocus()
    QTest.keySequence(w, QtGui.QKeySequence("Ctrl+R"))
    QtWidgets.QApplication.processEvents()
    assert path.exists() and w.console.text().endswith("\nExecuted[0]\n") and w.exec_id == 1
    assert stored(run)["FREE_CODE"] == code and "FREE_CODE_SIGNATURE" in stored(run)
    path.unlink()
    kit.open_run(w, "foreign")  # from now on the run opens as one of this machine
    assert path.exists() and w.console.text().endswith("\nExecuted[1]\n")


def test_saving_through_the_browser_signs(run, tree, make_browser, kit, marker):
    path, code = marker
    w = open_foreign(make_browser, tree, kit)  # no stored code: the empty text runs as before
    assert w.exec_id == 1 and stored(run)["FREE_CODE"] == ""
    w.editor.setPlainText(code)
    w.save_code()
    assert not path.exists()
    kit.open_run(w, "foreign")
    assert path.exists() and w.exec_id == 2


def test_an_editor_text_other_than_the_stored_one_does_not_run(run, tree, make_browser, kit):
    """Opening runs only what was checked: a load_code that shows other text is not trusted."""
    hdfio.set_attr(run, "FREE_CODE", "x = 1\n")
    w = make_browser(tree)
    w.load_code = lambda: w.editor.setPlainText("y = 1\n")
    kit.open_run(w, "foreign")
    assert "x" not in w.console.namespace and "y" not in w.console.namespace and w.console.text() == ALTERED


@pytest.mark.parametrize("how", ["config is a file", "no home"])
def test_an_unusable_key_folder_never_blocks_browsing(run, tree, make_browser, kit, marker, capsys,
                                                      monkeypatch, how):
    path, code = marker
    hdfio.set_attr(run, "FREE_CODE", code)  # signed while the key was there
    if how == "config is a file":
        monkeypatch.setenv("XDG_CONFIG_HOME", run)
        reason = "Not a directory"
    else:
        monkeypatch.delenv("XDG_CONFIG_HOME")
        monkeypatch.delenv("HOME")
        monkeypatch.setattr("os.path.expanduser", lambda p: p)
        reason = "no configuration folder"
    w = open_foreign(make_browser, tree, kit)
    assert not path.exists() and w.editor.toPlainText() == code and w.console.text() == LINE
    out = capsys.readouterr().out
    assert out.startswith("load data\nload code\n-archivist- the stored code cannot be checked: ") and reason in out
    kit.select(w.log_list, "run_old")  # browsing goes on
    w.log_list_left_double_click()
    assert w.data_path == str(tree / "run_old" / "DATA.hdf5")
