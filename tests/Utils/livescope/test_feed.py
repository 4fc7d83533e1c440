"""The feed loop: draining the queue, redraws, control refresh."""
import numpy as np
import pytest

from Vexil.Utils import livescope as L
from livescope_helpers import drawn, feed


@pytest.fixture
def calls(win):
    """Record updatePlot's flags (and still draw)."""
    seen = []
    real = win.updatePlot

    def spy(f):
        seen.append(f)
        real(f)

    win.updatePlot = spy
    return seen


def test_empty_queue_draws_nothing(win, calls):
    win.update()
    assert calls == []


def test_a_backlog_is_drawn_once(win, calls):
    feed(win, L.CN("P", ["a", "b"]))
    calls.clear()
    feed(win, *[L.Points([k, 2 * k]) for k in range(100)])
    assert calls == [True]
    assert drawn(win, 0) == (list(range(100)), [2 * k for k in range(100)])
    assert win.fifo.empty()


BACKLOGS = {
    "points and rolls": [L.Points([1, 2j]), L.PRoll(), L.Points([3, 4]), L.Points([5, 6]), L.Angle(1)],
    "clear last": [L.Points([1, 2]), L.Clear()],
    "clear then points": [L.Points([1, 2]), L.Clear(), L.Points([7, 8])],
    "names mid-way": [L.Points([1, 2]), L.CN("P", ["b", "a", "c"]), L.Points([3, 4, 5])],
    "new names last": [L.Points([1, 2]), L.CN("P", ["c", "d"])],
    "traces while points shown": [L.CN("T", ["x", "y"]), L.Traces([[1, 2], [3, 4]]), L.Points([9, 9])],
}


@pytest.mark.parametrize("items", BACKLOGS.values(), ids=BACKLOGS.keys())
def test_a_backlog_ends_with_the_picture_of_one_message_a_tick(app, win, items):
    one_by_one = L.RTP()
    one_by_one.fifo = type(win.fifo)()
    one_by_one.initGui()
    try:
        for w in (win, one_by_one):
            feed(w, L.CN("P", ["a", "b"]), L.Points([0.5, 0.25]))
        for item in items:
            feed(one_by_one, item)
        feed(win, *items)
        for i in range(7):
            assert drawn(win, i) == drawn(one_by_one, i), f"layer {i}"
        assert win.P.curr_xy == one_by_one.P.curr_xy
    finally:
        one_by_one.deleteLater()


def test_a_failing_message_still_draws_what_came_before(win):
    feed(win, L.CN("P", ["a", "b"]))
    for item in (L.Points([1, 2]), L.Points([3]), L.Points([5, 6])):
        win.fifo.put(item)
    with pytest.raises(AssertionError):
        win.update()
    assert drawn(win, 0) == ([1], [2])
    win.update()
    assert drawn(win, 0) == ([1, 5], [2, 6])


class SubPoints(L.Points):
    pass


@pytest.mark.parametrize("item", [L.Angle(0.5), SubPoints([1, 2]), 3.5, "text", None])
def test_other_objects_are_consumed_and_ignored(win, calls, item):
    feed(win, L.CN("P", ["a", "b"]), L.Points([1, 2]))
    calls.clear()
    feed(win, item)
    assert calls == [False]
    assert win.P.D[0] == [[1], [2]] and win.fifo.empty()


def test_clear_empties_stores_and_curves_without_redraw(win, calls):
    feed(win, L.CN("P", ["a", "b"]), L.CN("T", ["t"]), L.Points([1, 2]), L.Traces([[5, 6]]))
    win.P.setfx("imag")
    calls.clear()
    feed(win, L.Clear())
    assert calls == [False]
    assert win.P.D == [[[], []]] * 7 and win.T.D == [[[]]] * 7
    assert all(drawn(win, i) == ([], []) for i in range(7))
    assert win.P.CN == ["a", "b"] and win.P.getf()["fx"] == "imag"
    feed(win, L.Points([7, 8]))  # the names are still there
    assert win.P.D[0] == [[7], [8]]


def test_channel_names_of_either_store(win, calls):
    feed(win, L.CN("P", ["a", "b"]), L.Points([1, 2]))
    feed(win, L.CN("T", ["t1", "t2", "t3"]))  # not the shown store
    assert win.T.CN == ["t1", "t2", "t3"]
    assert [win.xcb.itemText(i) for i in range(win.xcb.count())] == ["a", "b"]
    assert win.P.D[0] == [[1], [2]]
    feed(win, L.CN("p", ["x"]), L.CN(None, ["x"]))  # no store changes, the combos are refilled
    assert win.P.CN == ["a", "b"] and win.T.CN == ["t1", "t2", "t3"]
    assert (win.xcb.currentText(), win.ycb.currentText()) == ("a", "b")
    feed(win, L.CN("P", ["a", "b"]))  # the same names keep the history
    assert win.P.D[0] == [[1], [2]]


def test_roll_while_traces_are_shown(win):
    feed(win, L.CN("P", ["a"]), L.CN("T", ["x", "y"]), L.Points([1]), L.Traces([[1, 2], [3, 4]]))
    win.tb.click()
    feed(win, L.PRoll())
    assert win.P.D[0] == [[]] and win.P.D[1] == [[1]]
    assert drawn(win, 0) == ([1, 2], [3, 4])


