// QueueHandler: takes (command, DATA) items off the viewer's queue and hands
// each to the point box, the trace box or the adjustment bar. A malformed item
// or a refused length is reported in red and the drain goes on; any other
// failure ends the drain.
#include <string>

#include "feeder.hpp"
#include "support/classes.hpp"
#include "support/console.hpp"
#include "support/hosttext.hpp"

namespace feeder {

namespace {

// The checks every item passes before its command is looked at.
void check_item(py::handle item) {
  mg::ensure(PyTuple_Check(item.ptr()), "QueueHandler - fifo Content must be tuple");
  mg::ensure(py::len(item) == 2, "QueueHandler -the tuple must be like (\"command_type\" , \"DATA\")");
  py::object cmd = item[py::int_(0)];
  mg::ensure(PyUnicode_Check(cmd.ptr()), "QueueHandler - the command should be a string");
}

bool is(py::handle cmd, const char* name) { return mg::equal(cmd, py::str(name)); }

void handle(py::object self, py::object item) {
  check_item(item);
  py::object cmd = item[py::int_(0)];
  py::object data = item[py::int_(1)];
  if (is(cmd, "PN")) {
    self.attr("p").attr("set_CN")(data);
    self.attr("ab").attr("refresh_comb")();
  } else if (is(cmd, "TN")) {
    self.attr("t").attr("set_CN")(data);
    self.attr("ab").attr("refresh_comb")();
  } else if (is(cmd, "PD")) {
    self.attr("p").attr("ap")(data);
  } else if (is(cmd, "TD")) {
    self.attr("t").attr("at")(data);
  } else if (is(cmd, "ROLL")) {
    self.attr("p").attr("__roll__")();
  } else if (is(cmd, "PXY") || is(cmd, "TXY")) {
    // The pairs name channels as the boxes hold them: what UTF-8 cannot
    // encode shows as U+FFFD in both.
    if (PyUnicode_Check(data.ptr())) data = vx::shown_str(data);
    self.attr("ab").attr(is(cmd, "PXY") ? "ps" : "ts").attr("stx").attr("set_text")(data);
  }
}

void update(const py::dict& ns, py::object self) {
  py::object fifo = self.attr("fifo");
  while (!mg::truthy(fifo.attr("empty")())) {
    py::object item = fifo.attr("get")();
    try {
      handle(self, item);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_AssertionError)) throw;
      std::string line = py::str(mg::now(ns, "Fore").attr("RED"));
      line += " ";
      line += std::string(py::str(e.value()));
      vx::print_line(line);
    }
  }
}

}  // namespace

void register_handler(py::module_& m) {
  py::dict ns = m.attr("__dict__");
  py::object cls = vx::new_class(m, "QueueHandler");
  cls.attr("__doc__") = "Drains the viewer's feed queue: (command, DATA) items to the boxes and the bar.";

  vx::add_method(cls, "__init__", [](py::object) {});
  vx::add_method(
      cls, "set_instruments",
      [](py::object self, py::object rt, py::object ab, py::object fifo, py::object p, py::object t) {
        self.attr("rt") = rt;
        self.attr("ab") = ab;
        self.attr("fifo") = fifo;
        self.attr("p") = p;
        self.attr("t") = t;
      },
      py::arg("rt_"), py::arg("ab_"), py::arg("fifo_"), py::arg("p_data_box_"), py::arg("t_data_box_"));
  vx::add_method(cls, "update", [ns](py::object self) { update(ns, self); });
  vx::add_method(cls, "show_info", [](py::object self) {
    self.attr("p").attr("show_info")();
    self.attr("t").attr("show_info")();
  });

  m.attr("QueueHandler") = cls;
}

}  // namespace feeder
