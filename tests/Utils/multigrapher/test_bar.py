import collections
import gc
import re
import weakref

import pytest
from PyQt5 import QtCore, QtGui, QtWidgets
from PyQt5.QtCore import Qt
from PyQt5.QtTest import QTest

from Vexil.Utils.multigrapher import boxstore, conf, feeder, tunebar

from .conftest import dispose

BUNDLE = ["stx", "fx", "fy", "lx", "ly", "linkx", "linky"]
BUNDLE_COLUMNS = [3, 5, 7, 10, 11, 12, 13]
OWN = [("pb", 0, "Points"), ("tb", 1, "Traces"), ("ytxt_lb", 2, "(X,Y)"), ("fx_lb", 4, "fx"),
       ("fy_lb", 6, "fy"), ("AR", 8, "AR"), ("CR", 9, "CLR")]
FLAGS = ["mode", "xypairs", "xypairs_dirty", "fx", "fy", "xyfm_dirty", "link_dirty", "lx", "ly", "CR_flag"]


class Window:
    """What the bar uses of the multi-plot window."""

    def __init__(self):
        self.clr = list(conf.conf_colors)
        self.auto_ranged = 0

    def all_enable_auto_range(self):
        self.auto_ranged += 1


@pytest.fixture
def bar(qapp):
    b = tunebar.AdjustmentBar()
    b.resize(1000, 32)
    b.show()
    QTest.qWaitForWindowExposed(b)
    yield b
    dispose(b)


@pytest.fixture
def wired(bar):
    """A bar wired as the window's init_boxstore leaves it."""
    win, p, t = Window(), boxstore.PointDataBox(), boxstore.TraceDataBox()
    bar.set_instruments(win, p, t)
    bar.pb.setChecked(True)
    return bar, win, p, t


def flags(bar):
    return {k: getattr(bar, k) for k in FLAGS}


def lower(bar):
    bar.xypairs_dirty = bar.xyfm_dirty = bar.link_dirty = False


def widget_at(bar, col):
    item = bar.layout.itemAtPosition(0, col)
    return item.widget() if item else None


def click(widget):
    QTest.mouseClick(widget, Qt.LeftButton)


def confirm(edit, text):
    """Type a new pair text into a field and press Return."""
    edit.setFocus()
    edit.selectAll()
    QTest.keyClick(edit, Qt.Key_Delete)
    QTest.keyClicks(edit, text)
    QTest.keyClick(edit, Qt.Key_Return)


def check_row(bar, bundle):
    for name, col, text in OWN:
        w = getattr(bar, name)
        assert widget_at(bar, col) is w and w.text() == text, name
    for name, col in zip(BUNDLE, BUNDLE_COLUMNS):
        assert widget_at(bar, col) is getattr(bundle, name), name
        assert getattr(bundle, name).parent() is bar and getattr(bundle, name).isVisible()
    assert bar.layout.count() == 14 and bar.layout.rowCount() == 1 and bar.layout.columnCount() == 14
    for i in range(14):
        assert bar.layout.getItemPosition(i)[2:] == (1, 1)


def test_construction(bar, capsys):
    assert isinstance(bar, QtWidgets.QWidget) and tunebar.AdjustmentBar.__bases__ == (QtWidgets.QWidget,)
    assert flags(bar) == {"mode": "P", "xypairs": [], "xypairs_dirty": True, "fx": None, "fy": None,
                          "xyfm_dirty": True, "link_dirty": True, "lx": False, "ly": False, "CR_flag": False}
    assert bar.pb.isChecked() and not bar.tb.isChecked()
    assert QtWidgets.QWidget.layout(bar) is bar.layout
    assert isinstance(bar.layout, QtWidgets.QGridLayout)
    check_row(bar, bar.ps)
    assert all(getattr(bar.ts, n).parent() is None for n in BUNDLE)
    for lb in (bar.ytxt_lb, bar.fx_lb, bar.fy_lb):
        assert lb.alignment() == Qt.AlignRight
    assert bar.ytxt_lb.toolTip() == ""
    assert (bar.AR.maximumWidth(), bar.AR.toolTip()) == (30, "Auto Range")
    assert (bar.CR.maximumWidth(), bar.CR.toolTip()) == (30, "Clearing History Plots")
    assert bar.styleSheet() == conf.style
    assert not any(hasattr(bar, a) for a in ("rt", "pdb", "tdb"))
    assert capsys.readouterr().out == ""


