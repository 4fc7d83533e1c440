"""A second process that keeps a data file open, for the tests of files in use.

Modes "r", "r+", "a": h5py holds the file open (with its default locking), as a notebook does.
Mode "lock": the process holds the write lock on the file that a writer of this package holds while it
writes (an open-file-description lock over the whole file, on a descriptor open for writing), as a writer
of another user who may write the file would.
Mode "rdlock": the process holds an fcntl read lock over the whole file, on a descriptor open for reading
only (opened here and passed on), as anyone who may read the file can; with `user`, that process runs as
that other user (root only, through setpriv).
Mode "flock": the process holds HDF5's own lock of the file whole (flock LOCK_EX), as a writer on the
HDF5 library does, on a descriptor open for reading only (opened here and passed on), as anyone who may
read the file can; `user` as for "rdlock".

Test folders take the `hold` fixture by importing it into their conftest."""
import os
import pwd
import selectors
import shutil
import subprocess
import sys
import textwrap

import pytest

HOLDER = textwrap.dedent(
    """
    import fcntl, os, struct, sys
    if sys.argv[2] == "lock":
        f = open(sys.argv[1], "r+b")
        fcntl.fcntl(f, fcntl.F_OFD_SETLK, struct.pack("hhqqi4x", fcntl.F_WRLCK, 0, 0, 0, 0))
    elif sys.argv[2] == "rdlock":
        f = os.fdopen(int(sys.argv[1]), "rb")
        fcntl.lockf(f, fcntl.LOCK_SH)
    elif sys.argv[2] == "flock":
        f = os.fdopen(int(sys.argv[1]), "rb")
        fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
    else:
        import h5py
        f = h5py.File(sys.argv[1], sys.argv[2])
    print("held", flush=True)
    sys.stdin.read()
    f.close()
    """
)


def another_user():
    """The user that plays another local user: `nobody`, where the tests run as root and setpriv is there."""
    if os.geteuid() != 0 or shutil.which("setpriv") is None:
        pytest.skip("another user's locks are played only where the tests run as root, with setpriv")
    try:
        return pwd.getpwnam("nobody")
    except KeyError:
        pytest.skip("no unprivileged user to play another user")


class Holder:
    """A second process that keeps a file open (or locked) until released."""

    def __init__(self, path, mode, timeout=20.0, user=None):
        command, fds = [sys.executable, "-c", HOLDER, str(path), mode], ()
        if mode in ("rdlock", "flock"):
            fd = os.open(path, os.O_RDONLY)
            command[3], fds = str(fd), (fd,)
        if user is not None:
            command = ["setpriv", "--reuid=%d" % user.pw_uid, "--regid=%d" % user.pw_gid, "--clear-groups",
                       "/usr/bin/python3"] + command[1:]
        try:
            self.proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                         stderr=subprocess.PIPE, text=True, pass_fds=fds, cwd="/" if user else None)
        finally:
            for fd in fds:
                os.close(fd)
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

    def start(path, mode="r", user=None):
        h = Holder(path, mode, user=user)
        holders.append(h)
        return h

    yield start
    for h in holders:
        h.release()


def lock_folder():
    """The folder of data-file locks, which holds a run's second hold of its folder (and the journals older
    builds kept there): below the home folder the account database gives, whatever the environment says."""
    return os.path.join(pwd.getpwuid(os.geteuid()).pw_dir, ".cache", "vexil", "run-holds")


def journal_of(fn):
    """The rollback journal of the data file `fn`: a hidden file beside it, named after it."""
    folder, name = os.path.split(fn)
    return os.path.join(folder, "." + name + ".journal")


def journal_spent(fn):
    """Whether the journal of `fn` holds nothing: absent, or emptied to length 0 (it stays beside its file once
    made)."""
    try:
        return os.path.getsize(journal_of(fn)) == 0
    except FileNotFoundError:
        return True


def left_in(folder):
    """The names in `folder`, sorted, but for journals that hold nothing (which stay beside their files)."""
    return sorted(n for n in os.listdir(folder)
                  if not (n.startswith(".") and n.endswith(".journal")
                          and os.path.getsize(os.path.join(folder, n)) == 0))


def old_journal_of(fn):
    """Where older builds kept the journal of `fn`: named by its device and inode in the folder of data-file
    locks."""
    st = os.stat(fn)
    return os.path.join(lock_folder(), "file-%d-%d" % (st.st_dev, st.st_ino))
