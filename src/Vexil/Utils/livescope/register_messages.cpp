// The feed messages: plain record classes that a writer puts on the queue.
// They keep their constructor arguments as they are and pickle by class name,
// so the viewer's process rebuilds them without running the constructor.
#include "livescope.hpp"
#include "support/classes.hpp"

namespace livescope {

void register_messages(py::module_& m) {
  py::object clear = vx::new_class(m, "Clear");
  vx::add_method(clear, "__init__", [](py::object self) {});
  m.attr("Clear") = clear;

  py::object proll = vx::new_class(m, "PRoll");
  vx::add_method(proll, "__init__", [](py::object self) {});
  m.attr("PRoll") = proll;

  py::object cn = vx::new_class(m, "CN");
  vx::add_method(cn, "__init__", [](py::object self, py::object mode_, py::object arg_) {
    self.attr("mode") = mode_;
    self.attr("arg") = arg_;
  }, py::arg("mode_"), py::arg("arg_"));
  m.attr("CN") = cn;

  for (const char* name : {"Angle", "Points", "Traces"}) {
    py::object cls = vx::new_class(m, name);
    vx::add_method(cls, "__init__", [](py::object self, py::object arg_) { self.attr("arg") = arg_; },
                   py::arg("arg_"));
    m.attr(name) = cls;
  }
}

}  // namespace livescope
