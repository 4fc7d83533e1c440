// Module start-up: the spawn start method, the modules the plotter uses and
// the window's style sheet.
#include "livescope.hpp"
#include "support/module_names.hpp"

namespace livescope {

py::object global(const char* name) { return vx::module_global(name); }

void raise_bare_assertion() {
  PyErr_SetNone(PyExc_AssertionError);
  throw py::error_already_set();
}

void load_modules(py::module_& m) {
  vx::bind_module_namespace(m);
  vx::set_spawn_start_method(m);
  m.attr("QtCore") = py::module_::import("PyQt5.QtCore");
  m.attr("QtGui") = py::module_::import("PyQt5.QtGui");
  m.attr("QtWidgets") = py::module_::import("PyQt5.QtWidgets");
  m.attr("Qt") = m.attr("QtCore").attr("Qt");
  m.attr("np") = py::module_::import("numpy");
}

void register_style(py::module_& m) {
  m.attr("style") =
      "\nQWidget {\n    font: medium Ubuntu;\n    background-color: #011F2F;\n    font-size: 16px;\n"
      "    font-size: 16px;\n    color:#FFFFFF; \n} \n";
}

}  // namespace livescope
