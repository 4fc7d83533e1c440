// Module start-up: the modules the server uses and the process start method.
#include "servers.hpp"

namespace servers {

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

std::string text(py::handle x) { return py::str(x).cast<std::string>(); }

void load_modules(py::module_& m) {
  module_dict() = m.attr("__dict__");

  py::module_ cm = py::module_::import("Vexil.Utils.common");
  m.attr("cm") = cm;
  cm.attr("rl")(cm);
  py::module_ treetext = py::module_::import("Vexil.Utils.treetext");
  m.attr("treetext") = treetext;
  cm.attr("rl")(treetext);

  m.attr("os") = py::module_::import("os");
  m.attr("zmq") = py::module_::import("zmq");
  m.attr("np") = py::module_::import("numpy");
  try {
    py::module_ mp = py::module_::import("multiprocessing");
    m.attr("multiprocessing") = mp;
    mp.attr("set_start_method")("spawn");
  } catch (py::error_already_set& e) {
    // A start method fixed earlier in this process stays as it is.
    if (!e.matches(PyExc_Exception)) throw;
  }
}

}  // namespace servers
