"""The demo's ways out: Ctrl+C stops the run and keeps every complete point,
and no child process outlives the demo, however the demo ends."""
import glob
import os
import re
import select
import shutil
import signal

import h5py
import numpy as np
import pytest

from example_processes import ROOT, all_ended, cleaned_up, descendants, start, wait_until

POINTS = 12  # the --short sweep: 3 gains x 4 biases
GAINS, BIASES = [1, 2, 5], np.linspace(0, 0.6, 4)


@pytest.fixture
def slow_examples(tmp_path):
    """A copy of examples/ whose run waits 0.3 s at each point, so that a test
    can end it halfway."""
    copy = tmp_path / "examples"
    shutil.copytree(os.path.join(ROOT, "examples"), copy, ignore=shutil.ignore_patterns("__pycache__"))
    sweep = copy / "settings" / "01-sweep.json"
    text = sweep.read_text()
    assert '"DELAY": 0.05' in text
    sweep.write_text(text.replace('"DELAY": 0.05', '"DELAY": 0.3'))
    return copy


def wait_for_run(proc, out):
    """The demo's run under way, with two points measured as its progress bar
    shows: the descendants of the demo. What the demo wrote on stderr until
    then is kept in proc.early_err (the rest comes from communicate())."""
    wait_until(lambda: glob.glob(str(out / "*" / "DATA.hdf5")) or proc.poll() is not None, 60, "the run to start")
    assert proc.poll() is None, "the demo ended early (status %s)" % proc.returncode
    wait_until(lambda: len(descendants(proc.pid)) >= 2, 30, "the server and the live plotter")
    kids = descendants(proc.pid)
    fd, seen = proc.stderr.fileno(), bytearray()

    def measured(n):
        while select.select([fd], [], [], 0)[0]:
            chunk = os.read(fd, 65536)
            if not chunk:
                return True  # stderr closed: the demo is ending
            seen.extend(chunk)
        counts = re.findall(rb"(\d+)/%d \[" % POINTS, bytes(seen))
        return max(map(int, counts), default=0) >= n or proc.poll() is not None

    wait_until(lambda: measured(2), 60, "two points measured")
    proc.early_err = seen.decode(errors="replace")
    assert proc.poll() is None, "the demo ended early (status %s)" % proc.returncode
    return kids


@pytest.mark.parametrize("to_group", [False, True], ids=["to the demo", "to the terminal's process group"])
def test_ctrl_c_stops_the_run_and_keeps_every_complete_point(slow_examples, tmp_path, to_group):
    out = tmp_path / "out"
    proc = start(str(slow_examples / "demo.py"), out, "--short")
    with cleaned_up(proc) as seen:
        kids = wait_for_run(proc, out)
        seen.update(kids)
        if to_group:
            os.killpg(proc.pid, signal.SIGINT)  # what Ctrl+C in a terminal does
        else:
            proc.send_signal(signal.SIGINT)
        _, err = proc.communicate(timeout=10)  # within seconds
        err = proc.early_err + err
        assert proc.returncode == 128 + signal.SIGINT, err[-3000:]
        (data_file,) = glob.glob(str(out / "*" / "DATA.hdf5"))
        assert err.rstrip().splitlines()[-1] == "demo interrupted: the run's complete points are in " + data_file
        assert "Traceback" not in err, err[-3000:]

        # Every complete point: as many as the progress bar counted, and the one
        # in progress when the run was told to stop (the stop comes after it).
        counted = max(int(n) for n in re.findall(r"(\d+)/%d \[" % POINTS, err))
        with h5py.File(data_file, "r") as f:
            data = {k: v[...] for k, v in f["LOG_0"]["DATA"].items()}
        n = len(data["current"])
        assert counted <= n <= counted + 1 and 2 <= n < POINTS, (counted, n)
        assert {k: len(v) for k, v in data.items()} == dict.fromkeys(data, n)
        np.testing.assert_allclose(data["bias"], np.tile(BIASES, len(GAINS))[:n])
        assert data["sweep_v"].shape == data["sweep_i"].shape == (n, 13)

        # No picture (not even a temporary one) and no child process is left.
        # The data file's rollback journal stays beside it, empty.
        assert sorted(p.name for p in out.rglob("*")) == [".DATA.hdf5.journal", "DATA.hdf5",
                                                           os.path.basename(os.path.dirname(data_file))]
        assert os.path.getsize(os.path.join(os.path.dirname(data_file), ".DATA.hdf5.journal")) == 0
        assert all_ended(kids, 10) == []


def test_no_child_outlives_a_killed_demo(slow_examples, tmp_path):
    out = tmp_path / "out"
    proc = start(str(slow_examples / "demo.py"), out, "--short")
    with cleaned_up(proc) as seen:
        kids = wait_for_run(proc, out)
        seen.update(kids)
        proc.kill()
        proc.communicate(timeout=10)
        assert all_ended(kids, 10) == []
