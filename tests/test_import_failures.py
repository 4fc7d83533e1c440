"""A module whose start-up fails raises the start-up's own exception, and a
later import, once the cause is gone, starts the module afresh."""
import json
import subprocess
import sys

import pytest

# A blocked dependency is either missing (None in sys.modules, so importing it
# raises ModuleNotFoundError naming it) or raises an error of its own while it
# is imported (a finder in front of sys.meta_path raises that very object).
MISSING, RAISES = "missing", "raises"

SCRIPT = r"""
import importlib, sys
module, dep, how, last = sys.argv[1:]

class Boom(Exception):
    pass

boom = Boom("start-up step failed")

class Raiser:
    def find_spec(self, name, path=None, target=None):
        if name == dep:
            raise boom

if how == "missing":
    saved = sys.modules.get(dep)
    sys.modules[dep] = None
else:
    assert dep not in sys.modules, dep + " is loaded before the test starts"
    sys.meta_path.insert(0, Raiser())

out = {}
try:
    importlib.import_module(module)
except BaseException as e:
    out = {"type": type(e).__name__, "name": getattr(e, "name", None), "msg": str(e),
           "is_boom": e is boom, "cause": e.__cause__ is not None, "left": module in sys.modules}

if how == "missing":
    if saved is None:
        del sys.modules[dep]
    else:
        sys.modules[dep] = saved
else:
    sys.meta_path.remove(sys.meta_path[0])

mod = importlib.import_module(module)
out["again"] = sys.modules[module] is mod and hasattr(mod, last)
import json
print(json.dumps(out))
"""

# (module, dependency its start-up imports, how it is blocked, a name the
# start-up binds late, to show the second start-up ran to the end)
CASES = [
    ("Vexil.Utils.common", "weakref", RAISES, "get_iter"),
    ("Vexil.Utils.treetext", "Vexil.Utils.common", MISSING, "mux_dict"),
    ("Vexil.Utils.treetext", "json", RAISES, "mux_dict"),
    ("Vexil.Utils.tableread", "Vexil.Utils.common", MISSING, "load_mtx_csv"),
    ("Vexil.Utils.tableread", "numpy", MISSING, "load_mtx_csv"),
    ("Vexil.Utils.hdfio", "Vexil.Utils.common", MISSING, "dim_size"),
    ("Vexil.Utils.hdfio", "numpy", RAISES, "dim_size"),
    ("Vexil.Base.sweepcore", "numpy", MISSING, "Root"),
    ("Vexil.Base.sweepcore", "tqdm", MISSING, "Root"),
    ("Vexil.Base.sweepcore", "Vexil.Utils.common", MISSING, "Root"),
    ("Vexil.Base.sweepcore", "Vexil.Utils.treetext", MISSING, "Root"),
    ("Vexil.Base.sweepcore", "Vexil.Utils.hdfio", MISSING, "Root"),
    ("Vexil.Base.sweepcore", "Vexil.Utils.hdfio", RAISES, "Root"),
    ("Vexil.Base.sweepcore", "zmq", MISSING, "Root"),
    ("Vexil.Base.servers", "Vexil.Utils.common", MISSING, "ServerRoot"),
    ("Vexil.Base.servers", "Vexil.Utils.treetext", MISSING, "ServerRoot"),
    ("Vexil.Base.servers", "zmq", MISSING, "ServerRoot"),
    ("Vexil.Base.servers", "numpy", RAISES, "ServerRoot"),
    ("Vexil.Instruments.Instrument", "pyvisa", MISSING, "SOCKINSTR"),
    ("Vexil.Instruments.Instrument", "pyvisa", RAISES, "SOCKINSTR"),
    ("Vexil.Utils.multigrapher.grapher", "Vexil.Utils.multigrapher.conf", MISSING, "PWS"),
    ("Vexil.Utils.multigrapher.grapher", "PyQt5.sip", RAISES, "PWS"),
    ("Vexil.Utils.multigrapher.boxstore", "Vexil.Utils.multigrapher.conf", MISSING, "TraceDataBox"),
    ("Vexil.Utils.multigrapher.feeder", "Vexil.Utils.multigrapher.conf", RAISES, "QueueHandler"),
    ("Vexil.Utils.multigrapher.tunebar", "Vexil.Utils.multigrapher.conf", MISSING, "AdjustmentBar"),
]


@pytest.mark.parametrize("module, dep, how, last", CASES, ids=[f"{c[0]}-{c[1]}-{c[2]}" for c in CASES])
def test_failed_start_up_raises_its_own_error_and_a_later_import_works(module, dep, how, last):
    r = subprocess.run([sys.executable, "-c", SCRIPT, module, dep, how, last],
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    out = json.loads(r.stdout.splitlines()[-1])
    if how == MISSING:
        expected = {"type": "ModuleNotFoundError", "name": dep,
                    "msg": f"import of {dep} halted; None in sys.modules", "is_boom": False}
    else:
        expected = {"type": "Boom", "name": None, "msg": "start-up step failed", "is_boom": True}
    assert out == dict(expected, cause=False, left=False, again=True)
