"""The multi-plot window: construction, plot grid and links, and the tick."""
import collections
import gc
import os

os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")

import numpy as np
import pytest
from PyQt5 import QtCore, QtGui, QtWidgets
from PyQt5.QtTest import QTest

import Vexil.Utils.multigrapher.gridwin as gridwin

app = QtWidgets.QApplication.instance() or QtWidgets.QApplication([])
COLOUR_MESSAGE = "please input 3 int as a tuple to express one color"


def flush():
    app.processEvents()
    QtCore.QCoreApplication.sendPostedEvents(None, QtCore.QEvent.DeferredDelete)
    gc.collect()


class Fifo:
    """The feed queue as the window's handler uses it."""

    def __init__(self, items=()):
        self.items = collections.deque(items)

    def put(self, item):
        self.items.append(item)

    def empty(self):
        return not self.items

    def get(self):
        return self.items.popleft()


class Bar(QtWidgets.QWidget):
    """What the window and its handler use of the adjustment bar, with the
    flags under the test's control."""

    def __init__(self):
        super().__init__()
        self.pb = QtWidgets.QRadioButton("Points", self)
        self.pb.setChecked(True)
        self.mode = "P"
        self.xypairs = []
        self.fx = self.fy = None
        self.lx = self.ly = False
        self.xypairs_dirty = self.xyfm_dirty = self.link_dirty = True
        self.CR_flag = False
        self.links = (False, False)
        self.instruments = None

    def lnk(self):
        return self.links

    def set_instruments(self, rt_, pdb_, tdb_):
        self.instruments = (rt_, pdb_, tdb_)

    def refresh_comb(self):
        pass


@pytest.fixture
def make_window(monkeypatch):
    """MainWindow(...) with the test bar; every window is closed and deleted
    after the test."""
    monkeypatch.setattr(gridwin, "AdjustmentBar", Bar, raising=False)
    made = []

    def make(*args, **kwargs):
        w = gridwin.MainWindow(*args, **kwargs)
        made.append(w)
        return w

    yield make
    for w in made:
        w.timer.stop()
        w.close()
        w.deleteLater()
    made.clear()
    flush()


@pytest.fixture
def win(make_window):
    w = make_window()
    w.timer.stop()  # the tests tick by hand
    return w


def wired(win, pairs=(), fx="real", fy="real"):
    """Wire a window to a fresh queue and set the bar's pairs and formats."""
    fifo = Fifo()
    win.init_boxstore(fifo)
    win.ab.xypairs = list(pairs)
    win.ab.fx, win.ab.fy = fx, fy
    return fifo


def position(win, w):
    idx = win.layout.indexOf(w)
    assert idx >= 0, "not in the grid"
    row, col, _, _ = win.layout.getItemPosition(idx)
    return row, col


def positions(win):
    return [position(win, w) for w in win.pws]


# ------------------------------------------------------------ construction


def test_construction_defaults(win):
    conf_colors = gridwin.conf_colors
    assert win.clr == list(conf_colors)
    assert (win.ncol, win.ncol_flag, win.minh, win.pws) == (3, False, 350, [])
    assert win.isVisible() and win.windowTitle() == "Scroll multi view"
    assert (win.minimumWidth(), win.minimumHeight()) == (700, 500)
    assert win.styleSheet() == gridwin.style
    assert win.centralWidget() is win.scroll and win.scroll.widget() is win.widget
    assert win.widget.layout() is win.layout and isinstance(win.layout, QtWidgets.QGridLayout)
    assert win.scroll.verticalScrollBarPolicy() == QtCore.Qt.ScrollBarAlwaysOn
    assert win.scroll.horizontalScrollBarPolicy() == QtCore.Qt.ScrollBarAlwaysOff
    assert win.scroll.widgetResizable()
    dock = win.dock
    assert dock.parent() is win and dock.widget() is win.ab and dock.windowTitle() == ""
    assert win.dockWidgetArea(dock) == QtCore.Qt.TopDockWidgetArea
    assert dock.allowedAreas() == QtCore.Qt.TopDockWidgetArea | QtCore.Qt.BottomDockWidgetArea
    assert dock.features() == QtWidgets.QDockWidget.DockWidgetMovable and not dock.isFloating()
    assert win.timer.interval() == 250 and not win.timer.isSingleShot()
    assert not hasattr(win, "new_pws_flag")


def test_construction_prints_the_colour_table(make_window, capsys):
    capsys.readouterr()
    w = make_window(given_colors=[(1, 2, 3)])
    table = [(1, 2, 3)] + list(gridwin.conf_colors[1:])
    lines = capsys.readouterr().out.splitlines()
    assert lines == ["%d %s" % (i, c) for i, c in enumerate(gridwin.conf_colors)] + [str(table)]
    assert w.clr == table and w.timer.isActive()


def test_arguments_by_position_and_name(make_window):
    w = make_window(5, 200, given_colors=[(1, 2, 3)])
    assert (w.ncol, w.minh, w.clr[0]) == (5, 200, (1, 2, 3))
    w = make_window(_min_h_=120, _NCol_=2)
    assert (w.ncol, w.minh) == (2, 120)


