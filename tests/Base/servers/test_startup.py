import subprocess
import sys


def run(code):
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)


def test_import_binds_its_modules():
    # The start method it chooses: tests/test_start_method.py.
    r = run("import numpy, zmq, os\n"
            "import Vexil.Base.servers as sv, Vexil.Utils.common as cm, Vexil.Utils.treetext as tt\n"
            "assert sv.cm is cm and sv.treetext is tt and sv.zmq is zmq and sv.np is numpy and sv.os is os\n"
            "print('bound')")
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "bound"


def test_daemon_server_thread_does_not_crash_the_exit():
    # The loop waits with the GIL released; the interpreter may shut down under it.
    r = run("import threading, socket, time, Vexil.Base.servers as sv\n"
            "s = socket.socket(); s.bind(('127.0.0.1', 0)); port = s.getsockname()[1]; s.close()\n"
            "r = sv.ServerRoot(port)\n"
            "threading.Thread(target=r.main, daemon=True).start()\ntime.sleep(0.3)\nprint('bye')")
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines()[-1] == "bye"
