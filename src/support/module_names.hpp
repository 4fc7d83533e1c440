#pragma once
// What every module's start-up shares: names read from the module namespace
// at the time of use (so a script that rebinds one changes what follows),
// the process start method set to "spawn", and reading a text file the way
// the host does.
#include <pybind11/pybind11.h>

namespace vx {
namespace py = pybind11;

// namespace[name], or NameError as the host reports an unknown name.
inline py::object name_in(py::handle ns, const char* name) {
  PyObject* v = PyDict_GetItemString(ns.ptr(), name);
  if (!v) {
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    throw py::error_already_set();
  }
  return py::reinterpret_borrow<py::object>(v);
}

// The namespace of the extension module being built, bound at its start-up
// so that names are read at their use. Every module is a shared object of
// its own, compiled with hidden visibility, so each has its own slot.
inline py::object& module_namespace() {
  static py::object* d = new py::object();  // lives as long as the process
  return *d;
}
inline void bind_module_namespace(py::module_& m) { module_namespace() = m.attr("__dict__"); }
inline py::object module_global(const char* name) { return name_in(module_namespace(), name); }

// The same for a name made once (an interned text), for lookups on a hot path.
inline py::object name_in(py::handle ns, PyObject* name) {
  PyObject* v = PyDict_GetItemWithError(ns.ptr(), name);
  if (!v) {
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    throw py::error_already_set();
  }
  return py::reinterpret_borrow<py::object>(v);
}
inline py::object module_global(PyObject* name) { return name_in(module_namespace(), name); }

// `from <name> import *` into module `m`: the names in the module's __all__,
// or else every name that does not begin with "_".
inline void star_import(py::module_& m, const char* name) {
  py::module_ src = py::module_::import(name);
  py::dict d = src.attr("__dict__");
  if (d.contains("__all__")) {
    for (auto n : src.attr("__all__")) m.attr(n) = src.attr(n);
    return;
  }
  for (auto item : d) {
    std::string key = py::str(item.first);
    if (!key.empty() && key[0] != '_') m.attr(item.first) = item.second;
  }
}

// Bind `multiprocessing` and set the "spawn" start method; an error that
// raises (a start method fixed earlier in the process) is ignored.
inline void set_spawn_start_method(py::module_& m) {
  try {
    py::module_ mp = py::module_::import("multiprocessing");
    m.attr("multiprocessing") = mp;
    mp.attr("set_start_method")("spawn");
  } catch (py::error_already_set& e) {
    // A start method fixed earlier in this process stays as it is.
    if (!e.matches(PyExc_Exception)) throw;
  }
}

// The whole text of a file, opened as the host opens text by default
// (its default encoding, universal newlines); the file is closed on every way
// out.
inline py::object read_text_file(py::handle path) {
  py::object f = py::module_::import("builtins").attr("open")(path);
  py::object text;
  try {
    text = f.attr("read")();
  } catch (py::error_already_set&) {
    try {
      f.attr("close")();
    } catch (py::error_already_set&) {
    }
    throw;
  }
  f.attr("close")();
  return text;
}

}  // namespace vx
