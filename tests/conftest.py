import os
import pathlib
import shutil
import sys
import tempfile

import pytest

# Helper modules shared by tests in several folders (file_holders, storm, example_processes).
if os.path.dirname(__file__) not in sys.path:
    sys.path.append(os.path.dirname(__file__))

# Windows are drawn off screen in tests, with or without a display.
os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")


@pytest.fixture(autouse=True, scope="session")
def own_config_home(tmp_path_factory):
    """The signing key of stored code (under $XDG_CONFIG_HOME) and the lock files that hold run folders
    (under $XDG_CACHE_HOME) are made in folders of the tests, never in the user's own. The locks of data files
    live in the user's own folder of data-file locks whatever the environment says: what the tests' killed
    writers leave there that holds nothing (empty lock files nobody holds, copies of journals set aside),
    and what tests planted there as another user's or as a folder, goes at the end."""
    from file_holders import lock_folder
    locks = lock_folder()
    there = set(os.listdir(locks)) if os.path.isdir(locks) else set()
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("XDG_CONFIG_HOME", str(tmp_path_factory.mktemp("config")))
        mp.setenv("XDG_CACHE_HOME", str(tmp_path_factory.mktemp("cache")))
        yield
    import fcntl
    for name in set(os.listdir(locks) if os.path.isdir(locks) else []) - there:
        path = os.path.join(locks, name)
        try:
            st = os.lstat(path)
            if os.path.isdir(path) and not os.path.islink(path):
                os.rmdir(path)
                continue
            if name.endswith(".unmatched") or st.st_uid != os.geteuid():
                os.remove(path)
                continue
            fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                if os.fstat(fd).st_size == 0:
                    os.remove(path)
            finally:
                os.close(fd)
        except OSError:
            pass


@pytest.fixture
def shared_top():
    """A folder outside the test's private temporary folder, that another user can reach."""
    top = tempfile.mkdtemp(prefix="vexil_shared_")
    os.chmod(top, 0o755)
    yield pathlib.Path(top)
    shutil.rmtree(top, ignore_errors=True)
