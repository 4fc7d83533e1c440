#pragma once
// The multi-plot viewer's plot widget PW: one X/Y channel pair, a curve per
// drawn history slot, overlay labels naming the pair, key shortcuts and the
// middle-button measurement copied to the clipboard.
#include <pybind11/pybind11.h>

namespace grapher {
namespace py = pybind11;

// A name of the module namespace (conf's settings, hasCliper), read at use.
py::object global(const char* name);

void load_conf(py::module_& m);
void register_pw(py::module_& m);

}  // namespace grapher
