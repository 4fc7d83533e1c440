"""The 1-D quick-plot tab: its lists, the value lists and the plot lines it generates."""
import h5py
import numpy as np
import pytest
from PyQt5 import QtCore, QtGui, QtWidgets
from PyQt5.QtTest import QTest

from Vexil.DataView import archivist
from Vexil.Utils import hdfio

WORKED = ('plt.plot(np.real(W["LOG_0"]["VOLS"]["freq"]) , '
          'np.abs(W["LOG_0"]["DATA_dim"]["signal"][2,:,0]));\n')
VOLS3 = {"bias": [0.0, 0.5, 1.0], "freq": [1e9, 1.5e9, 2e9, 2.5e9], "field": [1e-3, 2e-3]}


@pytest.fixture
def tab():
    t = archivist.dim1_widget()
    yield t
    t.deleteLater()


@pytest.fixture
def run3(tmp_path, kit):
    """Three vols, a point channel `signal` and a complex trace channel `trace`, trace first."""
    n = 3 * 4 * 2
    traces = np.exp(1j * np.outer(np.arange(n), np.arange(16)))
    return kit.write_run(tmp_path / "r3", vols=VOLS3,
                         channels={"trace": traces, "signal": np.arange(n) * (1 + 1j)})


def loaded(tab, fn):
    tab.set_data(hdfio.load(fn), fn)
    return tab


def texts(lst):
    return [lst.item(i).text() for i in range(lst.count())]


def test_layout_and_initial_state(tab):
    lay = tab.layout
    assert tab.layout is tab.findChild(QtWidgets.QGridLayout) and tab.executer is None and tab.vll_idx == 3
    pos = lambda w: lay.getItemPosition(lay.indexOf(w))  # noqa: E731
    assert [pos(w) for w in (tab.label_LOG_LIST, tab.label_CN_LIST, tab.label_VOL_LIST)] == [
        (0, 0, 1, 1), (0, 1, 1, 1), (0, 2, 1, 1)]
    assert [pos(w) for w in (tab.LOG_LIST, tab.CN_LIST, tab.VOL_LIST)] == [(1, 0, 1, 1), (1, 1, 1, 1), (1, 2, 1, 1)]
    assert [pos(w) for w in tab.VOL_LIST_LIST] == [(1, 3 + i, 5, 1) for i in range(4)]
    assert [pos(w) for w in tab.label_VOL_LIST_LIST] == [(0, 3 + i, 1, 1) for i in range(4)]
    assert pos(tab.code) == (2, 0, 1, 3) and tab.code.lineWrapMode() == QtWidgets.QPlainTextEdit.NoWrap
    assert [pos(w) for w in (tab.clear, tab.run, tab.add)] == [(5, 0, 1, 1), (5, 1, 1, 1), (5, 2, 1, 1)]
    assert [b.text() for b in (tab.add, tab.clear, tab.run)] == ["add", "clear", "run"]
    assert [tab.label_LOG_LIST.text(), tab.label_CN_LIST.text(), tab.label_VOL_LIST.text()] == [
        "LOG", "CHANNELS", "VOL"]
    assert [l.text() for l in tab.label_VOL_LIST_LIST] == [""] * 4
    assert [s.key().toString() for s in (tab.add_short_cut, tab.clear_add_short_cut, tab.run_add_short_cut,
                                         tab.del_add_short_cut)] == ["A", "C", "R", "D"]
    assert not hasattr(tab, "W") and not hasattr(tab, "fn")


def test_fillers(tab):
    calls = []
    tab.vol_activated = lambda *a: calls.append(a)
    for fill, lst, signals in [(tab.set_logs, tab.LOG_LIST, True), (tab.set_vols, tab.VOL_LIST, True),
                               (tab.set_cns, tab.CN_LIST, False)]:
        fill(["a", "b", "a"])
        assert texts(lst) == ["a", "b", "a"] and lst.currentRow() == 0 and lst.item(0).isSelected()
        calls.clear()
        fill([])
        assert lst.count() == 0 and lst.currentItem() is None
        assert calls == ([()] if signals else [])
        fill(["x"])
        fill()
        assert lst.count() == 0


def test_connect_executer_keeps_the_last(tab):
    tab.connect_executer(print)
    tab.connect_executer(len)
    assert tab.executer is len


