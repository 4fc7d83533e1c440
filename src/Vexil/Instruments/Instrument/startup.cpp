#include "instrument.hpp"
#include "support/module_names.hpp"

namespace instrument {

py::object global(const char* name) { return vx::module_global(name); }

void load_modules(py::module_& m) {
  vx::bind_module_namespace(m);
  // Without the VISA library the module does not load.
  m.attr("visa") = py::module_::import("pyvisa");
  m.attr("socket") = py::module_::import("socket");
}

}  // namespace instrument
