"""A second process that keeps a data file open, for the tests of files in use.

Modes "r", "r+", "a": h5py holds the file open (with its default locking), as a notebook does.
Mode "lock": the process holds the write lock that a writer of this package holds while it writes
(an open-file-description lock over the whole file, on a descriptor open for writing).

Test folders take the `hold` fixture by importing it into their conftest."""
import selectors
import subprocess
import sys
import textwrap

import pytest

HOLDER = textwrap.dedent(
    """
    import fcntl, struct, sys
    if sys.argv[2] == "lock":
        f = open(sys.argv[1], "r+b")
        fcntl.fcntl(f, fcntl.F_OFD_SETLK, struct.pack("hhqqi4x", fcntl.F_WRLCK, 0, 0, 0, 0))
    else:
        import h5py
        f = h5py.File(sys.argv[1], sys.argv[2])
    print("held", flush=True)
    sys.stdin.read()
    f.close()
    """
)


class Holder:
    """A second process that keeps a file open with h5py until released."""

    def __init__(self, path, mode, timeout=20.0):
        self.proc = subprocess.Popen([sys.executable, "-c", HOLDER, str(path), mode], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        sel = selectors.DefaultSelector()
        sel.register(self.proc.stdout, selectors.EVENT_READ)
        ready = sel.select(timeout)
        sel.close()
        line = self.proc.stdout.readline() if ready else ""
        if line.strip() != "held":
            self.release()
            raise RuntimeError("the holder did not open the file: " + self.proc.stderr.read())

    def release(self, timeout=20.0):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout)


@pytest.fixture
def hold():
    holders = []

    def start(path, mode="r"):
        h = Holder(path, mode)
        holders.append(h)
        return h

    yield start
    for h in holders:
        h.release()
