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


@pytest.mark.parametrize("lines, more, shown", [
    (["for i in range(2):", "    print(i)", ""], [True, True, False], "0\n1\n"),
    (["if k > 2:", "    'big'", "else:", "    'small'", ""], [True, True, True, True, False], "'big'\n"),
    (["def twice(x):", "    return 2 * x", "", "twice(k)"], [True, True, False, False], "6\n"),
    (["with open(__import__('os').devnull) as f:", "    f.closed", ""], [True, True, False], "False\n"),
])
def test_compound_statements_continue_on_dotted_lines(console, lines, more, shown):
    assert [console.push(line) for line in lines] == more
    assert console.text().endswith(shown)
    assert console.text().startswith(">>> " + lines[0] + "\n... " + lines[1] + "\n")
    assert console.prompt.text() == ">>> "


def test_typed_block_through_the_input_line(console):
    type_line(console, "for i in range(3):")
    assert console.prompt.text() == "... "
    type_line(console, "    k += i")
    type_line(console, "")
    type_line(console, "k")
    assert console.namespace["k"] == 6 and console.text().endswith(">>> k\n6\n")
    assert console.history() == ["for i in range(3):", "    k += i", "k"]


def test_pasted_block_runs_as_one_unit(console):
    from PyQt5 import QtWidgets

    QtWidgets.QApplication.clipboard().setText("total = 0\nfor i in range(4):\n    total += i\ntotal\n")
    QTest.keyClick(console.input, QtCore.Qt.Key_V, QtCore.Qt.ControlModifier)
    assert console.input.text() == "" and console.prompt.text() == ">>> "
    assert console.text() == ">>> total = 0\n... for i in range(4):\n...     total += i\n... total\n6\n"
    assert console.history() == ["total = 0", "for i in range(4):", "    total += i", "total"]


@pytest.mark.parametrize("enter, line", [
    (lambda c: c.push("x = 1 +* 2"), 1),             # typed
    (lambda c: c.push("ran = 1\nx = 1 +* 2\n"), 2),  # pasted: nothing of the block runs
])
def test_syntax_errors_show_where_they_are_and_run_nothing(console, enter, line):
    assert enter(console) is False
    assert "ran" not in console.namespace and "x" not in console.namespace
    text = console.text()
    assert 'File "<console>", line %d' % line in text
    assert "x = 1 +* 2\n" in text.split("SyntaxError")[0].split("<console>")[1] and "^" in text
    assert "SyntaxError: invalid syntax" in text and "Traceback" not in text and "codeop" not in text
    assert console.push("k") is False and console.text().endswith(">>> k\n3\n")


def test_errors_inside_a_block_keep_their_line(console):
    console.push("def f():\n    return 1 / 0\nf()")
    text = console.text()
    assert 'File "<console>", line 3' in text and 'line 2, in f' in text and "ZeroDivisionError" in text


def test_the_console_tab_shows_a_block_and_its_continuation(browser):
    w = browser
    w.tabBar.setCurrentWidget(w.console)
    for line in ["for i in range(3):", "    print('step', i, i ** 2)", ""]:
        type_line(w.console, line)
    w.console.push("def area(r):\n    return 3.14159 * r * r\n\narea(2)")
    type_line(w.console, "if area(1) > 3:")
    assert w.console.isVisibleTo(w)  # the tab shown
    assert w.console.text() == (
        ">>> for i in range(3):\n...     print('step', i, i ** 2)\n... \nstep 0 0\nstep 1 1\nstep 2 4\n"
        ">>> def area(r):\n...     return 3.14159 * r * r\n... \n... area(2)\n12.56636\n>>> if area(1) > 3:\n")
    assert w.console.prompt.text() == "... "
