import subprocess
import sys


def run(code):
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)


def test_import_binds_its_modules_and_sets_spawn():
    r = run("import multiprocessing as mp, numpy, zmq, os\n"
            "import Vexil.Base.servers as sv, Vexil.Utils.common as cm, Vexil.Utils.treetext as tt\n"
            "assert sv.cm is cm and sv.treetext is tt and sv.zmq is zmq and sv.np is numpy and sv.os is os\n"
            "print(mp.get_start_method(allow_none=True))")
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "spawn"


def test_import_keeps_a_start_method_fixed_before():
    r = run("import multiprocessing as mp\nmp.set_start_method('forkserver')\n"
            "import Vexil.Base.servers\nprint(mp.get_start_method())")
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "forkserver"


def test_daemon_server_thread_does_not_crash_the_exit():
    # The loop waits with the GIL released; the interpreter may shut down under it.
    r = run("import threading, socket, time, Vexil.Base.servers as sv\n"
            "s = socket.socket(); s.bind(('127.0.0.1', 0)); port = s.getsockname()[1]; s.close()\n"
            "r = sv.ServerRoot(port)\n"
            "threading.Thread(target=r.main, daemon=True).start()\ntime.sleep(0.3)\nprint('bye')")
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines()[-1] == "bye"
