// Reading and writing one value of a settings tree at a key path. Only an
// exact list or dict is a container; "#n" addresses a list element, any other
// component a dictionary key. The on_set flavour moves every dictionary key
// on the path to the end of its dictionary.
#include "support/classes.hpp"
#include "sweepcore.hpp"

namespace sweepcore {

namespace {

// k[0] == "#", with the host's IndexError on an empty component.
bool first_is_hash(py::handle k) {
  // For a str the length is checked here so that an empty component raises the same IndexError as
  // k[0] would.
  if (PyUnicode_Check(k.ptr())) {
    if (PyUnicode_GET_LENGTH(k.ptr()) == 0) {
      PyErr_SetString(PyExc_IndexError, "string index out of range");
      throw py::error_already_set();
    }
    // Only the first character counts: "#x" is taken as a list component and then fails in
    // list_index with ValueError.
    return PyUnicode_READ_CHAR(k.ptr(), 0) == '#';
  }
  // Any other k is indexed generically and its first item compared with "#", as k[0] == "#" would
  // be.
  return py::object(k[py::int_(0)]).equal(py::str("#"));
}

}  // namespace

// int(k[1:]) with the host's conversion (sign, blanks, underscores).
py::object list_index(py::handle k) {
  if (PyUnicode_Check(k.ptr())) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(k.ptr());
    // For "#" alone the rest is empty and the conversion below raises ValueError.
    py::object rest = py::reinterpret_steal<py::object>(PyUnicode_Substring(k.ptr(), 1, n));
    if (!rest) throw py::error_already_set();
    // Base 10 with int()'s rules: "#-1" gives -1, which then reads the last element of the list.
    PyObject* i = PyLong_FromUnicodeObject(rest.ptr(), 10);
    if (!i) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(i);
  }
  return py::int_(k[py::slice(1, PY_SSIZE_T_MAX, 1)]);
}

// Builds the exception without raising it; the label comes from the component's first character
// and tt is written as text.
static py::object incost_exception(py::handle k, py::handle tt) {
  std::string label = first_is_hash(k) ? "list-index" : "dictionary-key";
  std::string msg = "type inconsitent of " + label + " \"" + vx::text_of(k) +
                    "\" and type \"" + vx::text_of(tt) + "\"";
  return state().incons_exc(make_str(msg));
}

[[noreturn]] static void raise_incost(py::handle k, py::handle t) {
  // The message names the type of t, not t itself.
  py::object exc = incost_exception(k, py::handle(reinterpret_cast<PyObject*>(Py_TYPE(t.ptr()))));
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
  throw py::error_already_set();
}

