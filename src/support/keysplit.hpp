#pragma once
// Server keys are names joined by "-"; the server tree and the device classes
// split a key at its first "-" only and hand the rest on. Also the attribute
// lookup that treats any failed lookup as absent.
#include <pybind11/pybind11.h>

namespace vx {
namespace py = pybind11;

struct KeySplit {
  py::object head;  // the whole key when there is no "-"
  py::object rest;  // empty unless two
  bool two = false;
};

// Split `key` at its first "-". A str is split in C++; any other object goes
// through its own split("-", 1), so a key that cannot be split fails with the
// host's attribute or type error.
inline KeySplit split_first_dash(py::handle key) {
  KeySplit out;
  if (PyUnicode_Check(key.ptr())) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(key.ptr());
    Py_ssize_t i = PyUnicode_FindChar(key.ptr(), '-', 0, n, 1);
    if (i == -2) throw py::error_already_set();
    if (i < 0) {
      out.head = py::reinterpret_borrow<py::object>(key);
      return out;
    }
    PyObject* h = PyUnicode_Substring(key.ptr(), 0, i);
    if (!h) throw py::error_already_set();
    out.head = py::reinterpret_steal<py::object>(h);
    PyObject* r = PyUnicode_Substring(key.ptr(), i + 1, n);
    if (!r) throw py::error_already_set();
    out.rest = py::reinterpret_steal<py::object>(r);
    out.two = true;
    return out;
  }
  py::object parts = key.attr("split")("-", 1);
  Py_ssize_t n = py::len(parts);
  out.head = parts[py::int_(0)];
  if (n > 1) {
    out.rest = parts[py::int_(1)];
    out.two = true;
  }
  return out;
}

// getattr(obj, name), or an empty object when the lookup fails with an error
// of the Exception family. Other errors (KeyboardInterrupt ...) propagate.
inline py::object attr_or_absent(py::handle obj, py::handle name) {
  PyObject* r = PyObject_GetAttr(obj.ptr(), name.ptr());
  if (r) return py::reinterpret_steal<py::object>(r);
  if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
  PyErr_Clear();
  return py::object();
}

}  // namespace vx
