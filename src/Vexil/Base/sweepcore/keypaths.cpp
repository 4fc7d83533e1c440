// Key paths ("/"-separated), dashed keys ("-"-separated) and the climax mark
// "!" that marks a setting sent to the instrument server.
#include <string>

#include "support/checks.hpp"
#include "sweepcore.hpp"

namespace sweepcore {

namespace {

// Split on `sep`, leaving out empty pieces.
py::list split_nonempty(std::string_view s, char sep) {
  // For example, "/a//b/" gives ["a", "b"] and "" gives [].
  py::list out;
  std::size_t i = 0;
  while (i <= s.size()) {
    std::size_t j = s.find(sep, i);
    if (j == std::string_view::npos) j = s.size();
    if (j > i) out.append(make_str(s.substr(i, j - i)));
    i = j + 1;
  }
  return out;
}

// Appends `c` unless `s` is empty or already ends with it: "a" gives "a/", while "" and "a/" come
// back as they are.
py::str add_tail(py::str s, char c) {
  const vx::Utf8 text(s);
  std::string_view v = text;
  if (v.empty() || v.back() == c) return s;
  std::string r(v);
  r += c;
  return make_str(r);
}

// Strips every trailing `c`, so "a//" gives "a". The same object is returned when nothing is
// stripped.
py::str strip_back(py::str s, char c) {
  const vx::Utf8 text(s);
  std::string_view v = text;
  std::size_t n = v.size();
  while (n > 0 && v[n - 1] == c) --n;
  return n == v.size() ? s : make_str(v.substr(0, n));
}

py::str strip_front(py::str s, char c) {
  const vx::Utf8 text(s);
  std::string_view v = text;
  std::size_t i = 0;
  while (i < v.size() && v[i] == c) ++i;
  return i == 0 ? s : make_str(v.substr(i));
}

}  // namespace

// The split works on UTF-8 bytes; since "/" is ASCII, a multibyte character is never cut.
py::list spk(py::handle ks) {
  if (!PyUnicode_Check(ks.ptr())) {
    PyErr_Format(PyExc_TypeError, "key path must be str, not %.200s", Py_TYPE(ks.ptr())->tp_name);
    throw py::error_already_set();
  }
  const vx::Utf8 text(ks);
  return split_nonempty(text, '/');
}

py::str jnk(py::handle ks) {
  // Each element must be a str, or PyUnicode_Join raises TypeError.
  PyObject* r = PyUnicode_Join(py::str("/").ptr(), ks.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(r);
}

void register_climax(py::module_& m) {
  m.def(
      "shift_climax",
      [](py::str prx, py::str s) -> py::str {
        const vx::Utf8 key(s);
        std::string_view v = key;
        // An empty key raises IndexError, as `s[0]` would.
        if (v.empty()) {
          PyErr_SetString(PyExc_IndexError, "string index out of range");
          throw py::error_already_set();
        }
        const vx::Utf8 prefix(prx);
        std::string_view p = prefix;
        std::string r;
        r.reserve(p.size() + v.size());
        if (v[0] == '!') {
          r += '!';
          r += p;
          r += v.substr(1);
        } else {
          r += p;
          r += v;
        }
        return make_str(r);
      },
      py::arg("prx"), py::arg("s"), "Put a prefix in front of a key, behind its climax mark.");

  m.def(
      "climax_check",
      [](py::str s) {
        const vx::Utf8 key(s);
        std::string_view v = key;
        std::size_t count = 0;
        for (char c : v) count += (c == '!');
        // No mark, or one leading mark, passes. "!!a" fails the first check and "a!b" fails the
        // second.
        if (count == 0 || (count == 1 && v[0] == '!')) return;
        vx::check(count <= 1, "key \"" + key.str() + "\" could only have one climax");
        vx::check(count != 1 || v[0] == '!', "key \"" + key.str() + "\" climax should only be at start");
      },
      py::arg("s"), "Fail unless the key holds at most one '!', as its first character.");
}

void register_keypaths(py::module_& m) {
  m.def("spk", [](py::object ks) { return spk(ks); }, py::arg("ks"),
        "Components of a key path, empty ones left out.");
  m.def(
      "clix",
      [](py::str k) -> py::str {
        const vx::Utf8 key(k);
        std::string_view v = key;
        // An empty key comes back empty, with no mark added.
        if (v.empty() || v[0] == '!') return k;
        return make_str("!" + std::string(v));
      },
      py::arg("k"), "The key with a climax mark in front.");
  // Every leading mark is removed, so "!!a" gives "a".
  m.def("no_clix", [](py::str k) { return strip_front(k, '!'); }, py::arg("k"),
        "The key without its leading climax marks.");
  m.def(
      "spdash",
      [](py::str ks) {
        const vx::Utf8 key(ks);
        return split_nonempty(key, '-');
      },
      py::arg("ks"),
        "Names of a dashed key, empty ones left out.");
  m.def(
      "spdash1",
      [](py::str ks_) {
        const vx::Utf8 key(ks_);
        std::string_view v = key;
        // Leading dashes are dropped one at a time until a name starts. For example, "--a-b-c"
        // gives ["a", "b-c"], "a" gives ["a"], and "-" gives [""].
        while (true) {
          std::size_t cut = v.find('-');
          if (cut == std::string_view::npos) {
            py::list one;
            one.append(make_str(v));
            return one;
          }
          if (cut > 0) {
            py::list two;
            two.append(make_str(v.substr(0, cut)));
            two.append(make_str(v.substr(cut + 1)));
            return two;
          }
          v = v.substr(1);
        }
      },
      py::arg("ks_"), "First name of a dashed key and the rest, leading '-' skipped.");
  m.def("jnk", [](py::object ks) { return jnk(ks); }, py::arg("ks"), "Components joined by '/'.");
  m.def("slash", [](py::str s) { return add_tail(s, '/'); }, py::arg("s"));
  m.def("noslash_front", [](py::str s) { return strip_front(s, '/'); }, py::arg("s"));
  m.def("noslash_back", [](py::str s) { return strip_back(s, '/'); }, py::arg("s"));
  // Slashes are stripped at both ends; inner ones stay.
  m.def("noslash", [](py::str s) { return strip_front(strip_back(s, '/'), '/'); }, py::arg("s"));
  m.def("dot", [](py::str s) { return add_tail(s, '.'); }, py::arg("s"));
  // Only trailing dots are stripped; leading ones stay.
  m.def("nodot", [](py::str s) { return strip_back(s, '.'); }, py::arg("s"));
}

}  // namespace sweepcore
