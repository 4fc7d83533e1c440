"""sort, and load while it stores settings, keep the host's cyclic garbage
collector from scanning, and leave it as they found it, however they end."""
import gc

import pytest


@pytest.fixture
def collector():
    was = gc.isenabled()
    yield
    (gc.enable if was else gc.disable)()


PAUSED, AS_LEFT = "paused", "as left"


def through_sort(r, seen, fail):
    """sort calls the root's decide_run_keys: an instance attribute stands in."""
    real = r.decide_run_keys

    def probe(*args):
        seen.append((gc.isenabled(), PAUSED))
        if fail:
            raise ValueError("probe failed")
        return real(*args)

    r.decide_run_keys = probe
    r.base["a"] = 1
    r.sort()


def watch_storing(r, seen):
    """load stores each section through the root's dict_to_root_rec."""
    real = r.dict_to_root_rec

    def storing(*args):
        seen.append((gc.isenabled(), PAUSED))
        return real(*args)

    r.dict_to_root_rec = storing


def through_load(r, seen, fail):
    """STAGING_IMMEDIATE expressions are the user's code, which may make
    cycles: they run with the collector as the user left it."""
    watch_storing(r, seen)
    r.ctx(probe=lambda: seen.append((gc.isenabled(), AS_LEFT)) or (1 / 0 if fail else 1))
    r.load({"STAGING_IMMEDIATE": {"a": "probe()"}, "STAGING": {"b": 2}})


def through_nested_load(r, seen, fail):
    """A load inside a load: the inner one ending must not switch the
    collector on while the outer one stores."""
    watch_storing(r, seen)

    def inner():
        r.load({"STAGING": {"b": 2}})
        seen.append((gc.isenabled(), AS_LEFT))
        if fail:
            raise ValueError("after the inner load")
        return 1

    r.ctx(inner=inner)
    r.load({"STAGING_IMMEDIATE": {"a": "inner()"}, "STAGING": {"c": 3}})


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
    assert seen and all(on is (enabled if want == AS_LEFT else False) for on, want in seen), seen
    if call is not through_sort and not fail:
        assert [want for _, want in seen].count(PAUSED) >= 2     # every section stored was paused
    assert gc.isenabled() is enabled
