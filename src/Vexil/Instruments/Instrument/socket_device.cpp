// SOCKINSTR: a device that takes ASCII commands over a raw TCP connection;
// every command is answered by one receive.
#include "instrument.hpp"
#include "support/classes.hpp"
#include "support/keysplit.hpp"

namespace instrument {

namespace {

// The most one exchange reads.
constexpr int kReplyBytes = 16384;

void apply_timeout(py::object self) { self.attr("d").attr("settimeout")(self.attr("timeout")); }

}  // namespace

void register_socket(py::module_& m) {
  py::object cls = vx::new_class(m, "SOCKINSTR", py::make_tuple(m.attr("INSTR")));
  vx::add_method(
      cls, "__init__",
      [](py::object self, py::object host_, py::object port_) {
        self.attr("host") = host_;
        self.attr("port") = port_;
        py::object socket = global("socket");
        self.attr("d") = socket.attr("socket")(socket.attr("AF_INET"), socket.attr("SOCK_STREAM"));
      },
      py::arg("host_"), py::arg("port_"));
  vx::add_method(cls, "connect", [](py::object self) {
    apply_timeout(self);
    return self.attr("d").attr("connect")(py::make_tuple(self.attr("host"), self.attr("port")));
  });
  vx::add_method(
      cls, "w",
      [](py::object self, py::object w) {
        py::object data = w.attr("encode")("ascii");
        apply_timeout(self);
        py::object d = self.attr("d");
        d.attr("sendall")(data);
        return d.attr("recv")(kReplyBytes);
      },
      py::arg("w"));
  vx::add_method(cls, "q", [](py::object self, py::object w) { return self.attr("w")(w); }, py::arg("w"));
  vx::add_method(cls, "qb", [](py::object self, py::object w) { return self.attr("w")(w); }, py::arg("w"));
  vx::add_method(cls, "__del__", [](py::object self) {
    py::object d = vx::attr_or_absent(self, py::str("d"));
    if (d) close_quietly(d);
  });
  py::dict W;
  W["connect"] = cls.attr("__dict__")["connect"];
  cls.attr("W") = W;
  cls.attr("Q") = py::dict();
  // Seconds that connecting and each exchange may wait (None: no bound).
  cls.attr("timeout") = py::float_(10.0);
  m.attr("SOCKINSTR") = cls;
}

}  // namespace instrument
