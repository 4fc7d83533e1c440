"""The browser's console: typed lines, history, output and errors, in the window's namespace."""
import pytest
from PyQt5 import QtCore, QtGui
from PyQt5.QtTest import QTest

from Vexil.DataView import archivist


@pytest.fixture
def console():
    c = archivist.Console({"k": 3})
    yield c
    c.deleteLater()


def type_line(c, text):
    QTest.keyClicks(c.input, text)
    QTest.keyClick(c.input, QtCore.Qt.Key_Return)


def test_typed_lines_run_in_the_namespace(console):
    type_line(console, "k * 2")
    type_line(console, "m = k + 1")
    type_line(console, "print(m); print('x')")
    assert console.namespace["m"] == 4
    assert console.text() == ">>> k * 2\n6\n>>> m = k + 1\n>>> print(m); print('x')\n4\nx\n"
    assert console.input.text() == ""


def test_history_walks_with_up_and_down(console):
    for line in ["a = 1", "b = 2"]:
        type_line(console, line)
    QTest.keyClicks(console.input, "draft")
    QTest.keyClick(console.input, QtCore.Qt.Key_Up)
    assert console.input.text() == "b = 2"
    QTest.keyClick(console.input, QtCore.Qt.Key_Up)
    QTest.keyClick(console.input, QtCore.Qt.Key_Up)
    assert console.input.text() == "a = 1"
    QTest.keyClick(console.input, QtCore.Qt.Key_Down)
    QTest.keyClick(console.input, QtCore.Qt.Key_Down)
    assert console.input.text() == "draft" and console.history() == ["a = 1", "b = 2"]


def test_errors_are_shown_and_the_console_goes_on(console):
    console.push("1/0")
    console.push("def f(:")
    console.execute("for i in range(2):\n    print(i)\nundefined_name\n")
    text = console.text()
    assert "ZeroDivisionError: division by zero" in text and "SyntaxError" in text
    assert ">>> for i in range(2):\n...     print(i)\n... undefined_name\n0\n1\n" in text
    assert "NameError: name 'undefined_name' is not defined" in text
    console.push("k")
    assert console.text().endswith(">>> k\n3\n")


def test_block_runs_show_no_values_and_later_keys_are_seen(console):
    console.execute("k\n")
    assert console.text() == ">>> k\n"
    console.namespace["late"] = 7
    console.push("late")
    assert console.text().endswith("7\n")


def test_system_exit_is_not_swallowed(console):
    with pytest.raises(SystemExit):
        console.execute("raise SystemExit(3)")


def test_output_and_editor_are_highlighted(browser):
    for doc in (browser.console.output.document(), browser.editor.document()):
        assert doc.findChild(QtGui.QSyntaxHighlighter) is not None
    browser.console.push("x = 'a' # note")
    block = browser.console.output.document().firstBlock()
    formats = {r.format.foreground().color().name() for r in block.layout().formats()}
    assert len(formats) >= 2
