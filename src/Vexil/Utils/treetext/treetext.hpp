#pragma once
// Shared declarations of the settings-document module: the module state the
// translation units share, the depth guard, and the registration functions
// that module.cpp calls in start-up order.
#include <pybind11/pybind11.h>

#include <string>
#include <utility>

#include "support/checks.hpp"

namespace treetext {
namespace py = pybind11;

// The module namespace, for names looked up at the time of use (DFUNC, DBOOL,
// json); set once at start-up and kept for the life of the process.
PyObject* globals();
void set_globals(py::handle dict);
// A module-namespace name read now; NameError when a script deleted it.
py::object global(const char* name);

// One level of descent into a document or tree. Counts against the host's
// recursion limit (RecursionError past it) and against a fixed ceiling that
// keeps the C++ stack safe when a script raises that limit very high.
class Descent {
 public:
  explicit Descent(const char* where);
  ~Descent();
  Descent(const Descent&) = delete;
  Descent& operator=(const Descent&) = delete;

 private:
  vx::RecursionGuard guard_;
};

// Messages are built as host texts (str.format), so any key prints as the
// host prints it.
template <typename... Args>
py::str fmt(const char* pattern, Args&&... args) {
  return py::str(pattern).format(std::forward<Args>(args)...);
}
// Raise `type(msg)`.
[[noreturn]] void fail(PyObject* type, py::handle msg);
// Raise AssertionError(msg) unless the host runs with assertions off; the
// caller tests the condition first so that passing checks build no message.
void fail_check(py::handle msg);
// Raise `type(context + str(inner))` with `inner` as its cause.
[[noreturn]] void fail_nested(py::error_already_set& inner, py::handle context, PyObject* type);

// Start-up steps, in the order the module runs them.
void load_modules(py::module_& m);     // cm (reloaded), json
void register_writer(py::module_& m);  // DBOOL, dump*, DFUNC, dumps
void register_files(py::module_& m);   // read, write
void register_mux(py::module_& m);     // pre_mux_keys, mux_key, mux_act, mux_dict

// C++ entry point of the writer, used by `write`.
py::object dumps(py::handle target, long long idt);

}  // namespace treetext
