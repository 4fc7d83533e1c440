"""Where the examples put what they make, and what the browser example plots."""
import os
import re
import shutil
import subprocess

import numpy as np
import pytest

from example_processes import PYTHON, ROOT, cleaned_up, start


def git_status():
    if not shutil.which("git") or not os.path.exists(os.path.join(ROOT, ".git")):
        pytest.skip("not a git checkout")
    return subprocess.run(["git", "status", "--porcelain", "--untracked-files=all"], cwd=ROOT,
                          capture_output=True, text=True, check=True, timeout=60).stdout


@pytest.mark.parametrize("name, picture", [
    ("livescope_sweep.py", "livescope.png"),
    ("multiplot_feed.py", "multiplot_feed.png"),
])
def test_example_run_as_typed_leaves_the_repository_clean(name, picture):
    """Run without arguments in the repository's root, the example puts its picture under demo-output/
    (which git ignores), beside what the other examples make."""
    path = os.path.join(ROOT, "demo-output", picture)
    if os.path.exists(path):
        os.remove(path)
    before = git_status()
    proc = start("examples/" + name)
    with cleaned_up(proc):
        _, err = proc.communicate(timeout=120)
        assert proc.returncode == 0, err[-3000:]
    assert git_status() == before
    assert os.path.getsize(path) > 0


def test_browser_example_holds_a_value_that_has_data(tmp_path):
    """After an interrupted run, the line the browser example plots holds the other sweep variable at a
    value that was measured."""
    from Vexil.Utils import hdfio

    fn = str(tmp_path / "iv-curve" / "DATA.hdf5")
    os.mkdir(tmp_path / "iv-curve")
    vols = {"gain": [1, 2, 5], "bias": [0.0, 0.2, 0.4, 0.6]}
    hdfio.create_basic(fn, vols, ["current"])
    hdfio.vol_write(fn, vols, "LOG_0")
    hdfio.data_write(fn, [[0.0, 1, 4, 9, 16, 25]], ["current"], "LOG_0")  # stopped at the second gain
    proc = subprocess.run([os.path.join(ROOT, PYTHON), os.path.join(ROOT, "examples", "archivist_view.py"),
                           str(tmp_path), str(tmp_path / "browser.png")],
                          env=dict(os.environ, QT_QPA_PLATFORM="offscreen"), capture_output=True, text=True,
                          timeout=120)
    assert proc.returncode == 0, proc.stderr[-3000:]
    (held,) = re.findall(r'\["current"\]\[(\d+),:\]', proc.stdout)
    line = hdfio.load(fn)["LOG_0"]["DATA_dim"]["current"][int(held), :]
    assert np.isfinite(line).all(), line
