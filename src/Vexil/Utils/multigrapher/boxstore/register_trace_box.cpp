// TraceDataBox: every trace set is a history slot of its own.
#include "boxstore.hpp"

#include "support/classes.hpp"

namespace boxstore {

namespace {
const char* const kAtHead = "-TraceDataBox\n-at\n-Length Must be same\nthe CN : ";
}

void register_trace_box(py::module_& m) {
  py::dict ns = m.attr("__dict__");
  py::object cls = vx::new_class(m, "TraceDataBox");
  cls.attr("__doc__") = "Trace channels: a rolling history of trace sets, slot 0 the newest.";

  add_common_methods(cls, ns, "TraceDataBox");

  vx::add_method(cls, "__init_box__", [ns](py::object self) {
    // Each of the Nroll slots starts as its own empty list.
    self.attr("box") = new_box(ns, [] { return py::list(); });
  });

  vx::add_method(
      cls, "at",
      [](py::object self, py::object ts) {
        self.attr("dirty") = true;
        check_length(self, ts, kAtHead);
        // The trace set itself becomes slot 0 and the oldest slot is dropped, so the box keeps its
        // length. Only the length of ts is checked against CN before it is stored as given.
        self.attr("box") = pushed_front(ts, self.attr("box"));
      },
      py::arg("ts"));

  m.attr("TraceDataBox") = cls;
}

}  // namespace boxstore
