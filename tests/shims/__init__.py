"""Small LD_PRELOAD libraries that make a call of the C library answer as a test needs it to (an account database
that fails, ...). Each is a C file of this folder, `<name>.c`, that says what it does and which environment
variables steer it; `build_shim(name, folder)` builds it with the system's C compiler, and a test that needs one
skips where there is none. A process started with LD_PRELOAD set to the library's path gets it."""
import os
import pathlib
import shutil
import subprocess

import pytest

SOURCES = os.path.dirname(os.path.abspath(__file__))


def build_shim(name, folder):
    """The shim `name` built into `folder` (`<folder>/<name>.so`, readable by every user, so that a process of
    another user can load it where it can reach `folder`): its path."""
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler to build the %s shim" % name)
    library = pathlib.Path(folder) / (name + ".so")
    p = subprocess.run([compiler, "-shared", "-fPIC", "-Wall", "-o", str(library), os.path.join(SOURCES, name + ".c"),
                        "-ldl"], capture_output=True, text=True)
    assert p.returncode == 0, "the %s shim was not built: %s" % (name, p.stderr)
    os.chmod(library, 0o755)
    return library


def preloaded(env, *libraries):
    """`env` (a dict) with `libraries` preloaded into the processes started with it."""
    env = dict(env)
    before = [env["LD_PRELOAD"]] if env.get("LD_PRELOAD") else []
    env["LD_PRELOAD"] = ":".join([str(lib) for lib in libraries] + before)
    return env
