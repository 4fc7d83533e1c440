import pytest

import Vexil.Base.sweepcore as sc


@pytest.fixture
def r(offline_root):
    offline_root.base.update({"K1": 3, "K2": sc.vol([1.0, 2.0]), "K3": sc.vol([0, 5, 10]), "K4": "$K3 * 2"})
    offline_root.sort()
    return offline_root


T = "!ROLL"


def test_six_points(r):
    assert list(r.s) == ["K1", "K2", "K3", "K4"] and r.dynstart == 1
    points = list(r.gen([], 0))
    assert [list(p.items()) for p in points] == [
        [(T, True), ("K1", 3), ("K2", 1.0), ("K3", 0), ("K4", 0)],
        [("K3", 5), ("K4", 10)],
        [("K3", 10), ("K4", 20)],
        [(T, True), ("K2", 2.0), ("K3", 0), ("K4", 0)],
        [("K3", 5), ("K4", 10)],
        [("K3", 10), ("K4", 20)],
    ]
    assert r.cabage == {T: True} and r.total() == 6 and r.chunk_size() == 3
    again = list(r.gen([], 1))
    assert list(again[0]) == [T, "K2", "K3", "K4"] and len(again) == 6


def test_without_roll(r):
    r.roll = False
    r.cabage.clear()
    points = list(r.gen([], 0))
    assert all(T not in p for p in points) and len(points) == 6


def test_token_left_over_rides_on_next_walk(r):
    list(r.gen([], 0))
    r.roll = False
    points = list(r.gen([], 0))
    assert T in points[0] and all(T not in p for p in points[1:])


def test_stopped_walk_carries_its_last_point(r):
    walk = r.gen([], 0)
    next(walk)
    p2 = next(walk)
    assert list(p2) == ["K3", "K4"]
    del walk
    first = next(iter(r.gen([], 0)))
    assert list(first) == ["K3", "K4", T, "K1", "K2"]


def test_lazy_and_checked(r):
    r.base["K5"] = "$K3 / 0"
    r.sort()
    walk = r.gen([], 0)  # nothing evaluated yet
    with pytest.raises(Exception) as e:
        next(walk)
    msg = str(e.value)
    assert msg.startswith('gen : during sweeping at "K2" \ngen : during sweeping at "K3" \n'
                          'gen : during evaluating key "K5" when evaluating : \n"${K3} / 0"\n'
                          'eval_str - "self.vb["K3"] / 0"\n')
    for bad in [dict(stack=()), dict(idx=1.0), dict(tp="x")]:
        with pytest.raises(TypeError):
            r.gen(**bad)


def test_container_settings(offline_root):
    r = offline_root
    r.base["D"] = {"a": 1, "f": sc.vol([1, 2])}
    r.sort()
    stack = []
    points = list(r.gen(stack, 0))
    assert points == [{T: True, "D": {"a": 1, "f": 1}}, {"D": {"a": 1, "f": 2}}]
    assert stack == [1]


def test_no_sweep_and_empty(offline_root):
    r = offline_root
    r.base.update({"a": 1, "b": "$a + 1", "o": sc.opt(0)})
    r.base["o"].optv = 9
    r.sort()
    assert list(r.gen([], 0)) == [{T: True, "a": 1, "b": 2, "o": 9}]
    r.cabage.clear()
    r.roll = False
    assert list(r.gen([], 99)) == [{}]


def test_sweep_without_values(offline_root):
    r = offline_root
    r.base.update({"a": sc.vol([])})
    r.sort()
    assert list(r.gen([], 0)) == [] and r.cabage == {T: True} and r.total() == 0


def test_text_sweep_values_stay_texts(offline_root):
    r = offline_root
    r.base["s"] = sc.vol(["1+1", "x"])
    r.sort()
    assert [p["s"] for p in r.gen([], 0)] == ["1+1", "x"]


def test_walk_uses_a_patched_eval_str_and_gen_rec(r):
    seen = []
    r.eval_str = lambda s: seen.append(s) or -1
    own = sc.Root.gen_rec
    r.gen_rec = lambda stack, idx, tp: seen.append(idx) or own(r, stack, idx, tp)
    points = list(r.gen([], 0))
    assert [p["K4"] for p in points] == [-1] * 6
    assert [x for x in seen if isinstance(x, int)] == [0, 2, 3, 3, 3, 2, 3, 3, 3]
    assert [x for x in seen if isinstance(x, str)] == ["${K3} * 2"] * 6


class Counting(sc.Root):
    """A subclass whose eval_str, gen_rec and sdrc calls are counted."""

    def __init__(self, *a, **kw):
        super().__init__(*a, **kw)
        self.calls = []

    def eval_str(self, s_):
        self.calls.append("eval_str")
        return super().eval_str(s_)

    def gen_rec(self, stack=[], idx=0, tp=-1):
        self.calls.append("gen_rec")
        return super().gen_rec(stack, idx, tp)

    def sdrc(self, w):
        self.calls.append("sdrc")
        return "from sdrc"


def test_subclass_overrides_are_used():
    r = Counting("127.0.0.1:9", TIMEOUT=300)
    try:
        r.base.update({"K2": sc.vol([1.0, 2.0]), "K4": "$K2 * 2"})
        r.sort()
        assert [p["K4"] for p in r.gen([], 0)] == [2.0, 4.0]
        assert r.calls.count("eval_str") == 2 and r.calls.count("gen_rec") == 3
        assert r.qmethod("k") == "from sdrc" and r.calls[-1] == "sdrc"
    finally:
        r.__socket__.close(0)



@pytest.mark.parametrize("change, third, p", [
    (lambda node, mp: mp.setattr(node, "v", "${K3} * 3"), {"K3": 10, "K4": 30}, None),
    (lambda node, mp: mp.setattr(node, "_cabage_key_", "K4b"), {"K3": 10, "K4b": 20}, None),
    (lambda node, mp: mp.delattr(node, "_cabage_key_"), {"K3": 10}, None),
    # a field the node lacks, given by its class: K4's value goes to the buffer
    (lambda node, mp: mp.setattr(type(node), "path", "P", raising=False), {"K3": 10, "K4": 20}, 20),
], ids=["payload", "key", "key removed", "class field"])
def test_a_node_changed_between_points_is_read_again(r, monkeypatch, change, third, p):
    (node,) = [n for n in r.seq if getattr(n, "_cabage_key_", None) == "K4"]
    walk = r.gen([], 0)
    assert [next(walk)["K4"], next(walk)["K4"]] == [0, 10]
    change(node, monkeypatch)
    assert next(walk) == third and r.vb.get("P") == p


# What a walk reads of the root is read again once the root has changed.
@pytest.mark.parametrize("change, check", [
    (lambda r, mp: mp.setattr(r, "vb", {}), lambda r, point: r.vb == {"K3": 10}),
    (lambda r, mp: mp.setattr(r, "cabage", {}), lambda r, point: r.cabage == point == {"K3": 10, "K4": 20}),
    (lambda r, mp: mp.setattr(r, "eval_str", lambda s: -1, raising=False), lambda r, point: point["K4"] == -1),
    (lambda r, mp: mp.setattr(r, "gen_rec", lambda stack, idx, tp: iter([{"from": idx}]), raising=False),
     lambda r, point: point == {"from": 3}),
], ids=["value buffer", "point update", "patched eval_str", "patched gen_rec"])
def test_a_root_changed_between_points_is_read_again(r, monkeypatch, change, check):
    walk = r.gen([], 0)
    assert [next(walk)["K4"], next(walk)["K4"]] == [0, 10]
    change(r, monkeypatch)
    assert check(r, next(walk))