def test_buttons_before_and_after_wiring(bar):
    click(bar.AR)
    click(bar.CR)
    assert bar.CR_flag is False
    win = Window()
    p, t = boxstore.PointDataBox(), boxstore.TraceDataBox()
    bar.set_instruments(rt_=win, pdb_=p, tdb_=t)
    assert (bar.rt, bar.pdb, bar.tdb) == (win, p, t)
    click(bar.CR)
    click(bar.CR)
    assert bar.CR_flag is True
    click(bar.AR)
    assert win.auto_ranged == 1
    bar.AR_action()
    assert win.auto_ranged == 2


def test_checking_points_again_runs_nothing(wired, capsys):
    bar = wired[0]
    before = flags(bar)
    click(bar.pb)
    bar.pb.setChecked(True)
    assert flags(bar) == before and bar.fx is None


def test_mode_switch(wired):
    bar, win, p, t = wired
    p.set_CN(["t", "a", "b"])
    t.set_CN(["f", "s"])
    bar.ps.stx.set_text("(t,a;b)")
    bar.ts.stx.set_text("(f,s)")
    bar.ps.fy.set_idx(1)
    bar.ps.lx.setChecked(True)
    bar.ps.linky.setChecked(True)
    assert bar.xypairs == [("t", "a"), ("t", "b")]
    lower(bar)

    click(bar.tb)
    assert bar.mode == "T" and bar.tb.isChecked() and not bar.pb.isChecked()
    check_row(bar, bar.ts)
    for name in BUNDLE:
        w = getattr(bar.ps, name)
        assert w.parent() is None and w.isHidden()
    assert (bar.xypairs, bar.xypairs_dirty, bar.xyfm_dirty, bar.link_dirty) == ([("f", "s")], True, True, False)
    assert (bar.fx, bar.fy, bar.lx, bar.ly, bar.lnk()) == ("mag", "mag", False, False, (False, False))
    assert bar.ytxt_lb.toolTip() == "['f', 's']"

    lower(bar)
    click(bar.pb)
    assert bar.mode == "P"
    check_row(bar, bar.ps)
    assert (bar.ps.stx.text(), bar.fx, bar.fy, bar.lx, bar.ly) == ("(t,a;b)", "mag", "phase", True, False)
    assert bar.lnk() == (False, True)
    assert bar.xypairs == [("t", "a"), ("t", "b")] and bar.xypairs_dirty and bar.xyfm_dirty
    assert bar.ytxt_lb.toolTip() == "['t', 'a', 'b']"


def test_switch_with_equal_pairs_keeps_plots(wired):
    bar, win, p, t = wired
    p.set_CN(["x", "y"])
    t.set_CN(["x", "y"])
    bar.ps.stx.set_text("(x,y)")
    bar.ts.stx.set_text("( x , y )")
    lower(bar)
    click(bar.tb)
    assert bar.xypairs == [("x", "y")] and not bar.xypairs_dirty and bar.xyfm_dirty


@pytest.mark.parametrize("first, second, dirty", [
    ("(t,a)", "(t,a)", False),     # the same text again
    ("(t,a)", "( t , a )", False),  # another text, equal pairs
    ("(t,a)", "(t,b)", True),      # same length, one pair changed
    ("(t,a)", "(t,a;b)", True),    # another length
    ("(t,a;b)", "(t,b;a)", True),  # same pairs, other order
    ("", "(z,a)", False),          # empty to empty
])
def test_pair_changes(wired, first, second, dirty):
    bar, win, p, t = wired
    p.set_CN(["t", "a", "b"])
    confirm(bar.ps.stx, first)
    lower(bar)
    old = bar.xypairs
    confirm(bar.ps.stx, second)
    assert bar.xypairs_dirty is dirty
    assert bar.xypairs == tunebar.xy_pair_from_match(second, p.CN) and bar.xypairs is not old
    assert bar.xyfm_dirty is False


