import collections
import queue
import re

import pytest

from Vexil.Utils.multigrapher import boxstore, feeder

RED = "\x1b[31m"
NOT_TUPLE = RED + " QueueHandler - fifo Content must be tuple\n"
NOT_PAIR = RED + ' QueueHandler -the tuple must be like ("command_type" , "DATA")\n'
NOT_TEXT = RED + " QueueHandler - the command should be a string\n"
PD_LONG = (RED + " -PointDataBox\n-ap\n-Length Must be same\nthe CN : ['a', 'b']\n"
           "given data : [1, 2, 3]\n")
TD_SHORT = (RED + " -TraceDataBox\n-at\n-Length Must be same\nthe CN : ['f', 's']\n"
            "given data : [[1]]\n")


class Fifo:
    """A queue that records how it is used."""

    def __init__(self, items=()):
        self.items = collections.deque(items)
        self.calls = []

    def empty(self):
        self.calls.append("empty")
        return not self.items

    def get(self):
        self.calls.append("get")
        return self.items.popleft()


class Field:
    def __init__(self, log, name, fail=None):
        self.log, self.name, self.fail = log, name, fail

    def set_text(self, w):
        self.log.append((self.name, w))
        if self.fail:
            raise self.fail


class Bar:
    """What the handler uses of the adjustment bar."""

    def __init__(self, fail=None):
        self.log = []
        self.ps = type("B", (), {})()
        self.ts = type("B", (), {})()
        self.ps.stx = Field(self.log, "ps", fail)
        self.ts.stx = Field(self.log, "ts", fail)

    def refresh_comb(self):
        self.log.append("refresh_comb")


class Window:
    clr = []

    def all_enable_auto_range(self):
        pass


def wired(items, bar=None):
    h = feeder.QueueHandler()
    assert vars(h) == {}
    fifo = Fifo(items)
    p, t = boxstore.PointDataBox(), boxstore.TraceDataBox()
    h.set_instruments(Window(), bar or Bar(), fifo, p, t)
    return h, fifo, p, t


def test_plain_class_and_wiring():
    assert feeder.QueueHandler.__bases__ == (object,)
    h = feeder.QueueHandler()
    h.set_instruments(rt_=1, ab_=2, fifo_=3, p_data_box_=4, t_data_box_=5)
    assert vars(h) == {"rt": 1, "ab": 2, "fifo": 3, "p": 4, "t": 5}
    with pytest.raises(TypeError):
        h.set_instruments(1, 2, 3, 4)


def test_empty_queue():
    h, fifo, p, t = wired([])
    h.update()
    assert fifo.calls == ["empty"]


def test_commands(capsys):
    bar = Bar()
    trace = [[1.0, 2.0], [3.0, 4.0]]
    h, fifo, p, t = wired([
        ("PN", ["a", "b"]), ("TN", ["f", "s"]),
        ("PD", [1, 2]), ("ROLL", None), ("PD", [3, 4]), ("ROLL", 42), ("PD", (5, 6)),
        ("TD", trace),
        ("PXY", "(a,b)"), ("TXY", "(f,s)"),
    ], bar)
    h.update()
    assert capsys.readouterr().out == ""
    assert p.CN == ["a", "b"] and t.CN == ["f", "s"]
    assert [p.get_data(i, "a", "b") for i in range(3)] == [([5], [6]), ([3], [4]), ([1], [2])]
    assert t.box[0] is trace and t.box[1] == []
    assert bar.log == ["refresh_comb", "refresh_comb", ("ps", "(a,b)"), ("ts", "(f,s)")]
    assert fifo.calls == ["empty", "get"] * 10 + ["empty"]


def test_names_reach_box_before_bar():
    seen = []

    class Bar2(Bar):
        def refresh_comb(self):
            seen.append(list(h.p.CN))
    h, fifo, p, t = wired([("PN", ["a"])], Bar2())
    h.update()
    assert seen == [["a"]]


@pytest.mark.parametrize("item, printed", [
    (["PD", [1, 2]], NOT_TUPLE),
    ("PD", NOT_TUPLE),
    (None, NOT_TUPLE),
    (("ROLL",), NOT_PAIR),
    (("PD", [1], 0), NOT_PAIR),
    ((), NOT_PAIR),
    ((1, [1]), NOT_TEXT),
    ((b"PD", [1, 2]), NOT_TEXT),
    (("PD", [1, 2, 3]), PD_LONG),
    (("TD", [[1]]), TD_SHORT),
    (("pn", ["a"]), ""),
    (("XY", 0), ""),
    (("PD ", [1, 2]), ""),
])
def test_refused_and_ignored_items(item, printed, capsys):
    bar = Bar()
    h, fifo, p, t = wired([item, ("PD", [1, 2])], bar)
    p.set_CN(["a", "b"])
    t.set_CN(["f", "s"])
    tbox = t.box
    h.update()
    assert capsys.readouterr().out == printed
    # the item behind is still handled in the same call
    assert p.box[0] == [[1], [2]] and fifo.items == collections.deque()
    assert t.box is tbox and bar.log == []


