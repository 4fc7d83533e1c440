"""Small C libraries that a test preloads into its child processes (LD_PRELOAD) to play a system that behaves
otherwise: each `<name>.c` of this folder is built with the system's C compiler into the test's own folder."""
import os
import shutil
import subprocess

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))


def build_shim(name, folder):
    """The path of the shared library built from `<name>.c` of this folder into `folder`; skips the test where
    no C compiler is found."""
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        pytest.skip("no C compiler to build %s.c, which the test preloads" % name)
    built = os.path.join(str(folder), name + ".so")
    done = subprocess.run([cc, "-shared", "-fPIC", "-O2", "-Wall", "-Werror", "-o", built,
                           os.path.join(HERE, name + ".c"), "-ldl"], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return built


def preloaded(env, *libraries):
    """`env` (a dict) with `libraries` preloaded into the processes started with it."""
    env = dict(env)
    env["LD_PRELOAD"] = ":".join(list(libraries) + ([env["LD_PRELOAD"]] if env.get("LD_PRELOAD") else []))
    return env
