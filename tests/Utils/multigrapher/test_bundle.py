import pytest
from PyQt5 import QtWidgets
from PyQt5.QtCore import Qt
from PyQt5.QtTest import QTest

from Vexil.Utils.multigrapher import tunebar

from .conftest import dispose

NAMES = ["stx", "fx", "fy", "lx", "ly", "linkx", "linky"]
COLUMNS = [3, 5, 7, 10, 11, 12, 13]


@pytest.fixture
def wired(qapp):
    calls = []
    b = tunebar.SelectionBundle()
    b.connect(lambda: calls.append("w"), lambda: calls.append("u"), lambda: calls.append("z"))
    host = QtWidgets.QWidget()
    grid = QtWidgets.QGridLayout(host)
    yield b, grid, host, calls
    dispose(host)


def test_new_bundle(qapp):
    b = tunebar.SelectionBundle()
    assert type(b).__bases__ == (object,)
    assert list(vars(b)) == NAMES
    assert type(b.stx) is tunebar.LineEdit and b.stx.text() == ""
    assert type(b.fx) is type(b.fy) is tunebar.FMTCombo and b.fx is not b.fy
    for name, text in zip(NAMES[3:], ["logX", "logY", "lnkX", "lnkY"]):
        box = getattr(b, name)
        assert type(box) is QtWidgets.QCheckBox and box.text() == text and not box.isChecked()
    assert all(getattr(b, n).parent() is None for n in NAMES)


def test_each_widget_calls_its_callback_once(wired, qapp):
    b, grid, host, calls = wired
    b.a2l(grid)
    host.show()
    qapp.processEvents()
    for name, expect in [("lx", "u"), ("ly", "u"), ("linkx", "z"), ("linky", "z")]:
        QTest.mouseClick(getattr(b, name), Qt.LeftButton)
        assert calls == [expect], name
        calls.clear()
    b.fx.set_idx(1)
    b.fy.set_idx(2)
    assert calls == ["u", "u"]
    calls.clear()
    b.stx.setFocus()
    QTest.keyClicks(b.stx, "(a,b)")
    QTest.keyClick(b.stx, Qt.Key_Return)
    assert calls == ["w"]
    # only the text field and the combos keep the callback
    assert b.stx.on_change_callable is not None and b.fx.on_change_callable is b.fy.on_change_callable
    assert not hasattr(b.lx, "on_change_callable")


def test_placing_and_taking_out(wired, qapp):
    b, grid, host, calls = wired
    b.rm4l()  # not placed: nothing changes
    assert grid.count() == 0 and all(getattr(b, n).parent() is None for n in NAMES)
    b.a2l(layout=grid)
    host.show()
    qapp.processEvents()
    for name, col in zip(NAMES, COLUMNS):
        item = grid.itemAtPosition(0, col)
        assert item.widget() is getattr(b, name)
        assert grid.getItemPosition(grid.indexOf(item.widget())) == (0, col, 1, 1)
        assert getattr(b, name).parent() is host and getattr(b, name).isVisible()
    b.stx.set_text("(t,v)")
    b.fy.set_idx(3)
    b.ly.setChecked(True)
    calls.clear()
    b.rm4l()
    calls.clear()  # the text field may have had the focus: losing it ends an edit
    assert grid.count() == 0
    for name in NAMES:
        w = getattr(b, name)
        assert w.parent() is None and not w.isVisible()
    # hidden widgets keep their state, callbacks and connections
    b.ly.setChecked(False)
    assert calls == ["u"]
    b.ly.setChecked(True)
    b.a2l(grid)
    b.a2l(grid)  # placing twice keeps one of each
    assert grid.count() == 7
    assert (b.stx.text(), b.fy.currentText(), b.ly.isChecked()) == ("(t,v)", "imag", True)
    assert all(getattr(b, n).isVisible() for n in NAMES)


def test_widgets_outlive_taking_out(wired, qapp):
    b, grid, host, calls = wired
    b.a2l(grid)
    b.rm4l()
    dispose(host)
    b.stx.set_text("still here")
    assert b.stx.text() == "still here" and calls == ["w"]


def test_check_box_class_read_at_each_use(monkeypatch, qapp):
    class Box(QtWidgets.QCheckBox):
        pass
    monkeypatch.setattr(tunebar, "QCheckBox", Box)
    b = tunebar.SelectionBundle()
    assert type(b.lx) is Box and b.linky.text() == "lnkY"
