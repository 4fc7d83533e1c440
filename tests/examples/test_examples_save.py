"""The examples and the demo check what they save: a picture or a folder that
cannot be written ends them with a non-zero status and a clear message."""
import os
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def run_example(name, *args):
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    return subprocess.run([sys.executable, os.path.join(ROOT, "examples", name), *map(str, args)],
                          env=env, capture_output=True, text=True, timeout=120)


def picture_is_a_folder(tmp):
    return [tmp]  # a folder where the picture should go


def wave_picture_in_the_way(tmp):
    (tmp / "wave-monitor.png").mkdir()
    return [tmp]


def demo_output_is_a_file(tmp):
    (tmp / "demo-output").write_text("not a folder")
    return [tmp / "demo-output", "--short", "--without", "browser"]


def live_plot_record_unwritable(tmp):
    # What the live plotter saves goes through the same checks as its picture.
    return [tmp / "demo-output", "--short", "--without", "browser", "--record", tmp / "missing" / "record.json"]


def browser_picture_in_the_way(tmp):
    from Vexil.Utils import hdfio

    fn = str(tmp / "iv-curve" / "DATA.hdf5")
    os.mkdir(tmp / "iv-curve")
    vols = {"gain": [1, 2], "bias": [0.0, 0.1, 0.2]}
    hdfio.create_basic(fn, vols, ["current"])
    hdfio.vol_write(fn, vols, "LOG_0")
    hdfio.data_write(fn, [[0.0, 1, 4, 9, 16, 25]], ["current"], "LOG_0")
    (tmp / "w.png").mkdir()
    return [tmp, tmp / "w.png"]


@pytest.mark.parametrize("name, setup, messages", [
    ("multiplot_feed.py", picture_is_a_folder, ["could not save the window as {tmp}"]),
    ("livescope_sweep.py", picture_is_a_folder, ["could not save the window as {tmp}"]),
    ("tracer_demo.py", wave_picture_in_the_way, ["could not save the window as {tmp}/wave-monitor.png"]),
    ("demo.py", demo_output_is_a_file, ["demo failed: cannot use {tmp}/demo-output as the output folder"]),
    ("demo.py", live_plot_record_unwritable,
     ["live plotter: could not write {tmp}/missing/record.json.scope",
      "demo failed: the live plotter failed"]),
    ("archivist_view.py", browser_picture_in_the_way, ["could not save the window picture as {tmp}/w.png"]),
], ids=["multi-plot", "live plotter", "wave monitor", "demo folder", "demo live plot", "browser"])
def test_an_example_that_cannot_save_says_so_and_fails(tmp_path, name, setup, messages):
    out = run_example(name, *setup(tmp_path))
    assert out.returncode != 0
    for message in messages:
        assert message.format(tmp=tmp_path) in out.stderr
    assert "saved" not in out.stdout
