#include "support/errors.hpp"

#include <cerrno>

#include "support/hosttext.hpp"

namespace vx {

std::string message_of(const py::error_already_set& inner) {
  py::gil_scoped_acquire gil;
  py::handle err = inner.value();
  // An error whose str() fails is named all the same, so that the error
  // nested over it still chains it: by its repr(), else its type's name.
  try {
    return text_of(err);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
  try {
    return text_of(py::repr(err));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
  py::object name = py::reinterpret_steal<py::object>(PyType_GetName(Py_TYPE(err.ptr())));
  if (!name) throw py::error_already_set();
  return text_of(name);
}

void raise_nested(py::error_already_set& inner, const std::string& context, PyObject* type) {
  // The new message is made from the whole text (a NUL or a lone surrogate
  // in a key stays in it), then chained to the caught error.
  py::str msg = str_from_utf8(context + message_of(inner));
  inner.restore();
  PyObject *exc = nullptr, *val = nullptr, *tb = nullptr;
  PyErr_Fetch(&exc, &val, &tb);
  PyErr_NormalizeException(&exc, &val, &tb);
  if (tb) {
    PyException_SetTraceback(val, tb);
    Py_DECREF(tb);
  }
  Py_DECREF(exc);
  PyErr_SetObject(type, msg.ptr());
  PyObject *exc2 = nullptr, *val2 = nullptr, *tb2 = nullptr;
  PyErr_Fetch(&exc2, &val2, &tb2);
  PyErr_NormalizeException(&exc2, &val2, &tb2);
  Py_INCREF(val);
  PyException_SetCause(val2, val);  // steals the new reference
  PyException_SetContext(val2, val);  // steals the one from PyErr_Fetch
  PyErr_Restore(exc2, val2, tb2);
  throw py::error_already_set();
}

py::object error_like(py::handle type, const std::string& msg, py::handle cause) {
  py::str text = str_from_utf8(msg);
  py::object err;
  try {
    err = py::reinterpret_borrow<py::object>(type)(text);
  } catch (py::error_already_set& e) {  // a type that wants other arguments
    if (!e.matches(PyExc_Exception)) throw;
    // Of the same family: what `except Exception` did not catch, it still does not.
    int error = PyObject_IsSubclass(type.ptr(), PyExc_Exception);
    if (error < 0) throw py::error_already_set();
    err = py::reinterpret_borrow<py::object>(error ? PyExc_RuntimeError : PyExc_BaseException)(text);
  }
  PyException_SetCause(err.ptr(), py::reinterpret_borrow<py::object>(cause).release().ptr());
  return err;
}

void raise(PyObject* type, const std::string& msg) {
  PyErr_SetObject(type, str_from_utf8(msg).ptr());
  throw py::error_already_set();
}

void raise_errno(int err, py::handle filename) {
  errno = err;
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename.ptr());
  throw py::error_already_set();
}

void raise_errno(int err, const std::string& path) {
  py::object name = py::module_::import("os").attr("fsdecode")(py::bytes(path));
  raise_errno(err, name);
}

}  // namespace vx
