"""Small libraries put before the system's (LD_PRELOAD) to play a failure of the system in a child process: each
`<name>.c` here is built once per test into a shared library."""
import os
import shutil
import subprocess

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))


def build_shim(name, tmp_path):
    """The shared library built from `<name>.c` into `tmp_path`: its path (skips where no C compiler is)."""
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler here to build the shim %s" % name)
    out = os.path.join(str(tmp_path), name + ".so")
    if not os.path.exists(out):
        subprocess.run([compiler, "-shared", "-fPIC", "-O1", "-o", out, os.path.join(HERE, name + ".c")],
                       check=True, capture_output=True, timeout=120)
    return out
