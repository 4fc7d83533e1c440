#include "support/errors.hpp"

namespace vx {

std::string message_of(const py::error_already_set& inner) {
  py::gil_scoped_acquire gil;
  return py::str(inner.value()).cast<std::string>();
}

void raise_nested(py::error_already_set& inner, const std::string& context, PyObject* type) {
  std::string msg = context + message_of(inner);
  py::raise_from(inner, type, msg.c_str());
  throw py::error_already_set();
}

void raise(PyObject* type, const std::string& msg) {
  PyErr_SetString(type, msg.c_str());
  throw py::error_already_set();
}

}  // namespace vx
