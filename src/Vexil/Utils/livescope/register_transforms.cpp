// The transform table SNAP.forms: five functions (w, ang) -> float64 array.
//
// Lists of plain numbers (the points store's cells) and numeric arrays (the
// traces store's cells) are transformed here directly; anything else goes
// through the array library's functions of the same meaning, so its errors
// (text, ragged values) reach the caller as the library raises them.
#include <pybind11/numpy.h>

#include <complex>
#include <vector>

#include "livescope.hpp"
#include "transforms.hpp"

namespace livescope {

namespace {

using forms::Form;

py::array_t<double> make_result(py::ssize_t n) { return py::array_t<double>(n); }

// One value of a list: a real or a complex number of the host's own kinds
// (their subclasses included, so float64 and complex128 scalars too).
bool read_number(PyObject* v, double& re, double& im) {
  if (PyFloat_Check(v)) {
    re = PyFloat_AS_DOUBLE(v);
    im = 0.0;
    return true;
  }
  if (PyComplex_Check(v)) {
    Py_complex c = PyComplex_AsCComplex(v);
    re = c.real;
    im = c.imag;
    return true;
  }
  if (PyLong_Check(v)) {
    re = PyLong_AsDouble(v);
    im = 0.0;
    if (re == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();  // too large for a double: the generic path decides
      return false;
    }
    return true;
  }
  return false;
}

// A list or tuple of plain numbers; false leaves the work to the generic path.
bool from_sequence(Form f, py::handle w, std::complex<double> rot, py::object& out) {
  PyObject* seq = w.ptr();
  py::ssize_t n = PySequence_Fast_GET_SIZE(seq);
  PyObject** items = PySequence_Fast_ITEMS(seq);
  py::array_t<double> r = make_result(n);
  double* dst = r.mutable_data();
  for (py::ssize_t k = 0; k < n; ++k) {
    double re, im;
    if (!read_number(items[k], re, im)) return false;
    dst[k] = forms::apply(f, re, im, rot);
  }
  out = std::move(r);
  return true;
}

// A one-dimensional numeric array (booleans, integers, floats, complex).
bool from_array(Form f, py::handle w, std::complex<double> rot, py::object& out) {
  py::array a = py::reinterpret_borrow<py::array>(w);
  if (a.ndim() != 1) return false;
  char kind = a.dtype().kind();
  py::ssize_t n = a.shape(0);
  py::array_t<double> r = make_result(n);
  double* dst = r.mutable_data();
  if (kind == 'c') {
    auto c = py::array_t<std::complex<double>, py::array::forcecast>::ensure(a);
    if (!c) throw py::error_already_set();
    auto v = c.unchecked<1>();
    for (py::ssize_t k = 0; k < n; ++k) dst[k] = forms::apply(f, v(k).real(), v(k).imag(), rot);
  } else if (kind == 'f' || kind == 'i' || kind == 'u' || kind == 'b') {
    auto d = py::array_t<double, py::array::forcecast>::ensure(a);
    if (!d) throw py::error_already_set();
    auto v = d.unchecked<1>();
    for (py::ssize_t k = 0; k < n; ++k) dst[k] = forms::apply(f, v(k), 0.0, rot);
  } else {
    return false;
  }
  out = std::move(r);
  return true;
}

// The array library's own functions: abs, angle, real, imag, and
// real(exp(1j*ang) * array(w)) for the rotation.
py::object generic(Form f, py::handle w, py::handle ang) {
  py::object np = global("np");
  py::object r;
  switch (f) {
    case Form::Mag: r = np.attr("abs")(w); break;
    case Form::Phase: r = np.attr("angle")(w); break;
    case Form::Real: r = np.attr("real")(w); break;
    case Form::Imag: r = np.attr("imag")(w); break;
    case Form::Rot: {
      py::object unit = py::reinterpret_steal<py::object>(PyComplex_FromDoubles(0.0, 1.0));
      py::object exponent = py::reinterpret_steal<py::object>(PyNumber_Multiply(unit.ptr(), ang.ptr()));
      if (!exponent) throw py::error_already_set();
      py::object factor = np.attr("exp")(exponent);
      py::object prod = py::reinterpret_steal<py::object>(
          PyNumber_Multiply(factor.ptr(), np.attr("array")(w).ptr()));
      if (!prod) throw py::error_already_set();
      r = np.attr("real")(prod);
      break;
    }
  }
  return np.attr("asarray")(r, py::arg("dtype") = np.attr("float64"));
}

}  // namespace

py::object transform(int which, py::handle w, py::handle ang) {
  Form f = static_cast<Form>(which);
  std::complex<double> rot{1.0, 0.0};
  bool plain_angle = true;
  if (f == Form::Rot) {
    double a = PyFloat_AsDouble(ang.ptr());
    if (a == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      plain_angle = false;
    } else {
      rot = forms::rotation(a);
    }
  }
  py::object out;
  if (plain_angle) {
    if (PyList_Check(w.ptr()) || PyTuple_Check(w.ptr())) {
      if (from_sequence(f, w, rot, out)) return out;
    } else if (py::isinstance<py::array>(w)) {
      if (from_array(f, w, rot, out)) return out;
    }
  }
  return generic(f, w, ang);
}

void register_transforms(py::module_& m) {
  py::object snap = m.attr("SNAP");
  py::dict table;
  py::list keys;
  for (int k = 0; k < forms::kCount; ++k) {
    table[forms::kNames[k]] = py::cpp_function(
        [k](py::object w, py::object ang) { return transform(k, w, ang); }, py::name(forms::kNames[k]),
        py::arg("w"), py::arg("ang"));
    keys.append(forms::kNames[k]);
  }
  // One fixed table for every store: a read-only view in table order.
  snap.attr("forms") = py::module_::import("types").attr("MappingProxyType")(table);
  snap.attr("forms_keys") = keys;
}

}  // namespace livescope
