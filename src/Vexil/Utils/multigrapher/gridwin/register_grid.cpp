// The plot grid: placement by column count, adding, removing and re-placing
// plots, the column keys, axis links among plots that share an X channel,
// and auto-range over all plots.
#include <limits>
#include <string>

#include "gridwin.hpp"
#include "support/classes.hpp"

namespace gridwin {

namespace {

// Columns used to place plots: the window's count, and at least one.
long long columns(py::handle self) {
  py::int_ nc(self.attr("ncol"));
  // A count beyond a machine integer places every plot as the largest one would.
  int overflow = 0;
  long long n = PyLong_AsLongLongAndOverflow(nc.ptr(), &overflow);
  if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow) return overflow > 0 ? std::numeric_limits<long long>::max() : 1;
  return n < 1 ? 1 : n;
}

// layout.addWidget(w, row, column) for list index n. Through the binding,
// so the grid's widget (not Python) owns a placed plot.
void place(py::handle self, py::handle w, long n) {
  const long long nc = columns(self);
  self.attr("layout").attr("addWidget")(w, n / nc + 1, n % nc);
}

// Take a plot out of the grid: with no parent, Python owns it again and it
// goes once nothing else holds it.
void detach(py::handle w) { w.attr("setParent")(py::none()); }

py::object add_pw(py::object self) {
  py::list pws = self.attr("pws");
  const long n = static_cast<long>(py::len(pws));
  py::object pw = global("PW")(self, self.attr("minh"));
  pws.append(pw);
  place(self, pw, n);
  return pw;
}

void reshufle(py::object self) {
  py::list pws = self.attr("pws");
  for (long idx = 0; idx < static_cast<long>(py::len(pws)); ++idx) {
    py::object w = pws[idx];
    detach(w);
    place(self, w, idx);
  }
}

void del_pw(py::object self, py::object i_) {
  py::object pws = self.attr("pws");
  py::int_ i(i_);
  // Compared as the host compares integers: any size of index is an index.
  if (i < py::int_(py::len(pws))) {
    py::object w = pws[i];  // IndexError below minus the count
    detach(w);
    pws.attr("__delitem__")(i);
    drop_links(pws, w);
  }
  self.attr("reshufle")();
}

void rem_pw(py::object self, py::object w) {
  detach(w);
  py::object pws = self.attr("pws");
  pws.attr("remove")(w);  // ValueError when it is not ours
  drop_links(pws, w);
  self.attr("reshufle")();
}

void clear_pw(py::object self) {
  py::list pws = self.attr("pws");
  const Py_ssize_t n = py::len(pws);
  py::object layout = self.attr("layout");
  for (Py_ssize_t idx = 0; idx < n; ++idx) {
    py::object w = pws[idx];
    layout.attr("removeWidget")(w);
    detach(w);
  }
  py::object gone = py::module_::import("builtins").attr("list")(pws);
  pws.attr("clear")();
  for (py::handle w : gone) drop_links(pws, w);
}

void gen_pws(py::object self, py::object xy_pairs) {
  for (py::handle pair : xy_pairs) {
    py::tuple xy = py::module_::import("builtins").attr("tuple")(pair);
    if (xy.size() != 2) {
      throw py::value_error(xy.size() < 2 ? "not enough values to unpack (expected 2, got " +
                                                std::to_string(xy.size()) + ")"
                                          : "too many values to unpack (expected 2)");
    }
    py::object pw = self.attr("add_pw")();
    pw.attr("set_X_label")(xy[0]);
    pw.attr("set_Y_label")(xy[1]);
  }
  self.attr("do_link")();
}

void set_ncol(py::object self, py::object w) {
  // Clamped as the host compares integers, so a count of any size lands on a bound.
  py::int_ nc(w);
  if (nc >= py::int_(10)) nc = py::int_(10);
  if (nc <= py::int_(1)) nc = py::int_(1);
  if (!nc.equal(self.attr("ncol"))) {
    self.attr("ncol_flag") = py::bool_(true);
    self.attr("ncol") = nc;
  }
}

void key_press(py::object self, py::object ev) {
  const std::string text = py::str(ev.attr("text")());
  if (text == "_" || text == "-") {
    self.attr("set_ncol")(py::object(self.attr("ncol")) - py::int_(1));
  } else if (text == "=" || text == "+") {
    self.attr("set_ncol")(py::object(self.attr("ncol")) + py::int_(1));
  }
}

void do_link(py::object self) {
  py::object ab = self.attr("ab");
  py::dict same_X;
  Py_ssize_t index = 0;
  for (py::handle pair : ab.attr("xypairs")) {
    py::object xn = pair[py::int_(0)];
    if (!same_X.contains(xn)) same_X[xn] = py::list();
    py::list group = same_X[xn];
    group.append(index);
    ++index;
  }
  py::tuple lnk = py::module_::import("builtins").attr("tuple")(ab.attr("lnk")());
  const bool lx = py::bool_(lnk[0]), ly = py::bool_(lnk[1]);
  const bool both = lx && ly;
  py::object pws = self.attr("pws");
  for (auto group : same_X) {
    py::object prev = py::none();
    for (py::handle idx : group.second) {
      if (!prev.is_none()) {
        py::object vb = pws[prev].attr("getViewBox")();
        if (!both) {
          vb.attr("setXLink")(py::none());
          vb.attr("setYLink")(py::none());
        }
        if (lx) vb.attr("setXLink")(pws[idx].attr("getViewBox")());
        if (ly) vb.attr("setYLink")(pws[idx].attr("getViewBox")());
      }
      prev = py::reinterpret_borrow<py::object>(idx);
    }
  }
}

void for_each_plot(py::object self, const char* op) {
  for (py::handle pw : self.attr("pws")) pw.attr(op)();
}

}  // namespace

void drop_links(py::handle pws, py::handle w) {
  py::object vb = w.attr("getViewBox")();
  vb.attr("setXLink")(py::none());
  vb.attr("setYLink")(py::none());
  for (py::handle other : pws) {
    py::object ovb = other.attr("getViewBox")();
    if (ovb.attr("linkedView")(0).is(vb)) ovb.attr("setXLink")(py::none());
    if (ovb.attr("linkedView")(1).is(vb)) ovb.attr("setYLink")(py::none());
  }
}

void register_grid(py::module_& m) {
  py::object cls = window_class();
  vx::add_method(cls, "set_ncol", &set_ncol, py::arg("w"));
  vx::add_method(cls, "add_pw", &add_pw);
  vx::add_method(cls, "del_pw", &del_pw, py::arg("i_") = -1);
  vx::add_method(cls, "do_link", &do_link);
  vx::add_method(cls, "gen_pws", &gen_pws, py::arg("xy_pairs"));
  vx::add_method(cls, "clear_pw", &clear_pw);
  vx::add_method(cls, "rem_pw", &rem_pw, py::arg("w"));
  vx::add_method(cls, "reshufle", &reshufle);
  vx::add_method(cls, "keyPressEvent", &key_press, py::arg("ev"));
  vx::add_method(cls, "mouse_click", [](py::object self, py::args, py::kwargs) {});
  vx::add_method(cls, "all_auto_range", [](py::object self) { for_each_plot(self, "ar"); });
  vx::add_method(cls, "all_enable_auto_range", [](py::object self) { for_each_plot(self, "ear"); });
  vx::add_method(cls, "prepare_pws", [](py::object self) {
    py::object ab = self.attr("ab");
    for (const char* name : {"xypairs", "fx", "fy"}) py::object unused = ab.attr(name);
  });
}

}  // namespace gridwin
