// The feed messages CLEARALL, VIEW and LI, the line colours, and the making
// of a trace group from a shared-memory block.
#include "support/classes.hpp"
#include "tracer.hpp"

namespace tracer {

namespace {

// The four items of init_ixws's result, as unpacking takes them.
std::vector<py::object> four_items(py::handle result) {
  // Reading stops as soon as a fifth item appears, so a long or endless iterable is not drained.
  // The messages match those of the host's own unpacking.
  std::vector<py::object> items;
  py::iterator it = py::iter(result);
  for (; it != py::iterator::sentinel(); ++it) {
    if (items.size() == 4) throw py::value_error("too many values to unpack (expected 4)");
    items.push_back(py::reinterpret_borrow<py::object>(*it));
  }
  if (items.size() < 4)
    throw py::value_error("not enough values to unpack (expected 4, got " + std::to_string(items.size()) + ")");
  return items;
}

// `li` is used as a mapping. A missing key yields the default object the caller built for this
// call.
py::object item_or(py::handle li, const char* key, py::object dflt) {
  if (li.contains(key)) return li[key];
  return dflt;
}

// [k, offset, arrays] from the block the message names.
py::list prep_array(py::object self) {
  // BuiltinMemAccess.acc(k) gives an accessor, and init_ixws(accessor, li['N']) must yield four
  // items. Item 0 is not used, item 1 is X, and items 2 and 3 are split with numpy into real and
  // imaginary parts.
  py::object k = self.attr("k");
  py::object li = self.attr("li");
  py::object accessor = global("BuiltinMemAccess").attr("acc")(k);
  py::object n = li[py::str("N")];
  std::vector<py::object> ixws = four_items(global("init_ixws")(accessor, n));
  py::object disp = item_or(li, "disp", py::list());
  py::object offset = item_or(li, "h", py::int_(0));
  // Each name in disp must be a key of `table` (X, WR, WI, SR or SI), or the lookup raises
  // KeyError. Example: disp ['WR', 'SI'] gives arrays [X, real(item 2), imag(item 3)].
  if (!PyList_Check(disp.ptr()))
    throw py::type_error(std::string("li['disp'] must be a list of array names, not ") + Py_TYPE(disp.ptr())->tp_name);
  py::list names;
  names.append(py::str("X"));
  for (py::handle d : disp) names.append(d);
  py::object np = global("np");
  py::dict table;
  table["X"] = ixws[1];
  table["WR"] = np.attr("real")(ixws[2]);
  table["WI"] = np.attr("imag")(ixws[2]);
  table["SR"] = np.attr("real")(ixws[3]);
  table["SI"] = np.attr("imag")(ixws[3]);
  py::list arrays;
  // Arrays follow disp's order, and a name listed twice yields its array twice.
  for (py::handle name : names) arrays.append(table[name]);
  // The result takes the shape plt checks, [name, offset, arrays], with k as the group's name.
  py::list group;
  group.append(k);
  group.append(offset);
  group.append(arrays);
  return group;
}

}  // namespace

void register_messages(py::module_& m) {
  py::list colors;
  // plt picks a new line's colour from this list by its index within the group, modulo 4.
  for (const char* c : {"#FF0000", "#2F7FFF", "#00FF00", "#FFFFFF"}) colors.append(c);
  m.attr("colorIndex") = colors;

  py::object clear = vx::new_class(m, "CLEARALL");
  // update compares a message's tag with exactly these strings to choose the CLEARALL, VIEW or LI
  // branch.
  clear.attr("__maj_type__") = "CLEARALL";
  clear.attr("__doc__") = "Feed message: remove every trace group from the display.";
  m.attr("CLEARALL") = clear;

  py::object view = vx::new_class(m, "VIEW");
  view.attr("__maj_type__") = "VIEW";
  view.attr("__doc__") = "Feed message: the view rectangle becomes `v` (left, bottom, width, height), set after "
                         "construction.";
  m.attr("VIEW") = view;

  py::object li = vx::new_class(m, "LI");
  li.attr("__maj_type__") = "LI";
  li.attr("__doc__") = "Feed message: draw the shared-memory block `k` with the options `li` (N, disp, h).";
  // k and li are stored unchanged. They are first used, and so first checked, in prep_array.
  vx::add_method(li, "__init__", [](py::object self, py::object k, py::object li_) {
    self.attr("k") = k;
    self.attr("li") = li_;
  }, py::arg("k"), py::arg("li"));
  vx::add_method(li, "prep_array", &prep_array, "The trace group [k, offset, [X, arrays named in disp...]].");
  m.attr("LI") = li;
}

}  // namespace tracer