def test_sides_of_unequal_length_are_cut(win):
    feed(win, L.CN("T", ["x", "y"]))
    win.tb.click()
    feed(win, L.Traces([np.arange(100.0), np.arange(120.0) + 1]))
    x, y = drawn(win, 0)
    assert len(x) == len(y) == 100 and y[-1] == 100


def test_store_without_channels(win):
    win.P.xyfm[(None, None)] = {"fx": "imag", "fy": "rot", "rx": 0.5, "ry": 0}
    win.P.curr_xy = ("gone", "gone")
    win.xcb.addItem("kept")
    win.switch_to_last_option()
    assert win.P.curr_xy == (None, None)
    assert win.xcb.count() == 1  # no position to select: the combo is left alone
    assert (win.fx.currentText(), win.fy.currentText(), win.angX.value()) == ("imag", "rot", 286)
    assert all(drawn(win, i) == ([], []) for i in range(7))


def test_single_channel_is_drawn_against_itself(win):
    feed(win, L.CN("P", ["only"]), L.Points([2j]))
    assert win.P.curr_xy == ("only", "only")
    assert (win.xcb.currentIndex(), win.ycb.currentIndex()) == (0, 0)
    assert drawn(win, 0) == ([0.0], [2.0])


def test_remembered_pair_is_selected_again(win):
    feed(win, L.CN("P", ["a", "b", "c"]))
    win.P.curr_xy = ("c", "a")
    feed(win, L.CN("P", ["c", "b", "a", "d"]))
    assert (win.xcb.currentIndex(), win.ycb.currentIndex()) == (0, 2)
    assert (win.xcb.currentText(), win.ycb.currentText()) == ("c", "a")


def test_wrong_mode_fails_every_redraw(win, capsys):
    win.mode = "X"
    for flag in (False, True):
        with pytest.raises(AssertionError, match="^Internal Error$"):
            win.updatePlot(flag)
    assert capsys.readouterr().out == "========internal error========\n" * 2


def test_failing_message_is_lost_and_the_rest_waits(win):
    feed(win, L.CN("P", ["a", "b"]))
    win.fifo.put(L.Points([1]))
    win.fifo.put(L.Points([1, 2]))
    with pytest.raises(AssertionError):
        win.update()  # a direct call raises
    assert len(win.fifo.items) == 1 and win.P.D[0] == [[], []]
    win.update()
    assert win.P.D[0] == [[1], [2]]


def test_layer_that_cannot_be_drawn_is_empty_and_reported(win, capsys):
    feed(win, L.CN("P", ["a", "b"]), L.Points([1, 2]), L.Points([2, 3]), L.PRoll(), L.Points(["text", 1.0]))
    assert drawn(win, 0) == ([], [])
    assert drawn(win, 1) == ([1, 2], [2, 3])
    err = capsys.readouterr().err
    assert err.count("livescope: layer 0 drawn empty: ValueError") == 1
    feed(win, L.Points([3.0, None]))  # the same layer fails the same way: said once
    assert capsys.readouterr().err == ""
    assert win.P.D[0] == [["text", 3.0], [1.0, None]]  # the values are kept
    feed(win, L.PRoll(), L.Points([5, 6]))
    assert drawn(win, 0) == ([5], [6]) and drawn(win, 1) == ([], [])


@pytest.mark.parametrize("spoil, error", [
    (lambda s: setattr(s, "curr_xy", ("gone", "b")), ValueError),  # a name that is no channel
    (lambda s: s.setfy("bogus"), KeyError),  # a transform name outside the table
])
def test_pair_that_cannot_be_drawn_fails_the_redraw(win, capsys, spoil, error):
    feed(win, L.CN("P", ["a", "b"]), L.Points([1, 2]))
    spoil(win.P)
    with pytest.raises(error):
        win.updatePlot(True)
    assert drawn(win, 0) == ([1], [2]) and capsys.readouterr().err == ""


def test_redraw_flag_that_has_no_truth_value_fails(win):
    feed(win, L.CN("P", ["a", "b"]), L.Points([1, 2]))
    with pytest.raises(ValueError):
        win.updatePlot(np.array([1, 2]))


@pytest.mark.parametrize("start, end", [(11, 10), (15, 14), (500, 499), (292, 289), (100, 100), (3600, 3600)])
def test_slider_settles_where_its_angle_converts_back(win, start, end):
    win.angX.setValue(start)
    assert win.angX.value() == end
    assert int(3600 * win.P.getf()["rx"] / (2 * np.pi)) == end


def test_slider_truncation_count(win):
    moved = 0
    for v in range(3601):
        win.angY.setValue(0 if v else 1)
        win.angY.setValue(v)
        moved += win.angY.value() != v
    assert moved == 367


def test_view_follows_the_data_until_the_user_sets_it(win):
    vb = win.plt.getViewBox()
    feed(win, L.CN("P", ["a", "b"]), L.Points([0, -1]), L.Points([10, 5]))
    (x0, x1), (y0, y1) = vb.viewRange()
    assert x0 <= 0 and x1 >= 10 and y0 <= 1 and y1 >= 5  # y is drawn as its magnitude
    assert vb.autoRangeEnabled() == (True, True)
    vb.setRange(xRange=(2, 3))  # as a user's zoom: X stays put, Y still follows
    feed(win, L.Points([20, 50]))
    (x0, x1), (y0, y1) = vb.viewRange()
    assert (x0, x1) == (2, 3) and y1 >= 50
    assert vb.autoRangeEnabled() == (False, True)
