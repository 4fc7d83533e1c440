"""A killed write's journal lies beside its data file, so whoever opens the file next finds it: the same user in
any environment, root with the user's HOME, another user who may only read the file, a process whose account
look-up fails, and any of them after the disk came back under another device number. Each reads the file as it
was before the write, and the next write rolls it back first."""
import os
import shutil
import subprocess
import sys

import pytest

from Vexil.Utils import hdfio

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import journal_file  # noqa: E402
import replacing  # noqa: E402
from file_holders import another_user, journal_of, journal_spent  # noqa: E402
from lab_users import _reachable_build  # noqa: E402
from shims import build_shim, preloaded  # noqa: E402

CALL = "vol_write of a new log, 12 runs"

# The names a data file holds, printed by a reader of it in a process of its own.
READER = "import sys\nfrom Vexil.Utils import hdfio\nprint(sorted(hdfio.load(sys.argv[1])))"


def make_hot(fn, cut_short):
    """A write of `fn` killed at its last file write (its journal hot), and, with `cut_short`, a roll-back of it
    killed as the first old bytes went back (its journal "rolling back"). What the file held before."""
    replacing.CALLS[CALL][0](fn)
    before = replacing.on_file(fn)
    probe = fn + ".probe"
    shutil.copyfile(fn, probe)
    n = replacing.writes_of(probe, CALL)
    os.remove(probe)
    replacing.killed_at_last_write(fn, CALL, n)
    if cut_short:
        done = subprocess.run(["strace", "-f", "-o", "/dev/null", "-e", "trace=pwrite64",
                               "-e", "inject=pwrite64:signal=KILL:when=2", sys.executable, "-c", READER, fn],
                              capture_output=True, text=True, timeout=120)
        assert done.returncode < 0, done.stderr
    state = journal_file.read(journal_of(fn))["state"]
    assert state == (journal_file.ROLLING_BACK if cut_short else journal_file.ACTIVE)
    return before


def read_elsewhere(fn, env=None, user=None, preload=None):
    """The names `fn` holds as a reader in a process of its own sees them: with `env` as its whole environment,
    as `user` (root only), or with the library `preload` put before the system's."""
    env = dict(os.environ if env is None else env)
    cmd = [sys.executable, "-c", READER, fn]
    if user is not None:
        interpreter, build = _reachable_build()
        env = {"PATH": "/usr/bin:/bin", "HOME": "/nonexistent", "PYTHONPATH": build}
        cmd = ["setpriv", "--reuid=%d" % user.pw_uid, "--regid=%d" % user.pw_gid, "--clear-groups", "--",
               interpreter, "-c", READER, fn]
    if preload:
        env["LD_PRELOAD"] = str(preload)
    done = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout


def same_user_elsewhere(fn, tmp_path):
    return read_elsewhere(fn, dict(os.environ, HOME=str(tmp_path / "home"), XDG_CACHE_HOME=str(tmp_path / "c")))


def same_user_env_i(fn, tmp_path):
    return read_elsewhere(fn, {"PATH": "/usr/bin:/bin"})


def account_look_up_failing(fn, tmp_path):
    os.environ["SHIM_GETPWUID_ERRNO"] = "5"  # EIO, as when the directory service is out of reach
    try:
        return read_elsewhere(fn, preload=build_shim("getpwuid_r_fails", tmp_path))
    finally:
        del os.environ["SHIM_GETPWUID_ERRNO"]


def root_with_the_users_home(fn, tmp_path):
    """The write was the user's (the file, its folder and its journal theirs); root opens it as `sudo` would."""
    user = another_user()
    for path in (os.path.dirname(fn), fn, journal_of(fn)):
        os.chown(path, user.pw_uid, user.pw_gid)
    return read_elsewhere(fn, dict(os.environ, HOME=user.pw_dir))


def another_user_who_may_only_read(fn, tmp_path):
    return read_elsewhere(fn, user=another_user())


OPENERS = {
    "the same user, another HOME and XDG_CACHE_HOME": (same_user_elsewhere, True),
    "the same user under env -i": (same_user_env_i, True),
    "the same user, the account look-up failing": (account_look_up_failing, True),
    "root with the user's HOME": (root_with_the_users_home, True),
    "another user who may only read the file": (another_user_who_may_only_read, False),
}


@pytest.fixture
def shared(shared_top):
    """A folder that other users can reach."""
    folder = shared_top / "runs"
    folder.mkdir()
    os.chmod(folder, 0o755)
    return folder


