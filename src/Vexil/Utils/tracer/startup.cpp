// Loading: numpy, the host's Qt binding, the shared-memory package and the
// spawn start method.
#include "support/module_names.hpp"
#include "tracer.hpp"

namespace tracer {

py::object global(const char* name) { return vx::module_global(name); }

void load_modules(py::module_& m) {
  vx::bind_module_namespace(m);
  m.attr("np") = py::module_::import("numpy");
  m.attr("QtCore") = py::module_::import("PyQt5.QtCore");
  m.attr("QtWidgets") = py::module_::import("PyQt5.QtWidgets");
  py::module_ nb = py::module_::import("Hollo.nb_context");
  m.attr("BuiltinMemAccess") = nb.attr("BuiltinMemAccess");
  m.attr("init_ixws") = nb.attr("init_ixws");
  vx::set_spawn_start_method(m);
}

}  // namespace tracer
