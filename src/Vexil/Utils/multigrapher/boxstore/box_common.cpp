/*
 * Methods shared by PointDataBox and TraceDataBox, bound on each class by add_common_methods.
 * __init__ calls __re_init__ with no names, giving an empty CN, then the class's own __init_box__,
 * so each class must bind __init_box__ too. __re_init__ rebuilds CN, nc and id2n together from
 * conf's once_str_list. set_CN replaces the names but rebuilds the history only when conf's
 * check_same says they changed.
 */
#include "boxstore.hpp"

#include "support/classes.hpp"
#include "support/console.hpp"

namespace boxstore {

void re_init(const py::dict& ns, py::object self, py::object names) {
  py::object cn = mg::now(ns, "once_str_list")(names);
  py::int_ nc(py::len(cn));
  py::dict id2n;
  Py_ssize_t i = 0;
  for (py::handle name : cn) id2n[name] = py::int_(i++);
  self.attr("CN") = cn;
  self.attr("nc") = nc;
  self.attr("id2n") = id2n;
}

void set_cn(const py::dict& ns, py::object self, py::object names) {
  py::object cn = mg::now(ns, "once_str_list")(names);
  bool same = mg::truthy(mg::now(ns, "check_same")(cn, self.attr("CN")));
  // check_same is asked before __re_init__ replaces CN, since it compares against the old names.
  self.attr("__re_init__")(cn);
  if (!same) self.attr("__init_box__")();
}

py::tuple get_data(py::object self, py::object n, py::object xnm, py::object ynm) {
  py::object b = self.attr("box")[n];
  py::object cn = self.attr("CN");
  py::object x = b[cn.attr("index")(xnm)];
  py::object y = b[cn.attr("index")(ynm)];
  return py::make_tuple(x, y);
}

void check_length(py::object self, py::handle data, const char* head) {
  py::object cn = self.attr("CN");
  if (py::len(data) == py::len(cn)) return;
  py::str msg = py::str(head) + py::str(cn) + py::str("\ngiven data : ") + py::str(data);
  mg::ensure(false, msg);
}

// The result keeps len(box) slots. For example, [a, b, c] becomes [first, a, b], dropping the
// oldest, and an empty box gives [first].
py::list pushed_front(py::object first, py::object box) {
  py::list out;
  out.append(first);
  Py_ssize_t n = py::len(box);
  for (Py_ssize_t i = 0; i + 1 < n; ++i) out.append(box[py::int_(i)]);
  return out;
}

void show_info(py::object self, const char* kind) {
  vx::print_line(kind);
  vx::print_line(py::str(self.attr("CN")));
}

void add_common_methods(py::object& cls, const py::dict& ns, const char* kind) {
  vx::add_method(cls, "__init__", [](py::object self) {
    self.attr("__re_init__")();
    self.attr("__init_box__")();
    self.attr("dirty") = true;
  });
  // The default names are an empty list, fresh for every call.
  py::list no_names;
  vx::add_method(
      cls, "__re_init__",
      [ns, no_names](py::object self, py::object names) {
        // The default is matched by identity, so each call without names gets a new empty list
        // rather than one shared between calls.
        re_init(ns, self, names.is(no_names) ? py::list() : names);
      },
      py::arg("_CN_") = no_names);
  vx::add_method(
      cls, "set_CN", [ns](py::object self, py::object names) { set_cn(ns, self, names); }, py::arg("_cn_"));
  vx::add_method(cls, "get_data", &get_data, py::arg("n"), py::arg("xnm"), py::arg("ynm"));
  std::string k = kind;
  vx::add_method(cls, "show_info", [k](py::object self) { show_info(self, k.c_str()); });
}

}  // namespace boxstore
