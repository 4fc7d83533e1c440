"""Construction of the browser window: fields, grid, tabs, fonts, canvas, namespace, shortcuts."""
import os
import signal
import subprocess
import sys

import numpy as np
import pytest
from PyQt5 import QtCore, QtGui, QtWidgets
from PyQt5.QtTest import QTest

from Vexil.DataView import archivist
from Vexil.Utils import hdfio
from matplotlib.backends.backend_qt5agg import FigureCanvasQTAgg, NavigationToolbar2QT


def test_module_constants():
    assert (archivist.theEnterKey, archivist.leftKey, archivist.rightKey) == (
        QtCore.Qt.Key_Return, QtCore.Qt.Key_Left, QtCore.Qt.Key_Right)
    fonts = [archivist.FontVisible, archivist.FontNormal, archivist.FontValuable, archivist.FontImportant]
    assert [(f.family(), f.pointSize(), f.italic(), f.bold()) for f in fonts] == [
        ("Ubuntu", 10, False, False), ("Ubuntu", 12, False, False),
        ("Ubuntu", 13, True, False), ("Ubuntu", 14, True, True)]
    assert archivist.hdfio is hdfio
    assert archivist.FigureCanvas is FigureCanvasQTAgg and archivist.NavigationToolbar is NavigationToolbar2QT


def test_loading_the_module_makes_no_application_window_or_file(tmp_path):
    code = ("import PyQt5.QtWidgets as W; from Vexil.DataView import archivist; "
            "assert W.QApplication.instance() is None; import os; assert os.listdir('.') == []")
    subprocess.run([sys.executable, "-c", code], cwd=tmp_path, check=True, timeout=60)


def test_fields_after_construction(browser, tree):
    w = browser
    assert isinstance(w, QtWidgets.QMainWindow) and type(w).__mro__[1] is QtWidgets.QMainWindow
    assert w.title == "Archivist" and w.windowTitle() == ""
    assert w.exec_id == 0 and w.data_path is None
    assert str(w.log_path) == os.getcwd() == str(tree)
    assert w.centralWidget() is w._main_ and w._main_.layout() is w.layout
    assert not w.isVisible()
    ns = w.console.namespace
    assert list(ns) == ["self", "canvas", "plt", "np", "pwd", "hdfio"]
    assert ns["self"] is w and ns["canvas"] is w.canvas and ns["plt"] is w.plt
    assert ns["np"] is np and ns["hdfio"] is hdfio and ns["pwd"] is os.getcwd
    assert len(w.plt.lines) == 0 and w.canvas.figure.axes == [w.plt]


def test_title_changes_nothing_on_screen(make_browser, tree):
    w = make_browser(tree, "Other")
    assert w.title == "Other" and w.windowTitle() == ""
    assert make_browser(tree, title_="Third").title == "Third"


def test_grid_tabs_and_fonts(browser):
    w = browser
    lay = w.layout

    def cell(widget):
        return lay.getItemPosition(lay.indexOf(widget))

    assert cell(w.canvas) == (1, 0, 1, 1) and cell(w.log_list) == (1, 1, 1, 1) and cell(w.tabBar) == (2, 0, 1, 2)
    assert [lay.columnStretch(0), lay.columnStretch(1)] == [3, 1]
    assert [lay.rowStretch(0), lay.rowStretch(1), lay.rowStretch(2)] == [0, 3, 1]
    tabs = w.tabBar
    assert [tabs.tabText(i) for i in range(tabs.count())] == [
        "info", "1d-quick-plot", "2d-quick-plot", "editor", "console"]
    assert [tabs.widget(i) for i in range(5)] == [w.info, w.dim1plot, w.dim2plot, w.editor, w.console]
    assert isinstance(w.info, QtWidgets.QPlainTextEdit) and isinstance(w.editor, QtWidgets.QTextEdit)
    assert isinstance(w.dim1plot, archivist.dim1_widget) and isinstance(w.dim2plot, archivist.dim2_widget)
    assert w.editor.tabStopDistance() == 20
    assert w.editor.document().findChild(QtGui.QSyntaxHighlighter) is not None
    for widget in [tabs, w.info, w.editor, w.console]:
        assert widget.font().pointSize() == 12
    for tab in [w.dim1plot, w.dim2plot]:
        assert all(c.font().pointSize() == 10 for c in tab.findChildren(QtWidgets.QWidget))


def test_canvas_and_toolbar_are_embedded(browser):
    w = browser
    assert isinstance(w.canvas, FigureCanvasQTAgg) and isinstance(w.bar, NavigationToolbar2QT)
    assert w.canvas.parent() is w._main_ and w.bar.parent() is w
    assert w.toolBarArea(w.bar) == QtCore.Qt.TopToolBarArea and w.bar.canvas is w.canvas
    assert tuple(w.canvas.figure.get_size_inches()) == (5, 3) and w.canvas.figure.get_tight_layout()


def test_console_pwd(browser):
    w = browser
    w.console.push("pwd()")
    w.console.push("pwd")
    text = w.console.text()
    assert repr(os.getcwd()) in text and "<built-in function getcwd>" in text


def press(w, keys):
    QTest.keySequence(w, QtGui.QKeySequence(keys))
    QtWidgets.QApplication.processEvents()


