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


@pytest.mark.parametrize("name, message", [
    ("multiplot_feed.py", "could not save the window as"),
    ("livescope_sweep.py", "could not save the window as"),
])
def test_a_folder_given_as_the_picture(tmp_path, name, message):
    out = run_example(name, tmp_path)  # a folder where the picture should go
    assert out.returncode != 0
    assert message + " " + str(tmp_path) in out.stderr
    assert "saved" not in out.stdout


def test_wave_monitor_demo_picture_in_the_way(tmp_path):
    (tmp_path / "wave-monitor.png").mkdir()
    out = run_example("tracer_demo.py", tmp_path)
    assert out.returncode != 0
    assert "could not save the window as " + str(tmp_path / "wave-monitor.png") in out.stderr


@pytest.mark.parametrize("setup, args, messages", [
    (lambda out: out.write_text("not a folder"), [], ["demo failed: cannot use {out} as the output folder"]),
    # What the live plotter saves goes through the same checks as its picture.
    (lambda out: None, ["--record", "{out}/missing/record.json"],
     ["live plotter: could not write {out}/missing/record.json.scope", "demo failed: the live plotter failed"]),
])
def test_demo_says_when_it_cannot_save(tmp_path, setup, args, messages):
    out = tmp_path / "demo-output"
    setup(out)
    res = run_example("demo.py", out, "--short", "--without", "browser", *[a.format(out=out) for a in args])
    assert res.returncode != 0
    for message in messages:
        assert message.format(out=out) in res.stderr