@pytest.mark.parametrize("given, first", [
    ([(9, 9, 9), [1, 2, 3]], [(9, 9, 9), [1, 2, 3]]),
    ([np.array([4, 5, 6])], None),  # numpy integers are integers
])
def test_given_colours_replace_the_first_slots(make_window, given, first):
    w = make_window(given_colors=given)
    n = len(given)
    assert [list(c) for c in w.clr[:n]] == [list(c) for c in given]
    assert w.clr[n:] == list(gridwin.conf_colors[n:])


def test_given_colours_beyond_the_table_are_ignored_even_malformed(make_window):
    n = len(gridwin.conf_colors)
    given = [(i, i, i) for i in range(n)] + [(1, 2), "red", None]
    w = make_window(given_colors=given)
    assert w.clr == given[:n]


@pytest.mark.parametrize("bad", [(1, 2), (1, 2, 3, 4), (1, 2.0, 3), ("1", 2, 3), 7, None])
def test_malformed_given_colour_fails_construction(make_window, bad):
    before = {id(w) for w in QtWidgets.QApplication.topLevelWidgets() if w.isVisible()}
    with pytest.raises(AssertionError, match=COLOUR_MESSAGE):
        make_window(given_colors=[(1, 2, 3), bad])
    shown = [w for w in QtWidgets.QApplication.topLevelWidgets()
             if w.isVisible() and id(w) not in before and w.windowTitle() == "Scroll multi view"]
    assert shown == []


def test_init_boxstore_wires_boxes_handler_and_bar(win):
    win.ab.pb.setChecked(False)
    fifo = Fifo()
    win.init_boxstore(fifo)
    assert isinstance(win.t, gridwin.TraceDataBox) and isinstance(win.p, gridwin.PointDataBox)
    assert isinstance(win.q, gridwin.QueueHandler)
    q = win.q
    assert (q.rt, q.ab, q.fifo, q.p, q.t) == (win, win.ab, fifo, win.p, win.t)
    assert win.ab.instruments == (win, win.p, win.t)
    assert win.ab.pb.isChecked()


# ---------------------------------------------------------------- the grid


def test_placement_fills_rows_from_row_one(win):
    for _ in range(7):
        win.add_pw()
    assert positions(win) == [(1, 0), (1, 1), (1, 2), (2, 0), (2, 1), (2, 2), (3, 0)]
    assert all(w.parent() is win.widget for w in win.pws)
    assert all(w.rt is win and w.minimumHeight() == 350 for w in win.pws)
    for c in range(3):
        assert win.layout.itemAtPosition(0, c) is None


def test_column_count_below_one_places_one_column(make_window):
    w = make_window(0)
    for _ in range(3):
        w.add_pw()
    assert w.ncol == 0
    assert positions(w) == [(1, 0), (2, 0), (3, 0)]


def test_del_pw(win, capsys):
    made = [win.add_pw() for _ in range(3)]
    win.ncol = 2
    win.del_pw()
    assert win.pws == made[:2] and made[2].parent() is None
    assert positions(win) == [(1, 0), (1, 1)]
    win.ncol = 1
    win.del_pw(5)  # nothing removed, all re-placed
    assert win.pws == made[:2] and positions(win) == [(1, 0), (2, 0)]
    win.ncol = 2
    win.del_pw(10**30)  # however large
    assert win.pws == made[:2] and positions(win) == [(1, 0), (1, 1)]
    win.ncol = 1
    win.add_pw()
    win.del_pw(-3)
    assert win.pws[0] is made[1] and made[0].parent() is None
    assert positions(win) == [(1, 0), (2, 0)]
    capsys.readouterr()
    del made
    flush()
    assert capsys.readouterr().out.count("Deletated") == 2  # nothing else holds them


def test_del_pw_out_of_range_changes_nothing(win):
    with pytest.raises(IndexError):
        win.del_pw()
    a, b = win.add_pw(), win.add_pw()
    win.ncol = 1  # a re-placement would move b
    with pytest.raises(IndexError):
        win.del_pw(-3)
    assert win.pws == [a, b] and positions(win) == [(1, 0), (1, 1)]


def test_rem_pw(win):
    a, b, c = (win.add_pw() for _ in range(3))
    win.rem_pw(b)
    assert win.pws == [a, c] and b.parent() is None
    assert positions(win) == [(1, 0), (1, 1)]
    stranger = gridwin.PW(win, 100)
    stranger.setParent(win.widget)
    win.ncol = 1
    with pytest.raises(ValueError):
        win.rem_pw(stranger)
    assert stranger.parent() is None
    assert positions(win) == [(1, 0), (1, 1)]  # not re-placed


def test_clear_pw(win):
    win.clear_pw()
    made = [win.add_pw() for _ in range(4)]
    win.clear_pw()
    assert win.pws == [] and win.layout.count() == 0
    assert all(w.parent() is None for w in made)


def test_gen_pws_labels_plots_and_links_once(win):
    fifo = wired(win, [("t", "a"), ("t", "b")])
    calls = []
    win.do_link = lambda: calls.append(len(win.pws))
    win.gen_pws(win.ab.xypairs)
    assert [(w.xname, w.yname) for w in win.pws] == [("t", "a"), ("t", "b")]
    assert [w.XLabel.text() for w in win.pws] == ["X:t", "X:t"]
    assert calls == [2]
    with pytest.raises((TypeError, ValueError)):
        win.gen_pws([("u", "v"), ("w",), ("x", "y")])
    assert [w.yname for w in win.pws] == ["a", "b", "v"] and calls == [2]


