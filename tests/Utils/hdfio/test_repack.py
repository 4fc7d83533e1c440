"""A run repacked with larger chunks (the README's h5repack commands) reads back the same."""
import shutil
import subprocess

import h5py
import numpy as np
import pytest

from Vexil.Utils import hdfio

H5REPACK = shutil.which("h5repack")
pytestmark = pytest.mark.skipif(H5REPACK is None, reason="h5repack (hdf5-tools) is not installed")

GAIN, BIAS, SAMPLES = [1, 2, 5], list(np.linspace(0.0, 1.0, 31)), 16


@pytest.fixture
def long_run(fn):
    """A run as the engine writes it: first write after the first point (chunks of one point), then a
    line at a time; a trace channel, two scalar channels, and a last line cut short."""
    names = ["trace", "current", "bias"]
    hdfio.create_basic(fn, {"gain": GAIN, "bias": BIAS}, names)
    hdfio.vol_write(fn, {"gain": GAIN, "bias": BIAS}, "LOG_0")
    points = [(g, b) for g in GAIN for b in BIAS][:-7]
    rows = [0, 1] + list(range(1 + len(BIAS), len(points), len(BIAS))) + [len(points)]
    rows = sorted(set(rows))
    for start, end in zip(rows, rows[1:]):
        part = points[start:end]
        hdfio.data_write(fn, [np.arange(start, end)[:, None] * np.ones(SAMPLES), [g * b for g, b in part],
                              [b for _, b in part]], names, "LOG_0")
    with h5py.File(fn, "r") as f:
        assert f["LOG_0/DATA/current"].chunks == (1,)
    return fn


COMMANDS = {
    "one value per point": ["-l", "CHUNK=1000"],
    "named, with a trace": ["-l", "LOG_0/DATA/current,LOG_0/DATA/bias:CHUNK=1000",
                            "-l", "LOG_0/DATA/trace:CHUNK=100x%d" % SAMPLES],
}


def same(a, b):
    assert type(a) is type(b)
    if isinstance(a, dict):
        assert list(a) == list(b)
        for k in a:
            same(a[k], b[k])
    elif isinstance(a, np.ndarray):
        assert a.dtype == b.dtype
        np.testing.assert_array_equal(a, b)  # NaN where no point was measured, in both
    else:
        assert a == b


@pytest.mark.parametrize("options", COMMANDS.values(), ids=COMMANDS.keys())
def test_a_repacked_run_loads_the_same(long_run, tmp_path, options):
    packed = str(tmp_path / "DATA_packed.hdf5")
    subprocess.run([H5REPACK, *options, long_run, packed], check=True, capture_output=True, timeout=60)
    with h5py.File(packed, "r") as f:
        assert f["LOG_0/DATA/current"].chunks == (1000,)
        assert f["LOG_0/DATA/trace"].chunks == ((100, SAMPLES) if "trace" in " ".join(options) else (1, SAMPLES))
    same(hdfio.load(long_run), hdfio.load(packed))
    # and a run appended to it goes on as before
    hdfio.data_write(packed, [np.ones((1, SAMPLES)), [9.0], [BIAS[-7]]], ["trace", "current", "bias"], "LOG_0")
    assert hdfio.load_data(packed, "LOG_0")["current"][-1] == 9.0
