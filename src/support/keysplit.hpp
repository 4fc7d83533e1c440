#pragma once
// Server keys are names joined by "-"; the server tree and the device classes
// split a key at its first "-" only and hand the rest on. Also the attribute
// lookup that treats any failed lookup as absent, and the refusal of key
// parts that would name an object's own machinery.
#include <pybind11/pybind11.h>

#include <string>

#include "support/errors.hpp"
#include "support/hosttext.hpp"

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

// The KeyError every key walk raises for a refused key part, shown by its text
// alone (without the quotes of a key). One type per interpreter, kept in the
// interpreter's dict for extensions, so that the server's request loop knows
// a refusal raised inside a device of another module as its own.
inline PyObject* refused_key_error() {
  static PyObject* type = nullptr;  // one per module; the type it holds is shared
  if (type) return type;
  static const char* const name = "Vexil.RefusedKeyError";
  PyObject* shared = PyInterpreterState_GetDict(PyInterpreterState_Get());
  PyObject* t = shared ? PyDict_GetItemString(shared, name) : nullptr;
  if (t) {
    Py_INCREF(t);
  } else {
    t = PyErr_NewException(name, PyExc_KeyError, nullptr);
    if (!t) throw py::error_already_set();
    if (PyObject_SetAttrString(t, "__str__", py::handle(PyExc_Exception).attr("__str__").ptr()) < 0 ||
        (shared && PyDict_SetItemString(shared, name, t) < 0)) {
      Py_DECREF(t);
      throw py::error_already_set();
    }
  }
  type = t;  // held for the life of the process
  return type;
}

// A key part that a walk is about to look up as an attribute. One that starts
// with "_" would reach the object's own machinery (__dict__, __class__, a
// private field), never a device, sub-object or setting: it is refused with
// refused_key_error(), at every depth and on reads and writes alike. Parts
// looked up in a device's own tables or mappings never come here.
inline void refuse_private_part(py::handle part) {
  if (!PyUnicode_Check(part.ptr()) || PyUnicode_GET_LENGTH(part.ptr()) == 0 ||
      PyUnicode_READ_CHAR(part.ptr(), 0) != '_')
    return;
  raise(refused_key_error(), "refusing key part \"" + text_of(part) +
                                 "\": parts that start with \"_\" name no device or setting");
}

}  // namespace vx
