// TCPINSTR: a device on a resource of the VISA library, opened by resource
// name through a fresh default resource manager.
#include <algorithm>
#include <cctype>
#include <string>

#include "instrument.hpp"
#include "support/checks.hpp"
#include "support/classes.hpp"
#include "support/console.hpp"
#include "support/hosttext.hpp"
#include "support/keysplit.hpp"

namespace instrument {

namespace {

bool is_socket_resource(py::handle addr) {
  if (!PyUnicode_Check(addr.ptr())) return false;
  std::string s = vx::text_of(addr);
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  const std::string tail = "::SOCKET";
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

void setd(py::object self, py::object addr_) {
  py::object rm = global("visa").attr("ResourceManager")();
  py::object d = rm.attr("open_resource")(addr_);
  // A raw socket resource has no end-of-message signal: replies end at a
  // line feed unless the resource already names its own termination.
  if (!d.is_none() && is_socket_resource(addr_)) {
    py::object term = vx::attr_or_absent(d, py::str("read_termination"));
    if (term && term.is_none()) d.attr("read_termination") = "\n";
  }
  py::object previous = vx::attr_or_absent(self, py::str("d"));
  self.attr("d") = d;
  // The device moved to the new resource; the old one is released here.
  if (previous && !previous.is_none() && !previous.is(d)) close_quietly(previous);
  if (d.is_none() && vx::assertions_enabled()) {
    PyErr_SetNone(PyExc_AssertionError);
    throw py::error_already_set();
  }
}

}  // namespace

void register_visa(py::module_& m) {
  py::object cls = vx::new_class(m, "TCPINSTR", py::make_tuple(m.attr("INSTR")));
  vx::add_method(cls, "__init__", [](py::object) {});
  vx::add_method(cls, "setd", &setd, py::arg("addr_"));
  vx::add_method(cls, "w", [](py::object self, py::object w) { self.attr("d").attr("write")(w); }, py::arg("w"));
  vx::add_method(cls, "q", [](py::object self, py::object w) { return self.attr("d").attr("query")(w); },
                 py::arg("w"));
  vx::add_method(
      cls, "qb", [](py::object self, py::object w) { return self.attr("d").attr("query_binary_values")(w); },
      py::arg("w"));
  vx::add_method(
      cls, "qp", [](py::object self, py::object w) { vx::print_line(vx::text_of(self.attr("q")(w))); },
      py::arg("w"));
  vx::add_method(cls, "__del__", [](py::object self) {
    py::object d = vx::attr_or_absent(self, py::str("d"));
    if (d) close_quietly(d);
  });
  py::dict W;
  W["set_instrument"] = cls.attr("__dict__")["setd"];
  cls.attr("W") = W;
  cls.attr("Q") = py::dict();
  m.attr("TCPINSTR") = cls;
}

}  // namespace instrument