@pytest.mark.parametrize("cut_short", [False, True], ids=["killed at a write", "roll-back cut short"])
@pytest.mark.parametrize("opener, rolls_back", OPENERS.values(), ids=OPENERS.keys())
def test_whoever_opens_the_file_next_reads_it_as_before_and_the_next_write_rolls_it_back(
        shared, tmp_path, opener, rolls_back, cut_short):
    replacing.need_strace()
    fn = str(shared / "DATA.hdf5")
    before = make_hot(fn, cut_short)
    with open(fn, "rb") as f:
        kept = f.read()
    seen = opener(fn, tmp_path)
    assert "'LOG_11'" in seen and "'LOG_12'" not in seen
    with open(fn, "rb") as f:
        assert (f.read() != kept) == rolls_back  # a reader who may not write the journal reads through it
    hdfio.set_attr(fn, "NOTE", "after the kill")
    after = replacing.on_file(fn)
    assert after.pop("@NOTE") == "after the kill"
    assert after == {k: v for k, v in before.items() if k != "@NOTE"}
    assert journal_spent(fn)


@pytest.fixture
def loop_disk(tmp_path):
    """An ext4 image and a way to mount it at a folder, each time on a loop device of its own (so under another
    device number); all is unmounted and detached at the end (root only)."""
    if os.geteuid() != 0 or not shutil.which("losetup") or not shutil.which("mkfs.ext4"):
        pytest.skip("a disk image is mounted only where the tests run as root, with losetup and mkfs.ext4")
    image = tmp_path / "disk.img"
    with open(image, "wb") as f:
        f.truncate(64 << 20)
    subprocess.run(["mkfs.ext4", "-q", str(image)], check=True, capture_output=True)
    devices, mounted = [], []

    def mount(at):
        attached = subprocess.run(["losetup", "--show", "-f", str(image)], capture_output=True, text=True)
        if attached.returncode != 0:
            pytest.skip("no loop device here: " + attached.stderr.strip())
        devices.append(attached.stdout.strip())
        os.makedirs(at, exist_ok=True)
        if subprocess.run(["mount", devices[-1], str(at)], capture_output=True).returncode != 0:
            pytest.skip("a loop device cannot be mounted here")
        mounted.append(at)
        return os.stat(at).st_dev

    def unmount():
        subprocess.run(["umount", str(mounted.pop())], check=True)

    yield mount, unmount
    while mounted:
        unmount()
    for device in devices:
        subprocess.run(["losetup", "-d", device], capture_output=True)


@pytest.mark.parametrize("cut_short", [False, True], ids=["killed at a write", "roll-back cut short"])
def test_a_disk_back_under_another_device_number_keeps_its_journals(loop_disk, tmp_path, cut_short):
    """The disk is unmounted after the kill and comes back on another loop device: the next open still rolls the
    file back."""
    replacing.need_strace()
    mount, unmount = loop_disk
    first = mount(tmp_path / "mnt")
    before = make_hot(str(tmp_path / "mnt" / "DATA.hdf5"), cut_short)
    unmount()
    # The first device stays attached, so that the image comes back on another one.
    assert mount(tmp_path / "mnt") != first
    fn = str(tmp_path / "mnt" / "DATA.hdf5")
    seen = same_user_elsewhere(fn, tmp_path)
    assert "'LOG_11'" in seen and "'LOG_12'" not in seen
    assert replacing.on_file(fn) == before and journal_spent(fn)


def test_a_writer_that_cannot_tell_whether_an_older_journal_stands_does_not_write(tmp_path):
    """Where the account database cannot say where earlier versions kept journals, a writer refuses (a reader
    reads the file as it is, above)."""
    fn = str(tmp_path / "DATA.hdf5")
    replacing.runs(fn, 2)
    with open(fn, "rb") as f:
        kept = f.read()
    env = dict(preloaded(os.environ, build_shim("getpwuid_r_fails", tmp_path)), SHIM_GETPWUID_ERRNO="5")
    done = subprocess.run([sys.executable, "-c", "import sys\nfrom Vexil.Utils import hdfio\n"
                           "hdfio.set_attr(sys.argv[1], 'NOTE', 'x')", fn], env=env, capture_output=True, text=True,
                          timeout=120)
    assert done.returncode != 0 and "account database failed: Input/output error" in done.stderr, done.stderr
    with open(fn, "rb") as f:
        assert f.read() == kept
