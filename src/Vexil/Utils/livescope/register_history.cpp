// SNAP, the channel store: channel names and a fixed number of history
// layers, newest first. A layer holds one cell per channel: a list that point
// values are appended to, or an array copy of one trace.
#include <vector>

#include "livescope.hpp"
#include "support/classes.hpp"
#include "support/hosttext.hpp"
#include "support/values.hpp"

namespace livescope {

namespace {

py::list empty_layer(py::ssize_t width) {
  py::list layer(width);
  for (py::ssize_t c = 0; c < width; ++c) PyList_SET_ITEM(layer.ptr(), c, PyList_New(0));
  return layer;
}

// Names equal position by position, as sequences.
bool same_names(py::handle a, const py::list& b) {
  py::sequence sa = py::reinterpret_borrow<py::sequence>(a);
  if (py::len(sa) != py::len(b)) return false;
  for (size_t k = 0; k < py::len(b); ++k) {
    int eq = PyObject_RichCompareBool(py::object(sa[k]).ptr(), b[k].ptr(), Py_EQ);
    if (eq < 0) throw py::error_already_set();
    if (!eq) return false;
  }
  return true;
}

void require_entries(py::handle self, py::handle values) {
  if (py::len(values) != py::len(self.attr("CN"))) raise_bare_assertion();
}

}  // namespace

void register_history(py::module_& m) {
  py::object snap = vx::new_class(m, "SNAP");

  vx::add_method(snap, "__init__", [](py::object self) {
    self.attr("depth") = 7;
    self.attr("D") = py::list();
    self.attr("CN") = py::list();
    self.attr("lCN") = 0;
    self.attr("xyfm") = py::dict();
    self.attr("curr_xy") = py::make_tuple(py::none(), py::none());
    self.attr("clear")();
  });

  vx::add_method(snap, "initD", [](py::object self) {
    const long long depth = vx::int_value(self.attr("depth"), "SNAP.depth");
    const long long width = vx::int_value(self.attr("lCN"), "SNAP.lCN");
    py::list d;
    for (py::ssize_t k = 0; k < depth; ++k) d.append(empty_layer(width));
    self.attr("D") = d;
  });

  vx::add_method(snap, "clear", [](py::object self) { self.attr("initD")(); });

  vx::add_method(snap, "setCN", [](py::object self, py::object lst_) {
    // Our own copy (py::list(lst_) would be lst_ itself when it is a list).
    auto names = py::reinterpret_steal<py::list>(PySequence_List(lst_.ptr()));
    if (!names) throw py::error_already_set();
    // Names are shown in the channel selectors: texts, checked before the
    // store changes. What UTF-8 cannot encode (the surrogate escapes of a
    // name that was not UTF-8) is kept as U+FFFD.
    for (size_t k = 0; k < names.size(); ++k) {
      py::object name = names[k];
      if (!PyUnicode_Check(name.ptr())) vx::text_value(name, "SNAP.setCN: lst_[" + std::to_string(k) + "]");
      names[k] = vx::shown_str(name);
    }
    if (same_names(self.attr("CN"), names)) return;
    self.attr("CN") = names;
    self.attr("lCN") = py::len(names);
    self.attr("initD")();
  }, py::arg("lst_"));

  vx::add_method(snap, "roll", [](py::object self) {
    py::ssize_t width = py::len(self.attr("CN"));
    py::sequence old = self.attr("D");
    py::ssize_t kept = std::max<py::ssize_t>(py::len(old) - 1, 0);
    py::list d;
    d.append(empty_layer(width));
    for (py::ssize_t k = 0; k < kept; ++k) d.append(old[k]);
    self.attr("D") = d;
  });

  // Appends one value per channel to the newest layer. Every cell is checked
  // (and a cell that is no list made into one) before anything is appended,
  // so a failure leaves the layer as it was.
  vx::add_method(snap, "up", [](py::object self, py::object P) {
    require_entries(self, P);
    py::object layer = self.attr("D")[py::int_(0)];
    py::ssize_t width = py::len(layer);
    if (width > static_cast<py::ssize_t>(py::len(P))) raise_bare_assertion();
    std::vector<py::object> values, cells;
    std::vector<bool> replaced;
    for (py::ssize_t c = 0; c < width; ++c) {
      values.push_back(P[py::int_(c)]);
      py::object cell = layer[py::int_(c)];
      bool is_list = PyList_Check(cell.ptr());
      replaced.push_back(!is_list);
      cells.push_back(is_list ? cell : py::list(cell));  // a stored trace continues as a list
    }
    for (py::ssize_t c = 0; c < width; ++c) {
      if (PyList_Append(cells[c].ptr(), values[c].ptr()) < 0) throw py::error_already_set();
      if (replaced[c]) layer[py::int_(c)] = cells[c];
    }
  }, py::arg("P"));

  // A new layer holding an array copy of every trace; the traces are copied
  // before the store rolls, so a trace the array library refuses leaves the
  // layers as they were.
  vx::add_method(snap, "ut", [](py::object self, py::object T) {
    require_entries(self, T);
    py::object array = global("np").attr("array");
    std::vector<py::object> copies;
    for (size_t c = 0; c < py::len(T); ++c) copies.push_back(array(T[py::int_(c)]));
    self.attr("roll")();
    py::object layer = self.attr("D")[py::int_(0)];
    size_t width = std::min(py::len(layer), copies.size());
    for (size_t c = 0; c < width; ++c) layer[py::int_(c)] = copies[c];
  }, py::arg("T"));

  m.attr("SNAP") = snap;
}

}  // namespace livescope
