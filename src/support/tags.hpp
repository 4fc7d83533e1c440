#pragma once
// Type tags: objects of the system are recognised by a class attribute
// (`__maj_type__`, `__mnr_type__`) rather than by class. The test never
// fails: a value without the tag, or whose tag cannot be compared, is not
// tagged.
#include <pybind11/pybind11.h>

namespace vx {
namespace py = pybind11;

// getattr(x, attr) == tag, false for anything that fails.
inline bool tag_is(py::handle x, PyObject* attr, py::handle tag) {
  PyObject* o = x.ptr();
  // Values of these types cannot carry a tag.
  if (PyUnicode_CheckExact(o) || PyLong_CheckExact(o) || PyFloat_CheckExact(o) || o == Py_None || PyBool_Check(o) ||
      PyList_CheckExact(o) || PyDict_CheckExact(o) || PyTuple_CheckExact(o))
    return false;
  PyObject* v = nullptr;
  if (_PyObject_LookupAttr(o, attr, &v) < 0) {
    PyErr_Clear();
    return false;
  }
  if (!v) return false;
  int r = PyObject_RichCompareBool(v, tag.ptr(), Py_EQ);
  Py_DECREF(v);
  if (r < 0) {
    PyErr_Clear();
    return false;
  }
  return r == 1;
}

inline PyObject* major_tag_name() {
  static PyObject* n = PyUnicode_InternFromString("__maj_type__");
  return n;
}

inline PyObject* minor_tag_name() {
  static PyObject* n = PyUnicode_InternFromString("__mnr_type__");
  return n;
}

}  // namespace vx