def test_set_data_fills_lists_and_values(tab, run3):
    hdfio.set_attr(run3, hdfio.DIM1_CODE, "stored\n")
    loaded(tab, run3)
    assert tab.fn == run3 and texts(tab.LOG_LIST) == ["LOG_0"]
    assert texts(tab.VOL_LIST) == ["bias", "freq", "field"] and texts(tab.CN_LIST) == ["trace", "signal"]
    assert [l.text() for l in tab.label_VOL_LIST_LIST] == ["freq", "field", "", ""]
    assert [texts(l) for l in tab.VOL_LIST_LIST] == [
        ["1.00000e+09", "1.50000e+09", "2.00000e+09", "2.50000e+09"], ["1.00000e-03", "2.00000e-03"], [], []]
    assert all(l.currentItem() is None for l in tab.VOL_LIST_LIST)
    assert tab.code.toPlainText() == "stored\n"


def test_set_data_needs_a_text_path(tab, run3):
    with pytest.raises(TypeError, match="fn"):
        tab.set_data(hdfio.load(run3), None)
    assert not hasattr(tab, "W") and tab.LOG_LIST.count() == 0


def choose(tab, x, rows, channel="signal"):
    tab.VOL_LIST.setCurrentRow([tab.VOL_LIST.item(i).text() for i in range(tab.VOL_LIST.count())].index(x))
    for k, r in rows.items():
        tab.VOL_LIST_LIST[k].setCurrentRow(r)
    tab.CN_LIST.setCurrentRow(texts(tab.CN_LIST).index(channel))


def test_worked_example_and_its_plot(tab, run3):
    loaded(tab, run3)
    choose(tab, "freq", {0: 2, 1: 0})
    assert [l.text() for l in tab.label_VOL_LIST_LIST] == ["bias", "field", "", ""]
    tab.add_func()
    assert tab.code.toPlainText() == WORKED
    W = hdfio.load(run3)
    ns = {"W": W, "np": np, "plt": Axes()}
    exec(tab.code.toPlainText(), ns)
    (x, y), = ns["plt"].calls
    np.testing.assert_array_equal(x, VOLS3["freq"])
    np.testing.assert_array_equal(y, np.abs(W["LOG_0"]["DATA_dim"]["signal"][2, :, 0]))


class Axes:
    def __init__(self):
        self.calls = []

    def plot(self, x, y):
        self.calls.append((x, y))


def test_trace_channel_with_complex_values(tab, run3):
    loaded(tab, run3)
    choose(tab, "bias", {0: 3, 1: 1}, channel="trace")
    tab.add_func()
    assert tab.code.toPlainText() == (
        'plt.plot(np.real(W["LOG_0"]["VOLS"]["bias"]) , np.abs(W["LOG_0"]["DATA_dim"]["trace"][:,3,1]));\n')
    ns = {"W": hdfio.load(run3), "np": np, "plt": Axes()}
    exec(tab.code.toPlainText(), ns)
    (x, y), = ns["plt"].calls
    assert y.shape == (3, 16) and y.dtype == np.float64
    np.testing.assert_allclose(y, 1.0)


def test_names_are_escaped_in_the_line(tab, tmp_path, kit):
    odd_vol, odd_cn = 'v"1\\', 'c"h\\n\t'
    fn = kit.write_run(tmp_path / "odd", vols={odd_vol: [1.0, 2.0]}, channels={odd_cn: [3.0, 4.0]})
    loaded(tab, fn)
    tab.add_func()
    line = tab.code.toPlainText()
    assert line.count("\n") == 1 and "[:]" in line
    ns = {"W": hdfio.load(fn), "np": np, "plt": Axes()}
    exec(line, ns)
    (x, y), = ns["plt"].calls
    np.testing.assert_array_equal(x, [1.0, 2.0])
    np.testing.assert_array_equal(y, [3.0, 4.0])


def test_one_vol_gives_a_whole_slice(tab, tmp_path, kit):
    fn = kit.write_run(tmp_path / "one", vols={"x": [1, 2]}, channels={"y": [1.0, 2.0]})
    loaded(tab, fn)
    assert [l.text() for l in tab.label_VOL_LIST_LIST] == [""] * 4
    tab.code.setPlainText("# no line feed")
    tab.add_func()
    assert tab.code.toPlainText() == (
        '# no line feedplt.plot(np.real(W["LOG_0"]["VOLS"]["x"]) , np.abs(W["LOG_0"]["DATA_dim"]["y"][:]));\n')


