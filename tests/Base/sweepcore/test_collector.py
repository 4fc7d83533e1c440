"""sort and load keep the host's cyclic garbage collector from scanning while
they run, and leave it as they found it, however they end."""
import gc

import pytest


@pytest.fixture
def collector():
    was = gc.isenabled()
    yield
    (gc.enable if was else gc.disable)()


def through_sort(r, seen, fail):
    """sort calls the root's decide_run_keys: an instance attribute stands in."""
    real = r.decide_run_keys

    def probe(*args):
        seen.append(gc.isenabled())
        if fail:
            raise ValueError("probe failed")
        return real(*args)

    r.decide_run_keys = probe
    r.base["a"] = 1
    r.sort()


def through_load(r, seen, fail):
    r.ctx(probe=lambda: seen.append(gc.isenabled()) or (1 / 0 if fail else 1))
    r.load({"STAGING_IMMEDIATE": {"a": "probe()"}})


def through_nested_load(r, seen, fail):
    """A load inside a load: the inner one ending must not switch the
    collector on while the outer one still runs."""
    def inner():
        r.load({"STAGING": {"b": 2}})
        seen.append(gc.isenabled())
        if fail:
            raise ValueError("after the inner load")
        return 1

    r.ctx(inner=inner)
    r.load({"STAGING_IMMEDIATE": {"a": "inner()"}})


@pytest.mark.parametrize("enabled", [True, False], ids=["collector on", "collector off"])
@pytest.mark.parametrize("fail", [False, True], ids=["returns", "raises"])
@pytest.mark.parametrize("call", [through_sort, through_load, through_nested_load])
def test_collector_paused_and_restored(offline_root, collector, call, fail, enabled):
    (gc.enable if enabled else gc.disable)()
    seen = []
    if fail:
        with pytest.raises(Exception):
            call(offline_root, seen, fail)
    else:
        call(offline_root, seen, fail)
    assert seen and not any(seen)
    assert gc.isenabled() is enabled