def test_tuple_subclasses_and_text_subclasses():
    Cmd = collections.namedtuple("Cmd", "command data")

    class Text(str):
        pass
    h, fifo, p, t = wired([Cmd("PN", ["a"]), (Text("PD"), [1])])
    h.update()
    assert p.box[0] == [[1]]


@pytest.mark.parametrize("item, error", [
    (("PD", 5), TypeError),
    (("PN", 5), TypeError),
])
def test_other_failures_end_the_drain(item, error, capsys):
    h, fifo, p, t = wired([item, ("ROLL", 0), ("ROLL", 0)])
    p.set_CN(["a"])
    with pytest.raises(error):
        h.update()
    assert list(fifo.items) == [("ROLL", 0), ("ROLL", 0)]
    assert capsys.readouterr().out == ""


def test_failure_in_queue_ends_the_drain():
    class Broken(Fifo):
        def get(self):
            raise queue.Empty
    h, fifo, p, t = wired([])
    h.fifo = Broken([1])
    with pytest.raises(queue.Empty):
        h.update()


def test_bar_failure_on_new_text_ends_the_drain():
    bar = Bar(fail=re.error("unterminated character set"))
    h, fifo, p, t = wired([("PXY", "(a,Vout[)"), ("ROLL", 0)], bar)
    with pytest.raises(re.error):
        h.update()
    assert bar.log == [("ps", "(a,Vout[)")] and list(fifo.items) == [("ROLL", 0)]


def test_assertion_from_the_bar_is_printed(capsys):
    bar = Bar(fail=AssertionError("bar says no"))
    h, fifo, p, t = wired([("TXY", "x"), ("ROLL", 0)], bar)
    h.update()
    assert capsys.readouterr().out == RED + " bar says no\n"
    assert not fifo.items


def test_items_arriving_during_the_drain_are_handled():
    h, fifo, p, t = wired([("PN", ["a"])])

    class Growing(Fifo):
        def get(self):
            item = super().get()
            if len(self.calls) < 8:
                self.items.append(("PD", [len(self.calls)]))
            return item
    h.fifo = Growing(fifo.items)
    h.update()
    assert p.box[0] == [[2, 4, 6]] and not h.fifo.items


def test_real_queue():
    q = queue.Queue()
    for item in [("PN", ["a"]), ("PD", [1]), ("PD", [2])]:
        q.put(item)
    h, fifo, p, t = wired([])
    h.fifo = q
    h.update()
    assert p.box[0] == [[1, 2]] and q.empty()


def test_show_info(capsys):
    h, fifo, p, t = wired([("PN", ["a"]), ("TN", ["f", "s"])])
    h.update()
    capsys.readouterr()
    h.show_info()
    assert capsys.readouterr().out == "PointDataBox\n['a']\nTraceDataBox\n['f', 's']\n"


def test_colour_read_at_each_use(monkeypatch, capsys):
    class Plain:
        RED = "<red>"
    monkeypatch.setattr(feeder, "Fore", Plain)
    h, fifo, p, t = wired([[1]])
    h.update()
    assert capsys.readouterr().out == "<red> QueueHandler - fifo Content must be tuple\n"


def test_checks_hold_under_optimisation(run_optimised):
    code = (
        "from Vexil.Utils.multigrapher import boxstore, feeder\n"
        "import collections\n"
        "class F:\n"
        "    def __init__(self, items): self.items = collections.deque(items)\n"
        "    def empty(self): return not self.items\n"
        "    def get(self): return self.items.popleft()\n"
        "h = feeder.QueueHandler()\n"
        "p = boxstore.PointDataBox()\n"
        "h.set_instruments(None, None, F([['PD', [1]], ('ROLL',), (1, 2), ('PD', [1])]), p, None)\n"
        "h.update()\n"
    )
    assert run_optimised(code) == NOT_TUPLE + NOT_PAIR + NOT_TEXT + (
        RED + " -PointDataBox\n-ap\n-Length Must be same\nthe CN : []\ngiven data : [1]\n")
