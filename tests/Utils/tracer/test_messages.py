"""Feed messages, the trace groups that LI messages make from shared memory, and pickling."""
import pickle

import numpy as np
import pytest

import Vexil.Utils.tracer as tr

N = 6
X = np.linspace(0.0, 5.0, N)
W = X * (1 + 2j)
S = X * (3 - 1j)


def test_message_classes():
    for cls in (tr.CLEARALL, tr.VIEW, tr.LI, tr.EmptyClass, tr.WaveTrace):
        assert cls.__bases__ == (object,)
    assert (tr.CLEARALL.__maj_type__, tr.VIEW.__maj_type__, tr.LI.__maj_type__) == ("CLEARALL", "VIEW", "LI")
    assert not hasattr(tr.VIEW(), "v")
    li = {"N": 3}
    m = tr.LI("key", li)
    assert m.k == "key" and m.li is li
    assert tr.colorIndex == ["#FF0000", "#2F7FFF", "#00FF00", "#FFFFFF"]
    assert isinstance(tr.ec, tr.EmptyClass)


def test_messages_and_monitor_pickle(monkeypatch):
    view = tr.VIEW()
    view.v = (0, -1, 10, 2)
    for msg in (tr.CLEARALL(), view, tr.LI("k", {"N": 4, "disp": ["WR"], "h": 1.5})):
        back = pickle.loads(pickle.dumps(msg))
        assert type(back) is type(msg) and back.__dict__ == msg.__dict__
    calls = []
    monkeypatch.setattr(tr, "BuiltinMemAccess", type("Fake", (), {"set": staticmethod(calls.append)}))
    wt = tr.WaveTrace()
    wt2 = tr.WaveTrace()
    assert calls == [tr.ec, tr.ec] and calls[0] is calls[1]
    assert wt.__dict__ == {"pool": {}} and wt2.pool is not wt.pool
    back = pickle.loads(pickle.dumps(wt))
    assert type(back) is tr.WaveTrace and back.pool == {}
    assert len(calls) == 2  # the constructor does not run again


@pytest.mark.parametrize("li, names", [
    ({"N": N}, ["X"]),
    ({"N": N, "disp": ["SI", "WR"]}, ["X", "SI", "WR"]),
    ({"N": N, "disp": ["WR", "WR"]}, ["X", "WR", "WR"]),
    ({"N": N, "disp": ["X"]}, ["X", "X"]),
    ({"N": 3, "disp": ["WI", "SR"], "h": 2.5}, ["X", "WI", "SR"]),
])
def test_prep_array_from_shared_memory(shm_key, li, names):
    k = shm_key(X, W, S)
    table = {"X": X, "WR": W.real, "WI": W.imag, "SR": S.real, "SI": S.imag}
    msg = tr.LI(k, li)
    group = msg.prep_array()
    assert isinstance(group, list) and group[:2] == [k, li.get("h", 0)]
    n = li["N"]
    assert len(group[2]) == len(names)
    for got, name in zip(group[2], names):
        assert np.array_equal(got, table[name][:n])
    assert msg.prep_array() is not group  # a new list every call


def test_prep_array_reads_the_block_anew(shm_key):
    k = shm_key(X, W, S)
    msg = tr.LI(k, {"N": N, "disp": ["WR"]})
    first = msg.prep_array()
    import Hollo.nb_context as nb
    nb.write(k, X, W * 2, S)
    assert np.array_equal(msg.prep_array()[2][1], 2 * W.real)
    assert np.array_equal(first[2][1], W.real)


def test_prep_array_failures(shm_key, monkeypatch):
    k = shm_key(X, W, S)
    with pytest.raises(KeyError, match="'N'"):
        tr.LI(k, {"disp": ["WR"]}).prep_array()
    with pytest.raises(KeyError, match="'ZZ'"):
        tr.LI(k, {"N": N, "disp": ["WR", "ZZ"]}).prep_array()
    with pytest.raises(TypeError, match="list"):
        tr.LI(k, {"N": N, "disp": ("WR",)}).prep_array()
    with pytest.raises(ValueError, match=r"N must be an int in \[0, 6\]"):
        tr.LI(k, {"N": N + 1}).prep_array()
    with pytest.raises(ValueError, match="key"):
        tr.LI("../etc", {"N": 1}).prep_array()
    with pytest.raises(FileNotFoundError):
        tr.LI("tracer-test.absent", {"N": 1}).prep_array()


def test_prep_array_calls_and_unpacking(monkeypatch):
    calls = []

    class Access:
        @staticmethod
        def acc(k):
            calls.append(("acc", k))
            return "accessor"

    def ixws(acc, n):
        calls.append(("ixws", acc, n))
        return result

    monkeypatch.setattr(tr, "BuiltinMemAccess", Access)
    monkeypatch.setattr(tr, "init_ixws", ixws)
    with pytest.raises(KeyError):
        tr.LI("k", {}).prep_array()
    assert calls == [("acc", "k")]  # acc first, init_ixws never
    calls.clear()
    x = np.arange(3.0)
    result = (None, x, x * 1j, x)
    assert tr.LI("k", {"N": "anything"}).prep_array()[2][0] is x
    assert calls == [("acc", "k"), ("ixws", "accessor", "anything")]  # N passed unchanged
    for result, text in [((1, 2, 3), "not enough values to unpack"), ((1, 2, 3, 4, 5), "too many values")]:
        with pytest.raises(ValueError, match=text):
            tr.LI("k", {"N": 1}).prep_array()
