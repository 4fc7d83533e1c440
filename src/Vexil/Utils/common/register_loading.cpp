#include "common.hpp"

namespace common {

void register_loading(py::module_& m) {
  py::module_ importlib = py::module_::import("importlib");
  m.attr("ipl") = importlib;

  // Reload a module in place. Python modules run their top-level code again;
  // this extension module keeps its objects, so records made before a reload
  // stay instances of the same classes and stay picklable.
  m.def("rl", [](py::object mod) { return py::module_::import("importlib").attr("reload")(mod); },
        py::arg("m"));

  m.def(
      "get_class",
      [](py::object module_name, py::object class_name) {
        py::object mod = py::module_::import("importlib").attr("import_module")(module_name);
        return py::getattr(mod, class_name);
      },
      py::arg("module"), py::arg("name"));
}

}  // namespace common
