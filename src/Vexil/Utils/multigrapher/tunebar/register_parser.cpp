// The X/Y pair parser: "(X,Ypat;Ypat...)" groups on the first line of a text,
// matched against a box's channel names.
#include "tunebar.hpp"

namespace tunebar {

namespace {

// de_space(text), up to the first line feed.
py::object first_line(const py::dict& ns, py::handle text) {
  py::object t = mg::now(ns, "de_space")(text);
  return t.attr("partition")("\n")[py::int_(0)];
}

py::list get_matches(const py::dict& ns, py::object a, py::object b) {
  py::object text = first_line(ns, a);
  py::dict found;  // insertion-ordered set of names
  for (py::handle part : text.attr("split")(";")) {
    if (py::len(part) == 0) continue;
    py::object pat = mg::now(ns, "re").attr("compile")(part);
    py::object full = pat.attr("fullmatch");
    for (py::handle name : b) {
      if (!full(name).is_none() && !found.contains(name)) found[name] = py::none();
    }
  }
  py::list out;
  for (auto item : found) out.append(item.first);
  return out;
}

py::list xy_pair_from_match(const py::dict& ns, py::object inp, py::object cns) {
  py::list out;
  py::object text = first_line(ns, inp);
  for (py::handle group : mg::now(ns, "re_bras").attr("findall")(text)) {
    py::object inner = group[py::slice(1, -1, 1)];
    py::object parts = inner.attr("split")(",");
    if (py::len(parts) < 2) continue;
    py::object x = parts[py::int_(0)];
    int in = PySequence_Contains(cns.ptr(), x.ptr());
    if (in < 0) throw py::error_already_set();
    if (!in) continue;
    for (py::handle y : mg::now(ns, "get_matches")(parts[py::int_(1)], cns)) out.append(py::make_tuple(x, y));
  }
  return out;
}

}  // namespace

void register_parser(py::module_& m) {
  py::dict ns = m.attr("__dict__");
  m.attr("re_bras") = mg::now(ns, "re").attr("compile")(R"(\([^()]*\))");
  m.def(
      "get_matches", [ns](py::object a, py::object b) { return get_matches(ns, a, b); }, py::arg("a"),
      py::arg("b"),
      "The channel names of b that the ';'-separated patterns of a match in full, in order of first "
      "selection, without repeats.");
  m.def(
      "xy_pair_from_match", [ns](py::object inp, py::object cns) { return xy_pair_from_match(ns, inp, cns); },
      py::arg("inp"), py::arg("cns"), "The (X, Y) channel pairs that the pair groups of inp select from cns.");
}

}  // namespace tunebar
