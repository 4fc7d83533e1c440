"""Every viewer ends as a Python program ends: Ctrl+C (SIGINT) while its event
loop waits, or a KeyboardInterrupt / SystemExit raised in one of its Qt
callbacks, ends the loop, and the exception leaves the call that ran the loop
(`app.exec_()` or `run(fifo_)`), so the process ends with the usual status."""
import os
import select
import signal
import subprocess
import sys
import textwrap
import time

import pytest

PRELUDE = textwrap.dedent("""
    import os, sys
    os.environ["QT_QPA_PLATFORM"] = "offscreen"
    from PyQt5 import QtCore, QtWidgets
    app = QtWidgets.QApplication([])

    class Feed:
        # An empty queue; after `arm()` its next look raises what sys.argv[1] names.
        armed = False
        def arm(self): Feed.armed = True
        def empty(self):
            if Feed.armed:
                Feed.armed = False
                raise {"exit": SystemExit(7), "interrupt": KeyboardInterrupt()}[sys.argv[1]]
            return True
        def get(self): raise AssertionError("nothing to get")

    feed = Feed()
    def ready():
        print("READY", flush=True)
        if sys.argv[1] != "signal":
            QtCore.QTimer.singleShot(300, feed.arm)
    QtCore.QTimer.singleShot(0, ready)
""")

# Each viewer as a script runs it: its own loop, or the application's.
VIEWERS = {
    "multi-plot": """
        from Vexil.Utils.multigrapher.gridwin import MainWindow
        w = MainWindow()
        w.init_boxstore(feed)
        w.show()
        app.exec_()
    """,
    "live plotter": """
        from Vexil.Utils.livescope import RTP
        RTP("title").run(feed)
    """,
    "wave monitor": """
        from Vexil.Utils.tracer import WaveTrace
        WaveTrace().run(feed)
    """,
    "record browser": """
        from Vexil.DataView.archivist import Archivist
        w = Archivist()
        w.show()
        app.exec_()
    """,
}


def start(viewer, how, cwd):
    script = PRELUDE + textwrap.dedent(VIEWERS[viewer]) + "\nprint('LOOP RETURNED', flush=True)\n"
    proc = subprocess.Popen([sys.executable, "-c", script, how], cwd=cwd, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    # Read from the pipe itself, not through the text reader: a line the reader has taken into its buffer
    # (printed in the same write as the lines before it) would never wake select() again.
    fd, seen, deadline = proc.stdout.fileno(), b"\n", time.monotonic() + 60
    while b"\nREADY\n" not in seen and select.select([fd], [], [], max(0, deadline - time.monotonic()))[0]:
        chunk = os.read(fd, 65536)
        if not chunk:
            break
        seen += chunk
    if b"\nREADY\n" not in seen:
        proc.kill()
        pytest.fail("the viewer did not start: %s" % proc.communicate(timeout=30)[1][-3000:])
    return proc


def finish(proc, limit):
    """(status, stdout, stderr, seconds) of a process that must end by itself within `limit` s."""
    t0 = time.monotonic()
    try:
        out, err = proc.communicate(timeout=limit)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
        pytest.fail("still running %g s later; stderr: %s" % (limit, err[-3000:]))
    return proc.returncode, out, err, time.monotonic() - t0


@pytest.mark.parametrize("viewer", VIEWERS)
def test_sigint_ends_the_viewer(viewer, tmp_path):
    proc = start(viewer, "signal", tmp_path)
    time.sleep(0.5)  # the loop waits
    proc.send_signal(signal.SIGINT)
    status, out, err, took = finish(proc, 10)
    assert status == -signal.SIGINT, err[-3000:]  # what Python does on an uncaught KeyboardInterrupt
    assert took < 3
    # Raised once, from the call that ran the loop, and not printed as a failure of a callback.
    assert err.count("KeyboardInterrupt") == 1 and err.count("Traceback") == 1, err
    assert "LOOP RETURNED" not in out


@pytest.mark.parametrize("viewer", [v for v in VIEWERS if v != "record browser"])  # the browser reads no queue
@pytest.mark.parametrize("how, status, last_line", [
    ("exit", 7, None),
    ("interrupt", -signal.SIGINT, "KeyboardInterrupt"),
])
def test_exit_raised_in_a_callback_ends_the_viewer(viewer, how, status, last_line, tmp_path):
    proc = start(viewer, how, tmp_path)
    got, out, err, took = finish(proc, 10)
    assert got == status, err[-3000:]
    assert "LOOP RETURNED" not in out
    if last_line is None:
        assert "Traceback" not in err, err
    else:
        assert err.rstrip().splitlines()[-1] == last_line and err.count("Traceback") == 1, err
