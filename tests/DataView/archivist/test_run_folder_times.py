"""Opening a run stores its code back into its data file, in place, through the journal that the run's own writes
left beside the file: no folder changes, so the run folders keep the times by which the browser lists them newest
first. A new file in a run folder still changes its times: nothing puts them back."""
import os
import subprocess

from Vexil.Utils import hdfio


def times(folder):
    st = os.stat(folder)
    return st.st_mtime_ns, st.st_ctime_ns


def test_opening_a_run_changes_no_folder(browser, tree, kit):
    run = tree / "run_old"
    fn = str(run / "DATA.hdf5")
    an_hour_ago = os.stat(fn).st_mtime_ns - 3600 * 10**9
    os.utime(fn, ns=(an_hour_ago, an_hour_ago))
    entries = sorted(os.listdir(run))
    before = {folder: times(folder) for folder in (tree, run)}
    kit.open_run(browser, "run_old")
    assert os.stat(fn).st_mtime_ns != an_hour_ago  # the code was stored
    assert hdfio.get_attr(fn, "FREE_CODE", None) == "plt.plot([1, 2, 3])\n"
    # (a folder whose entries changed and whose modification time was put back shows it in its change time)
    assert {folder: times(folder) for folder in (tree, run)} == before
    assert sorted(os.listdir(run)) == entries

    subprocess.run(["touch", str(run / "notes.txt")], check=True, timeout=60)
    touched = times(run)
    assert touched[0] != before[run][0]
    kit.open_run(browser, "run_new")
    kit.open_run(browser, "run_old")
    assert times(run) == touched
