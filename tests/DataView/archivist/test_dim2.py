"""The 2-D quick-plot tab: its layout, and actions that change nothing."""
import h5py
import pytest
from PyQt5 import QtCore, QtWidgets
from PyQt5.QtTest import QTest

from Vexil.DataView import archivist
from Vexil.Utils import hdfio


def test_layout_and_state():
    t = archivist.dim2_widget()
    lay = t.layout
    pos = lambda w: lay.getItemPosition(lay.indexOf(w))  # noqa: E731
    lists = [t.LOG_LIST, t.CN_LIST, t.VOL1_LIST, t.VOL2_LIST] + list(t.VOL_LIST_LIST)
    assert len(t.VOL_LIST_LIST) == 3 and all(l.count() == 0 for l in lists)
    assert t.executer is None and t.vll_idx == 4
    assert [l.text() for l in (t.label_LOG_LIST, t.label_CN_LIST, t.label_VOL1_LIST, t.label_VOL2_LIST)] == [
        "LOG", "CHANNELS", "VOL-X", "VOL-Y"]
    assert [l.text() for l in t.label_VOL_LIST_LIST] == [""] * 3
    assert [pos(w) for w in lists] == [(1, c, 1, 1) for c in range(4)] + [(1, 4 + i, 5, 1) for i in range(3)]
    assert [pos(w) for w in t.label_VOL_LIST_LIST] == [(0, 4 + i, 1, 1) for i in range(3)]
    assert pos(t.code) == (2, 0, 1, 4) and t.code.lineWrapMode() == QtWidgets.QPlainTextEdit.NoWrap
    assert [pos(w) for w in (t.clear, t.run, t.add)] == [(5, 0, 1, 1), (5, 1, 1, 1), (5, 2, 1, 1)]
    t.deleteLater()


def test_set_data_stores_and_checks_fn():
    t = archivist.dim2_widget()
    with pytest.raises(TypeError, match="fn"):
        t.set_data({}, None)
    assert not hasattr(t, "W") and not hasattr(t, "fn")
    t.set_data({"a": 1}, "x")
    t.set_data({"b": 2}, "y")
    assert (t.W, t.fn) == ({"b": 2}, "y") and t.LOG_LIST.count() == 0
    t.deleteLater()


def test_actions_change_nothing(shown, tree, kit):
    w = shown
    t = w.dim2plot
    w.tabBar.setCurrentWidget(t)
    t.code.setPlainText("typed")
    t.LOG_LIST.setFocus()
    for key in "acrd":
        QTest.keyClick(w, key)
    for b in (t.add, t.clear, t.run):
        QTest.mouseClick(b, QtCore.Qt.LeftButton)
    t.vol_activated()
    assert t.code.toPlainText() == "typed" and t.LOG_LIST.count() == 0
    kit.open_run(w, "run_old")
    assert not hasattr(t, "W") and t.CN_LIST.count() == 0 and t.executer is None
    assert hdfio.get_attr(str(tree / "run_old" / "DATA.hdf5"), "DIM2_CODE", None) is None


def test_the_key_r_runs_no_code_from_elsewhere(shown, tree, kit, tmp_path):
    ran = tmp_path / "ran"
    fn = kit.write_run(tree / "new")
    with h5py.File(fn, "a") as f:
        f.attrs["DIM2_CODE"] = f"open({str(ran)!r}, 'w').close()\n"
    kit.age(tree / "new", 1_700_000_000)
    w = shown
    w.fresh_log_list()
    kit.open_run(w, "new")
    w.tabBar.setCurrentWidget(w.dim2plot)
    for widget in (w.log_list, w.dim2plot.LOG_LIST, w.canvas, w.tabBar.tabBar()):
        widget.setFocus()
        QTest.keyClick(widget, "r")
    QTest.mouseClick(w.dim2plot.run, QtCore.Qt.LeftButton)
    with h5py.File(fn, "r") as f:
        assert not ran.exists() and list(f.attrs) == ["DIM2_CODE"]
