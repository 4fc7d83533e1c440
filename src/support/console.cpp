#include "support/console.hpp"

#include "support/hosttext.hpp"

namespace vx {

static void write_to(const char* stream, const std::string& text) {
  py::object f = py::module_::import("sys").attr(stream);
  if (f.is_none()) return;  // pythonw-like hosts without a console
  py::str s = str_from_utf8(text);
  try {
    f.attr("write")(s);
  } catch (py::error_already_set& e) {
    // A stream that refuses a lone surrogate (a file name the os module
    // decoded with surrogateescape) gets it as a backslash escape instead.
    if (!e.matches(PyExc_UnicodeEncodeError)) throw;
    f.attr("write")(s.attr("encode")("utf-8", "backslashreplace").attr("decode")("utf-8"));
  }
}

void print_line(const std::string& line) { write_to("stdout", line + "\n"); }
void write_out(const std::string& text) { write_to("stdout", text); }
void write_err(const std::string& text) { write_to("stderr", text); }

}  // namespace vx
