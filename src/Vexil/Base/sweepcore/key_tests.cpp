// Key tests that answer false instead of raising, the relative resolution
// of references ("." stays, ".." climbs but never above the top), and the
// flattening of settings groups in a point update.
#include "support/checks.hpp"
#include "sweepcore.hpp"

namespace sweepcore {

py::object list_index(py::handle k);  // tree_access.cpp

// Answers whether `k` can be stepped into `t` without a lookup error. Keys starting with "#" are
// list indexes and are tested only on exact lists; all other keys are tested only on exact dicts.
// Any other kind of container answers false. An empty str key raises IndexError, as `k[0]` would.
bool have_key(py::handle t, py::handle k) {
  bool hash;
  if (PyUnicode_Check(k.ptr())) {
    if (PyUnicode_GET_LENGTH(k.ptr()) == 0) {
      PyErr_SetString(PyExc_IndexError, "string index out of range");
      throw py::error_already_set();
    }
    hash = PyUnicode_READ_CHAR(k.ptr(), 0) == '#';
  } else {
    // A key that is not a str is indexed at 0 and compared with "#", so a key that cannot be
    // subscripted raises here instead of answering false.
    hash = py::object(k[py::int_(0)]).equal(py::str("#"));
  }
  if (hash && PyList_CheckExact(t.ptr())) {
    // Only the upper bound is tested: every negative index passes.
    py::object idx = list_index(k);
    // The comparison is a Python rich comparison of the parsed index with the list length. For
    // example, "#3" on a list of three items gives 3 < 3, which is false.
    int lt = PyObject_RichCompareBool(idx.ptr(), py::int_(PyList_GET_SIZE(t.ptr())).ptr(), Py_LT);
    if (lt < 0) throw py::error_already_set();
    return lt == 1;
  }
  // A "#" key on anything but an exact list, or a plain key on anything but an exact dict, answers
  // false. Dict subclasses also answer false.
  if (hash || !PyDict_CheckExact(t.ptr())) return false;
  int has = PyDict_Contains(t.ptr(), k.ptr());
  if (has < 0) throw py::error_already_set();
  return has == 1;
}

// Walks `ks` from `r`, passing each node through `m` before testing it, so `m` decides which
// container a node stands for. It stops with false at the first key that fails, and an empty `ks`
// answers true.
bool have_key_list(py::handle r, py::handle ks, py::handle m) {
  py::object node = py::reinterpret_borrow<py::object>(r);
  for (py::handle k : ks) {
    py::object t = unwrap(m, node);
    if (!have_key(t, k)) return false;
    node = get_key(t, k);
  }
  return true;
}

// The path is split on "/" with empty pieces dropped, so "a//b/" tests ["a", "b"].
bool have_key_str(py::handle r, py::handle s, py::handle m) { return have_key_list(r, spk(s), m); }

static bool text_is(py::handle c, const char* what) {
  // A str is compared exactly with the ASCII text; any other object is compared with Python ==.
  if (PyUnicode_Check(c.ptr())) return PyUnicode_CompareWithASCIIString(c.ptr(), what) == 0;
  return py::reinterpret_borrow<py::object>(c).equal(py::str(what));
}

// Resolves `key_list` relative to the container of `cur_list`. For example, cur ["a","b","c"] with
// ref ["..","d"] starts from ["a","b"], ".." gives ["a"], and the result is ["a","d"]. A ".." on
// an empty list is ignored.
py::list resolve_local_key_list(py::handle cur_list, py::handle key_list) {
  // A copy: the argument stays as it was.
  py::list out = py::reinterpret_steal<py::list>(PySequence_List(cur_list.ptr()));
  if (!out) throw py::error_already_set();
  // Dropping the last component makes a bare name resolve to a sibling of the current key.
  if (py::len(out) > 0) out.attr("pop")();
  for (py::handle c : key_list) {
    if (text_is(c, ".")) continue;
    if (text_is(c, "..")) {
      if (py::len(out) > 0) out.attr("pop")();
      continue;
    }
    out.append(c);
  }
  return out;
}

// The relative candidate wins when it exists and is returned joined by "/". Otherwise the path is
// tried from the top and returned exactly as written. None means neither exists.
py::object resolve_path(py::handle r, py::handle cur_str, py::handle path_str, py::handle m) {
  py::list cand = resolve_local_key_list(spk(cur_str), spk(path_str));
  if (have_key_list(r, cand, m)) return jnk(cand);
  if (have_key_str(r, path_str, m)) return py::reinterpret_borrow<py::object>(path_str);
  return py::none();
}

// Copies the items of `st` into `st_ex`, replacing every value that is an instance of `mset` by
// the items of its `v`, at any depth. Group keys themselves never reach `st_ex`, and a later
// duplicate key overwrites an earlier one.
static void expand(py::handle st, py::handle st_ex, py::handle mset) {
  vx::RecursionGuard guard(" while flattening settings groups");
  py::object items = st.attr("items")();
  for (py::handle item : items) {
    py::object key = item[py::int_(0)];
    py::object value = item[py::int_(1)];
    // PyObject_IsInstance returns -1 on failure, which must be raised rather than read as true.
    int is_group = PyObject_IsInstance(value.ptr(), mset.ptr());
    if (is_group < 0) throw py::error_already_set();
    if (is_group)
      expand(value.attr("v"), st_ex, mset);
    else if (PyObject_SetItem(st_ex.ptr(), key.ptr(), value.ptr()) < 0)
      throw py::error_already_set();
  }
}

void register_key_tests(py::module_& m) {
  m.def("have_key", [](py::object t, py::object k) { return have_key(t, k); }, py::arg("t"), py::arg("k"));
  // The identity default tests plain nested containers as they are.
  m.def("have_key_list", [](py::object r, py::object ks, py::object f) { return have_key_list(r, ks, f); },
        py::arg("r"), py::arg("ks"), py::arg("m") = make_identity());
  m.def("resolve_local_key_list",
        [](py::object cur_list, py::object key_list) { return resolve_local_key_list(cur_list, key_list); },
        py::arg("cur_list"), py::arg("key_list"));
  m.def("resolve_local_key_str",
        [](py::object cur, py::object ref) { return resolve_local_key_list(spk(cur), spk(ref)); }, py::arg("cur"),
        py::arg("ref"));
  m.def("have_key_str", [](py::object r, py::object s, py::object f) { return have_key_str(r, s, f); },
        py::arg("r"), py::arg("s"), py::arg("m") = make_identity());
  m.def(
      "have_local_key_str",
      [](py::object root, py::object cur, py::object ref, py::object f) {
        // Tests only the relative candidate, with none of resolve_path's fallback to the path as
        // written.
        return have_key_list(root, resolve_local_key_list(spk(cur), spk(ref)), f);
      },
      py::arg("root"), py::arg("cur"), py::arg("ref"), py::arg("m") = make_identity());
}

void register_resolve(py::module_& m) {
  m.def(
      "_resolve_path_",
      [](py::object r, py::object cur_str, py::object path_str, py::object f) {
        return resolve_path(r, cur_str, path_str, f);
      },
      py::arg("r"), py::arg("cur_str"), py::arg("path_str"), py::arg("m") = make_identity());
  m.def(
      "expand_settings",
      [](py::object st, py::object st_ex) {
        // The group class is looked up in "cm" on every call, so rebinding MSET changes what gets
        // flattened. `st_ex` is filled in place and also returned.
        expand(st, st_ex, global("cm").attr("MSET"));
        return st_ex;
      },
      py::arg("st"), py::arg("st_ex"));
}

}  // namespace sweepcore
