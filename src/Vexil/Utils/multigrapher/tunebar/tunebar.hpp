#pragma once
// The multi-plot viewer's adjustment bar: the X/Y pair parser, the selector
// widgets, the per-mode selection bundles and the bar itself.
#include <pybind11/pybind11.h>

#include "Vexil/Utils/multigrapher/confnames.hpp"

namespace tunebar {
namespace py = pybind11;

void register_parser(py::module_& m);

}  // namespace tunebar
