#include "support/console.hpp"

namespace vx {

static void write_to(const char* stream, const std::string& text) {
  py::object f = py::module_::import("sys").attr(stream);
  if (f.is_none()) return;  // pythonw-like hosts without a console
  f.attr("write")(py::str(text));
}

void print_line(const std::string& line) { write_to("stdout", line + "\n"); }
void write_out(const std::string& text) { write_to("stdout", text); }
void write_err(const std::string& text) { write_to("stderr", text); }

}  // namespace vx