@pytest.mark.parametrize("w, nc", [(0, 1), (-5, 1), (25, 10), (10, 10), (2.7, 2), (1, 1), ("4", 4),
                                   (10**30, 10), (-10**30, 1), (1e20, 10)])
def test_set_ncol_clamps(win, w, nc):
    win.set_ncol(w)
    assert win.ncol == nc and win.ncol_flag == (nc != 3)


def test_set_ncol_refuses_a_non_number(win):
    with pytest.raises((TypeError, ValueError)):
        win.set_ncol("many")
    assert (win.ncol, win.ncol_flag) == (3, False)


@pytest.mark.parametrize("start, key, modifier, after", [
    (3, "-", QtCore.Qt.NoModifier, 2),
    (3, "_", QtCore.Qt.ShiftModifier, 2),
    (3, "=", QtCore.Qt.NoModifier, 4),
    (3, "+", QtCore.Qt.ShiftModifier, 4),
    (10, "+", QtCore.Qt.ShiftModifier, 10),
    (10, "=", QtCore.Qt.NoModifier, 10),
    (1, "-", QtCore.Qt.NoModifier, 1),
    (1, "_", QtCore.Qt.ShiftModifier, 1),
    (3, QtCore.Qt.Key_Left, QtCore.Qt.NoModifier, 3),
])
def test_column_keys(win, start, key, modifier, after):
    win.ncol = start
    QTest.keyClick(win, key, modifier)
    assert win.ncol == after and win.ncol_flag == (after != start)


def test_column_change_moves_plots_at_the_next_tick(win):
    wired(win)
    win.ab.xypairs_dirty = win.ab.link_dirty = win.ab.xyfm_dirty = win.p.dirty = False
    for _ in range(4):
        win.add_pw()
    QTest.keyClick(win, "-")
    QTest.keyClick(win, "-")
    assert win.ncol == 1 and positions(win)[1] == (1, 1)  # not yet
    win.update()
    assert win.ncol_flag is False
    assert positions(win) == [(1, 0), (2, 0), (3, 0), (4, 0)]
    app.processEvents()
    assert all(w.isVisible() for w in win.pws)


# --------------------------------------------------------------- the links

PAIRS = [("t", "a"), ("t", "b"), ("f", "c"), ("t", "d")]


class Owner:
    clr = list(gridwin.conf_colors)


@pytest.fixture
def link_calls(monkeypatch):
    """Every link call on a view box, as (source, op, target)."""
    calls = []
    probe = gridwin.PW(Owner(), 100)
    vb_class = type(probe.getViewBox())
    for op in ("setXLink", "setYLink"):
        real = getattr(vb_class, op)

        def spy(self, other, _real=real, _op=op):
            calls.append((self, _op, other))
            _real(self, other)

        monkeypatch.setattr(vb_class, op, spy)
    probe.deleteLater()
    return calls


@pytest.mark.parametrize("links, expected", [
    ((True, True), ["X+", "Y+"]),
    ((True, False), ["X-", "Y-", "X+"]),
    ((False, True), ["X-", "Y-", "Y+"]),
    ((False, False), ["X-", "Y-"]),
])
def test_do_link_chains_plots_of_one_x_channel(win, link_calls, links, expected):
    wired(win, PAIRS)
    win.ab.links = links
    win.gen_pws(PAIRS)
    vbs = [w.getViewBox() for w in win.pws]

    # plot 0 -> plot 1 and plot 1 -> plot 3: the next plot of the group
    for src, target in ((vbs[0], vbs[1]), (vbs[1], vbs[3])):
        made = [(op[3] + ("-" if o is None else "+"), o) for s, op, o in link_calls if s is src]
        assert [m for m, _ in made] == expected
        assert all(o is None or o is target for _, o in made)
    assert [c for c in link_calls if c[0] is vbs[2] or c[0] is vbs[3]] == []
    lx, ly = links
    assert vbs[0].linkedView(0) is (vbs[1] if lx else None)
    assert vbs[0].linkedView(1) is (vbs[1] if ly else None)
    assert vbs[1].linkedView(0) is (vbs[3] if lx else None)
    assert all(vbs[k].linkedView(a) is None for k in (2, 3) for a in (0, 1))


@pytest.mark.parametrize("pairs", [[], [("t", "a"), ("f", "b")]])
def test_do_link_without_groups_makes_no_call(win, link_calls, pairs):
    wired(win, pairs)
    win.ab.links = (True, True)
    win.gen_pws(pairs)
    win.add_pw()  # beyond the pairs: never addressed
    win.do_link()
    assert link_calls == []


def test_do_link_with_more_pairs_than_plots_fails(win):
    wired(win, PAIRS)
    win.ab.links = (True, True)
    win.add_pw()
    win.add_pw()
    with pytest.raises(IndexError):
        win.do_link()
    assert win.pws[0].getViewBox().linkedView(0) is win.pws[1].getViewBox()


