"""The feed loop and trace drawing: update, plt, clear_all and the pool."""
import math

import numpy as np
import pytest

import Vexil.Utils.tracer as tr

RED, BLUE, GREEN, WHITE = tr.colorIndex
x = np.linspace(0.0, 4.0, 5)


def group(name, offset, *ys, xs=x):
    return [name, offset, [xs, *ys]]


def feed(wt, *items):
    for it in items:
        wt.fifo.put(it)
    wt.update()


def entry(wt, name):
    lines, label = wt.pool[name]
    return lines, label


def test_empty_tick_does_nothing(monitor, monkeypatch):
    monkeypatch.setattr(monitor, "plt", lambda v: pytest.fail("plt"), raising=False)
    monkeypatch.setattr(monitor, "clear_all", lambda a=None: pytest.fail("clear_all"), raising=False)
    monitor.update()
    monitor.update("tick event")
    assert monitor.redraws.count == 0


def test_new_group_lines_label_and_colours(monitor):
    ys = [x * k for k in range(1, 6)]
    feed(monitor, group("five", 1.0, *ys))
    lines, label = entry(monitor, "five")
    assert [ln.color for ln in lines] == [RED, BLUE, GREEN, WHITE, RED]
    for ln, y in zip(lines, ys):
        assert np.array_equal(ln.pos, np.vstack([x, y + 1.0]).T)
        assert ln.parent == monitor.view.scene
    assert (label.text, label.color, label.font_size, label.anchor_x) == ("five", "#FFFFFF", 16, "left")
    assert label.pos == (4.0, 1.0) and label.parent == monitor.view.scene
    assert monitor.redraws.count == 1


def test_fewer_arrays_leave_the_other_lines(monitor):
    monitor.plt(group("g", 0, x, 2 * x, 3 * x))
    before = [ln.pos.copy() for ln in entry(monitor, "g")[0]]
    x2 = np.linspace(10, 20, 7)
    monitor.plt(group("g", 5, -x2, xs=x2))
    lines, label = entry(monitor, "g")
    assert len(lines) == 3
    assert np.array_equal(lines[0].pos, np.vstack([x2, 5 - x2]).T)  # new points, new offset
    for ln, old in zip(lines[1:], before[1:]):
        assert np.array_equal(ln.pos, old) and ln.parent == monitor.view.scene  # old offset kept
    assert label.pos == (20.0, 5.0)
    assert lines[0].color == RED


def test_only_x_makes_or_moves_the_label(monitor):
    monitor.plt(group("lonely", 2))
    lines, label = entry(monitor, "lonely")
    assert lines == [] and label.pos == (4.0, 2.0)
    monitor.plt(group("two", 0, x, x))
    monitor.plt(group("two", -1, xs=np.array([3.0, 9.0, 1.0])))  # x not increasing
    lines, label = entry(monitor, "two")
    assert len(lines) == 2 and label.pos == (1.0, -1.0)  # the last x, not the largest


def test_unsorted_x_is_drawn_in_point_order(monitor):
    xs = np.array([0.0, 2.0, 1.0, 3.0])
    monitor.plt(group("loop", 0, np.array([0.0, 1.0, 2.0, 3.0]), xs=xs))
    line = entry(monitor, "loop")[0][0]
    assert np.array_equal(line.pos[:, 0], xs)
    assert line.bounds(0) == (0.0, 3.0)


def test_clearall_then_same_name_in_one_tick(monitor, shm_key):
    k = shm_key(x, x * 1j, x + 0j)
    feed(monitor, tr.LI(k, {"N": 5, "disp": ["WI", "SR"]}), group("other", 0, x))
    old_lines, old_label = entry(monitor, k)
    monitor.redraws.count = 0
    feed(monitor, tr.CLEARALL(), tr.LI(k, {"N": 5, "disp": ["SR"]}))
    assert list(monitor.pool) == [k]
    lines, label = entry(monitor, k)
    assert label is not old_label and len(lines) == 1 and lines[0].color == RED
    assert old_label.parent is None and all(ln.parent is None for ln in old_lines)
    assert monitor.redraws.count == 1