def test_five_vols_fill_every_list_six_are_refused(tab, tmp_path, kit, capsys):
    five = {f"v{i}": [0.0, 1.0] for i in range(5)}
    fn = kit.write_run(tmp_path / "five", vols=five, channels={"y": np.arange(32.0)})
    loaded(tab, fn)
    assert [l.text() for l in tab.label_VOL_LIST_LIST] == ["v1", "v2", "v3", "v4"]
    choose(tab, "v0", {0: 1, 1: 0, 2: 1, 3: 0}, channel="y")
    tab.add_func()
    assert tab.code.toPlainText().endswith('["y"][:,1,0,1,0]));\n')

    six = {f"v{i}": [0.0, 1.0] for i in range(6)}
    fn6 = kit.write_run(tmp_path / "six", vols=six, channels={"y": np.arange(64.0)})
    tab.code.setPlainText("")
    loaded(tab, fn6)
    assert "cant display more than 5 dimention" in capsys.readouterr().err  # shown, not raised, from a signal
    with pytest.raises(AssertionError, match="^cant display more than 5 dimention$"):
        tab.vol_activated()
    tab.add_func()
    assert tab.code.toPlainText() == ""


def test_incomplete_choices_add_nothing(tab, run3):
    tab.add_func()  # before any run
    loaded(tab, run3)
    choose(tab, "freq", {0: 2})  # field has no chosen row
    tab.add_func()
    assert tab.code.toPlainText() == ""


NOTHING = "\n# Nothing to draw: the code box is empty; "


@pytest.mark.parametrize("choices, said", [
    (lambda t: None, 'choose a value of "freq" and a value of "field", then press "add" and "run".'),
    (lambda t: (t.set_cns([]), t.VOL_LIST_LIST[0].setCurrentRow(1)),
     'choose a channel (CHANNELS) and a value of "field", then press "add" and "run".'),
    (lambda t: choose(t, "freq", {0: 2, 1: 0}), 'press "add" for a line of the chosen plot, then "run".'),
], ids=["no values", "no channel, one value", "all chosen"])
def test_run_of_an_empty_box_names_what_is_missing(tab, run3, capsys, choices, said):
    """An empty box draws an empty figure: one line says what the tab still needs (the tab alone has no
    console, so the line goes to standard output)."""
    ran = []
    tab.connect_executer(ran.append)
    loaded(tab, run3)
    choices(tab)
    capsys.readouterr()
    tab.run_func()
    assert ran == [""] and capsys.readouterr().out == NOTHING + said + "\n"
    tab.code.setPlainText("plt.plot([1])\n")
    tab.run_func()
    assert capsys.readouterr().out == ""


def test_adding_lines_costs_the_same_per_line(tab, run3):
    """Each line is appended: a box of 4,000 lines takes about ten times as long as one of 400, not a
    hundred times (the box's whole text rewritten per line); best of three, each size in turn."""
    import time
    loaded(tab, run3)
    choose(tab, "freq", {0: 2, 1: 0})
    best = {}
    for _ in range(3):
        for n in (400, 4000):
            tab.clear_func()
            t0 = time.perf_counter()
            for _ in range(n):
                tab.add_func()
            best[n] = min(best.get(n, float("inf")), time.perf_counter() - t0)
            assert tab.code.toPlainText() == WORKED * n
    assert best[4000] < 15 * best[400], best


def test_changing_x_or_log_refills_the_value_lists(tab, tmp_path, kit):
    fn = kit.write_run(tmp_path / "two", vols={"a": [1, 2], "b": [3, 4, 5]}, channels={"y": np.arange(6.0)},
                       logs=("LOG_0", "LOG_1"))
    loaded(tab, fn)
    tab.VOL_LIST_LIST[0].setCurrentRow(1)
    tab.VOL_LIST.setCurrentRow(1)
    assert tab.label_VOL_LIST_LIST[0].text() == "a" and texts(tab.VOL_LIST_LIST[0]) == ["1.00000e+00", "2.00000e+00"]
    assert tab.VOL_LIST_LIST[0].currentItem() is None
    tab.VOL_LIST_LIST[0].setCurrentRow(0)
    tab.LOG_LIST.setCurrentRow(1)
    assert tab.VOL_LIST_LIST[0].currentItem() is None


