"""The shared part of the viewers' hostile-input storms: each storm is a script
run in a process of its own with a time limit. `PRELUDE` gives the script an
offscreen QApplication, a seeded `rng`, the odd values `ODD` and a list-backed
`Feed`; the script prints one "RESULT <json>" line, which `run_storm` returns."""
import json
import subprocess
import sys
import textwrap

PRELUDE = textwrap.dedent(r"""
    import json, os, random, sys
    os.environ["QT_QPA_PLATFORM"] = "offscreen"
    import numpy as np
    from PyQt5 import QtCore, QtGui, QtWidgets
    from PyQt5.QtTest import QTest
    app = QtWidgets.QApplication([])
    Qt = QtCore.Qt

    SEED, COUNT, PNG = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    rng = random.Random(SEED)
    ODD = [None, float("nan"), float("inf"), -float("inf"), 1.79e308, -1.79e308, 5e-324, 1j,
           complex(float("nan"), 1), 2 ** 70, True, "x", "\udcff", b"\xff", [], [1, 2], {}, object()]

    class Feed:
        def __init__(self): self.items = []
        def empty(self): return not self.items
        def get(self): return self.items.pop(0)
""")


def run_storm(script, png, seed=2026, count=2500, returned=True):
    """Run PRELUDE + `script`; the process must end cleanly (and print "RUN
    RETURNED" when `returned`). Returns the last RESULT as a dict."""
    out = subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(script), str(seed), str(count), str(png)],
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr[-3000:]
    lines = [ln for ln in out.stdout.splitlines() if ln.startswith("RESULT ")]
    assert lines and (not returned or "RUN RETURNED" in out.stdout), out.stderr[-3000:]
    return json.loads(lines[-1][len("RESULT "):])
