"""Blocks that are not the effective user's alone: anyone may create names in
/dev/shm, so a block planted by another user, or one that others may open, is
neither read nor written, and the writer leaves it exactly as it found it."""
import os
import pwd
import subprocess
import sys
import uuid

import pytest

import Hollo.nb_context as nb

PLANT = """
import os, struct, sys
path, mode, n = sys.argv[1], int(sys.argv[2], 8), int(sys.argv[3])
fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_EXCL, mode)
os.fchmod(fd, mode)  # whatever the umask
head = b"HOLLONB\\0" + struct.pack("=IIQQ", 1, 64, n, 2) + bytes(32)
os.write(fd, head + bytes(range(256)) * (40 * n // 256) + bytes(40 * n % 256))
os.close(fd)
"""

# What a user who meets the block does with it, run as that user. The module is
# imported before the user changes: the build may lie in a folder only its owner can read.
MEET = """
import os, sys, Hollo.nb_context as nb
os.setgroups([])
os.setgid(int(sys.argv[3]))
os.setuid(int(sys.argv[2]))
for call in (lambda: nb.write(sys.argv[1], [1.0] * 4, [1j] * 4, [2j] * 4), lambda: nb.BuiltinMemAccess.acc(sys.argv[1]),
             lambda: nb.remove(sys.argv[1])):
    try:
        call()
        print("accepted")
    except Exception as e:
        print(type(e).__name__, e)
"""


def user(name):
    if os.geteuid() != 0:
        pytest.skip("only root can act as another user here")
    try:
        return pwd.getpwnam(name)
    except KeyError:
        pytest.skip("no user " + name)


def as_user(name, *cmd):
    u = user(name)
    return subprocess.run(["setpriv", "--reuid=%d" % u.pw_uid, "--regid=%d" % u.pw_gid, "--clear-groups", *cmd],
                          capture_output=True, text=True, timeout=60, check=True)


@pytest.fixture
def key():
    k = "test.foreign." + uuid.uuid4().hex
    yield k
    try:
        os.remove("/dev/shm/hollo_nb." + k)
    except FileNotFoundError:
        pass


def plant(key, planter, mode, n):
    path = "/dev/shm/hollo_nb." + key
    if planter is None:
        subprocess.run([sys.executable, "-c", PLANT, path, "%o" % mode, str(n)], check=True, timeout=60)
    else:
        as_user(planter, "/usr/bin/python3", "-c", PLANT, path, "%o" % mode, str(n))
    st = os.stat(path)
    assert (st.st_mode & 0o777) == mode
    with open(path, "rb") as f:
        return path, (st.st_ino, st.st_uid), f.read()


def owner_text(uid):
    return r"user %d \(%s\)" % (uid, pwd.getpwuid(uid).pw_name)


@pytest.mark.parametrize("planter, mode, n", [
    ("nobody", 0o666, 4),  # open to all, of the length the writer brings: it would be rewritten in place
    ("nobody", 0o666, 7),  # of another length: it would be unlinked and made anew
    ("nobody", 0o600, 4),  # closed to others, but root may open it all the same
    (None, 0o644, 4),      # the user's own, readable by everyone
    (None, 0o620, 4),      # the user's own, writable by the group
], ids=["other-0666", "other-0666-longer", "other-0600", "own-0644", "own-0620"])
def test_block_not_the_users_alone_is_refused_and_left_as_it_is(key, planter, mode, n):
    path, ident, data = plant(key, planter, mode, n)
    why = "shared-memory block '%s' (belongs to %s, not to you|can be used by others)" % (
        key.replace(".", r"\."), owner_text(ident[1]))
    with pytest.raises(PermissionError, match=why + ".*nothing written"):
        nb.write(key, [1.0] * 4, [1j] * 4, [2j] * 4)
    with pytest.raises(ValueError, match=why + ".*not read"):
        nb.BuiltinMemAccess.acc(key)
    if planter is not None:  # root could remove another user's block: it leaves it alone
        with pytest.raises(PermissionError, match="belongs to %s, not to you: not removed" % owner_text(ident[1])):
            nb.remove(key)
    st = os.stat(path)
    assert (st.st_ino, st.st_uid) == ident and (st.st_mode & 0o777) == mode
    with open(path, "rb") as f:
        assert f.read() == data


def test_block_another_user_cannot_open_is_named_with_its_owner(key):
    # Not root: the open itself is refused, and the owner is still named.
    path, ident, data = plant(key, "nobody", 0o600, 4)
    u = user("daemon")
    out = subprocess.run([sys.executable, "-c", MEET, key, str(u.pw_uid), str(u.pw_gid)], capture_output=True,
                         text=True, timeout=60, check=True).stdout.splitlines()
    why = "shared-memory block '%s' belongs to user %d (nobody), not to you" % (key, ident[1])
    assert out == ["PermissionError " + why + ": nothing written", "ValueError " + why + ": not read",
                   "PermissionError " + why + ": not removed"]
    with open(path, "rb") as f:
        assert f.read() == data