def test_same_key_other_display_list_reuses_lines_by_position(monitor, shm_key):
    k = shm_key(x, x * (1 + 2j), -x + 0j)
    feed(monitor, tr.LI(k, {"N": 5, "disp": ["WR", "WI"]}))
    first = entry(monitor, k)[0][0]
    feed(monitor, tr.LI(k, {"N": 3, "disp": ["SR"], "h": 1}))
    lines, _ = entry(monitor, k)
    assert lines[0] is first and first.color == RED
    assert np.array_equal(first.pos, np.vstack([x[:3], 1 - x[:3]]).T)
    assert np.array_equal(lines[1].pos, np.vstack([x, 2 * x]).T)


def test_dictionaries_of_groups(monitor):
    feed(monitor, {"b": group("B", 0, x), "a": group("A", 0, x)})
    assert list(monitor.pool) == ["B", "A"]
    monitor.redraws.count = 0
    feed(monitor, {})
    assert monitor.redraws.count == 1
    with pytest.raises(Exception):
        feed(monitor, {"k": tr.LI("k", {"N": 1})})  # values are drawn as they are


def test_view_message(monitor):
    v = tr.VIEW()
    v.v = (-1, -2, 8, 4)
    feed(monitor, v)
    assert monitor.view.camera.rect == tr.Rect(-1, -2, 8, 4)
    assert monitor.redraws.count == 2  # at once, and at the end of the tick


def bad_views():
    for v in ["no v", (0, 0, math.nan, 1), (0, 0, 1, math.inf), (0, 0, 0, 1), (0, 0, 1, -2), (0, 0, 1), "abcd"]:
        m = tr.VIEW()
        if v != "no v":
            m.v = v
        yield m


def test_bad_view_messages_are_reported_and_ignored(monitor, capsys):
    monitor.view.camera.rect = (0, 0, 10, 4)
    msgs = list(bad_views())
    feed(monitor, *msgs, group("after", 0, x))
    assert monitor.view.camera.rect == tr.Rect(0, 0, 10, 4)
    assert "after" in monitor.pool and monitor.fifo.empty()
    assert capsys.readouterr().err.count("VIEW message ignored") == len(msgs)
    assert monitor.redraws.count == 1


def test_malformed_message_ends_the_tick(monitor):
    for it in (group("first", 0, x), object(), group("third", 0, x)):
        monitor.fifo.put(it)
    with pytest.raises(TypeError):
        monitor.update()
    assert list(monitor.pool) == ["first"]
    assert monitor.fifo.qsize() == 1 and monitor.redraws.count == 0


def test_lower_case_tag_is_not_an_li(monitor):
    class Li:
        __maj_type__ = "li"

        def prep_array(self):
            pytest.fail("prep_array")

    with pytest.raises(TypeError):
        feed(monitor, Li())


@pytest.mark.parametrize("bad, exc", [
    (["n", 0], ValueError),
    ([["list"], 0, [x]], TypeError),
    (["n", "1", [x]], TypeError),
    (["n", None, [x]], TypeError),
    (["n", 0, []], ValueError),
    (["n", 0, [np.array([])]], ValueError),
    (["n", 0, [np.zeros((2, 2))]], ValueError),
    (["n", 0, [x, x, x[:3]]], ValueError),
    (["n", 0, [x, np.zeros((5, 1))]], ValueError),
    (["n", 0, [x, ["a"] * 5]], ValueError),
    ("abc", TypeError),
])
def test_bad_groups_leave_nothing_behind(monitor, monkeypatch, bad, exc):
    made = []
    text, line = tr.Text, tr.Line
    monkeypatch.setattr(tr, "Text", lambda *a, **k: made.append("text") or text(*a, **k))
    monkeypatch.setattr(tr, "Line", lambda *a, **k: made.append("line") or line(*a, **k))
    monitor.plt(group("n", 0, x))  # an existing group is not touched either
    before = entry(monitor, "n")[0][0].pos.copy()
    made.clear()
    with pytest.raises(exc):
        monitor.plt(bad)
    assert made == [] and list(monitor.pool) == ["n"]
    assert len(entry(monitor, "n")[0]) == 1 and np.array_equal(entry(monitor, "n")[0][0].pos, before)


