"""A write that meets a full disk leaves the file as it was, and the same points written again land once."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

# Fills a small file system around a run file, then writes 10 points (a point channel and a 100-value
# trace) into it, and again once space is back; prints what it saw.
FULL_DISK = textwrap.dedent("""
    import json, os, sys
    import numpy as np
    from Vexil.Utils import hdfio
    folder = sys.argv[1]
    fn = os.path.join(folder, "DATA.hdf5")
    hdfio.create_basic(fn, {"x": [1]}, ["p", "t"])
    chunk = lambda first: [list(np.arange(first, first + 10.0)), [np.full(100, first + j + 1.0) for j in range(10)]]
    for i in range(36):
        hdfio.data_write(fn, chunk(10 * i), ["p", "t"], "LOG_0")
    filler = os.open(os.path.join(folder, "filler"), os.O_WRONLY | os.O_CREAT)
    try:
        while True:
            os.write(filler, bytes(4096))
    except OSError:
        pass
    os.close(filler)
    before = open(fn, "rb").read()
    try:
        hdfio.data_write(fn, chunk(360), ["p", "t"], "LOG_0")
        failed = None
    except OSError as e:
        failed = e.errno
    same = open(fn, "rb").read() == before
    os.remove(os.path.join(folder, "filler"))
    hdfio.data_write(fn, chunk(360), ["p", "t"], "LOG_0")
    d = hdfio.load_data(fn, "LOG_0")
    print(json.dumps({"failed": failed, "same": same, "p": d["p"].tolist(), "t": d["t"][:, 0].tolist(),
                      "whole_traces": bool((d["t"] == d["t"][:, :1]).all())}))
""")


@pytest.fixture
def small_disk(tmp_path):
    """A 600 KiB file system of its own (root only)."""
    if os.geteuid() != 0:
        pytest.skip("a small file system is mounted only where the tests run as root")
    folder = tmp_path / "small"
    folder.mkdir()
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=600k", "tmpfs", str(folder)],
                      capture_output=True).returncode != 0:
        pytest.skip("tmpfs cannot be mounted here")
    yield str(folder)
    subprocess.run(["umount", "-l", str(folder)], check=True)


def test_a_write_that_meets_a_full_disk_leaves_the_file_as_it_was(small_disk):
    done = subprocess.run([sys.executable, "-c", FULL_DISK, small_disk], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert "infinite loop closing library" not in done.stderr  # no identifier left open
    seen = json.loads(done.stdout)
    assert seen["failed"] == 28 and seen["same"]
    assert seen["p"] == [float(i) for i in range(370)]
    assert seen["t"] == [float(i) + 1 for i in range(370)] and seen["whole_traces"]
