#pragma once
// Assertions that behave like the host's `assert`: they raise AssertionError
// with the message and are skipped when the host runs with `python -O`.
// Also the recursion guard that turns deep or self-containing input into
// RecursionError instead of a crash, and the GIL release helper.
#include <pybind11/pybind11.h>
#include <string>
#include <utility>

namespace vx {
namespace py = pybind11;

// True unless the host runs with assertions switched off.
bool assertions_enabled();

// Raise AssertionError(msg), the whole text.
[[noreturn]] void fail_check(const std::string& msg);

// Raise AssertionError(msg) when `cond` is false and assertions are on.
inline void check(bool cond, const std::string& msg) {
  if (!cond && assertions_enabled()) fail_check(msg);
}

// One level of recursion as the host counts it (RecursionError past the limit).
class RecursionGuard {
 public:
  explicit RecursionGuard(const char* where) {
    if (Py_EnterRecursiveCall(where)) throw py::error_already_set();
  }
  ~RecursionGuard() { Py_LeaveRecursiveCall(); }
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;
};

// Run `f` with the GIL released (blocking I/O, sleeps).
template <typename F>
auto without_gil(F&& f) -> decltype(f()) {
  py::gil_scoped_release release;
  return std::forward<F>(f)();
}

}  // namespace vx