def test_clear_all_detaches_everything(monitor):
    feed(monitor, group("a", 0, x, x), group("b", 1, x))
    visuals = [v for lines, label in monitor.pool.values() for v in (label, *lines)]
    monitor.clear_all()
    assert monitor.pool == {} and all(v.parent is None for v in visuals)
    monitor.plt(group("a", 0, x, x))
    assert [ln.color for ln in entry(monitor, "a")[0]] == [RED, BLUE]


def test_the_view_has_no_corner_button(monitor):
    # the view shows the camera rect and never follows the data: no button offers to
    from PyQt5 import QtWidgets
    feed(monitor, group("a", 0, np.sin(x)))
    monitor.view.camera.rect = tr.Rect(-1, -2, 8, 4)
    assert monitor.canvas.findChildren(QtWidgets.QToolButton) == []


class FitKey:
    text = "F"


def magenta_box(image):
    """(left, right, top, bottom) of the label's pixels (drawn in magenta) in a picture, or None."""
    px = [(i, j) for i in range(image.width()) for j in range(0, image.height())
          if (lambda c: c.red() > 150 and c.blue() > 150 and c.green() < 100)(image.pixelColor(i, j))]
    if not px:
        return None
    cols, rows = [i for i, _ in px], [j for _, j in px]
    return min(cols), max(cols), min(rows), max(rows)


# Where a label sits: the wave's own last point after "F" (None), or a place
# on the fitted view's rectangle r.
EDGES = {
    "right edge": (np.linspace(0.0, 4.0, 50), "left", None),
    "left edge": (np.linspace(4.0, 0.0, 50), "right", None),  # asked to lie to the left of its point
    "bottom edge": (np.linspace(0.0, 4.0, 50), "left", lambda r: (r.left + r.width / 3, r.bottom)),
    "top edge": (np.linspace(0.0, 4.0, 50), "left", lambda r: (r.left + r.width / 3, r.bottom + r.height)),
    "bottom right corner": (np.linspace(0.0, 4.0, 50), "left", lambda r: (r.left + r.width, r.bottom)),
    "top left corner": (np.linspace(0.0, 4.0, 50), "right", lambda r: (r.left, r.bottom + r.height)),
}


@pytest.mark.parametrize("xs, anchor, place", EDGES.values(), ids=EDGES.keys())
def test_labels_lie_inside_the_plot(monitor, tmp_path, xs, anchor, place):
    from PyQt5 import QtGui, QtWidgets

    name = "demo.probe-a (long name)"
    monitor.plt(group(name, 0.0, np.sin(xs), xs=xs))
    label = entry(monitor, name)[1]
    label.color, label.anchor_x = "#FF00FF", anchor
    monitor.on_key_press(FitKey())
    r = monitor.view.camera.rect
    if place:
        label.pos = place(r)

    def picture(png):
        type(monitor.view).update(monitor.view)  # a redraw (the fixture counts the monitor's own requests)
        QtWidgets.QApplication.processEvents()
        assert monitor.canvas.grab().save(str(png))
        return QtGui.QImage(str(png))

    shown = magenta_box(picture(tmp_path / "labels.png"))
    label.pos = (r.left + r.width / 2, r.bottom + r.height / 2)  # in the middle, where nothing cuts it
    whole = magenta_box(picture(tmp_path / "label-in-the-middle.png"))
    # The whole text (give or take a smoothed pixel), both ways.
    assert abs((shown[1] - shown[0]) - (whole[1] - whole[0])) <= 2
    assert abs((shown[3] - shown[2]) - (whole[3] - whole[2])) <= 2
    assert label.anchor_x == anchor  # as asked: only its drawing keeps it inside
