"""Mode switching and the choice of channels and transforms."""
import numpy as np
import pytest

from Vexil.Utils import livescope as L
from livescope_helpers import drawn, feed


@pytest.fixture
def fed(win):
    feed(win, L.CN("P", ["a", "b", "c"]), L.CN("T", ["t", "u"]),
         L.Points([1, 2j, 3]), L.Points([2, -4j, 5]), L.Traces([[1, 2], [3j, -4]]))
    return win


def items(combo):
    return [combo.itemText(i) for i in range(combo.count())]


def test_p_while_points_does_nothing_t_switches(fed):
    calls = []
    real = fed.RadioClick
    fed.RadioClick = lambda: (calls.append(fed.mode), real())
    fed.point_click()
    assert calls == [] and fed.mode == "P"
    fed.trace_click()
    assert fed.mode == "T" and len(calls) == 2
    assert items(fed.xcb) == items(fed.ycb) == ["t", "u"]
    assert fed.T.curr_xy == ("t", "u") and (fed.xcb.currentIndex(), fed.ycb.currentIndex()) == (0, 1)
    assert drawn(fed, 0) == ([1, 2], [3, 4])


def test_each_store_keeps_its_pair_transforms_and_angles(fed):
    fed.xcbOnChanged("c")
    fed.fyOnChanged("phase")
    fed.angX.setValue(900)
    fed.trace_click()
    fed.ycbOnChanged("t")
    fed.fxOnChanged("imag")
    assert (fed.fx.currentText(), fed.fy.currentText(), fed.angX.value()) == ("imag", "mag", 0)
    fed.point_click()
    assert fed.P.curr_xy == ("c", "b")
    assert (fed.xcb.currentText(), fed.ycb.currentText()) == ("c", "b")
    assert (fed.fx.currentText(), fed.fy.currentText(), fed.angX.value(), fed.angY.value()) == \
        ("real", "phase", 900, 0)
    fed.trace_click()
    assert fed.T.curr_xy == ("t", "t")
    assert (fed.fx.currentText(), fed.fy.currentText()) == ("imag", "mag")


def test_new_pair_shows_defaults(fed):
    fed.fxOnChanged("phase")
    fed.angY.setValue(1800)
    fed.xcbOnChanged("b")  # the pair (b, b) was never shown
    assert (fed.fx.currentText(), fed.fy.currentText(), fed.angX.value(), fed.angY.value()) == \
        ("real", "mag", 0, 0)
    np.testing.assert_allclose(np.array(drawn(fed, 0)), [[0, 0], [2, 4]], atol=1e-12)


def test_transform_choice_redraws_and_x_prints_12(fed, capsys):
    fed.fx.textActivated.emit("rot")
    assert fed.P.getf()["fx"] == "rot" and fed.fx.currentText() == "rot"
    assert drawn(fed, 0)[0] == [1, 2]
    assert capsys.readouterr().out == "12\n"
    fed.fy.textActivated.emit("imag")
    assert capsys.readouterr().out == ""
    assert drawn(fed, 0)[1] == [2, -4]
    fed.fy.textActivated.emit("imag")  # the same item again: the same effect
    assert fed.P.getf()["fy"] == "imag" and drawn(fed, 0)[1] == [2, -4]


def test_channel_choice_by_user(fed):
    fed.ycb.textActivated.emit("c")
    assert fed.P.curr_xy == ("a", "c") and drawn(fed, 0) == ([1, 2], [3, 5])
