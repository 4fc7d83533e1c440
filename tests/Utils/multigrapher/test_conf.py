import re

import numpy as np
import pytest
from PyQt5 import QtCore, QtWidgets

from Vexil.Utils.multigrapher import conf


@pytest.mark.parametrize("new, old, same", [
    (["a", "b"], ["a", "b"], True),
    ([], [], True),
    (["a", "b"], ["a", "c"], False),   # same count, other names
    (["b", "a"], ["a", "b"], False),   # same names, other order
    (["a"], ["a", "b"], False),
    (["a", "b"], ["a"], False),
])
def test_check_same_compares_names(new, old, same):
    assert conf.check_same(new, old) is same


def test_once_str_list():
    assert conf.once_str_list([]) == []
    names = ["t", b"Vin", np.str_("Iload")]
    out = conf.once_str_list(names)
    assert out == ["t", "Vin", "Iload"] and all(type(n) is str for n in out)
    assert out is not names
    assert conf.once_str_list(out) == out
    # names UTF-8 cannot encode show as U+FFFD, as in every other window
    assert conf.once_str_list(["a\udcff", "\ud800b", b"\xff"]) == ["a\ufffd", "\ufffdb", "\ufffd"]


def test_de_space():
    assert conf.de_space(" ( ts ec ,\tV in )\n(a, b)") == "(tsec,Vin)\n(a,b)"
    once = conf.de_space(" a b ")
    assert conf.de_space(once) == once


@pytest.mark.parametrize("values", [
    [1 + 1j, -2.0, 3j],
    np.array([1 + 1j, -2.0, 3j]),
    np.array([1.0, -2.0, 0.5]),
    [1, -2, 3],
])
def test_forms_give_new_arrays(values):
    z = np.asarray(values)
    expect = {"mag": np.abs(z), "phase": np.angle(z), "real": z.real, "imag": z.imag}
    assert set(expect) <= set(conf.forms)
    for name, want in expect.items():
        got = conf.forms[name](values, 0)
        assert isinstance(got, np.ndarray)
        np.testing.assert_allclose(got, want)
        assert not np.shares_memory(got, z)
        if isinstance(values, np.ndarray):
            assert got is not values
    assert all(len(f([], 0)) == 0 for f in conf.forms.values())


def test_history_settings_fit_together():
    assert isinstance(conf.Nroll, int) and conf.Nroll > 0
    for i in conf.ridx:
        assert 0 <= i < conf.Nroll
        assert i < len(conf.conf_colors) and i < len(conf.widths) and i < len(conf.SymSize)
    for c in conf.conf_colors:
        assert len(c) == 3 and all(isinstance(v, int) and 0 <= v <= 255 for v in c)
    card = conf.n_card(3)
    assert card == [[], [], []] and len({id(l) for l in card}) == 3


def test_hands_out_engine_colours_and_qt():
    assert conf.re is re
    assert conf.Fore.RED == "\x1b[31m"
    assert isinstance(conf.style, str)
    assert conf.QtWidgets is QtWidgets and conf.QtCore is QtCore and conf.Qt is QtCore.Qt
    for name in ["QMainWindow", "QScrollArea", "QWidget", "QComboBox", "QLineEdit", "QLabel",
                 "QPushButton", "QRadioButton", "QCheckBox", "QGridLayout"]:
        assert getattr(conf, name) is getattr(QtWidgets, name)
