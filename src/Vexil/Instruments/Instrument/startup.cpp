#include "instrument.hpp"
#include "support/module_names.hpp"

namespace instrument {

namespace {
py::object& module_dict() {
  static py::object* d = new py::object();  // lives as long as the process
  return *d;
}
}  // namespace

py::object global(const char* name) { return vx::name_in(module_dict(), name); }

void load_modules(py::module_& m) {
  module_dict() = m.attr("__dict__");
  // Without the VISA library the module does not load.
  m.attr("visa") = py::module_::import("pyvisa");
  m.attr("socket") = py::module_::import("socket");
}

}  // namespace instrument