def test_labels_of_another_x_name_the_missing_vol(tab, run3):
    loaded(tab, run3)  # X is bias: the value lists hold freq and field
    tab.VOL_LIST_LIST[0].setCurrentRow(0)
    tab.VOL_LIST_LIST[1].setCurrentRow(0)
    tab.VOL_LIST.blockSignals(True)
    tab.VOL_LIST.setCurrentRow(1)  # X is now freq, the labels still belong to bias
    tab.VOL_LIST.blockSignals(False)
    tab.code.setPlainText("kept")
    with pytest.raises(Exception, match='^the volatile name "bias" is not set$'):
        tab.add_func()
    assert tab.code.toPlainText() == "kept"


@pytest.mark.parametrize(
    "before, after",
    [("l1\nl2\n", "l1\n"), ("l1\nl2", "l1\n"), ("l1", ""), ("", ""), ("l1\n\n", "l1\n")],
)
def test_del_func(tab, before, after):
    tab.code.setPlainText(before)
    tab.del_func()
    assert tab.code.toPlainText() == after


def test_clear_and_run(tab, run3):
    ran = []
    tab.connect_executer(ran.append)
    with pytest.raises(AssertionError):
        tab.run_func()
    assert ran == []
    loaded(tab, run3)
    tab.code.setPlainText("abc")
    tab.clear_func()
    assert tab.code.toPlainText() == ""
    tab.run_func()
    assert ran == [""] and hdfio.get_attr(run3, hdfio.DIM1_CODE, None) == ""


def test_opening_runs_with_other_sweep_names(browser, tree, kit, capsys):
    kit.write_run(tree / "xy", vols={"x": [1, 2], "z": [5, 6, 7]}, channels={"y": np.arange(6.0)})
    kit.age(tree / "xy", 1_700_000_000)
    browser.fresh_log_list()
    kit.open_run(browser, "run_old")
    kit.open_run(browser, "xy")
    assert capsys.readouterr().err == ""
    t = browser.dim1plot
    assert texts(t.VOL_LIST) == ["x", "z"] and [l.text() for l in t.label_VOL_LIST_LIST] == ["z", "", "", ""]


def test_keys_and_buttons(shown):
    w = shown
    t = w.dim1plot
    w.tabBar.setCurrentWidget(t)
    calls = []
    for name in ["add_func", "clear_func", "run_func", "del_func"]:
        setattr(t, name, lambda name=name: calls.append(name))
    t.LOG_LIST.setFocus()
    for key in "acrd":
        QTest.keyClick(w, key)
    for b in (t.add, t.clear, t.run):
        QTest.mouseClick(b, QtCore.Qt.LeftButton)
    assert calls == ["add_func", "clear_func", "run_func", "del_func", "add_func", "clear_func", "run_func"]


BOX = ("\n# The 1-D tab's code box holds code that was not signed on this machine: read it; its \"run\" button runs "
       "it, the key \"r\" does not.\n")
KEY = "\n# The key \"r\" does not run code that was not written on this machine; the tab's \"run\" button runs it.\n"


@pytest.fixture
def marker(tmp_path):
    """A path and the code that creates a file there when it runs."""
    path = tmp_path / "ran"
    return path, f"open({str(path)!r}, 'w').close()\n"


def open_new_run(w, tree, kit, **attrs):
    """A run listed first, its attributes written as given (h5py: no signature), opened in `w`."""
    fn = kit.write_run(tree / "new")
    with h5py.File(fn, "a") as f:
        for k, v in attrs.items():
            f.attrs[k] = v
    kit.age(tree / "new", 1_700_000_000)
    w.fresh_log_list()
    kit.open_run(w, "new")
    return fn


def signed(fn):
    with h5py.File(fn, "r") as f:
        return "DIM1_CODE_SIGNATURE" in f.attrs


