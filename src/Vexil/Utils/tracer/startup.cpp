// Loading: numpy, the host's Qt binding, the shared-memory package and the
// spawn start method.
#include "support/module_names.hpp"
#include "tracer.hpp"

namespace tracer {

namespace {
py::object& module_dict() {
  static py::object* d = new py::object();  // lives as long as the process
  return *d;
}
}  // namespace

py::object global(const char* name) { return vx::name_in(module_dict(), name); }

void load_modules(py::module_& m) {
  module_dict() = m.attr("__dict__");
  m.attr("np") = py::module_::import("numpy");
  m.attr("QtCore") = py::module_::import("PyQt5.QtCore");
  m.attr("QtWidgets") = py::module_::import("PyQt5.QtWidgets");
  py::module_ nb = py::module_::import("Hollo.nb_context");
  m.attr("BuiltinMemAccess") = nb.attr("BuiltinMemAccess");
  m.attr("init_ixws") = nb.attr("init_ixws");
  vx::set_spawn_start_method(m);
}

}  // namespace tracer
