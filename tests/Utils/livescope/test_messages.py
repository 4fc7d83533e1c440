"""Module start-up and the feed messages."""
import pickle
import subprocess
import sys
import textwrap

import pytest

from Vexil.Utils import livescope as L

MESSAGES = ["Clear", "PRoll", "CN", "Angle", "Points", "Traces"]


def test_names_in_order():
    names = [n for n in vars(L) if n in ["style", "SNAP", "RTP"] + MESSAGES]
    assert names == ["style"] + MESSAGES + ["SNAP", "RTP"]
    assert L.style == ("\nQWidget {\n    font: medium Ubuntu;\n    background-color: #011F2F;\n"
                       "    font-size: 16px;\n    font-size: 16px;\n    color:#FFFFFF; \n} \n")


@pytest.mark.parametrize("make, fields", [
    (lambda: L.Clear(), {}),
    (lambda: L.PRoll(), {}),
    (lambda: L.CN("P", ["a", "b"]), {"mode": "P", "arg": ["a", "b"]}),
    (lambda: L.CN(arg_=["a"], mode_="T"), {"mode": "T", "arg": ["a"]}),
    (lambda: L.Angle(1.5), {"arg": 1.5}),
    (lambda: L.Points(arg_=[1, 2j]), {"arg": [1, 2j]}),
    (lambda: L.Traces([[1, 2], [3]]), {"arg": [[1, 2], [3]]}),
])
def test_messages_keep_their_fields_and_pickle(make, fields):
    msg = make()
    assert type(msg).__module__ == "Vexil.Utils.livescope"
    assert type(msg).__bases__ == (object,)
    assert vars(msg) == fields
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        back = pickle.loads(pickle.dumps(msg, protocol))
        assert type(back) is type(msg) and vars(back) == fields


def test_constructor_stores_without_copy_or_check():
    names = ["a"]
    msg = L.CN(42, names)
    assert msg.mode == 42 and msg.arg is names


@pytest.mark.parametrize("call", [
    lambda: L.Clear(1), lambda: L.PRoll(x=1), lambda: L.CN("P"), lambda: L.CN("P", [], 3),
    lambda: L.Points(), lambda: L.Traces(arg=[1]), lambda: L.Angle(1, 2),
])
def test_wrong_arguments_raise_type_error(call):
    with pytest.raises(TypeError):
        call()


def test_unpickling_does_not_construct_again(monkeypatch):
    data = pickle.dumps(L.Points([1.0]))
    monkeypatch.setattr(L.Points, "__init__", lambda self, arg_: pytest.fail("constructor ran"))
    assert pickle.loads(data).arg == [1.0]


def run_python(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=60)


def test_loading_sets_spawn_and_makes_no_application():
    r = run_python("""
        import multiprocessing
        from Vexil.Utils import livescope
        from PyQt5 import QtWidgets
        print(multiprocessing.get_start_method(allow_none=True), QtWidgets.QApplication.instance())
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["spawn", "None"]


def test_loading_keeps_a_start_method_fixed_before():
    r = run_python("""
        import multiprocessing
        multiprocessing.set_start_method("fork")
        from Vexil.Utils import livescope
        print(multiprocessing.get_start_method())
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["fork"]


@pytest.mark.parametrize("dep", ["numpy", "PyQt5.QtWidgets"])
def test_missing_dependency_fails_the_import_with_its_name(dep):
    r = run_python(f"""
        import importlib, sys
        sys.modules[{dep!r}] = None
        try:
            import Vexil.Utils.livescope
        except ModuleNotFoundError as e:
            print(e.name)
        del sys.modules[{dep!r}]
        mod = importlib.import_module("Vexil.Utils.livescope")
        print(hasattr(mod, "RTP") and hasattr(mod, "PlotWidget"))
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == [dep, "True"]
