#pragma once
// Console output goes through the host's sys.stdout / sys.stderr so that it
// interleaves with print() and can be captured.
#include <pybind11/pybind11.h>
#include <string>

namespace vx {
namespace py = pybind11;

// Write `line` and a line break to sys.stdout.
void print_line(const std::string& line);
// Write `text` as it is to sys.stdout or sys.stderr.
void write_out(const std::string& text);
void write_err(const std::string& text);

}  // namespace vx
