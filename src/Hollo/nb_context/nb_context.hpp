#pragma once
// Shared declarations of the shared-memory wave block package.
#include <pybind11/pybind11.h>

#include <string>

namespace hollo {
namespace py = pybind11;
using namespace pybind11::literals;

// The key as a checked std::string; ValueError for anything that is not a
// str of [A-Za-z0-9_.-]{1,200}.
std::string key_of(py::handle k);
// Runs `body`, turning the block layer's errors into the host's exceptions.
template <class F>
auto translate(F&& body) -> decltype(body());

void register_access(py::module_& m);  // Block, BuiltinMemAccess, init_ixws
void register_writer(py::module_& m);  // write, remove

}  // namespace hollo

#include "shmblock.hpp"

namespace hollo {

template <class F>
auto translate(F&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const NoBlock& e) {
    PyErr_SetString(PyExc_FileNotFoundError, e.what());
  } catch (const Busy& e) {
    PyErr_SetString(PyExc_TimeoutError, e.what());
  } catch (const std::invalid_argument& e) {
    PyErr_SetString(PyExc_ValueError, e.what());
  } catch (const Foreign& e) {
    PyErr_SetString(PyExc_PermissionError, e.what());
  } catch (const SysError& e) {
    // OSError(errno, text) is the subclass for the number (FileNotFoundError …).
    py::object error = py::reinterpret_borrow<py::object>(PyExc_OSError)(e.errnum, e.what());
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
  }
  throw py::error_already_set();
}

}  // namespace hollo