MKFIFO = "import os, sys; os.mkfifo(sys.argv[1], int(sys.argv[2], 8)); os.chmod(sys.argv[1], int(sys.argv[2], 8))"

# A reader in a process of its own, so that a read that waits for ever fails
# the test at the time-out instead of holding up the suite.
READ = """
import sys, Hollo.nb_context as nb
try:
    nb.BuiltinMemAccess.acc(sys.argv[1])
    print("accepted")
except Exception as e:
    print(type(e).__name__, e)
"""

# The wave monitor meets the planted name in its timer, then gets a trace.
MONITOR = """
import os, queue, sys
os.environ["QT_QPA_PLATFORM"] = "offscreen"
import numpy as np
from PyQt5 import QtCore, QtWidgets
import Vexil.Utils.tracer as tr
app = QtWidgets.QApplication([])
wt = tr.WaveTrace()
fifo = queue.Queue()
fifo.put(tr.LI(sys.argv[1], {"N": 4, "disp": ["WR"]}))
fifo.put(["after", 0, [np.arange(4.0), np.arange(4.0)]])
QtCore.QTimer.singleShot(1000, lambda: wt.canvas.close())
wt.run(fifo)
print(sorted(wt.pool))
"""


def test_fifo_at_a_blocks_name_is_refused_without_waiting(key):
    path = "/dev/shm/hollo_nb." + key
    as_user("nobody", "/usr/bin/python3", "-c", MKFIFO, path, "666")
    owner = pwd.getpwnam("nobody").pw_uid
    why = "shared-memory block '%s' belongs to user %d (nobody), not to you" % (key, owner)
    read = subprocess.run([sys.executable, "-c", READ, key], capture_output=True, text=True, timeout=20)
    assert read.stdout.splitlines() == ["ValueError " + why + ": not read"], read.stderr
    # Another user who meets it, neither root nor its owner.
    u = user("daemon")
    out = subprocess.run([sys.executable, "-c", MEET, key, str(u.pw_uid), str(u.pw_gid)], capture_output=True,
                         text=True, timeout=20, check=True).stdout.splitlines()
    assert out == ["PermissionError " + why + ": nothing written", "ValueError " + why + ": not read",
                   "PermissionError " + why + ": not removed"]
    # The wave monitor prints the refusal and goes on with what follows.
    mon = subprocess.run([sys.executable, "-c", MONITOR, key], capture_output=True, text=True, timeout=60)
    assert mon.returncode == 0 and mon.stdout.splitlines() == ["['after']"], mon.stderr
    assert "ValueError: " + why + ": not read" in mon.stderr
    assert os.path.exists(path)  # left as it is


def test_own_fifo_at_a_blocks_name_is_not_read(key):
    user("nobody")  # as root only: the FIFO is made where others could
    path = "/dev/shm/hollo_nb." + key
    subprocess.run([sys.executable, "-c", MKFIFO, path, "600"], check=True, timeout=20)
    read = subprocess.run([sys.executable, "-c", READ, key], capture_output=True, text=True, timeout=20)
    me = pwd.getpwuid(os.geteuid())
    assert read.stdout.splitlines() == [
        "ValueError shared-memory block '%s' of user %d (%s) is not a regular file: not read"
        % (key, me.pw_uid, me.pw_name)], read.stderr


LINK = "import os, sys; os.symlink(sys.argv[1], sys.argv[2])"


@pytest.mark.parametrize("planter", ["nobody", None], ids=["link of another user", "own link"])
def test_link_at_a_blocks_name_is_refused_and_never_followed(planter, key):
    user("nobody")  # as root only: the link is made where others could
    other = key + ".target"  # a block of the user's own that the link leads to
    nb.write(other, [1.0] * 4, [1j] * 4, [2j] * 4)
    target = "/dev/shm/hollo_nb." + other
    try:
        with open(target, "rb") as f:
            before = f.read()
        path = "/dev/shm/hollo_nb." + key
        if planter is None:
            os.symlink(target, path)
        else:
            as_user(planter, "/usr/bin/python3", "-c", LINK, target, path)
        owner = os.lstat(path).st_uid
        block = "shared-memory block '%s'" % key.replace(".", r"\.")
        why = block + (" belongs to %s, not to you" if planter else " of %s is a link, not a regular file") % (
            owner_text(owner))
        with pytest.raises(ValueError, match="^" + why + ": not read$"):
            nb.BuiltinMemAccess.acc(key)
        with pytest.raises(PermissionError, match="^" + why + ": nothing written$"):
            nb.write(key, [5.0] * 4, [5j] * 4, [5j] * 4)
        if planter is not None:
            with pytest.raises(PermissionError, match="^" + why + ": not removed$"):
                nb.remove(key)
        assert os.path.islink(path)  # left as it is, and so is what it leads to
        with open(target, "rb") as f:
            assert f.read() == before
        if planter is None:  # the user's own link: removed itself, never what it leads to
            nb.remove(key)
            assert not os.path.lexists(path) and os.path.exists(target)
    finally:
        os.remove(target)
