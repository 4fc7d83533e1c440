"""A value of the wrong type names what was wrong and the type expected."""
import pytest

from Vexil.Utils import livescope as L
from livescope_helpers import feed

BAD_TEXT = "\udcff"  # a str UTF-8 cannot encode


@pytest.mark.parametrize("names, named, expected", [
    ([1, 2], "lst_[0]", "text (str), not int"),
    (["a", None], "lst_[1]", "text (str), not NoneType"),
    (["a", b"b"], "lst_[1]", "text (str), not bytes"),
])
def test_channel_names_must_be_text(win, names, named, expected):
    feed(win, L.CN("P", ["x", "y"]), L.Points([1, 2]))
    win.fifo.put(L.CN("P", names))
    with pytest.raises(TypeError) as e:
        win.update()
    assert f"SNAP.setCN: {named} must be {expected}" in str(e.value)
    # The store keeps its names and values, the selectors their items.
    assert (win.P.CN, win.P.D[0]) == (["x", "y"], [[1], [2]])
    assert [win.xcb.itemText(i) for i in range(win.xcb.count())] == ["x", "y"]


@pytest.mark.parametrize("field, value, expected", [
    ("depth", "7", "SNAP.depth must be an integer, not str"),
    ("lCN", None, "SNAP.lCN must be an integer, not NoneType"),
    ("depth", 7.0, "SNAP.depth must be an integer, not float"),
])
def test_store_fields_of_the_wrong_type(field, value, expected):
    s = L.SNAP()
    setattr(s, field, value)
    with pytest.raises(TypeError, match=expected):
        s.clear()


def test_window_tables_of_the_wrong_type(app, monkeypatch):
    monkeypatch.setattr(L.RTP, "colors", [(200, 0, "red")] * 7)
    w = L.RTP()
    with pytest.raises(TypeError, match=r"RTP.colors\[6\] must be an integer, not str"):
        w.initGui()
    w.deleteLater()