static py::object getitem(py::handle t, py::handle key) {
  PyObject* r = PyObject_GetItem(t.ptr(), key.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

static void setitem(py::handle t, py::handle key, py::handle v) {
  if (PyObject_SetItem(t.ptr(), key.ptr(), v.ptr()) < 0) throw py::error_already_set();
}

// Containers are exact types only: a dict or list subclass, or a "#n" component on a dict, ends in
// InConsistentException.
py::object get_key(py::handle t, py::handle k) {
  bool hash = first_is_hash(k);
  if (hash && PyList_CheckExact(t.ptr())) return getitem(t, list_index(k));
  if (!hash && PyDict_CheckExact(t.ptr())) return getitem(t, k);
  raise_incost(k, t);
}

static py::object on_set_get_key(py::handle t, py::handle k) {
  bool hash = first_is_hash(k);
  if (hash && PyList_CheckExact(t.ptr())) return getitem(t, list_index(k));
  if (!hash && PyDict_CheckExact(t.ptr())) {
    // Deleting and setting again puts k at the end of the dictionary's insertion order; the value
    // is then read back from t.
    py::object v = getitem(t, k);  // KeyError when absent, nothing moved
    if (PyDict_DelItem(t.ptr(), k.ptr()) < 0) throw py::error_already_set();
    setitem(t, k, v);
    return getitem(t, k);
  }
  raise_incost(k, t);
}

// A list index past the end raises IndexError from the list; nothing is appended.
static void set_key_value(py::handle t, py::handle k, py::handle v) {
  bool hash = first_is_hash(k);
  if (hash && PyList_CheckExact(t.ptr())) return setitem(t, list_index(k), v);
  if (!hash && PyDict_CheckExact(t.ptr())) return setitem(t, k, v);
  raise_incost(k, t);
}

static void on_set_key_value(py::handle t, py::handle k, py::handle v) {
  bool hash = first_is_hash(k);
  if (hash && PyList_CheckExact(t.ptr())) return setitem(t, list_index(k), v);
  if (!hash && PyDict_CheckExact(t.ptr())) {
    // A present key is removed first so the new value lands at the end of the dictionary; an
    // absent key is simply added at the end.
    int has = PyDict_Contains(t.ptr(), k.ptr());
    if (has < 0) throw py::error_already_set();
    if (has && PyDict_DelItem(t.ptr(), k.ptr()) < 0) throw py::error_already_set();
    return setitem(t, k, v);
  }
  raise_incost(k, t);
}

// Each node is unwrapped with m before it is indexed, but the node reached last is returned as
// found; an empty ks returns r itself.
py::object get_key_list(py::handle r, py::handle ks, py::handle m) {
  py::object node = py::reinterpret_borrow<py::object>(r);
  for (py::handle k : ks) node = get_key(unwrap(m, node), k);
  return node;
}

// Every dictionary key along the path is moved to the end of its dictionary, even on a read.
static py::object on_set_get_key_list(py::handle r, py::handle ks, py::handle m) {
  py::object node = py::reinterpret_borrow<py::object>(r);
  for (py::handle k : ks) node = on_set_get_key(unwrap(m, node), k);
  return node;
}

py::object get_key_str(py::handle r, py::handle s, py::handle m) { return get_key_list(r, spk(s), m); }

// Walk to the parent with `walk`, unwrap it, store the last component.
template <typename Walk, typename Store>
static void write_path(py::handle r, py::handle ks, py::handle v, py::handle m, Walk walk, Store store) {
  // The walk to ks[:-1] runs before ks[-1] is read, so an empty ks raises IndexError only after
  // the walk.
  py::object head = getitem(ks, py::slice(py::none(), py::int_(-1), py::none()));
  // The parent is unwrapped so the value is stored inside the node's payload: with m = IEV.gv that
  // is parent.v.
  py::object parent = unwrap(m, walk(r, head, m));
  py::object last = getitem(ks, py::int_(-1));
  store(parent, last, v);
}

static void set_key_list(py::handle r, py::handle ks, py::handle v, py::handle m) {
  write_path(r, ks, v, m, get_key_list, set_key_value);
}

static void on_set_key_list(py::handle r, py::handle ks, py::handle v, py::handle m) {
  write_path(r, ks, v, m, on_set_get_key_list, on_set_key_value);
}

void register_tree_access(py::module_& m) {
  State& st = state();
  // Kept in the module state so that incost_exception can build instances of it without a by-name
  // lookup.
  st.incons_exc = vx::new_class(m, "InConsistentException", py::make_tuple(py::handle(PyExc_Exception)));
  m.attr("InConsistentException") = st.incons_exc;
  m.def("incost_exception", [](py::object k, py::object tt) { return incost_exception(k, tt); }, py::arg("k"),
        py::arg("tt"), "The InConsistentException for component k on a node of type tt (not raised).");

  m.def("get_key", [](py::object t, py::object k) { return get_key(t, k); }, py::arg("t"), py::arg("k"));
  m.def("get_key_list", [](py::object r, py::object ks, py::object f) { return get_key_list(r, ks, f); },
        py::arg("r"), py::arg("ks"), py::arg("m") = make_identity());
  m.def("on_set_get_key", [](py::object t, py::object k) { return on_set_get_key(t, k); }, py::arg("t"),
        py::arg("k"));
  m.def("on_set_get_key_list",
        [](py::object r, py::object ks, py::object f) { return on_set_get_key_list(r, ks, f); }, py::arg("r"),
        py::arg("ks"), py::arg("m") = make_identity());
  m.def("get_key_str", [](py::object r, py::object s, py::object f) { return get_key_str(r, s, f); },
        py::arg("r"), py::arg("s"), py::arg("m") = make_identity());
  m.def("set_key_value", [](py::object t, py::object k, py::object v) { set_key_value(t, k, v); }, py::arg("t"),
        py::arg("k"), py::arg("v"));
  m.def("set_key_list",
        [](py::object r, py::object ks, py::object v, py::object f) { set_key_list(r, ks, v, f); },
        py::arg("r"), py::arg("ks"), py::arg("v"), py::arg("m") = make_identity());
  // The string path is split into components by spk before the same list write runs.
  m.def("set_key_str",
        [](py::object r, py::object s, py::object v, py::object f) { set_key_list(r, spk(s), v, f); },
        py::arg("r"), py::arg("s"), py::arg("v"), py::arg("m") = make_identity());
  m.def("on_set_key_value", [](py::object t, py::object k, py::object v) { on_set_key_value(t, k, v); },
        py::arg("t"), py::arg("k"), py::arg("v"));
  m.def("on_set_key_list",
        [](py::object r, py::object ks, py::object v, py::object f) { on_set_key_list(r, ks, v, f); },
        py::arg("r"), py::arg("ks"), py::arg("v"), py::arg("m") = make_identity());
  m.def("on_set_key_str",
        [](py::object r, py::object s, py::object v, py::object f) { on_set_key_list(r, spk(s), v, f); },
        py::arg("r"), py::arg("s"), py::arg("v"), py::arg("m") = make_identity());
}

}  // namespace sweepcore
