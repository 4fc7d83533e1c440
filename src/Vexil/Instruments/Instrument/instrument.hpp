#pragma once
// Device base classes: INSTR with its write and query tables, and the
// VISA (TCPINSTR) and raw-socket (SOCKINSTR) devices built on it.
#include <pybind11/pybind11.h>

namespace instrument {
namespace py = pybind11;

// The module's namespace (visa, socket ...), looked up at each use.
py::object global(const char* name);

// trgt_.format(*args) for an exact list or tuple, else trgt_.format(args).
py::object repargs(py::handle trgt_, py::handle args);

// Close a device's connection `d`, dropping any error of the Exception family:
// the caller (a finaliser, a replaced resource) has nothing left to do about it.
void close_quietly(py::handle d);

void load_modules(py::module_& m);       // visa, socket
void register_instr(py::module_& m);     // repargs, INSTR
void register_visa(py::module_& m);      // TCPINSTR
void register_socket(py::module_& m);    // SOCKINSTR

}  // namespace instrument
