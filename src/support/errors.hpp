#pragma once
// Nested error messages: a layer that catches an error raises a new one whose
// message is its own context line followed by the caught message, chained to
// the caught exception as its cause (`raise ... from`).
#include <pybind11/pybind11.h>
#include <string>

namespace vx {
namespace py = pybind11;

// The caught exception's message as str() gives it; its repr() where str()
// raises an error of the Exception family, its type's name where repr() does
// too.
std::string message_of(const py::error_already_set& inner);

// Raise `type(context + message_of(inner))` from `inner`. Never returns.
[[noreturn]] void raise_nested(py::error_already_set& inner, const std::string& context,
                               PyObject* type = PyExc_Exception);

// Run `body`; an error of the Exception family is re-raised nested under
// `context`. KeyboardInterrupt, SystemExit and other BaseExceptions pass.
template <typename F>
auto with_context(const std::string& context, F&& body, PyObject* type = PyExc_Exception)
    -> decltype(body()) {
  try {
    return body();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    raise_nested(e, context, type);
  }
}

// Run `body` inside a raw CPython entry point (a PyCFunction, tp_iternext):
// C++ exceptions become the Python error set, and null is returned.
template <typename F>
PyObject* guarded(F&& body) {
  try {
    return body();
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (py::builtin_exception& e) {
    e.set_error();
  } catch (std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  return nullptr;
}

// An exception of `type` with `msg` (a RuntimeError where `type` takes no
// single message; a BaseException where such a type is no Exception), its
// cause `cause`: the error a layer raises in place of
// `cause` when its message says more than a context line would.
py::object error_like(py::handle type, const std::string& msg, py::handle cause);

// Throw a Python exception of `type` with `msg`.
[[noreturn]] void raise(PyObject* type, const std::string& msg);

// OSError for the error number `err` (raised as the subclass the number
// names, such as FileNotFoundError) on the file `filename`, a name as the
// host's os module gives it; or on `path`, the file system's bytes of a
// name, which the error names as the os module would.
[[noreturn]] void raise_errno(int err, py::handle filename);
[[noreturn]] void raise_errno(int err, const std::string& path);

}  // namespace vx
