#include "support/checks.hpp"

#include "support/errors.hpp"

namespace vx {

bool assertions_enabled() {
  // The optimisation level is fixed when the interpreter starts.
  static const bool enabled = [] {
    py::object flags = py::module_::import("sys").attr("flags");
    return flags.attr("optimize").cast<int>() == 0;
  }();
  return enabled;
}

void fail_check(const std::string& msg) { raise(PyExc_AssertionError, msg); }

}  // namespace vx
