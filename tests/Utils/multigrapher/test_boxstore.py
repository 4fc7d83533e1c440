import numpy as np
import pytest

from Vexil.Utils.multigrapher import boxstore, conf

N = conf.Nroll

PD_MSG = "-PointDataBox\n-ap\n-Length Must be same\nthe CN : ['a', 'b']\ngiven data : [1, 2, 3]"
TD_MSG = "-TraceDataBox\n-at\n-Length Must be same\nthe CN : ['f', 's']\ngiven data : [[1, 2]]"


@pytest.fixture(params=["PointDataBox", "TraceDataBox"])
def kind(request):
    return request.param


def test_new_box(kind, capsys):
    b = getattr(boxstore, kind)()
    assert type(b).__bases__ == (object,)
    assert vars(b) == {"CN": [], "nc": 0, "id2n": {}, "box": [[]] * N, "dirty": True}
    assert len({id(s) for s in b.box}) == N
    b.show_info()
    assert capsys.readouterr().out == kind + "\n[]\n"


def test_subclass_without_base_init(kind):
    class Mine(getattr(boxstore, kind)):
        def __init__(self):
            self.CN = ["x"]
    m = Mine()
    assert m.CN == ["x"] and not hasattr(m, "box")


def test_point_values_in_arrival_order():
    p = boxstore.PointDataBox()
    p.set_CN(["a", "b"])
    assert (p.CN, p.nc, p.id2n) == (["a", "b"], 2, {"a": 0, "b": 1})
    p.dirty = False
    p.ap([1, 2])
    p.ap((3, 4))
    assert p.dirty is True
    assert p.get_data(0, "a", "b") == ([1, 3], [2, 4])
    assert p.get_data(1, "a", "b") == ([], [])
    x, y = p.get_data(0, "a", "a")
    assert x is y
    # the lists themselves: later values show up in pairs taken before
    x, y = p.get_data(0, "a", "b")
    p.ap([5, 6])
    assert (x, y) == ([1, 3, 5], [2, 4, 6])
    assert x is p.box[0][0]


def test_values_are_not_copied():
    p = boxstore.PointDataBox()
    p.set_CN(["a"])
    v = np.arange(3)
    p.ap([v])
    assert p.box[0][0][0] is v


@pytest.mark.parametrize("names, keeps", [
    (["a", "b"], True),
    (["a", "c"], False),  # same count, other names
    (["a", "b", "c"], False),
])
def test_point_renaming(names, keeps):
    p = boxstore.PointDataBox()
    p.set_CN(["a", "b"])
    p.ap([1, 2])
    p.__roll__()
    p.ap([3, 4])
    p.dirty = False
    before = p.box
    p.set_CN(names)
    assert (p.CN, p.nc) == (names, len(names))
    assert p.id2n == {n: i for i, n in enumerate(names)}
    assert p.dirty is False
    if keeps:
        assert p.box is before and p.box[0] == [[3], [4]] and p.box[1] == [[1], [2]]
    else:
        assert p.box == [[[] for _ in names]] * N


def test_trace_renaming():
    t = boxstore.TraceDataBox()
    t.set_CN(["f", "s"])
    ts = [np.arange(3), np.arange(3) * 2]
    t.at(ts)
    t.set_CN(["f", "s"])
    assert t.box[0] is ts
    t.set_CN(["f", "g"])
    assert t.box == [[]] * N and t.CN == ["f", "g"]


def test_point_length_check():
    p = boxstore.PointDataBox()
    p.set_CN(["a", "b"])
    p.ap([7, 8])
    p.dirty = False
    with pytest.raises(AssertionError) as e:
        p.ap([1, 2, 3])
    assert str(e.value) == PD_MSG
    assert p.dirty is True and p.box[0] == [[7], [8]]
    with pytest.raises(TypeError):
        p.ap(5)


def test_trace_length_check():
    t = boxstore.TraceDataBox()
    t.set_CN(["f", "s"])
    before = t.box
    t.dirty = False
    with pytest.raises(AssertionError) as e:
        t.at([[1, 2]])
    assert str(e.value) == TD_MSG
    assert t.dirty is True and t.box is before


def test_data_before_names_is_refused():
    with pytest.raises(AssertionError):
        boxstore.PointDataBox().ap([1])
    with pytest.raises(AssertionError):
        boxstore.TraceDataBox().at([[1]])


def test_roll():
    p = boxstore.PointDataBox()
    p.set_CN(["a"])
    for k in range(N):
        p.ap([k])
        p.__roll__()
    p.ap(["new"])
    p.dirty = False
    last = p.box[-1]
    first = p.box[0]
    p.__roll__()
    assert len(p.box) == N and p.dirty is False
    assert p.box[0] == [[]] and p.box[1] is first
    assert all(s is not last for s in p.box)
    assert [s[0] for s in p.box] == [[], ["new"]] + [[k] for k in range(N - 1, 1, -1)]


def test_trace_history_rolls():
    t = boxstore.TraceDataBox()
    t.set_CN(["f"])
    sets = [[np.full(2, k)] for k in range(N + 1)]
    for s in sets[:N]:
        t.at(s)
    assert t.box[0] is sets[N - 1] and t.box[N - 1] is sets[0]
    t.at(sets[N])
    assert len(t.box) == N and t.box[0] is sets[N] and all(s is not sets[0] for s in t.box)
    f, g = t.get_data(1, "f", "f")
    assert f is g is sets[N - 1][0]