def test_formats_and_logs(wired):
    bar, win, p, t = wired
    bar.xyfm_dirty = False
    bar.ps.fx.set_idx(0)  # the format already shown
    assert bar.xyfm_dirty and bar.fx == "mag"
    for box, attr in [(bar.ps.lx, "lx"), (bar.ps.ly, "ly"), (bar.ps.lx, "lx")]:
        bar.xyfm_dirty = False
        before = getattr(bar, attr)
        click(box)
        assert bar.xyfm_dirty and getattr(bar, attr) is (not before)
    bar.ps.fy.setFocus()
    QTest.keyClick(bar.ps.fy, Qt.Key_Down)
    assert (bar.fx, bar.fy) == ("mag", "phase")


def test_links(wired, capsys):
    bar = wired[0]
    capsys.readouterr()
    for box, want in [(bar.ps.linkx, (True, False)), (bar.ps.linky, (True, True)), (bar.ps.linkx, (False, True))]:
        bar.link_dirty = False
        click(box)
        assert capsys.readouterr().out == "LinkEdited\n"
        assert bar.link_dirty and bar.lnk() == want


# A text the (X,Y) parse does not read whole: the pairs the bar keeps from it
# (None: the pairs before it stay), and the one line that says why.
NOT_WHOLE = [
    ("(t,ampp;a)", [("t", "a")], "'ampp' matches no channel"),
    ("(t,a)(t,b", [("t", "a")], "'(t,b' has no closing ')'"),
    ("(t,a", [], "'(t,a' has no closing ')'"),
    ("(tt,a)(t,)", [], "'tt' is not a channel, '(t,)' has no Y pattern"),
    ("(t,(a|b))", [], "'(a|b)' has no ','"),
    ("t,a", [], "no (X,Y) group"),
    ("(t,a[)", None, "'a[' could not be read as a pattern (unterminated character set at position 1)"),
]


@pytest.mark.parametrize("text, pairs, why", NOT_WHOLE, ids=[c[0] for c in NOT_WHOLE])
def test_a_text_not_read_whole_is_told_in_one_line_once(wired, capsys, text, pairs, why):
    bar, win, p, t = wired
    p.set_CN(["t", "a", "b"])
    confirm(bar.ps.stx, "(t,b)")
    lower(bar)
    assert capsys.readouterr() == ("", "")
    for _ in range(2):  # Return, then the field loses focus; then the same text entered again
        confirm(bar.ps.stx, text)
        bar.pb.setFocus()
        QtWidgets.QApplication.processEvents()
    out, err = capsys.readouterr()
    assert (out, err) == (f"multigrapher: the (X,Y) text {text!r}: {why}\n", "")
    assert bar.xypairs == (pairs if pairs is not None else [("t", "b")])
    assert bar.xypairs_dirty == (pairs is not None) and bar.isVisible()
    # A good text in between: the same bad text is told again.
    confirm(bar.ps.stx, "(t,a)")
    confirm(bar.ps.stx, text)
    assert capsys.readouterr().out.count("multigrapher:") == 1


def test_invalid_pattern_called_directly_raises(wired, capsys):
    bar, win, p, t = wired
    p.set_CN(["t", "a"])
    bar.ps.stx.setText("(t,a[)")
    for _ in range(2):
        with pytest.raises(re.error, match="unterminated character set"):
            bar.textEdited()
    assert capsys.readouterr().out.count("multigrapher:") == 1


def test_refresh_with_invalid_pattern(wired):
    bar, win, p, t = wired
    p.set_CN(["t"])
    bar.refresh_comb()
    bar.ps.stx.setText("(t,[)")
    lower(bar)
    p.CN = ["t", "u"]
    with pytest.raises(re.error):
        bar.refresh_comb()
    assert bar.xyfm_dirty and not bar.xypairs_dirty and bar.ytxt_lb.toolTip() == "['t']"


