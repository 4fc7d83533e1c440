"""Processes of the examples as the tests see them: started as typed in the
repository's root, their descendants, and whether those have ended."""
import contextlib
import os
import signal
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PYTHON = ".venv/bin/python" if os.path.exists(os.path.join(ROOT, ".venv/bin/python")) else sys.executable


def headless_env():
    """The environment of a machine without a display, where no Qt platform was chosen."""
    return {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}


def start(script, *args, **kw):
    """`.venv/bin/python <script> <args>` in the repository's root, in a session of its
    own (its process group is what a terminal's Ctrl+C reaches)."""
    kw.setdefault("env", headless_env())
    return subprocess.Popen([PYTHON, script, *map(str, args)], cwd=ROOT, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, start_new_session=True, **kw)


def running(pid):
    """True while `pid` runs (a zombie has ended: only its parent's wait is missing)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, ProcessLookupError):
        return False


def children(pid):
    out = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                        out.append(int(entry))
            except (FileNotFoundError, ProcessLookupError, IndexError):
                pass
    return out


def descendants(pid):
    found, todo = [], [pid]
    while todo:
        for child in children(todo.pop()):
            found.append(child)
            todo.append(child)
    return found


def wait_until(cond, limit, what):
    deadline = time.monotonic() + limit
    while not cond():
        if time.monotonic() > deadline:
            raise AssertionError("gave up waiting %g s for %s" % (limit, what))
        time.sleep(0.05)


def all_ended(pids, limit):
    """The pids of `pids` still running `limit` s later (an empty list when all ended)."""
    deadline = time.monotonic() + limit
    while any(running(p) for p in pids) and time.monotonic() < deadline:
        time.sleep(0.05)
    return [p for p in pids if running(p)]


@contextlib.contextmanager
def cleaned_up(proc):
    """Whatever the test finds, `proc` and every descendant it had are gone afterwards."""
    seen = set()
    try:
        yield seen
    finally:
        seen.update(descendants(proc.pid))
        if proc.poll() is None:
            proc.kill()
        for pid in seen:  # they hold the output pipes open
            if running(pid):
                with contextlib.suppress(ProcessLookupError):
                    os.kill(pid, signal.SIGKILL)
        proc.communicate(timeout=30)
