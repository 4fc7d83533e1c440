"""The example script: a run folder opened, one channel plotted through a generated line, a picture saved."""
import pathlib
import subprocess
import sys

import numpy as np
import pytest
from PyQt5 import QtGui

from Vexil.Utils import hdfio

EXAMPLE = pathlib.Path(__file__).parents[3] / "examples" / "archivist_view.py"


def test_example_saves_a_picture_of_the_plot(tmp_path, kit):
    # As after `make demo`: the run already holds 1-D code lines of an earlier session.
    fn = kit.write_run(tmp_path / "iv-curve", vols={"gain": [1, 2], "bias": [0.0, 0.1, 0.2]},
                       channels={"current": np.arange(6.0) ** 2, "conductance": np.ones(6)},
                       DIM1_CODE="plt.plot([0, 1])\n")
    png = tmp_path / "w.png"
    out = subprocess.run([sys.executable, str(EXAMPLE), str(tmp_path), str(png)], capture_output=True, text=True,
                         timeout=120, check=True).stdout
    line = 'plt.plot(np.real(W["LOG_0"]["VOLS"]["bias"]) , np.abs(W["LOG_0"]["DATA_dim"]["current"][0,:]));\n'  # the first gain
    assert "generated line: " + line in out + "\n"
    assert hdfio.get_attr(fn, hdfio.DIM1_CODE, None) == line
    img = QtGui.QImage(str(png))
    assert img.width() > 600 and img.height() > 400


@pytest.mark.parametrize("name, why", [
    ("w.png/", "Is a directory"),
    ("missing/w.png", "No such file or directory"),
    ("w.pnx", "no picture format for the name ending '.pnx' (use one of: "),
], ids=["a folder in the way", "no such folder", "unknown format"])
def test_example_says_why_a_picture_could_not_be_saved(tmp_path, kit, name, why):
    kit.write_run(tmp_path / "iv-curve", vols={"gain": [1, 2], "bias": [0.0, 0.1, 0.2]},
                  channels={"current": np.arange(6.0) ** 2})
    png = tmp_path / name.rstrip("/")
    if name.endswith("/"):
        png.mkdir()
    proc = subprocess.run([sys.executable, str(EXAMPLE), str(tmp_path), str(png)], capture_output=True, text=True,
                          timeout=120)
    assert proc.returncode != 0
    assert "could not save the window picture as %s: %s" % (png, why) in proc.stderr, proc.stderr[-2000:]
