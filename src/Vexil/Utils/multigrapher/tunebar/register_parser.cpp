// The X/Y pair parser: "(X,Ypat;Ypat...)" groups on the first line of a text,
// matched against a box's channel names.
#include <algorithm>

#include "tunebar.hpp"

namespace tunebar {

namespace {

// de_space(text), up to the first line feed.
py::object first_line(const py::dict& ns, py::handle text) {
  // When there is no line feed, the first item of the partition is the whole text.
  py::object t = mg::now(ns, "de_space")(text);
  return t.attr("partition")("\n")[py::int_(0)];
}

// Each non-empty ';' piece of a is compiled and tried with fullmatch against every name in b; the
// dict keeps first-seen order and drops repeats. For a = "v.*;vin" and b = [vin, vout], the result
// is [vin, vout], because vin is already present when the second pattern matches it.
py::list get_matches(const py::dict& ns, py::object a, py::object b) {
  py::object text = first_line(ns, a);
  py::dict found;  // insertion-ordered set of names
  for (py::handle part : text.attr("split")(";")) {
    if (py::len(part) == 0) continue;
    // A piece that re cannot compile raises here, out of get_matches and so out of the whole
    // parse.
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

// Each group found by re_bras loses its brackets and is split on ','; the first part must equal a
// channel name, and the second goes to get_matches. For "(t,v.*)" with names [t, va, vb], the
// result is [(t, va), (t, vb)].
py::list xy_pair_from_match(const py::dict& ns, py::object inp, py::object cns) {
  py::list out;
  py::object text = first_line(ns, inp);
  for (py::handle group : mg::now(ns, "re_bras").attr("findall")(text)) {
    py::object inner = group[py::slice(1, -1, 1)];
    py::object parts = inner.attr("split")(",");
    // A group without ',' yields nothing, and any parts after the second are ignored.
    if (py::len(parts) < 2) continue;
    py::object x = parts[py::int_(0)];
    int in = PySequence_Contains(cns.ptr(), x.ptr());
    if (in < 0) throw py::error_already_set();
    if (!in) continue;
    // get_matches is looked up in the module dictionary on each call rather than called directly.
    for (py::handle y : mg::now(ns, "get_matches")(parts[py::int_(1)], cns)) out.append(py::make_tuple(x, y));
  }
  return out;
}

std::string shown(py::handle text) { return py::repr(text).cast<std::string>(); }

}  // namespace

std::vector<std::string> pair_text_problems(const py::dict& ns, py::handle inp, py::handle cns) {
  std::vector<std::string> out;
  auto say = [&out](std::string problem) {
    if (std::find(out.begin(), out.end(), problem) == out.end()) out.push_back(std::move(problem));
  };
  py::str text = first_line(ns, inp);
  const Py_ssize_t n = static_cast<Py_ssize_t>(py::len(text));
  if (n == 0) return out;

  std::vector<py::object> groups;
  // One flag per character of the first line, set over each group's match span, so the unclosed
  // check passes over brackets that belong to a group.
  std::vector<bool> in_group(static_cast<size_t>(n), false);
  for (py::handle m : mg::now(ns, "re_bras").attr("finditer")(text)) {
    groups.push_back(m.attr("group")(0));
    Py_ssize_t b = m.attr("start")().cast<Py_ssize_t>(), e = m.attr("end")().cast<Py_ssize_t>();
    for (Py_ssize_t k = b; k < e; ++k) in_group[static_cast<size_t>(k)] = true;
  }
  // A "(" outside every group with no ")" after it: the group was never closed.
  bool unclosed = false;
  for (Py_ssize_t k = 0; k < n; ++k) {
    if (in_group[static_cast<size_t>(k)] || !mg::equal(text[py::int_(k)], py::str("("))) continue;
    if (text.attr("find")(")", k).cast<Py_ssize_t>() >= 0) continue;
    Py_ssize_t next = text.attr("find")("(", k + 1).cast<Py_ssize_t>();
    // For "(a,b" no later '(' exists, so the fragment runs to the end and the message reads
    // "'(a,b' has no closing ')'".
    py::object fragment = text[py::slice(k, next < 0 ? n : next, 1)];
    say(shown(fragment) + " has no closing ')'");
    unclosed = true;
  }
  // Reported only when no group was found and no unclosed '(' already explains why.
  if (groups.empty() && !unclosed) say("no (X,Y) group");

  py::object compile = mg::now(ns, "re").attr("compile");
  py::object engine_error = mg::now(ns, "re").attr("error");
  for (const py::object& group : groups) {
    py::list parts = group[py::slice(1, -1, 1)].attr("split")(",");
    // A group such as "(t)" splits into a single part.
    if (parts.size() < 2) {
      say(shown(group) + " has no ','");
      continue;
    }
    py::object x = parts[0];
    int in = PySequence_Contains(cns.ptr(), x.ptr());
    if (in < 0) throw py::error_already_set();
    if (!in) {
      say(shown(x) + " is not a channel");
      continue;
    }
    bool any = false;
    for (py::handle piece : parts[1].attr("split")(";")) {
      if (py::len(piece) == 0) continue;
      any = true;
      py::object full;
      try {
        full = compile(piece).attr("fullmatch");
      } catch (py::error_already_set& e) {
        // Only re's own compile error becomes a message; any other exception passes through.
        if (!e.matches(engine_error)) throw;
        say(shown(piece) + " could not be read as a pattern (" + std::string(py::str(e.value())) + ")");
        continue;
      }
      bool matched = false;
      for (py::handle name : cns) {
        if (!full(name).is_none()) {
          matched = true;
          break;
        }
      }
      // One matching name is enough here; which names match is left to get_matches.
      if (!matched) say(shown(piece) + " matches no channel");
    }
    // A group such as "(t,;)" has only empty pieces after the ',' and gets this message.
    if (!any) say(shown(group) + " has no Y pattern");
  }
  return out;
}

void register_parser(py::module_& m) {
  py::dict ns = m.attr("__dict__");
  // A '(' up to the next ')' with no bracket in between, so nested brackets never form one group.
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
