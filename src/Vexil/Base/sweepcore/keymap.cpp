// The key map: DICT, a dictionary whose item keys are dashed paths into
// nested dictionaries, and MDICT, which maps the head of a key (its leading
// run of name characters) through MAP entries, "@" links and nested tables.
// Also the globalisation of the references of settings loaded under a prefix.
#include <string>
#include <vector>

#include "nodes.hpp"
#include "support/checks.hpp"
#include "support/classes.hpp"
#include "sweepcore.hpp"

namespace sweepcore {

namespace nd = nodes;

namespace {

// Made at start-up and kept for the life of the process.
PyObject* mdict_class = nullptr;     // MDICT
// Compared by identity in map_ret_none to detect that `ref3` was rebound after start-up.
PyObject* original_ref3 = nullptr;   // the head pattern as bound at start-up
PyObject* identity_unwrap = nullptr; // the identity function for the key tests

// Any str, subclasses included, passes; anything else raises TypeError naming its type.
vx::Utf8 text_of(py::handle s) {
  if (!PyUnicode_Check(s.ptr())) {
    PyErr_Format(PyExc_TypeError, "key must be str, not %.200s", Py_TYPE(s.ptr())->tp_name);
    throw py::error_already_set();
  }
  return utf8(s);
}

// spdash: the names between "-", empty ones left out.
std::vector<py::str> dash_names(py::handle ks) {
  // For example, "a--b-" gives ["a", "b"] and "" gives []. The `<=` bound lets the last piece be
  // cut at the end of the text.
  const vx::Utf8 key = text_of(ks);
  std::string_view s = key;
  std::vector<py::str> out;
  std::size_t i = 0;
  while (i <= s.size()) {
    std::size_t j = s.find('-', i);
    if (j == std::string_view::npos) j = s.size();
    if (j > i) out.push_back(make_str(s.substr(i, j - i)));
    i = j + 1;
  }
  return out;
}

// One level of a DICT path must be a dictionary.
void need_level(py::handle level, py::handle name) {
  // PyDict_Check accepts subclasses, so DICT levels themselves pass.
  if (PyDict_Check(level.ptr())) return;
  PyErr_Format(PyExc_TypeError, "can not step into a '%.200s' value with the name '%U'", Py_TYPE(level.ptr())->tp_name,
               name.ptr());
  throw py::error_already_set();
}

py::object plain_read(py::handle level, py::handle name) {
  need_level(level, name);
  // A missing name raises KeyError with that name; an error from the lookup itself, such as an
  // unhashable name, propagates unchanged.
  PyObject* r = PyDict_GetItemWithError(level.ptr(), name.ptr());
  if (!r) {
    if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, name.ptr());
    throw py::error_already_set();
  }
  return py::reinterpret_borrow<py::object>(r);
}

// DICT item assignment: "a-b-c" = v stores `self["a"]["b"]["c"]`, creating plain dicts for missing
// levels. An existing level that is not a dict raises TypeError, and a key with no names ("" or
// "-") raises IndexError. PyDict_SetItem writes the dict storage directly, so the store never
// re-enters this method.
void dict_set(py::object self, py::object ks_, py::object v) {
  std::vector<py::str> names = dash_names(ks_);
  if (names.empty()) {
    PyErr_SetString(PyExc_IndexError, "list index out of range");
    throw py::error_already_set();
  }
  py::object level = self;
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    need_level(level, names[i]);
    PyObject* next = PyDict_GetItemWithError(level.ptr(), names[i].ptr());
    if (next) {
      level = py::reinterpret_borrow<py::object>(next);
      continue;
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    py::dict fresh;
    if (PyDict_SetItem(level.ptr(), names[i].ptr(), fresh.ptr()) < 0) throw py::error_already_set();
    level = fresh;
  }
  need_level(level, names.back());
  if (PyDict_SetItem(level.ptr(), names.back().ptr(), v.ptr()) < 0) throw py::error_already_set();
}

// DICT item read: a key with no names returns `self` itself.
py::object dict_get(py::object self, py::object ks_) {
  py::object level = self;
  for (const py::str& name : dash_names(ks_)) level = plain_read(level, name);
  return level;
}

// Dicts test their keys; any other table uses Python `in`, which for a str means a substring test.
bool contains(py::handle table, py::handle key) {
  int has = PyDict_Check(table.ptr()) ? PyDict_Contains(table.ptr(), key.ptr())
                                      : PySequence_Contains(table.ptr(), key.ptr());
  if (has < 0) throw py::error_already_set();
  return has == 1;
}

py::object getitem(py::handle t, py::handle k) {
  PyObject* r = PyObject_GetItem(t.ptr(), k.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// Maps the head of `ks_` through table `sd`. For example, with self {"x": "@y", "y": "p-q"}, "x-z"
// gives head "x" and rest "z"; "@y" is followed to "p-q", and the result is "p-q-z". "@" names are
// always looked up in `self`, even inside nested tables. None comes back when the head or a link
// target is missing, or when the value is not usable.
py::object map_rec(py::handle self, py::handle ks_, py::handle sd) {
  vx::RecursionGuard guard(" while mapping a key");
  // spdash1: leading "-" skipped, then cut at the first "-".
  const vx::Utf8 key = text_of(ks_);
  std::string_view s = key;
  // Leading dashes are skipped, so "--a-b" is read as "a-b".
  std::size_t start = s.find_first_not_of('-');
  if (start == std::string_view::npos) start = s.size();
  std::string_view body = s.substr(start);
  std::size_t cut = body.find('-');
  bool has_rest = cut != std::string_view::npos;
  py::str first = make_str(has_rest ? body.substr(0, cut) : body);
  std::string_view rest = has_rest ? body.substr(cut + 1) : std::string_view();

  if (!contains(sd, first)) return py::none();
  py::object v = getitem(sd, first);
  std::vector<std::string> chain;
  while (PyUnicode_Check(v.ptr())) {
    // An empty str value raises IndexError, as `v[0]` would.
    if (PyUnicode_GET_LENGTH(v.ptr()) == 0) {
      PyErr_SetString(PyExc_IndexError, "string index out of range");
      throw py::error_already_set();
    }
    if (PyUnicode_READ_CHAR(v.ptr(), 0) != '@') break;
    std::string name = utf8(v).str().substr(1);
    py::str key = make_str(name);
    if (!contains(self, key)) return py::none();
    // `chain` holds the links followed in this lookup. Meeting one again fails with the whole
    // cycle, such as "@a" -> "@b" -> "@a".
    for (const std::string& seen : chain) {
      if (seen != name) continue;
      std::string loop;
      for (const std::string& c : chain) loop += "\"@" + c + "\" -> ";
      nd::fail("the \"@\" entries of the key map form a loop: " + loop + "\"@" + name + "\"");
    }
    chain.push_back(name);
    v = getitem(self, key);
  }
  if (PyUnicode_Check(v.ptr())) {
    if (!has_rest) return v;
    return make_str(utf8(v).str() + "-" + std::string(rest));
  }
  // Only an exact dict is descended into, and only while a rest remains. A dict with no rest, or a
  // value of any other kind, gives None.
  if (PyDict_CheckExact(v.ptr()) && has_rest) return map_rec(self, make_str(rest), v);
  return py::none();
}

bool head_char(char c) {
  // ASCII letters, digits, "_" and "-". Any other byte, "/" or a non-ASCII one, ends the head.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// While `ref3` is still the start-up object, the match is done here: an optional leading "!" is
// kept, the run of head characters is mapped, and the tail is appended. For example, "!x-z/w" with
// x mapped to "p" gives "!p-z/w". When `ref3` was rebound, its match with "!" removed is mapped
// instead, and only its first occurrence is replaced.
py::object map_ret_none(py::handle self, py::handle sk) {
  py::object ref3 = global("ref3");
  if (ref3.ptr() != original_ref3) {
    py::object found = ref3.attr("search")(sk);
    if (found.is_none()) return py::none();
    py::object mk = found.attr("group")(0).attr("replace")("!", "");
    py::object mks = map_rec(self, mk, self);
    if (mks.is_none()) return py::none();
    return py::reinterpret_borrow<py::object>(sk).attr("replace")(mk, mks, 1);
  }
  if (!PyUnicode_Check(sk.ptr())) {
    PyErr_SetString(PyExc_TypeError, "expected string or bytes-like object");
    throw py::error_already_set();
  }
  const vx::Utf8 key(sk);
  std::string_view s = key;
  std::size_t at = (!s.empty() && s[0] == '!') ? 1 : 0;
  std::size_t end = at;
  while (end < s.size() && head_char(s[end])) ++end;
  // An empty head, as in "/a" or "!", maps to nothing.
  if (end == at) return py::none();
  py::object mks = map_rec(self, make_str(s.substr(at, end - at)), self);
  if (mks.is_none()) return py::none();
  std::string out(s.substr(0, at));
  out += utf8(mks).str();
  out += s.substr(end);
  return make_str(out);
}

// md._map_ret_none_(path): straight into C++ for the key map class itself.
py::object mapped(py::handle md, py::handle path) {
  // Only the exact MDICT type takes the direct call; subclasses and other objects go through the
  // attribute, so their overrides apply.
  if (Py_TYPE(md.ptr()) == reinterpret_cast<PyTypeObject*>(mdict_class)) return map_ret_none(md, path);
  return md.attr("_map_ret_none_")(path);
}

// The prefix is joined with no separator: "p/" and "!a" give "!p/a".
std::string shift_climax(py::handle prx, std::string_view r) {
  std::string p = text_of(prx).str();
  if (!r.empty() && r[0] == '!') return "!" + p + std::string(r.substr(1));
  return p + std::string(r);
}

// Rewrites each "$" reference of the text. A reference that `md` maps becomes the mapped key.
// Otherwise, one that exists in `droot` (plain containers) gets `prx` put in front, behind its
// "!". Any other reference is left as written, and the same object is returned when nothing
// changes.
py::object to_global_ref_str(py::handle droot, py::handle md, py::handle prx, py::handle s_) {
  if (!PyUnicode_Check(s_.ptr())) {
    PyErr_SetString(PyExc_TypeError, "expected string or bytes-like object");
    throw py::error_already_set();
  }
  const vx::Utf8 held(s_);
  std::string_view text = held;
  std::vector<refscan::Span> spans = nd::value_ref_spans(s_, text);
  if (spans.empty()) return py::reinterpret_borrow<py::object>(s_);
  std::vector<std::pair<refscan::Span, std::string>> reps;
  for (const refscan::Span& sp : spans) {
    std::string_view path = nd::ref_path(text.substr(sp.first, sp.second - sp.first));
    py::str r = make_str(path);
    py::object rr = mapped(md, r);
    if (!rr.is_none())
      reps.emplace_back(sp, "${" + text_of(rr).str() + "}");
    else if (have_key_str(droot, r, identity_unwrap))
      reps.emplace_back(sp, "${" + shift_climax(prx, path) + "}");
  }
  if (reps.empty()) return py::reinterpret_borrow<py::object>(s_);
  return make_str(nd::rewrite(text, std::move(reps)));
}

void to_global_ref_list(py::handle droot, py::handle md, py::handle prx, py::handle L);

void to_global_ref_dict(py::handle droot, py::handle md, py::handle prx, py::handle D) {
  vx::RecursionGuard guard(" while globalising references");
  // Only exact dict, str and list values are visited. A str is replaced under its key; values of
  // any other type stay untouched.
  for (auto& [k, v] : dict_entries(D)) {
    if (PyDict_CheckExact(v.ptr())) {
      to_global_ref_dict(droot, md, prx, v);
    } else if (PyUnicode_CheckExact(v.ptr())) {
      py::object n = to_global_ref_str(droot, md, prx, v);
      if (PyObject_SetItem(D.ptr(), k.ptr(), n.ptr()) < 0) throw py::error_already_set();
    } else if (PyList_CheckExact(v.ptr())) {
      to_global_ref_list(droot, md, prx, v);
    }
  }
}

void to_global_ref_list(py::handle droot, py::handle md, py::handle prx, py::handle L) {
  vx::RecursionGuard guard(" while globalising references");
  // The length is read once, before the loop; each element is fetched by index, and a changed str
  // is stored back at that index.
  Py_ssize_t n = nd::length(L);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* e = PySequence_GetItem(L.ptr(), i);
    if (!e) throw py::error_already_set();
    py::object v = py::reinterpret_steal<py::object>(e);
    if (PyDict_CheckExact(v.ptr())) {
      to_global_ref_dict(droot, md, prx, v);
    } else if (PyUnicode_CheckExact(v.ptr())) {
      py::object s = to_global_ref_str(droot, md, prx, v);
      if (PySequence_SetItem(L.ptr(), i, s.ptr()) < 0) throw py::error_already_set();
    } else if (PyList_CheckExact(v.ptr())) {
      to_global_ref_list(droot, md, prx, v);
    }
  }
}

}  // namespace

void register_keymap(py::module_& m) {
  // Both references are kept for the life of the process and are never released.
  original_ref3 = py::object(m.attr("ref3")).release().ptr();
  identity_unwrap = make_identity().release().ptr();

  // DICT subclasses dict, and its item access takes dashed paths.
  py::object dict_cls = vx::new_class(m, "DICT", py::make_tuple(py::handle(reinterpret_cast<PyObject*>(&PyDict_Type))));
  vx::add_method(dict_cls, "__setitem__", &dict_set, py::arg("ks_"), py::arg("v"));
  vx::add_method(dict_cls, "__getitem__", &dict_get, py::arg("ks_"));
  m.attr("DICT") = dict_cls;

  py::object mdict = vx::new_class(m, "MDICT", py::make_tuple(dict_cls));
  vx::add_method(
      mdict, "_map_rec_", [](py::object self, py::object ks_, py::object sd) { return map_rec(self, ks_, sd); },
      py::arg("ks_"), py::arg("sd"));
  vx::add_method(
      mdict, "_map_",
      [](py::object self, py::object sk) {
        py::object r = map_ret_none(self, sk);
        // Unlike _map_ret_none_, an unmapped key comes back unchanged instead of None.
        return r.is_none() ? sk : r;
      },
      py::arg("sk"));
  vx::add_method(
      mdict, "_map_ret_none_", [](py::object self, py::object sk) { return map_ret_none(self, sk); }, py::arg("sk"));
  m.attr("MDICT") = mdict;
  // The extra reference keeps the pointer valid for the exact-type test in `mapped`.
  mdict_class = mdict.inc_ref().ptr();

  m.def("to_global_ref_str", &to_global_ref_str, py::arg("droot"), py::arg("md"), py::arg("prx"), py::arg("s_"),
        "The text with its references rewritten to mapped or prefixed global keys.");
  m.def("to_global_ref_dict", &to_global_ref_dict, py::arg("droot"), py::arg("md"), py::arg("prx"), py::arg("D"),
        "Rewrite the references of every text in a dictionary tree, in place.");
  m.def("to_global_ref_list", &to_global_ref_list, py::arg("droot"), py::arg("md"), py::arg("prx"), py::arg("L"),
        "Rewrite the references of every text in a list tree, in place.");
}

}  // namespace sweepcore
