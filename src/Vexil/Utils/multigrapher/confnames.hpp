#pragma once
// What the multi-plot viewer's modules share: conf's public names copied into
// the module namespace at load, reading a module-level name at each use (so
// a script that rebinds one changes what follows), and assertions that hold
// whatever the host's optimisation level.
#include <pybind11/pybind11.h>

#include <string>

#include "support/module_names.hpp"

namespace mg {
namespace py = pybind11;

inline constexpr const char* kConfModule = "Vexil.Utils.multigrapher.conf";

// Copy every public name of conf into `m`, as a star import does.
inline void take_conf_names(py::module_& m) { vx::star_import(m, kConfModule); }

// The module-level name `name` of the namespace `ns`, as it is now.
inline py::object now(const py::dict& ns, const char* name) { return vx::name_in(ns, name); }

// AssertionError(msg) when `cond` is false, also under python -O.
inline void ensure(bool cond, py::handle msg) {
  if (!cond) {
    PyErr_SetObject(PyExc_AssertionError, msg.ptr());
    throw py::error_already_set();
  }
}
inline void ensure(bool cond, const char* msg) {
  if (!cond) ensure(false, py::str(msg));
}

// The host's truth value of `o`.
inline bool truthy(py::handle o) {
  int r = PyObject_IsTrue(o.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// a == b as the host compares.
inline bool equal(py::handle a, py::handle b) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

}  // namespace mg