FOCUS = {
    "log list": lambda w: w.dim1plot.LOG_LIST,
    "channel list": lambda w: w.dim1plot.CN_LIST,
    "value list": lambda w: w.dim1plot.VOL_LIST_LIST[0],
    "run button": lambda w: w.dim1plot.run,
}
OUTSIDE = {
    "folder list": lambda w: w.log_list,
    "canvas": lambda w: w.canvas,
    "tab bar": lambda w: w.tabBar.tabBar(),
}


@pytest.mark.parametrize("target", FOCUS)
def test_the_key_r_never_runs_code_from_elsewhere(shown, tree, kit, marker, target):
    """The tab's key must not run, store and so sign another's code; the button does."""
    path, code = marker
    w = shown
    fn = open_new_run(w, tree, kit, DIM1_CODE=code)
    assert w.dim1plot.code.toPlainText() == code and w.console.text().count(BOX) == 1
    w.tabBar.setCurrentWidget(w.dim1plot)
    widget = FOCUS[target](w)
    widget.setFocus()
    for _ in range(2):
        QTest.keyClick(widget, "r")
    assert not path.exists() and not signed(fn) and w.console.text().count(KEY) == 1
    w.exec_code()  # the file is read again: still not said twice
    assert w.console.text().count(BOX) == 1
    QTest.mouseClick(w.dim1plot.run, QtCore.Qt.LeftButton)
    assert path.exists() and signed(fn)
    path.unlink()
    QTest.keyClick(widget, "r")  # run once on purpose, it is the user's code now
    assert path.exists()


@pytest.mark.parametrize(
    "store, runs",
    [
        (lambda fn, code: hdfio.set_attr(fn, "DIM1_CODE", code), True),  # signed here: the key works as ever
        (lambda fn, code: hdfio.set_attr(fn, "DIM1_CODE", "# a\u2028" + code), False),  # the box changes it
        (lambda fn, code: h5py_attrs(fn, DIM1_CODE=code, DIM1_CODE_SIGNATURE="hmac-sha256:" + "0" * 64), False),
    ],
    ids=["signed here", "signed, with a separator", "forged signature"],
)
def test_the_key_r_runs_only_what_verified_as_the_box_shows_it(shown, tree, kit, marker, store, runs):
    path, code = marker
    w = shown
    fn = kit.write_run(tree / "new")
    store(fn, code)
    kit.age(tree / "new", 1_700_000_000)
    w.fresh_log_list()
    kit.open_run(w, "new")
    w.tabBar.setCurrentWidget(w.dim1plot)
    w.dim1plot.LOG_LIST.setFocus()
    QTest.keyClick(w.dim1plot.LOG_LIST, "r")
    assert path.exists() == runs and (BOX in w.console.text()) != runs


def signature_of(fn):
    with h5py.File(fn, "r") as f:
        return f.attrs.get("DIM1_CODE_SIGNATURE")


@pytest.mark.parametrize("target", OUTSIDE)
@pytest.mark.parametrize("typed", ["cr", "car", "dr"])
def test_letters_typed_outside_the_tab_never_write(shown, tree, kit, marker, target, typed):
    """The folder list's type-ahead (or a key on the canvas, the tab bar) leaves the run's code as it is."""
    path, code = marker
    w = shown
    fn = kit.write_run(tree / "new")
    hdfio.set_attr(fn, "DIM1_CODE", code + code)  # the user's own, two lines
    kit.age(tree / "new", 1_700_000_000)
    w.fresh_log_list()
    kit.open_run(w, "new")
    path.unlink()  # it ran on opening
    before = (hdfio.get_attr(fn, "DIM1_CODE", None), signature_of(fn))
    w.tabBar.setCurrentWidget(w.dim1plot)
    widget = OUTSIDE[target](w)
    widget.setFocus()
    QTest.keyClicks(widget, typed)
    assert (hdfio.get_attr(fn, "DIM1_CODE", None), signature_of(fn)) == before
    assert w.dim1plot.code.toPlainText() == code + code and not path.exists()


WITHHELD = ("\n# The key \"r\" does not store the code box over the run's code, which is not a text; the tab's \"run\" "
            "button does.\n")


@pytest.mark.parametrize("value", [np.array(["a = 1", "b = 2"], dtype=h5py.string_dtype()),
                                   np.array((1, 2.0), dtype=[("a", "i4"), ("b", "f8")])],
                         ids=["two texts", "compound"])
