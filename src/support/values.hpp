#pragma once
// Python values taken into C++ with errors that name what was wrong: a value
// of the wrong type raises TypeError naming the parameter or field (`what`)
// and the type expected, where a plain cast would answer with pybind11's
// generic "Unable to cast Python instance to C++ type".
#include <pybind11/pybind11.h>

#include <cstring>
#include <string>

#include "support/hosttext.hpp"

namespace vx {
namespace py = pybind11;

// ascii(v): a printable form of any value, whatever its text holds.
inline std::string ascii_of(py::handle v) {
  PyObject* a = PyObject_ASCII(v.ptr());
  if (!a) {
    PyErr_Clear();
    return "<unprintable " + std::string(Py_TYPE(v.ptr())->tp_name) + ">";
  }
  std::string s = PyUnicode_AsUTF8(a);
  Py_DECREF(a);
  return s;
}

[[noreturn]] inline void wrong_type(const std::string& what, const char* expected, py::handle v) {
  wrong_type(v, what.c_str(), expected);
}

// A str as UTF-8. TypeError for anything else, and for a str that UTF-8
// cannot encode (lone surrogates, as undecodable file names carry them).
inline std::string text_value(py::handle v, const std::string& what) {
  if (!PyUnicode_Check(v.ptr())) wrong_type(what, "text (str)", v);
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(v.ptr(), &n);
  if (!s) {
    PyErr_Clear();
    throw py::type_error(what + " must be text that UTF-8 can encode, not " + ascii_of(v));
  }
  return std::string(s, static_cast<std::size_t>(n));
}

// The text a value shows as, str(v), as UTF-8 (TypeError as above).
inline std::string shown_text(py::handle v, const std::string& what) {
  return text_value(py::str(v), what);
}

// An integer: int, or anything the host takes as an index (numpy integers).
inline long long int_value(py::handle v, const std::string& what) {
  if (PyFloat_Check(v.ptr()) || !PyIndex_Check(v.ptr())) wrong_type(what, "an integer", v);
  py::object i = py::reinterpret_steal<py::object>(PyNumber_Index(v.ptr()));
  if (!i) throw py::error_already_set();
  int overflow = 0;
  long long r = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
  if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow) throw py::value_error(what + " is out of range: " + ascii_of(v));
  return r;
}

// A real number: int, float or anything with __float__; not text, not complex.
inline double real_value(py::handle v, const std::string& what) {
  if (PyUnicode_Check(v.ptr()) || PyBytes_Check(v.ptr()) || PyComplex_Check(v.ptr()))
    wrong_type(what, "a real number", v);
  double d = PyFloat_AsDouble(v.ptr());
  if (d == -1.0 && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    wrong_type(what, "a real number", v);
  }
  return d;
}

// A switch: bool, numpy's bool or an integer (0 is off).
inline bool flag_value(py::handle v, const std::string& what) {
  if (PyBool_Check(v.ptr())) return v.ptr() == Py_True;
  const char* tn = Py_TYPE(v.ptr())->tp_name;
  const bool numpy_bool = std::strcmp(tn, "numpy.bool_") == 0 || std::strcmp(tn, "numpy.bool") == 0;
  if (!numpy_bool && (PyFloat_Check(v.ptr()) || !PyIndex_Check(v.ptr()))) wrong_type(what, "a bool", v);
  int t = PyObject_IsTrue(v.ptr());
  if (t < 0) throw py::error_already_set();
  return t == 1;
}

}  // namespace vx
