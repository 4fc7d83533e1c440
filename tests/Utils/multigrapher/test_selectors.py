import pytest
from PyQt5 import QtCore, QtWidgets
from PyQt5.QtCore import Qt
from PyQt5.QtTest import QTest

from Vexil.Utils.multigrapher import tunebar

from .conftest import dispose


class Counter:
    def __init__(self, fail=None):
        self.calls = []
        self.fail = fail

    def __call__(self, *args):
        self.calls.append(args)
        if self.fail:
            raise self.fail


@pytest.fixture
def host(qapp):
    """A shown window with a row layout to put widgets in."""
    w = QtWidgets.QWidget()
    row = QtWidgets.QHBoxLayout(w)
    w.resize(400, 60)
    yield w, row
    dispose(w)


def show_in(host, widget, qapp):
    w, row = host
    row.addWidget(widget)
    w.show()
    w.activateWindow()
    QTest.qWaitForWindowExposed(w)
    qapp.processEvents()


def test_classes():
    assert tunebar.Combo.__bases__ == (QtWidgets.QComboBox,)
    assert tunebar.FMTCombo.__bases__ == (tunebar.Combo,)
    assert tunebar.LineEdit.__bases__ == (QtWidgets.QLineEdit,)


def test_new_widgets(qapp):
    c = tunebar.Combo()
    f = tunebar.FMTCombo()
    e = tunebar.LineEdit()
    assert (c.count(), c.on_change_callable, c.parent()) == (0, None, None)
    assert [f.itemText(i) for i in range(f.count())] == ["mag", "phase", "real", "imag"]
    assert (f.currentIndex(), f.currentText(), f.on_change_callable) == (0, "mag", None)
    assert (e.text(), e.on_change_callable, e.parent()) == ("", None, None)
    assert "on_change_callable" not in vars(e)


def test_setters(qapp):
    f = tunebar.FMTCombo()
    e = tunebar.LineEdit()
    # never connected: the widget changes and nothing is called
    f.set_idx(2)
    e.set_text("(a,b)")
    assert (f.currentText(), e.text()) == ("real", "(a,b)")
    cf, ce = Counter(), Counter()
    f.connect(cf)
    e.connect(ce)
    assert (f.on_change_callable, e.on_change_callable) == (cf, ce)
    f.set_idx(2)   # already current: still once
    e.set_text("(a,b)")  # already shown: still once
    assert (cf.calls, ce.calls) == ([()], [()])
    f.set_idx(idx=3)
    e.set_text(w="x")
    assert (f.currentText(), e.text(), len(cf.calls), len(ce.calls)) == ("imag", "x", 2, 2)
    # the Qt setters call nothing
    f.setCurrentIndex(0)
    e.setText("y")
    assert (len(cf.calls), len(ce.calls)) == (2, 2)
    with pytest.raises(TypeError):
        e.set_text(5)
    assert e.text() == "y" and len(ce.calls) == 2


def test_failing_callback_passes_out_of_setters(qapp):
    f = tunebar.FMTCombo()
    e = tunebar.LineEdit()
    f.connect(Counter(fail=KeyError("f")))
    e.connect(Counter(fail=ValueError("e")))
    with pytest.raises(KeyError):
        f.set_idx(1)
    with pytest.raises(ValueError):
        e.set_text("new")
    assert (f.currentText(), e.text()) == ("phase", "new")


def test_typing_calls_on_return_only(host, qapp):
    e = tunebar.LineEdit()
    cb = Counter()
    e.connect(cb)
    show_in(host, e, qapp)
    e.setFocus()
    QTest.keyClicks(e, "(a,b)")
    assert e.text() == "(a,b)" and cb.calls == []
    QTest.keyClick(e, Qt.Key_Return)
    assert cb.calls == [()]
    QTest.keyClick(e, Qt.Key_Enter)
    assert len(cb.calls) == 2


def test_focus_loss_ends_an_edit(host, qapp):
    e = tunebar.LineEdit()
    other = QtWidgets.QLineEdit()
    host[1].addWidget(other)
    cb = Counter()
    e.connect(cb)
    show_in(host, e, qapp)
    e.setFocus()
    qapp.processEvents()
    QTest.keyClicks(e, "x")
    other.setFocus()
    qapp.processEvents()
    assert cb.calls == [()]


def pick(combo, row, qapp):
    """Choose item `row` from the combo box's popup list with the mouse."""
    combo.showPopup()
    qapp.processEvents()
    view = combo.view()
    rect = view.visualRect(view.model().index(row, 0))
    QTest.mouseClick(view.viewport(), Qt.LeftButton, Qt.NoModifier, rect.center())
    qapp.processEvents()


def test_picking_an_item(host, qapp):
    f = tunebar.FMTCombo()
    cb = Counter()
    f.connect(cb)
    show_in(host, f, qapp)
    pick(f, 1, qapp)
    assert f.currentText() == "phase" and cb.calls == [()]
    pick(f, 1, qapp)  # the item already current
    assert cb.calls == [(), ()]
    QTest.keyClick(f, Qt.Key_Down)
    assert f.currentText() == "real" and len(cb.calls) == 3


def test_callback_failure_from_qt_is_printed(host, qapp, capsys):
    e = tunebar.LineEdit()
    e.connect(Counter(fail=ZeroDivisionError("in the slot")))
    show_in(host, e, qapp)
    e.setFocus()
    QTest.keyClick(e, Qt.Key_Return)
    err = capsys.readouterr().err
    assert "Traceback" in err and "ZeroDivisionError: in the slot" in err


@pytest.mark.parametrize("cls", [tunebar.Combo, tunebar.FMTCombo])
def test_connect_takes_one_signal_of_a_users_pick(qapp, cls):
    # A pick emits activated(int), activated(str) and textActivated(str): the
    # callback runs once, on the signal that carries the item's text.
    c = cls()
    cb = Counter()
    c.connect(cb)
    c.textActivated.emit("phase")
    assert cb.calls == [()]
    c.activated[int].emit(1)
    c.activated[str].emit("phase")
    assert cb.calls == [()]
    c.clear()
    c.addItems(["a", "b"])
    QTest.keyClick(c, Qt.Key_Down)  # what the user does
    assert c.currentText() == "b" and cb.calls == [(), ()]
    dispose(c)