def test_a_box_emptied_of_code_that_is_not_a_text_is_not_stored_by_key(shown, tree, kit, value):
    w = shown
    fn = open_new_run(w, tree, kit, DIM1_CODE=value)
    t = w.dim1plot
    assert t.code.toPlainText() == ""
    w.tabBar.setCurrentWidget(t)
    t.LOG_LIST.setFocus()
    for _ in range(2):
        QTest.keyClick(t.LOG_LIST, "r")
    with h5py.File(fn, "r") as f:
        assert f.attrs["DIM1_CODE"].dtype == value.dtype and "DIM1_CODE_SIGNATURE" not in f.attrs
    assert w.console.text().count(WITHHELD) == 1
    QTest.mouseClick(t.run, QtCore.Qt.LeftButton)  # on purpose: the empty box is stored
    assert hdfio.get_attr(fn, "DIM1_CODE", None) == "" and signed(fn)


def test_clearing_the_box_makes_it_the_users(shown, tree, kit, marker):
    path, code = marker
    w = shown
    fn = open_new_run(w, tree, kit, DIM1_CODE=code)
    w.tabBar.setCurrentWidget(w.dim1plot)
    t = w.dim1plot
    t.LOG_LIST.setFocus()
    for key in "cr":  # clear, then run the empty box
        QTest.keyClick(t.LOG_LIST, key)
    assert hdfio.get_attr(fn, "DIM1_CODE", None) == "" and KEY not in w.console.text() and not path.exists()


def h5py_attrs(fn, **attrs):
    with h5py.File(fn, "a") as f:
        for k, v in attrs.items():
            f.attrs[k] = v


@pytest.mark.parametrize("log", ["LOG_a\u2028b", "LOG_\u2029", "LOG_\ufdd0\ufdd1", "LOG_no\u00a0break", "LOG_\x01",
                                 "LOG_\"q\\", "LOG_\xb5", "LOG_\U000e0001", "LOG_\U0001f600"])
def test_a_log_of_any_name_plots_from_the_tab(shown, tree, kit, log):
    """Every character the code box would change, and every one not printable, is written as an escape."""
    w = shown
    kit.write_run(tree / "odd", vols={"x": [1.0, 2.0]}, channels={"y": [3.0, 5.0]}, logs=(log,))
    kit.age(tree / "odd", 1_700_000_000)
    w.fresh_log_list()
    kit.open_run(w, "odd")
    t = w.dim1plot
    assert texts(t.LOG_LIST) == [log]
    QTest.mouseClick(t.add, QtCore.Qt.LeftButton)
    line = t.code.toPlainText()
    assert line.count("\n") == 1 and all(c.isprintable() for c in line[:-1])
    QTest.mouseClick(t.run, QtCore.Qt.LeftButton)
    assert "Error" not in w.console.text()
    (drawn,) = w.plt.lines
    assert list(drawn.get_xdata()) == [1.0, 2.0] and list(drawn.get_ydata()) == [3.0, 5.0]


def test_a_log_named_in_bytes_that_are_not_utf8_plots(tab, tmp_path, kit):
    fn = kit.write_run(tmp_path / "r", vols={"x": [1.0, 2.0]}, channels={"y": [3.0, 5.0]})
    with h5py.File(fn, "a") as f:
        f.move("LOG_0", b"LOG_\xff")
    loaded(tab, fn)
    assert texts(tab.LOG_LIST) == ["LOG_\ufffd"]
    tab.add_func()
    ns = {"W": hdfio.load(fn), "np": np, "plt": Axes()}
    exec(tab.code.toPlainText(), ns)
    (x, y), = ns["plt"].calls
    assert list(x) == [1.0, 2.0] and list(y) == [3.0, 5.0]


def test_value_labels_show_names_as_plain_text(tab, tmp_path, kit):
    fn = kit.write_run(tmp_path / "r", vols={"x": [1.0, 2.0], "<b>v</b>": [5.0, 6.0]}, channels={"y": np.arange(4.0)})
    loaded(tab, fn)
    label = tab.label_VOL_LIST_LIST[0]
    assert label.text() == "<b>v</b>"
    assert label.sizeHint().width() >= label.fontMetrics().horizontalAdvance("<b>v</b>")