def test_linked_plots_follow_each_other_both_ways(win):
    wired(win, PAIRS[:2])
    win.ab.links = (True, False)
    win.gen_pws(PAIRS[:2])
    a, b = (w.getViewBox() for w in win.pws)
    a.setRange(xRange=(0, 5))
    assert b.viewRange()[0] == pytest.approx([0, 5])
    b.setRange(xRange=(-3, 1), yRange=(7, 8))
    assert a.viewRange()[0] == pytest.approx([-3, 1])
    assert a.viewRange()[1] != pytest.approx([7, 8])  # Y is not linked
    win.ab.links = (False, False)
    win.do_link()  # unchecking clears
    b.setRange(xRange=(10, 11))
    assert a.viewRange()[0] == pytest.approx([-3, 1])


@pytest.mark.parametrize("remove", [
    lambda win: win.del_pw(1),
    lambda win: win.rem_pw(win.pws[1]),
    lambda win: win.clear_pw(),
], ids=["del_pw", "rem_pw", "clear_pw"])
def test_a_removed_plot_keeps_no_link(win, remove):
    wired(win, PAIRS)
    win.ab.links = (True, True)
    win.gen_pws(PAIRS)
    plots = list(win.pws)  # held here: the removed ones live on
    vbs = [w.getViewBox() for w in plots]
    remove(win)
    assert [vb.linkedView(a) for vb in vbs[:2] for a in (0, 1)] == [None] * 4
    # The removed plot no longer moves the one that linked to it.
    before = vbs[0].viewRange()[0]
    vbs[1].setRange(xRange=(100, 200))
    assert vbs[0].viewRange()[0] == pytest.approx(before)


def test_auto_range_over_all_plots(win):
    calls = []
    for _ in range(3):
        w = win.add_pw()
        w.ar = lambda w=w: calls.append(("ar", win.pws.index(w)))
        w.ear = lambda w=w: calls.append(("ear", win.pws.index(w)))
    win.all_auto_range()
    win.all_enable_auto_range()
    assert calls == [("ar", 0), ("ar", 1), ("ar", 2), ("ear", 0), ("ear", 1), ("ear", 2)]
    # prepare_pws and mouse_click (which takes anything) change nothing.
    bar = {k: getattr(win.ab, k) for k in ("xypairs", "xypairs_dirty", "fx", "fy", "xyfm_dirty")}
    plots = list(win.pws)
    assert win.prepare_pws() is None and win.mouse_click(object(), button=1) is None
    assert {k: getattr(win.ab, k) for k in bar} == bar
    assert win.pws == plots and len(calls) == 6


# ----------------------------------------------------------------- the tick


def curves(pw):
    """{slot: (x, y)} of a plot's curves."""
    return {i: tuple(list(v) for v in c.getData()) for i, c in pw.plots.items()}


@pytest.fixture
def journal(win):
    """The grid operations and plot calls the tick makes, in order."""
    log = []
    for name in ("clear_pw", "gen_pws", "do_link", "reshufle"):
        real = getattr(win, name)
        setattr(win, name, lambda *a, _n=name, _r=real: (log.append(_n), _r(*a))[1])
    real_add = win.add_pw

    def add_pw():
        pw = real_add()
        for op in ("ar", "update", "setLogMode"):
            real = getattr(pw, op)
            setattr(pw, op, lambda *a, _op=op, _r=real: (log.append(_op), _r(*a))[1])
        return pw

    win.add_pw = add_pw
    return log


def test_tick_before_init_boxstore_does_nothing(make_window, capsys):
    w = make_window()
    capsys.readouterr()
    w.update()
    QTest.qWait(600)  # two ticks of the running timer
    assert capsys.readouterr() == ("", "")
    assert w.pws == [] and w.ab.xypairs_dirty


def test_first_tick_rebuilds_links_logs_and_draws_then_idles(win, journal):
    fifo = wired(win, [("a", "b"), ("a", "c")])
    win.ab.links = (True, True)
    win.ab.lx = True
    fifo.put(("PN", ["a", "b", "c"]))
    for v in (1, 2, 3):
        fifo.put(("PD", [v, 10 * v, -v]))
    win.update()
    per_plot = ["update", "ar"] * 2
    assert journal == ["clear_pw", "gen_pws", "do_link", "do_link", "setLogMode", "setLogMode"] + per_plot
    assert [w.logMode() for w in win.pws] == [(True, False)] * 2
    assert (win.ab.xypairs_dirty, win.ab.link_dirty, win.ab.xyfm_dirty) == (False, False, False)
    assert (win.p.dirty, win.new_pws_flag, win.ncol_flag) == (False, False, False)
    assert curves(win.pws[0])[0] == ([1, 2, 3], [10, 20, 30])
    assert curves(win.pws[1])[0] == ([1, 2, 3], [-1, -2, -3])
    assert all(curves(w)[i] == ([], []) for w in win.pws for i in gridwin.ridx if i)
    journal.clear()
    win.update()
    assert journal == []
    fifo.put(("PD", [4, 40, -4]))
    win.update()  # new data: every curve again, no auto-range
    assert journal == ["update", "update"]
    assert curves(win.pws[0])[0] == ([1, 2, 3, 4], [10, 20, 30, 40])
    journal.clear()
    win.ab.xyfm_dirty = True
    win.ab.ly = True
    win.update()
    assert journal == ["setLogMode", "setLogMode", "update", "update"]
    assert win.pws[1].logMode() == (True, True) and win.ab.xyfm_dirty is False


