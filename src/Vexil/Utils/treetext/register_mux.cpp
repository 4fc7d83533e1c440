// Selector resolution: "host::sel" keys choose one alternative of their
// value, "::sel" keys merge the chosen dictionary into their own, and "$name"
// selectors take the alternative's name from a macro table.
#include "treetext.hpp"

namespace treetext {

namespace {

py::str g_sep;     // "::"
py::str g_dollar;  // "$"

bool contains(py::handle container, py::handle item) {
  int r = PySequence_Contains(container.ptr(), item.ptr());
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

py::object get_item(py::handle container, py::handle key) {
  PyObject* v = PyObject_GetItem(container.ptr(), key.ptr());
  if (!v) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(v);
}

py::handle type_of(py::handle o) { return py::handle(reinterpret_cast<PyObject*>(Py_TYPE(o.ptr()))); }

// Position of the first "::" in a text, or -1.
Py_ssize_t find_sep(PyObject* s) {
  Py_ssize_t at = PyUnicode_Find(s, g_sep.ptr(), 0, PY_SSIZE_T_MAX, 1);
  if (at == -2) throw py::error_already_set();
  return at;
}

py::str substring(PyObject* s, Py_ssize_t from, Py_ssize_t to) {
  PyObject* r = PyUnicode_Substring(s, from, to);
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(r);
}

// Host key and selector of a mux key, or none.
py::object mux_key(py::handle k) {
  if (PyUnicode_Check(k.ptr())) {
    Py_ssize_t at = find_sep(k.ptr());
    if (at < 0) return py::none();
    py::list r(2);
    r[0] = substring(k.ptr(), 0, at);
    r[1] = substring(k.ptr(), at + 2, PY_SSIZE_T_MAX);
    return std::move(r);
  }
  if (!contains(k, g_sep)) return py::none();
  return py::list(k.attr("split")(g_sep, 1));
}

// A failure of a step, re-raised under `context`. Only the Exception family
// is wrapped; a RecursionError passes unchanged, so that a very deep document
// does not grow one context line per level.
template <typename F>
[[noreturn]] void under(F&& context, py::error_already_set& e) {
  if (!e.matches(PyExc_Exception) || e.matches(PyExc_RecursionError)) throw;
  fail_nested(e, context(), PyExc_Exception);
}

py::dict pre_mux_keys(py::handle D) {
  py::dict table;
  for (py::handle k : D) {
    if (!PyUnicode_Check(k.ptr()))
      fail_check(fmt("the key of dict must be {} instead of {}", type_of(py::str()), type_of(k)));
    py::object name;
    if (PyUnicode_Check(k.ptr())) {
      Py_ssize_t at = find_sep(k.ptr());
      name = at < 0 ? py::reinterpret_borrow<py::object>(k) : substring(k.ptr(), 0, at);
    } else {
      py::object parts = mux_key(k);
      name = parts.is_none() ? py::reinterpret_borrow<py::object>(k) : parts[py::int_(0)];
    }
    if (PyObject_IsTrue(name.ptr()) == 0) continue;
    if (contains(table, name)) fail_check(fmt("there are duplicated key \"{}\" as \"{}\"", name, k));
    table[name] = k;
  }
  return table;
}

py::object mux_act(py::handle k_, py::handle sd, py::handle M) {
  Descent guard(" while resolving a mux key");
  py::dict table = pre_mux_keys(sd);

  py::object sought;
  py::object first = get_item(k_, py::int_(0));  // an empty selector fails here
  int is_macro = PyObject_RichCompareBool(first.ptr(), g_dollar.ptr(), Py_EQ);
  if (is_macro < 0) throw py::error_already_set();
  if (is_macro) {
    PyObject* rest = PySequence_GetSlice(k_.ptr(), 1, PY_SSIZE_T_MAX);
    if (!rest) throw py::error_already_set();
    py::object name = py::reinterpret_steal<py::object>(rest);
    if (!contains(M, name)) fail_check(fmt("the marcro mux key \"{}\" not found in Marcro", k_));
    sought = get_item(M, name);
  } else {
    sought = py::reinterpret_borrow<py::object>(k_);
  }

  if (!contains(table, sought)) fail_check(fmt("there is no sub key \"{}\" in mux ", sought));
  py::object chosen_key = get_item(table, sought);
  py::object chosen = get_item(sd, chosen_key);
  py::object parts = mux_key(chosen_key);
  if (parts.is_none()) return chosen;

  // Only reached when `sd` was not resolved first (a direct call).
  if (!PyDict_CheckExact(chosen.ptr()))
    fail_check(fmt("dictionary could be subbed at \"{}\" , but seeing {}", chosen_key, type_of(chosen)));
  py::object selector = parts[py::int_(1)];
  try {
    return mux_act(selector, chosen, M);
  } catch (py::error_already_set& e) {
    under([&] { return fmt("during handling mux key \"{}\"\n", selector); }, e);
  }
}

py::object mux_dict(py::handle D, py::handle M) {
  Descent guard(" while resolving a settings document");
  if (PyList_CheckExact(D.ptr())) {
    py::list out;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(D.ptr()); ++i) {
      py::object item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(D.ptr(), i));
      out.append(mux_dict(item, M));
    }
    return std::move(out);
  }
  if (!PyDict_CheckExact(D.ptr())) return py::reinterpret_borrow<py::object>(D);

  py::dict E;
  Py_ssize_t pos = 0;
  PyObject *kp, *vp;
  while (PyDict_Next(D.ptr(), &pos, &kp, &vp)) {
    py::object k = py::reinterpret_borrow<py::object>(kp);
    py::object value = py::reinterpret_borrow<py::object>(vp);
    try {
      py::object v = mux_dict(value, M);
      if (!PyUnicode_Check(k.ptr())) fail_check(py::str(""));
      py::object parts = mux_key(k);
      if (parts.is_none()) {
        E[k] = v;
        continue;
      }
      py::object host = parts[py::int_(0)];
      py::object selector = parts[py::int_(1)];
      py::object chosen = mux_act(selector, v, M);
      if (PyObject_IsTrue(host.ptr())) {
        E[host] = chosen;
        continue;
      }
      if (!PyDict_CheckExact(chosen.ptr()))
        fail_check(fmt("the sub mux without host mux be a dict at key \"{}\"", k));
      if (PyDict_Update(E.ptr(), chosen.ptr()) < 0) throw py::error_already_set();
    } catch (py::error_already_set& e) {
      under([&] { return fmt("during handling key \"{}\"\n", k); }, e);
    }
  }
  return std::move(E);
}

}  // namespace

void register_mux(py::module_& m) {
  g_sep = py::str("::");
  g_sep.inc_ref();  // kept for the life of the process
  g_dollar = py::str("$");
  g_dollar.inc_ref();

  m.def("pre_mux_keys", &pre_mux_keys, py::arg("D"),
        "Table from alternative name (the key before its first \"::\") to the full key.");
  m.def("mux_key", &mux_key, py::arg("k"), "[host key, selector] of a key holding \"::\", else None.");
  // One default macro table per operation, made once and shared by every call
  // that passes none; nothing writes to it.
  m.def("mux_act", &mux_act, py::arg("k_"), py::arg("sd"), py::arg("M") = py::dict(),
        "The alternative of sd that the selector k_ chooses; \"$name\" takes the name from M.");
  m.def("mux_dict", &mux_dict, py::arg("D"), py::arg("M") = py::dict(),
        "The resolved form of a document value: every mux key replaced by its chosen alternative.");
}

}  // namespace treetext