def test_editor_shortcuts_act_only_on_the_editor_tab(shown, capsys):
    w = shown
    calls = []
    w.save_code = lambda: calls.append("save")
    w.exec_code = lambda: calls.append("exec")
    w.tabBar.setCurrentWidget(w.info)
    press(w, "Ctrl+S")
    press(w, "Ctrl+R")
    assert calls == []
    w.tabBar.setCurrentWidget(w.editor)
    press(w, "Ctrl+S")
    press(w, "Ctrl+R")
    assert calls == ["save", "exec"]


def test_window_shortcuts_act_on_every_tab(shown, tree):
    w = shown
    calls = []
    w.fresh_log_list = lambda: calls.append("F5")
    w.log_list_left_double_click = lambda *a: calls.append(("F4", a))
    w.tabBar.setCurrentWidget(w.dim2plot)
    press(w, "F5")
    press(w, "F4")
    assert calls == ["F5", ("F4", ())]
    press(w, "Ctrl+T")
    assert w.tabBar.currentWidget() is w.dim2plot
    w.tabBar.setCurrentWidget(w.editor)
    w.log_list.setFocus()
    press(w, "Ctrl+T")
    assert w.tabBar.currentWidget() is w.editor and QtWidgets.QApplication.focusWidget() is w.editor
    assert [w.exec_file_short_cut.key(), w.exec_refresh.key(), w.save_file_short_cut.key()] == [
        QtGui.QKeySequence("Ctrl+T"), QtGui.QKeySequence("F4"), QtGui.QKeySequence("Ctrl+S")]


def test_ctrl_s_before_a_run_prints_and_the_window_stays(shown, capsys):
    w = shown
    w.tabBar.setCurrentWidget(w.editor)
    press(w, "Ctrl+S")
    out = capsys.readouterr()
    assert out.out == "save code\n" and "AssertionError" in out.err
    assert w.isVisible()


# A browser shown off screen, and `draw`: the figure's own draw once it has raised KeyboardInterrupt, as Ctrl+C
# that lands while the figure library draws (put in place by `w.canvas.figure.draw = draw`).
SHOWN_BROWSER = r"""
import code, os, sys, time
os.environ["QT_QPA_PLATFORM"] = "offscreen"
from PyQt5 import QtCore, QtWidgets
from Vexil.DataView import archivist
app = QtWidgets.QApplication([])
w = archivist.Archivist()
w.show()
drawn = w.canvas.figure.draw

def draw(renderer):
    w.canvas.figure.draw = drawn
    raise KeyboardInterrupt
"""


def run_script(tmp_path, script):
    return subprocess.run([sys.executable, "-c", SHOWN_BROWSER + script], cwd=tmp_path,
                          env=dict(os.environ, MPLCONFIGDIR=str(tmp_path)), capture_output=True, text=True, timeout=60)


INTERRUPTED_DRAW = r"""
w.canvas.figure.draw = draw
QtCore.QTimer.singleShot(100, {trigger})
QtCore.QTimer.singleShot(5000, app.quit)  # a bound on the wait, should the loop go on
try:
    app.exec_()
except KeyboardInterrupt:
    print("interrupted", flush=True)
    raise
print("went on", flush=True)
"""


@pytest.mark.parametrize("trigger", ["w.canvas.draw_idle", "w.canvas.update"], ids=["idle draw", "paint event"])
def test_ctrl_c_in_a_canvas_draw_ends_the_loop(tmp_path, trigger):
    """The figure library's own slots are PyQt's: a KeyboardInterrupt leaving them must not end the process there."""
    proc = run_script(tmp_path, INTERRUPTED_DRAW.replace("{trigger}", trigger))
    assert proc.stdout == "interrupted\n", proc.stderr[-3000:]  # raised from the call that ran the loop
    assert proc.returncode == -signal.SIGINT and proc.stderr.rstrip().endswith("KeyboardInterrupt")  # as Ctrl+C ends


OUTSIDE_ANY_LOOP = r"""
# An interactive console reports Ctrl+C in typed code through sys.excepthook, outside any Qt loop.
code.InteractiveInterpreter().runsource("raise KeyboardInterrupt")
for _ in range(3):
    app.processEvents()
    time.sleep(0.05)
print("went on", flush=True)
# Ctrl+C leaving the figure library's draw, dispatched by processEvents() outside any loop.
w.canvas.figure.draw = draw
w.canvas.draw_idle()
try:
    for _ in range(100):
        app.processEvents()
        time.sleep(0.02)
except KeyboardInterrupt:
    print("interrupted", flush=True)
"""


def test_ctrl_c_outside_any_loop_is_taken_only_from_a_qt_dispatch(tmp_path):
    """The browser's hook leaves a KeyboardInterrupt that Python code reports to the hook before it (printed,
    the script goes on) and takes one that left a Qt dispatch (raised once processEvents() returns)."""
    proc = run_script(tmp_path, OUTSIDE_ANY_LOOP)
    assert (proc.returncode, proc.stdout) == (0, "went on\ninterrupted\n"), proc.stderr[-3000:]
    assert proc.stderr.count("KeyboardInterrupt") == 1 and proc.stderr.count("Traceback") == 1, proc.stderr
