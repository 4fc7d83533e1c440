"""How the examples' processes start and end.

- `offscreen_without_display()`: with no display to draw on, Qt draws off
  screen, so an example run on a headless machine saves its pictures instead
  of aborting. Call it before Qt is imported; child processes inherit it.
- `exit_on_sigterm()` in a child that has something to clean up on its way
  out.
- `start_child(proc, started)` in the parent and `as_child()` first thing in the
  child: the child ends as soon as the process that started it is gone,
  however it went (an error, a Qt abort, SIGTERM, SIGKILL), instead of staying
  up for ever; and Ctrl+C, which a terminal sends to every process of the
  command, is the parent's to handle: it ends its children itself.
- `Children`: `start` each child through it and `end` them all on the way
  out, whichever way that is.
"""
import ctypes
import multiprocessing as mp
import multiprocessing.connection
import os
import signal
import sys
import threading
import time

PR_SET_PDEATHSIG = 1  # from <linux/prctl.h>


def offscreen_without_display():
    if not (os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY")):
        os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")


def end_with_parent(sig=signal.SIGTERM):
    """Call first thing in a child started by multiprocessing: the child gets
    `sig` when its parent ends. On Linux the kernel sends it; elsewhere a
    thread watches the parent's end of the pipe that multiprocessing keeps."""
    parent = mp.parent_process()
    if parent is None:
        return  # not a child of a multiprocessing parent
    if sys.platform.startswith("linux"):
        libc = ctypes.CDLL(None, use_errno=True)
        if libc.prctl(PR_SET_PDEATHSIG, int(sig), 0, 0, 0) != 0:
            err = ctypes.get_errno()
            raise OSError(err, "prctl(PR_SET_PDEATHSIG): " + os.strerror(err))
        if os.getppid() != parent.pid:  # the parent went before the request was made
            os.kill(os.getpid(), sig)
        return

    def watch():
        multiprocessing.connection.wait([parent.sentinel])
        os.kill(os.getpid(), sig)

    threading.Thread(target=watch, name="end-with-parent", daemon=True).start()


def exit_on_sigterm(status=128 + signal.SIGTERM):
    """In a child: SIGTERM (from the parent, or sent when the parent is gone)
    raises SystemExit(status), so `finally` blocks and `with` exits run. Only
    the first one does: a second SIGTERM never cuts that clean-up short."""
    def end(signum, frame):
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        sys.exit(status)

    signal.signal(signal.SIGTERM, end)


def start_child(proc, started=None):
    """proc.start(), the child holding Ctrl+C back until as_child() ignores it.
    A Ctrl+C meanwhile reaches this process once it is let through again: by
    then `proc` is in the list `started` (when given), so the caller that ends
    the children it started ends this one too."""
    if not hasattr(signal, "pthread_sigmask"):
        proc.start()
        if started is not None:
            started.append(proc)
        return proc
    # The helper process of multiprocessing, started by the first child of a
    # spawning context, lets Ctrl+C through when it has started: start it now.
    from multiprocessing import resource_tracker
    resource_tracker.ensure_running()
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
    try:
        proc.start()
        if started is not None:
            started.append(proc)
    finally:
        signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})
    return proc


def as_child():
    """First call in a child process started with start_child()."""
    end_with_parent()
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    if hasattr(signal, "pthread_sigmask"):
        signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})


class Children:
    """The child processes a script started with `start`. `end` gives them
    `wait` seconds to end by themselves (told by the script's own means), then
    ends the rest: SIGTERM, and SIGKILL after `limit` seconds."""

    def __init__(self):
        self.procs = []

    def start(self, proc):
        return start_child(proc, self.procs)  # the child calls as_child()

    def end(self, wait=0.0, limit=30.0):
        deadline = time.monotonic() + wait
        for proc in self.procs:
            proc.join(max(0.0, deadline - time.monotonic()))
        for proc in self.procs:
            if proc.is_alive():
                proc.terminate()
        deadline = time.monotonic() + limit
        for proc in self.procs:
            proc.join(max(0.0, deadline - time.monotonic()))
            if proc.is_alive():
                proc.kill()
                proc.join()
