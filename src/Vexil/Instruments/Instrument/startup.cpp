#include "instrument.hpp"

namespace instrument {

namespace {
py::object& module_dict() {
  static py::object* d = new py::object();  // lives as long as the process
  return *d;
}
}  // namespace

py::object global(const char* name) {
  PyObject* v = PyDict_GetItemString(module_dict().ptr(), name);
  if (!v) {
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    throw py::error_already_set();
  }
  return py::reinterpret_borrow<py::object>(v);
}

void load_modules(py::module_& m) {
  module_dict() = m.attr("__dict__");
  // Without the VISA library the module does not load.
  m.attr("visa") = py::module_::import("pyvisa");
  m.attr("socket") = py::module_::import("socket");
}

}  // namespace instrument
