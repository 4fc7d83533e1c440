"""tests/as_lab_user.sh, started by root from a checkout of another user's: its checks pass first, and only then
is the user made."""
import os
import shutil
import subprocess

import pytest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "as_lab_user.sh")

# Stand-ins first on PATH: `id` says labtester is not there yet; `useradd` notes its call and stops the script
# there, so that nothing is made and no suite runs.
STUBS = {
    "id": '[ "$#" = 2 ] && [ "$2" = labtester ] && exit 1\nexec /usr/bin/id "$@"\n',
    "useradd": 'echo "useradd $*" >> "$STUB_LOG"\nexit 1\n',
}


@pytest.mark.parametrize("checkout", [True, False], ids=["a checkout of another user's", "no checkout"])
def test_the_lab_user_is_made_only_once_the_checkout_passed_its_checks(checkout, tmp_path):
    if os.geteuid() != 0:
        pytest.skip("the script runs as root only, and only root gives a checkout to another user")
    if shutil.which("git") is None:
        pytest.skip("no git here")
    top = tmp_path / "vexil"
    (top / "tests").mkdir(parents=True)
    shutil.copy(SCRIPT, top / "tests")
    if checkout:
        subprocess.run(["git", "init", "-q", str(top)], check=True)
    for folder, _, files in os.walk(top):  # as a lab user's clone: another user's, git's own files too
        for path in [folder] + [os.path.join(folder, f) for f in files]:
            os.chown(path, 65534, 65534, follow_symlinks=False)
    stubs = tmp_path / "stubs"
    stubs.mkdir()
    for name, text in STUBS.items():
        (stubs / name).write_text("#!/bin/sh\n" + text)
        (stubs / name).chmod(0o755)
    log = tmp_path / "calls"
    env = {"PATH": "%s:/usr/sbin:/usr/bin:/sbin:/bin" % stubs, "HOME": str(tmp_path), "STUB_LOG": str(log),
           "GIT_CEILING_DIRECTORIES": str(tmp_path)}
    done = subprocess.run(["bash", str(top / "tests" / "as_lab_user.sh")], env=env, capture_output=True, text=True,
                          timeout=60)
    calls = log.read_text().splitlines() if log.exists() else []
    assert done.returncode != 0  # stopped by the stand-in useradd, or by git
    if checkout:
        assert "dubious ownership" not in done.stderr
        assert calls == ["useradd --create-home --user-group --shell /bin/bash labtester"], done.stderr
    else:
        assert "not a git repository" in done.stderr and calls == []
