#pragma once
// The multi-plot viewer's feed queue handler.
#include <pybind11/pybind11.h>

#include "Vexil/Utils/multigrapher/confnames.hpp"

namespace feeder {
namespace py = pybind11;

void register_handler(py::module_& m);

}  // namespace feeder