def test_redraw_without_plots_needs_no_formats(win):
    wired(win, [], fx=None, fy="nonsense")
    win.update()
    assert (win.p.dirty, win.ab.xyfm_dirty, win.new_pws_flag) == (False, False, False)


def test_curves_through_transforms_over_the_common_length(win):
    fifo = wired(win, [("z", "w")], fx="real", fy="phase")
    win.ab.link_dirty = False
    fifo.put(("TN", ["z", "w"]))
    z = np.array([1 + 1j, 2 - 1j, -3 + 0.5j, 4j])
    w = np.array([1j, -1, 1 + 1j])
    fifo.put(("TD", [z, w]))
    win.ab.mode = "T"
    win.update()
    x, y = win.pws[0].plots[0].getData()
    assert list(x) == list(np.real(z[:3]))
    assert list(y) == pytest.approx(list(np.angle(w)))
    win.ab.fx, win.ab.fy, win.ab.xyfm_dirty = "mag", "imag", True
    win.update()
    x, y = win.pws[0].plots[0].getData()
    assert list(x) == pytest.approx(list(np.abs(z[:3]))) and list(y) == [1, 0, 1]


@pytest.mark.parametrize("bad", [None, "n/a", [1, 2]])
def test_a_value_that_is_no_number_leaves_every_plot_current(win, capsys, bad):
    fifo = wired(win, [("t", "a"), ("t", "b"), ("t", "c")])
    fifo.put(("PN", ["t", "a", "b", "c"]))
    fifo.put(("PD", [0, 1.0, 2.0, 3.0]))
    fifo.put(("PD", [1, bad, 2.5, 1j]))
    win.update()
    fifo.put(("PD", [2, 5.0, 4.0, None]))
    win.update()
    a, b, c = (curves(p)[0] for p in win.pws)
    assert a[0] == [0, 1, 2] and a[1][0] == 1 and np.isnan(a[1][1]) and a[1][2] == 5
    assert b == ([0, 1, 2], [2, 2.5, 4])
    assert c[1][:2] == [3, 0] and np.isnan(c[1][2])  # real part of 1j; None is a gap
    told = [ln for ln in capsys.readouterr().out.splitlines() if "not a number" in ln]
    assert told == ['-gridwin- channel "a" holds a value that is not a number (%r); such values are drawn as gaps'
                    % (bad,), '-gridwin- channel "c" holds a value that is not a number (None); such values are '
                    'drawn as gaps']


def test_a_failing_plot_does_not_stop_the_others(win, monkeypatch):
    fifo = wired(win, [("t", "a"), ("t", "b")])
    fifo.put(("PN", ["t", "a", "b"]))
    fifo.put(("PD", [0, 1.0, 2.0]))
    win.update()
    failing = win.pws[0]
    monkeypatch.setattr(failing, "update", lambda: 1 / 0)
    fifo.put(("PD", [1, 3.0, 4.0]))
    with pytest.raises(ZeroDivisionError):
        win.update()
    assert curves(win.pws[1])[0] == ([0, 1], [2, 4])


def test_unfilled_trace_slots_draw_as_empty_curves(win):
    fifo = wired(win, [("f", "s")])
    win.ab.mode = "T"
    fifo.put(("TN", ["f", "s"]))
    fifo.put(("TD", [np.arange(3.0), np.arange(3.0) ** 2]))
    fifo.put(("TD", [np.arange(2.0), -np.arange(2.0)]))
    win.update()
    drawn = curves(win.pws[0])
    assert drawn[0] == ([0, 1], [0, -1]) and drawn[1] == ([0, 1, 2], [0, 1, 4])
    assert all(drawn[i] == ([], []) for i in gridwin.ridx if i > 1)


def test_clear_history_keeps_the_newest_slot_of_the_current_box(win):
    fifo = wired(win, [("a", "b")])
    fifo.put(("PN", ["a", "b"]))
    fifo.put(("TN", ["a", "b"]))
    fifo.put(("TD", [[1, 2], [3, 4]]))
    for k in range(3):
        fifo.put(("PD", [k, k]))
        fifo.put(("ROLL", None))
    fifo.put(("PD", [9, 9]))
    win.update()
    assert curves(win.pws[0])[1] == ([2], [2])
    trace_box = list(win.t.box)
    win.ab.CR_flag = True
    win.update()
    ridx, nroll = gridwin.ridx, gridwin.Nroll
    assert win.ab.CR_flag is False and win.p.dirty is False
    assert len(win.p.box) == nroll + len(ridx) - 1
    assert win.p.box[0] == [[9], [9]]
    assert win.p.box[1:nroll] == [[[], []]] * (nroll - 1) and win.p.box[nroll:] == [[]] * (len(ridx) - 1)
    assert win.t.box == trace_box
    drawn = curves(win.pws[0])
    assert drawn[0] == ([9], [9]) and all(drawn[i] == ([], []) for i in ridx if i)
    # In traces mode the trace box is cleared, and its empty slots draw empty.
    win.ab.mode, win.ab.CR_flag = "T", True
    win.update()
    assert win.t.box[0] == trace_box[0] and win.p.box[0] == [[9], [9]]
    assert curves(win.pws[0])[0] == ([1, 2], [3, 4])


