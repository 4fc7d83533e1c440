#pragma once
// The multi-plot viewer's data boxes: PointDataBox keeps a rolling history of
// cards (one value list per point channel), TraceDataBox a rolling history of
// whole trace sets. Both are plain classes over `object` whose state lives in
// the instance __dict__; conf's helpers are read from the module at each use.
#include <pybind11/pybind11.h>

#include "Vexil/Utils/multigrapher/confnames.hpp"

namespace boxstore {
namespace py = pybind11;

// Shared by both boxes; `ns` is the module namespace.
// CN, nc and id2n from conf once_str_list(names).
void re_init(const py::dict& ns, py::object self, py::object names);
// conf check_same decides whether the history survives new names.
void set_cn(const py::dict& ns, py::object self, py::object names);
// (box[n][CN.index(xnm)], box[n][CN.index(ynm)]).
py::tuple get_data(py::object self, py::object n, py::object xnm, py::object ynm);
// The length check of ap/at: AssertionError with the box's message.
void check_length(py::object self, py::handle data, const char* head);
// [first] + box[:-1].
py::list pushed_front(py::object first, py::object box);
// Two lines: the box's kind and str(CN).
void show_info(py::object self, const char* kind);
// A fresh box: Nroll slots, each made by `slot()`.
template <class F>
py::list new_box(const py::dict& ns, F&& slot) {
  py::list box;
  for (py::handle _ : py::module_::import("builtins").attr("range")(mg::now(ns, "Nroll"))) {
    (void)_;
    box.append(slot());
  }
  return box;
}
// Bind __init__, __re_init__, set_CN, get_data and show_info on `cls`.
void add_common_methods(py::object& cls, const py::dict& ns, const char* kind);

void register_point_box(py::module_& m);
void register_trace_box(py::module_& m);

}  // namespace boxstore
