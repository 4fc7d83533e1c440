#pragma once
#include <pybind11/pybind11.h>

namespace common {
namespace py = pybind11;

void register_paths(py::module_& m);    // os_slash, os_noslash, dash, offrep, mkdir, cp, cpr
void register_records(py::module_& m);  // OP, ERROR, MSET, SEL_ACT, isit, m_isit, dkd, dict2attr, get_iter
void register_loading(py::module_& m);  // ipl, rl, get_class

}  // namespace common