def test_roll_raises_no_flag(win):
    fifo = wired(win, [("a", "b")])
    fifo.put(("PN", ["a", "b"]))
    fifo.put(("PD", [1, 2]))
    win.update()
    fifo.put(("ROLL", None))
    win.update()
    assert curves(win.pws[0])[0] == ([1], [2])  # not redrawn yet
    fifo.put(("PD", [3, 4]))
    win.update()
    assert curves(win.pws[0])[0] == ([3], [4]) and curves(win.pws[0])[1] == ([1], [2])


def test_a_new_pair_text_rebuilds_and_auto_ranges_once(win, journal):
    fifo = wired(win, [("a", "b")])
    fifo.put(("PN", ["a", "b", "c"]))
    fifo.put(("PD", [1, 2, 3]))
    win.update()
    old = win.pws[0]
    win.ab.xypairs, win.ab.xypairs_dirty = [("c", "a"), ("b", "a")], True
    journal.clear()
    win.update()
    assert old not in win.pws and [w.xname for w in win.pws] == ["c", "b"]
    assert journal.count("ar") == 2
    win.ab.xyfm_dirty = True
    win.update()
    assert journal.count("ar") == 2


def test_failed_steps_leave_their_flags_as_documented(win):
    fifo = wired(win, [("a", "missing")])
    fifo.put(("PN", ["a", "b"]))
    with pytest.raises(ValueError):  # the redraw's fetch
        win.update()
    assert (win.p.dirty, win.ab.xyfm_dirty, win.new_pws_flag) == (False, False, True)
    win.ab.xypairs = [("a", "b"), "bad"]
    win.ab.xypairs_dirty = True
    win.set_ncol(1)
    with pytest.raises((TypeError, ValueError)):  # the rebuild
        win.update()
    assert win.ab.xypairs_dirty is True and win.ncol_flag is True
    win.ab.xypairs = [("a", "b")]
    win.update()
    assert (win.ab.xypairs_dirty, win.ncol_flag, win.new_pws_flag) == (False, False, False)
    assert len(win.pws) == 1


def test_switching_to_traces_draws_the_trace_box(win):
    fifo = wired(win, [("a", "b")])
    fifo.put(("PN", ["a", "b"]))
    fifo.put(("TN", ["a", "b"]))
    fifo.put(("PD", [1, 2]))
    fifo.put(("TD", [np.array([5.0, 6.0]), np.array([7.0, 8.0])]))
    win.update()
    assert curves(win.pws[0])[0] == ([1], [2])
    win.ab.mode, win.ab.xyfm_dirty = "T", True
    win.update()
    assert curves(win.pws[0])[0] == ([5, 6], [7, 8])


def test_a_feed_of_hundreds_of_items_over_several_ticks(win, capsys):
    fifo = wired(win, [("i", "sq"), ("i", "neg")])
    fifo.put(("PN", ["i", "sq", "neg"]))
    expected = [[[], [], []]]
    for k in range(300):
        if k % 50 == 49:
            fifo.put(("ROLL", None))
            expected.insert(0, [[], [], []])
        elif k % 97 == 0:
            fifo.put(("PD", [k]))  # malformed: reported and skipped
        else:
            fifo.put(("PD", [k, k * k, -k]))
            for ch, v in zip(expected[0], (k, k * k, -k)):
                ch.append(v)
        if k % 40 == 39:
            win.update()
    win.update()
    assert not fifo.items
    assert win.p.box[:len(expected)] == expected
    assert capsys.readouterr().out.count("Length Must be same") == 4
    assert curves(win.pws[0])[0] == (expected[0][0], expected[0][1])
    assert curves(win.pws[1])[3] == (expected[3][0], expected[3][2])


def test_a_failing_tick_is_printed_and_the_timer_goes_on(make_window, capsys, monkeypatch):
    w = make_window()
    fifo = wired(w, [("a", "b")])
    fifo.put(("PN", ["a", "b"]))
    fifo.put(("PD", 5))  # not a sequence: ends the drain with a TypeError
    fifo.put(("PD", [1, 2]))
    with pytest.raises(TypeError):
        w.update()  # a direct call raises
    assert list(fifo.items) == [("PD", [1, 2])]  # the item behind it stays queued
    fifo.items.appendleft(("PD", 5))
    capsys.readouterr()
    QTest.qWait(350)
    assert "TypeError: object of type 'int' has no len()" in capsys.readouterr().err
    assert list(fifo.items) == [("PD", [1, 2])]
    QTest.qWait(600)
    assert not fifo.items and w.timer.isActive()
    assert curves(w.pws[0])[0] == ([1], [2])

    def broken(values, axis):
        raise ZeroDivisionError("in a transform")

    monkeypatch.setitem(gridwin.forms, "broken", broken)
    w.ab.fx, w.ab.xyfm_dirty = "broken", True
    QTest.qWait(350)
    err = capsys.readouterr().err
    assert "Traceback (most recent call last)" in err and "in broken" in err
    assert "ZeroDivisionError: in a transform" in err
    w.ab.fx = "real"
    fifo.put(("PD", [3, 4]))
    QTest.qWait(600)
    assert curves(w.pws[0])[0] == ([1, 3], [2, 4])


