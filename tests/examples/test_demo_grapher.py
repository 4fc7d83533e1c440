"""The demo's plotter device: each key the run engine writes becomes one item
on each viewer queue."""
import os
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "examples", "instruments"))
from demo_grapher import Grapher  # noqa: E402

from Vexil.Utils.livescope import CN, Points, PRoll, Traces  # noqa: E402


class Fifo(list):
    put = list.append


@pytest.mark.parametrize("key, value, grid, scope_cls, scope_fields", [
    ("pcn", ("a", "b"), ("PN", ["a", "b"]), CN, {"mode": "P", "arg": ["a", "b"]}),
    ("tcn", ["t"], ("TN", ["t"]), CN, {"mode": "T", "arg": ["t"]}),
    ("pts", [1.5, 2], ("PD", [1.5, 2]), Points, {"arg": [1.5, 2]}),
    ("roll", True, ("ROLL", None), PRoll, {}),
])
def test_keys_become_feed_items(key, value, grid, scope_cls, scope_fields):
    g, s = Fifo(), Fifo()
    dev = Grapher()
    dev.attach(g, s)
    dev[key] = value
    assert g == [grid]
    assert len(s) == 1 and type(s[0]) is scope_cls and vars(s[0]) == scope_fields


def test_traces_and_quiet_cases():
    g, s = Fifo(), Fifo()
    dev = Grapher()
    dev["pts"] = [1]  # no viewers attached yet: dropped
    dev.attach(g, s)
    dev["roll"] = False  # only a set token starts a line
    dev["trs"] = [[1, 2], np.arange(3)]
    assert [c for c, _ in g] == ["TD"] and type(s[0]) is Traces
    assert [list(t) for t in g[0][1]] == [[1, 2], [0, 1, 2]]
    assert all(isinstance(t, np.ndarray) for t in s[0].arg)
    with pytest.raises(KeyError):
        dev["volume"] = 3
    with pytest.raises(KeyError):
        dev["pts"]