def test_trace_slot_without_set():
    t = boxstore.TraceDataBox()
    t.set_CN(["f", "s"])
    t.at([[1], [2]])
    assert t.get_data(0, "f", "s") == ([1], [2])
    with pytest.raises(IndexError):
        t.get_data(1, "f", "s")


def window_clear(b):
    """What the window's tick does on the user's clear request."""
    keep = b.box[0]
    b.__init_box__()
    b.box[0] = keep
    b.box.extend([] for _ in range(len(conf.ridx) - 1))
    b.dirty = True


def test_length_kept_after_window_clearing():
    p = boxstore.PointDataBox()
    p.set_CN(["a", "b"])
    p.ap([1, 2])
    window_clear(p)
    n = len(p.box)
    assert n == N + len(conf.ridx) - 1 and p.box[0] == [[1], [2]]
    p.__roll__()
    assert len(p.box) == n and p.box[1] == [[1], [2]]
    with pytest.raises(IndexError):
        p.get_data(n - 1, "a", "b")  # an empty list, not a card

    t = boxstore.TraceDataBox()
    t.set_CN(["f"])
    t.at([[1]])
    window_clear(t)
    t.at([[2]])
    assert len(t.box) == n and t.box[1] == [[1]]


def test_empty_history():
    p = boxstore.PointDataBox()
    p.box = []
    p.__roll__()
    assert p.box == [[]]
    p.box = []
    with pytest.raises(IndexError):
        p.ap([])
    t = boxstore.TraceDataBox()
    t.box = []
    t.at([])
    assert t.box == [[]]


def test_lookup_errors(kind):
    b = getattr(boxstore, kind)()
    b.set_CN(["a", "a", "b"])
    assert b.id2n == {"a": 1, "b": 2}  # last wins
    if kind == "PointDataBox":
        b.ap([1, 2, 3])
    else:
        b.at([[1], [2], [3]])
    assert b.get_data(0, "a", "b") == ([1], [3])  # first index
    with pytest.raises(ValueError):
        b.get_data(0, "a", "zz")
    with pytest.raises(IndexError):
        b.get_data(len(b.box), "a", "b")


def test_module_names_read_at_each_use(monkeypatch):
    monkeypatch.setattr(boxstore, "Nroll", 2)
    monkeypatch.setattr(boxstore, "n_card", lambda nc: ("card", nc))
    p = boxstore.PointDataBox()
    assert p.box == [("card", 0), ("card", 0)]
    monkeypatch.setattr(boxstore, "check_same", lambda new, old: True)
    p.set_CN(["a"])
    assert p.box == [("card", 0), ("card", 0)] and p.nc == 1
    monkeypatch.setattr(boxstore, "once_str_list", lambda names: [n.upper() for n in names])
    t = boxstore.TraceDataBox()
    t.set_CN(["x"])
    assert t.CN == ["X"] and len(t.box) == 2


def test_failing_conf_helpers_change_nothing(monkeypatch):
    p = boxstore.PointDataBox()
    p.set_CN(["a"])
    state = dict(vars(p))

    def boom(*a):
        raise KeyError("conf")
    monkeypatch.setattr(boxstore, "check_same", boom)
    with pytest.raises(KeyError):
        p.set_CN(["b"])
    assert vars(p) == state


def test_length_check_holds_under_optimisation(run_optimised):
    code = (
        "from Vexil.Utils.multigrapher import boxstore\n"
        "for b, f, d in [(boxstore.PointDataBox(), 'ap', [1, 2]), (boxstore.TraceDataBox(), 'at', [[1], [2]])]:\n"
        "    b.set_CN(['a'])\n"
        "    try:\n"
        "        getattr(b, f)(d)\n"
        "    except AssertionError as e:\n"
        "        print(str(e).split(chr(10))[1])\n"
    )
    assert run_optimised(code) == "-ap\n-at\n"


class ByPosition:
    """Indexable by position, not iterable."""

    def __init__(self, *values):
        self.values = values

    def __len__(self):
        return len(self.values)

    def __getitem__(self, i):
        return self.values[i]


@pytest.mark.parametrize("ps, stored", [
    ({0: 5.0, 1: 6.0}, [[5.0], [6.0]]),  # the values at 0 and 1, not the keys
    ({1: "b", 0: "a"}, [["a"], ["b"]]),
    (ByPosition(7, 8), [[7], [8]]),
    ("xy", [["x"], ["y"]]),
])
def test_ap_takes_values_by_position(ps, stored):
    p = boxstore.PointDataBox()
    p.set_CN(["a", "b"])
    p.ap(ps)
    assert p.box[0] == stored


@pytest.mark.parametrize("ps, error", [({1, 2}, TypeError), ({0: 1, 5: 2}, KeyError)])
def test_ap_fails_as_indexing_does_and_keeps_channels_in_step(ps, error):
    p = boxstore.PointDataBox()
    p.set_CN(["a", "b"])
    with pytest.raises(error):
        p.ap(ps)
    assert p.box[0] == [[], []] and p.dirty is True