# ------------------------------------------------- with the real adjustment bar


@pytest.fixture
def live():
    """A window with its own adjustment bar, wired to a queue, as a script
    makes it; the timer runs."""
    w = gridwin.MainWindow()
    fifo = Fifo()
    w.init_boxstore(fifo)
    yield w, fifo
    w.timer.stop()
    w.close()
    w.deleteLater()
    flush()


def test_a_script_sees_its_channels_plotted(live):
    w, fifo = live
    assert isinstance(w.ab, gridwin.AdjustmentBar) and w.ab.mode == "P"
    assert w.ab.rt is w and w.ab.pdb is w.p and w.ab.tdb is w.t
    fifo.put(("PN", ["t", "a", "b"]))
    fifo.put(("TN", ["f", "s"]))
    fifo.put(("PXY", "(t,a;b)"))
    fifo.put(("TXY", "(f,s)"))
    for k in range(5):
        fifo.put(("PD", [k, k * k, -k]))
    QTest.qWait(600)
    assert [(p.xname, p.yname) for p in w.pws] == [("t", "a"), ("t", "b")]
    fy = gridwin.forms[w.ab.fy]  # the bar's own choice of format
    assert curves(w.pws[1])[0] == ([0, 1, 2, 3, 4], list(fy([0, -1, -2, -3, -4], 0)))
    fifo.put(("ROLL", None))
    fifo.put(("PD", [5, 25, -5]))
    QTest.qWait(350)
    assert curves(w.pws[0])[0] == ([5], [25]) and curves(w.pws[0])[1] == ([0, 1, 2, 3, 4], [0, 1, 4, 9, 16])
    # Traces: the radio button switches the bar, the next tick draws the trace box.
    fifo.put(("TD", [np.arange(3.0), np.arange(3.0) + 1]))
    w.ab.tb.click()
    QTest.qWait(350)
    assert [(p.xname, p.yname) for p in w.pws] == [("f", "s")]
    assert curves(w.pws[0])[0] == ([0, 1, 2], [1, 2, 3])
    assert all(curves(w.pws[0])[i] == ([], []) for i in gridwin.ridx if i)


def test_channel_names_utf8_cannot_encode_show_with_a_replacement(live):
    w, fifo = live
    w.timer.stop()
    bad = os.fsdecode(b"\xff")  # a name made from bytes that are not UTF-8
    for item in [("PN", ["a", bad, b"c\xfe"]), ("PXY", "(a,.*)"), ("PD", [1, 2, 3])]:
        fifo.put(item)
    w.update()
    assert [(p.xname, p.yname) for p in w.pws] == [("a", "a"), ("a", "\ufffd"), ("a", "c\ufffd")]
    assert w.pws[1].YLabel.text() == "Y:\ufffd" and curves(w.pws[1])[0] == ([1], [2])
    fifo.put(("PXY", "(" + bad + ",a)"))
    w.update()
    assert w.ab.ps.stx.text() == "(\ufffd,a)" and [(p.xname, p.yname) for p in w.pws] == [("\ufffd", "a")]
    assert curves(w.pws[0])[0] == ([2], [1])


def test_bar_buttons_and_boxes_reach_the_window(live):
    w, fifo = live
    w.timer.stop()
    fifo.put(("PN", ["t", "a", "b"]))
    fifo.put(("PXY", "(t,a;b)"))
    fifo.put(("PD", [1, 2, 3]))
    w.update()
    a, b = (p.getViewBox() for p in w.pws)
    assert a.linkedView(0) is None
    w.ab.ps.linkx.setChecked(True)
    w.update()
    assert a.linkedView(0) is b and a.linkedView(1) is None
    w.ab.ps.ly.setChecked(True)
    w.update()
    assert [p.logMode() for p in w.pws] == [(False, True)] * 2
    a.setRange(xRange=(0, 1))
    assert a.autoRangeEnabled() == (False, True)
    w.ab.AR.click()
    assert a.autoRangeEnabled() == (True, True)
    fifo.put(("ROLL", None))
    fifo.put(("PD", [4, 5, 6]))
    w.update()
    w.ab.CR.click()
    w.update()
    assert w.p.box[0] == [[4], [5], [6]] and w.p.box[1] == [[], [], []]
    assert curves(w.pws[0])[1] == ([], [])


@pytest.mark.parametrize("width", [1100, 1700])
def test_every_bar_control_shows_whole(live, width):
    w, fifo = live
    w.resize(width, 700)
    fifo.put(("PN", ["t", "a", "b", "c"]))
    fifo.put(("PXY", "(t,a;b;c)"))
    for v in np.linspace(0, 1, 50):
        fifo.put(("PD", [v, np.sin(6 * v), np.cos(6 * v), v * v]))
    w.update()
    bar = w.ab
    for mode_button in (bar.tb, bar.pb):
        mode_button.click()
        app.processEvents()
        assert w.rect().contains(QtCore.QRect(bar.mapTo(w, QtCore.QPoint(0, 0)), bar.size()))
        inside = bar.rect().adjusted(2, 2, -2, -2)
        layout = bar.layout
        for i in range(layout.count()):
            control = layout.itemAt(i).widget()
            assert inside.contains(control.geometry()), control
        # The outermost pixel columns show the bar's background alone.
        image = bar.grab().toImage()
        for x in (0, 1, image.width() - 2, image.width() - 1):
            assert {image.pixel(x, y) for y in range(image.height())} == {image.pixel(0, 0)}, x


