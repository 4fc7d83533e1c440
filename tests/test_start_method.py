"""Importing a module that starts processes of its own chooses the "spawn"
start method, unless the script fixed one before: that one is kept."""
import os
import subprocess
import sys

import pytest

# (module, a name its start-up binds late, to show the import ran to the end)
MODULES = [("Vexil.Base.sweepcore", "Root"), ("Vexil.Base.servers", "ServerRoot"),
           ("Vexil.Utils.tracer", "WaveTrace")]


@pytest.mark.parametrize("before, after", [(None, "spawn"), ("fork", "fork"), ("forkserver", "forkserver")])
@pytest.mark.parametrize("module, late", MODULES, ids=[m for m, _ in MODULES])
def test_import_chooses_spawn_unless_fixed_before(module, late, before, after):
    code = ("import multiprocessing as mp\n"
            + (f"mp.set_start_method({before!r})\n" if before else "")
            + f"import {module} as m\n"
            + f"print(mp.get_start_method(allow_none=True), hasattr(m, {late!r}))")
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                       env={**os.environ, "QT_QPA_PLATFORM": "offscreen"})
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == [after, "True"]
