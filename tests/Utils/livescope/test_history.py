"""SNAP's layered channel history: names, up, ut, roll, clear."""
import copy
import pickle

import numpy as np
import pytest

from Vexil.Utils import livescope as L


def layers(s):
    """The layers as plain lists, for comparison."""
    return [[list(np.asarray(c).tolist()) if isinstance(c, np.ndarray) else list(c) for c in layer]
            for layer in s.D]


def empty(width):
    return [[[] for _ in range(width)] for _ in range(7)]


@pytest.fixture
def ab():
    s = L.SNAP()
    s.setCN(["a", "b"])
    return s


def test_new_store():
    s = L.SNAP()
    assert (s.depth, s.CN, s.lCN, s.xyfm, s.curr_xy) == (7, [], 0, {}, (None, None))
    assert s.D == [[]] * 7
    assert type(s).__bases__ == (object,)
    s.up([])
    assert s.D == [[]] * 7
    with pytest.raises(AssertionError) as e:
        s.up([1])
    assert e.value.args == ()


def test_set_names_copies_and_sizes(ab):
    names = ["a", "b"]
    ab.setCN(names)
    names.append("c")
    assert (ab.CN, ab.lCN, layers(ab)) == (["a", "b"], 2, empty(2))


def test_equal_names_keep_values_other_order_empties(ab):
    ab.up([1, 2])
    ab.setCN(("a", "b"))  # equal as sequences
    assert ab.D[0] == [[1], [2]]
    ab.setCN(["b", "a"])
    assert (ab.CN, layers(ab)) == (["b", "a"], empty(2))


def test_up_appends_to_newest_layer_and_roll_moves_it(ab):
    ab.up([1, 2])
    ab.up((3, 4j))
    assert layers(ab) == [[[1, 3], [2, 4j]]] + empty(2)[1:]
    cell = ab.D[0][0]
    ab.up(np.array([5, 6]))
    assert ab.D[0][0] is cell  # appended in place
    ab.roll()
    assert ab.D[0] == [[], []] and ab.D[1] == [[1, 3, 5], [2, 4j, 6]] and len(ab.D) == 7


def test_roll_drops_oldest(ab):
    ab.up([1, 2])
    for k in range(6):
        ab.roll()
    assert ab.D[6] == [[1], [2]]
    ab.roll()
    assert layers(ab) == empty(2)


@pytest.mark.parametrize("bad", [[1], [1, 2, 3]])
def test_up_wrong_length_changes_nothing(ab, bad):
    ab.up([1, 2])
    before = copy.deepcopy(ab.D)
    with pytest.raises(AssertionError):
        ab.up(bad)
    assert ab.D == before


def test_ut_pushes_copies(ab):
    ab.up([1, 2])
    t = [np.array([1.0, 2.0]), [3j, 4]]
    ab.ut(t)
    t[0][0] = 99
    t[1][0] = 99
    assert ab.D[1] == [[1], [2]]
    assert isinstance(ab.D[0][0], np.ndarray)
    assert layers(ab)[0] == [[1.0, 2.0], [3j, 4]]


@pytest.mark.parametrize("bad", [[[1, 2]], [[1], [2], [3]], [[1, 2], [3, [4, 5]]]])
def test_ut_refused_leaves_layers(ab, bad):
    ab.up([1, 2])
    before = layers(ab)
    with pytest.raises((AssertionError, ValueError)):
        ab.ut(bad)
    assert layers(ab) == before


def test_up_after_ut_continues_the_trace(ab):
    ab.ut([[1, 2], [3, 4]])
    ab.up([5, 6])
    assert layers(ab)[0] == [[1, 2, 5], [3, 4, 6]]


def test_clear_keeps_names_and_pairs(ab):
    ab.update_curr()
    ab.setfx("phase")
    ab.up([1, 2])
    ab.ut([[1], [2]])
    ab.clear()
    assert layers(ab) == empty(2)
    assert (ab.CN, ab.lCN, ab.curr_xy) == (["a", "b"], 2, ("a", "b"))
    assert ab.xyfm[("a", "b")]["fx"] == "phase"


def test_store_pickles(ab):
    ab.up([1, 2j])
    ab.ut([[1.5], [2]])
    ab.update_curr()
    back = pickle.loads(pickle.dumps(ab))
    assert type(back) is L.SNAP
    assert layers(back) == layers(ab) and back.curr_xy == ("a", "b") and back.CN == ["a", "b"]


@pytest.mark.parametrize("given", [["a", "b"], ("a", "b"), iter(["a", "b"])])
def test_new_names_are_the_stores_own_copy(given):
    s = L.SNAP()
    s.setCN(given)
    assert s.CN == ["a", "b"] and s.CN is not given
    if isinstance(given, list):
        given.append("c")
        assert s.CN == ["a", "b"] and s.lCN == 2
