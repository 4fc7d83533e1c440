"""A failed start-up of the browser module raises the cause's own error, and a later import works."""
import importlib.util
import pathlib

import pytest

_spec = importlib.util.spec_from_file_location(
    "import_failures", pathlib.Path(__file__).parents[2] / "test_import_failures.py")
import_failures = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(import_failures)

CASES = [
    ("Vexil.Utils.hdfio", import_failures.MISSING),
    ("Vexil.Utils.common", import_failures.RAISES),
    ("matplotlib.backends.backend_qt5agg", import_failures.MISSING),
    ("PyQt5.sip", import_failures.RAISES),
]


@pytest.mark.parametrize("dep, how", CASES, ids=[f"{d}-{h}" for d, h in CASES])
def test_failed_start_up(dep, how):
    import_failures.test_failed_start_up_raises_its_own_error_and_a_later_import_works(
        "Vexil.DataView.archivist", dep, how, "Archivist")