def test_handlers_before_wiring(bar):
    bar.ps.stx.set_text("(a,b)")
    bar.refresh_comb()
    assert (bar.xypairs, bar.fx, bar.ytxt_lb.toolTip()) == ([], "mag", "")
    click(bar.tb)
    assert bar.mode == "T"
    check_row(bar, bar.ts)


def test_layout_untouched_by_other_modes(bar):
    bar.mode = "Q"
    bar.refresh_layout()
    check_row(bar, bar.ps)


def test_module_names_read_at_each_use(wired, monkeypatch):
    bar, win, p, t = wired
    monkeypatch.setattr(tunebar, "xy_pair_from_match", lambda inp, cns: [(inp, "!")])
    bar.ps.stx.set_text("q")
    assert bar.xypairs == [("q", "!")]


def test_bar_is_released(qapp):
    b = tunebar.AdjustmentBar()
    b.set_instruments(Window(), boxstore.PointDataBox(), boxstore.TraceDataBox())
    ref = weakref.ref(b)
    field = weakref.ref(b.ts.stx)
    del b
    gc.collect()
    assert ref() is None and field() is None


class Fifo(collections.deque):
    def empty(self):
        return not self

    def get(self):
        return self.popleft()


def test_feed_commands_reach_the_bar(wired, capsys):
    bar, win, p, t = wired
    h = feeder.QueueHandler()
    fifo = Fifo()
    h.set_instruments(win, bar, fifo, p, t)
    fifo.extend([("PN", ["t", "v"]), ("TN", ["f", "s"]), ("PXY", "(t,v)")])
    h.update()
    assert bar.xypairs == [("t", "v")] and bar.ytxt_lb.toolTip() == "['t', 'v']"
    # "TXY" in points mode: the traces field changes, the plots stay
    lower(bar)
    fifo.append(("TXY", "(f,s)"))
    h.update()
    assert bar.ts.stx.text() == "(f,s)" and bar.xypairs == [("t", "v")] and not bar.xypairs_dirty
    click(bar.tb)
    assert bar.xypairs == [("f", "s")]
    # "PN" in traces mode: the traces state is refreshed, not the new point names shown
    lower(bar)
    fifo.append(("PN", ["t", "v", "w"]))
    h.update()
    assert bar.xyfm_dirty and not bar.xypairs_dirty and bar.ytxt_lb.toolTip() == "['f', 's']"
    click(bar.pb)
    # an invalid pattern ends the drain; the field shows the text; items behind stay
    fifo.extend([("PXY", "(t,v[)"), ("ROLL", 0)])
    with pytest.raises(re.error):
        h.update()
    assert bar.ps.stx.text() == "(t,v[)" and list(fifo) == [("ROLL", 0)]
    assert bar.xypairs == [("t", "v")]
    # a text that is no str is refused the same way
    fifo.appendleft(("TXY", 5))
    with pytest.raises(TypeError):
        h.update()
    assert capsys.readouterr().out == ("multigrapher: the (X,Y) text '(t,v[)': 'v[' could not be read as a "
                                       "pattern (unterminated character set at position 1)\n")


def test_picture(wired, tmp_path):
    bar, win, p, t = wired
    p.set_CN(["tsec", "Vin"])
    bar.ps.stx.set_text("(tsec,Vin)")
    bar.ps.lx.setChecked(True)
    QtWidgets.QApplication.processEvents()
    pix = bar.grab()
    path = tmp_path / "adjustment_bar.png"
    assert pix.save(str(path)) and pix.width() >= 900 and pix.height() > 10
    img = pix.toImage()
    colours = {img.pixel(x, y) for x in range(0, img.width(), 7) for y in range(0, img.height(), 3)}
    assert len(colours) > 4  # drawn, not a blank area


def test_names_tooltip_shows_markup_in_names_as_text(wired):
    bar, win, p, t = wired
    p.set_CN(["<b>bold</b>", "<img src='x.png'>"])
    bar.refresh_comb()
    doc = QtGui.QTextDocument()
    doc.setHtml(bar.ytxt_lb.toolTip())
    assert doc.toPlainText() == str(p.CN)
