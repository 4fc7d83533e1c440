"""The display transforms SNAP.forms."""
import numpy as np
import pytest

from Vexil.Utils import livescope as L

forms = L.SNAP.forms
Z = [1 + 1j, -2 + 0.5j, 0j, -3 - 4j]
R = [2.0, -1.5, 0.0, 3]


def test_table_order_and_sharing():
    assert list(forms) == L.SNAP.forms_keys == ["mag", "phase", "real", "imag", "rot"]
    assert L.SNAP().forms is L.SNAP().forms is forms
    with pytest.raises(TypeError):
        forms["extra"] = abs  # fixed for every store


@pytest.mark.parametrize("name, ang, values, expected", [
    ("mag", 0.3, Z, np.abs(Z)),
    ("phase", 0.3, Z, np.angle(Z)),
    ("real", 0.3, Z, np.real(Z)),
    ("imag", 0.3, Z, np.imag(Z)),
    ("rot", 0.0, Z, np.real(Z)),
    ("rot", np.pi / 2, Z, -np.imag(Z)),
    ("rot", np.pi, Z, -np.real(Z)),
    ("rot", 0.7, Z, np.real(np.exp(0.7j) * np.array(Z))),
    ("mag", 0.0, R, np.abs(R)),
    ("phase", 0.0, R, [0, np.pi, 0, 0]),
    ("real", 0.0, R, R),
    ("imag", 0.0, R, [0, 0, 0, 0]),
    ("rot", 0.4, R, np.array(R) * np.cos(0.4)),
])
@pytest.mark.parametrize("kind", [list, tuple, np.array])
def test_transform_values(name, ang, values, expected, kind):
    w = kind(values)
    out = forms[name](w, ang)
    assert isinstance(out, np.ndarray) and out.dtype == np.float64
    np.testing.assert_allclose(out, expected, atol=1e-12)
    assert list(w) == list(values)  # the input is left alone


@pytest.mark.parametrize("w", [
    [np.int64(3), np.float32(-2)],             # scalars of the array library
    np.array([[1, -2], [3, 4]]),              # more than one dimension
    np.array([1, -2], dtype=np.int8),
    [True, False],
])
@pytest.mark.parametrize("name", list(forms))
def test_other_inputs_follow_the_array_library(name, w):
    expected = {"mag": np.abs, "phase": np.angle, "real": np.real, "imag": np.imag,
                "rot": lambda v: np.real(np.exp(0.5j) * np.array(v))}[name](w)
    np.testing.assert_allclose(forms[name](w, 0.5), expected, rtol=1e-3)  # int8 gives half floats


@pytest.mark.parametrize("name", list(forms))
@pytest.mark.parametrize("w", [[], (), np.array([]), np.array([], dtype=complex)])
def test_empty_gives_empty(name, w):
    out = forms[name](w, 1.0)
    assert isinstance(out, np.ndarray) and out.shape == (0,)


@pytest.mark.parametrize("name", ["mag", "phase", "real", "imag"])
def test_angle_only_matters_for_rot(name):
    np.testing.assert_array_equal(forms[name](Z, 0.0), forms[name](Z, 2.5))


@pytest.mark.parametrize("w", [["a", 1.0], [1.0, [2, 3]]])
@pytest.mark.parametrize("name", list(forms))
def test_values_that_are_no_numbers_raise(name, w):
    with pytest.raises((TypeError, ValueError)):
        forms[name](w, 0.0)


def test_huge_integers_and_special_values():
    np.testing.assert_allclose(forms["real"]([10 ** 400 // 10 ** 390], 0), [1e10])
    out = forms["mag"]([float("nan"), float("-inf")], 0)
    assert np.isnan(out[0]) and out[1] == np.inf
    assert forms["phase"]([-0.0, 0.0], 0).tolist() == np.angle([-0.0, 0.0]).tolist()