@pytest.mark.parametrize("dep", ["Vexil.Utils.multigrapher.conf", "Vexil.Utils.multigrapher.boxstore",
                                 "Vexil.Utils.multigrapher.tunebar", "Vexil.Utils.multigrapher.grapher",
                                 "Vexil.Utils.multigrapher.feeder"])
def test_start_up_failure_propagates_unchanged(dep):
    import subprocess
    import sys
    script = (
        "import sys\n"
        "sys.modules[%r] = None\n"
        "try:\n"
        "    import Vexil.Utils.multigrapher.gridwin\n"
        "except ModuleNotFoundError as e:\n"
        "    print(e.name, 'Vexil.Utils.multigrapher.gridwin' in sys.modules)\n"
        "del sys.modules[%r]\n"
        "import Vexil.Utils.multigrapher.gridwin as g\n"
        "print(hasattr(g.MainWindow, 'update'))\n" % (dep, dep))
    r = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120,
                       env=dict(os.environ, QT_QPA_PLATFORM="offscreen"))
    assert r.stdout.split() == [dep, "False", "True"], r.stderr


def test_a_dropped_window_takes_its_plots_bar_and_timer_along(capsys):
    import weakref

    from PyQt5 import sip
    w = gridwin.MainWindow()
    fifo = Fifo()
    w.init_boxstore(fifo)
    fifo.put(("PN", ["a", "b"]))
    fifo.put(("PXY", "(a,b)"))
    w.update()
    bar, timer, plot = weakref.ref(w.ab), w.timer, w.pws[0]
    del w, plot
    capsys.readouterr()
    flush()
    assert "Deletated" in capsys.readouterr().out
    assert sip.isdeleted(timer) and (bar() is None or sip.isdeleted(bar()))
    QTest.qWait(300)  # no tick reaches the window that is gone


def drag_dock_separator(w, dy):
    """Drag the separator under the docked bar by dy pixels, as a user does."""
    x, y = w.dock.geometry().center().x(), w.dock.geometry().bottom() + 3
    QTest.mousePress(w, QtCore.Qt.LeftButton, QtCore.Qt.NoModifier, QtCore.QPoint(x, y))
    for k in range(1, 6):
        move = QtGui.QMouseEvent(QtCore.QEvent.MouseMove, QtCore.QPointF(x, y + dy * k / 5), QtCore.Qt.NoButton,
                                 QtCore.Qt.LeftButton, QtCore.Qt.NoModifier)
        QtWidgets.QApplication.sendEvent(w, move)
        app.processEvents()  # the window moves its separator on a zero timer
    QTest.mouseRelease(w, QtCore.Qt.LeftButton, QtCore.Qt.NoModifier, QtCore.QPoint(x, y + dy))
    app.processEvents()


def test_the_dock_separator_drags_and_keys_still_reach_the_window(live):
    w, fifo = live
    w.resize(900, 700)
    fifo.put(("PN", ["t", "a", "b"]))
    fifo.put(("PXY", "(t,a;b)"))
    for v in np.linspace(0, 1, 50):
        fifo.put(("PD", [v, np.sin(6 * v), np.cos(6 * v)]))
    QTest.qWait(350)
    before = w.dock.height()
    drag_dock_separator(w, 100)
    assert w.dock.height() == pytest.approx(before + 100, abs=3)
    assert w.scroll.geometry().top() > w.dock.geometry().bottom()
    # The window's own key handler is still routed, once per press.
    QTest.keyClick(w, "-")
    assert (w.ncol, w.ncol_flag) == (2, True)


def test_x_shows_its_magnitude_until_real_is_picked(live):
    """A new window shows magnitudes on both axes: a sweep from -1 to 1 appears folded onto 0...1 until
    "real" is picked in the bar's fx box (by the user, or set by a script before the data)."""
    w, fifo = live
    assert (w.ab.ps.fx.currentText(), w.ab.ps.fy.currentText()) == ("mag", "mag")
    fifo.put(("PN", ["v", "i"]))
    fifo.put(("PXY", "(v,i)"))
    for v in (-1.0, -0.5, 0.0, 0.5, 1.0):
        fifo.put(("PD", [v, 2 * v]))
    QTest.qWait(600)
    assert curves(w.pws[0])[0][0] == [1.0, 0.5, 0.0, 0.5, 1.0]
    fx = w.ab.ps.fx
    fx.setCurrentIndex(fx.findText("real"))
    fx.textActivated.emit("real")  # as a pick in the box reports it
    QTest.qWait(350)
    assert curves(w.pws[0])[0][0] == [-1.0, -0.5, 0.0, 0.5, 1.0]
