// Flattening an ordered node tree into the evaluation sequence: post-order,
// every subtree a consecutive block ending with its root, dictionaries in key
// order and lists in their `order`. Referenced nodes get their global key as
// `path`; top-level nodes enter the position table. Also the value-stack pop
// of point generation, the position lookup and the channel record RK.
#include <string>

#include "nodes.hpp"
#include "support/checks.hpp"
#include "support/classes.hpp"
#include "support/tags.hpp"
#include "sweepcore.hpp"

namespace sweepcore {

namespace nd = nodes;

namespace {

py::str iev_tag() {
  static py::str* tag = new py::str("IEV");
  return *tag;
}

void flatten(py::handle cur, py::handle L, std::string& path, py::handle CK) {
  vx::RecursionGuard guard(" while flattening a node tree");
  const nd::Names& N = nd::names();
  py::object v = nd::get(cur, N.v);
  const std::size_t len = path.size();
  if (PyList_CheckExact(v.ptr())) {
    py::object order = nd::get(cur, N.order);
    for (const py::object& i : nd::items(order)) {
      PyObject* child = PyObject_GetItem(v.ptr(), i.ptr());
      if (!child) throw py::error_already_set();
      py::object keep = py::reinterpret_steal<py::object>(child);
      if (!path.empty() && path.back() != '/') path += '/';
      path += '#';
      const vx::Utf8 index{py::str(i)};
      path += std::string_view(index);
      flatten(keep, L, path, CK);
      path.resize(len);
    }
  } else if (PyDict_CheckExact(v.ptr())) {
    auto children = dict_entries(v);
    nd::prefetch(children);
    for (auto& [k, child] : children) {
      nd::push_key(path, k);
      flatten(child, L, path, CK);
      path.resize(len);
    }
  }
  nd::append(L, cur);
  if (!vx::tag_is(cur, N.maj_type, iev_tag())) return;
  if (nd::lookup(cur, N.hasRef)) nd::set(cur, N.path, make_str(path));
  if (nd::lookup(cur, N.cabage_key)) {
    py::int_ pos(nd::length(L) - 1);
    if (PyObject_SetItem(CK.ptr(), pos.ptr(), make_str(path).ptr()) < 0) throw py::error_already_set();
  }
}

py::object locate_cab(py::handle CK, py::handle idx) {
  for (py::handle k : CK) {
    int ge = PyObject_RichCompareBool(k.ptr(), idx.ptr(), Py_GE);
    if (ge < 0) throw py::error_already_set();
    if (ge) {
      PyObject* r = PyObject_GetItem(CK.ptr(), k.ptr());
      if (!r) throw py::error_already_set();
      return py::reinterpret_steal<py::object>(r);
    }
  }
  return py::str("");
}

py::list popn(py::handle stack, Py_ssize_t n) {
  Py_ssize_t have = nd::length(stack);
  if (have < n) nd::fail("pop - Stack empty");
  py::list out;
  if (n <= 0) return out;
  if (PyList_CheckExact(stack.ptr())) {
    PyObject* tail = PyList_GetSlice(stack.ptr(), have - n, have);
    if (!tail) throw py::error_already_set();
    out = py::reinterpret_steal<py::list>(tail);
    if (PyList_SetSlice(stack.ptr(), have - n, have, nullptr) < 0) throw py::error_already_set();
    return out;
  }
  for (Py_ssize_t i = 0; i < n; ++i) out.append(stack.attr("pop")());
  out.attr("reverse")();
  return out;
}

}  // namespace

void register_flatten(py::module_& m) {
  // The position table of the calls that leave CK out: one for the process.
  py::dict shared_ck;
  shared_ck.inc_ref();  // lives as long as the process
  m.def(
      "dfs_create_list",
      [](py::object cur, py::object L, py::str path, py::object CK) {
        std::string p = utf8(path).str();
        flatten(cur, L, p, CK);
      },
      py::arg("cur"), py::arg("L"), py::arg("path") = "", py::arg("CK") = shared_ck,
      "Append the post-order block of cur to L, set path on referenced nodes, fill the position table CK.");
  m.def("locate_cab", &locate_cab, py::arg("CK"), py::arg("idx"),
        "The top-level key of the block holding position idx, else the empty text.");
}

void register_stack_records(py::module_& m) {
  m.def("popn", &popn, py::arg("stack"), py::arg("n"), "Take the last n items off the stack, oldest first.");

  py::object rk = vx::new_class(m, "RK");
  vx::add_method(
      rk, "__init__",
      [](py::object self, py::object rec_idx_, py::object content_) {
        self.attr("rec_idx") = rec_idx_;
        self.attr("content") = content_;
      },
      py::arg("rec_idx_") = -1, py::arg("content_") = "");
  vx::add_method(rk, "__str__", [](py::object self) { return self.attr("content"); });
  m.attr("RK") = rk;
}

}  // namespace sweepcore
