// Expression evaluation in a root's namespace: each "$" reference becomes a
// lookup in the value buffer (or the per-run store), SI-suffixed numbers
// become arithmetic, and the text is evaluated with `globals`. The rewritten
// text and its code object are cached per source text.
#include <cstring>
#include <string>

#include "root.hpp"
#include "support/checks.hpp"
#include "support/errors.hpp"

namespace sweepcore::root {

namespace {

// Both fields are borrowed from the cache entry, which `entry` holds: the
// text is only read for a message.
struct Compiled {
  py::object entry;
  py::handle text;  // the rewritten text, for messages
  py::handle code;  // None when compiling failed (the error is raised again)
};

// Cache of rewritten and compiled expressions, keyed by the source text and
// the lookup kind. It is dropped whenever a pattern or table the rewrite
// depends on is rebound, or when it grows past its bound.
struct EvalCache {
  py::dict by_text[2];
  PyObject* deps[4] = {nullptr, nullptr, nullptr, nullptr};
};
EvalCache& cache() {
  static auto* c = new EvalCache();
  return *c;
}

void check_cache_deps() {
  EvalCache& c = cache();
  static PyObject* keys[4] = {PyUnicode_InternFromString("ref1"), PyUnicode_InternFromString("ref2"),
                              PyUnicode_InternFromString("nums"), PyUnicode_InternFromString("nreps")};
  bool same = true;
  PyObject* now[4];
  for (int i = 0; i < 4; ++i) {
    now[i] = PyDict_GetItemWithError(state().globals.ptr(), keys[i]);
    if (!now[i]) {
      if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", keys[i]);
      throw py::error_already_set();
    }
    same = same && now[i] == c.deps[i];
  }
  // A table edited in place is not seen by identity: compare its size too.
  static Py_ssize_t nreps_size = -1;
  Py_ssize_t size = PyDict_Check(now[3]) ? PyDict_GET_SIZE(now[3]) : -2;
  if (!same || size != nreps_size || PyDict_GET_SIZE(c.by_text[0].ptr()) + PyDict_GET_SIZE(c.by_text[1].ptr()) > 20000) {
    c.by_text[0] = py::dict();
    c.by_text[1] = py::dict();
    for (int i = 0; i < 4; ++i) c.deps[i] = now[i];
    nreps_size = size;
  }
}

// Replace each reference of `s` (in the order get_refs lists them) by its
// lookup text, at the first remaining occurrence, then rewrite numbers.
py::str rewrite(py::handle s, bool temp) {
  py::list refs = global("get_refs")(s);
  std::string text = vx::text_of(s);
  const std::string head = temp ? "self.Temp[\"" : "self.vb[\"";
  py::object ref_str = global("ref_str");
  for (py::handle r : refs) {
    std::string rt = vx::text_of(r);
    std::size_t at = text.find(rt);
    if (at == std::string::npos) continue;
    std::string lookup = head + vx::text_of(ref_str(r)) + "\"]";
    text.replace(at, rt.size(), lookup);
  }
  return global("do_nums")(make_str(text));
}

Compiled compiled(py::handle s, bool temp, bool checked = false) {
  if (!checked) check_cache_deps();
  py::dict& table = cache().by_text[temp ? 1 : 0];
  PyObject* hit = PyDict_GetItemWithError(table.ptr(), s.ptr());
  if (!hit && PyErr_Occurred()) throw py::error_already_set();
  if (!hit) {
    py::str text = rewrite(s, temp);
    py::object code = py::none();
    // A text the compiler cannot take whole (a NUL, a lone surrogate) is left
    // to the host's eval, which raises its own error with context.
    Py_ssize_t n = 0;
    const char* src = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
    PyObject* c = src && std::strlen(src) == static_cast<std::size_t>(n)
                      ? Py_CompileString(src, "<string>", Py_eval_input)
                      : nullptr;
    if (c)
      code = py::reinterpret_steal<py::object>(c);
    else
      PyErr_Clear();  // compiled again at evaluation, where its error is raised with context
    py::tuple entry = py::make_tuple(text, code);
    table[s] = entry;
    hit = entry.ptr();
  }
  Compiled out;
  out.entry = py::reinterpret_borrow<py::object>(hit);
  out.text = PyTuple_GET_ITEM(hit, 0);
  out.code = PyTuple_GET_ITEM(hit, 1);
  return out;
}

}  // namespace

void refresh_eval_cache() { check_cache_deps(); }

void ensure_builtins(py::handle g) {
  // As the host's eval: a namespace without __builtins__ gets them.
  static PyObject* builtins_name = PyUnicode_InternFromString("__builtins__");
  if (!PyDict_Check(g.ptr())) return;
  int has = PyDict_Contains(g.ptr(), builtins_name);
  if (has < 0) throw py::error_already_set();
  if (!has && PyDict_SetItem(g.ptr(), builtins_name, PyEval_GetBuiltins()) < 0) throw py::error_already_set();
}

py::object eval_text(py::handle self, py::handle s_, bool temp, PyObject* globals) {
  if (!PyUnicode_Check(s_.ptr())) return global("get_refs")(s_);  // the scanner's own type error
  Compiled c = compiled(s_, temp, globals != nullptr);
  static PyObject* globals_name = PyUnicode_InternFromString("globals");
  py::object g = globals ? py::reinterpret_borrow<py::object>(globals) : self.attr(globals_name);
  try {
    if (c.code.is_none()) return py::module_::import("builtins").attr("eval")(c.text, g);
    if (!PyDict_Check(g.ptr())) return py::module_::import("builtins").attr("eval")(c.code, g);
    if (!globals) ensure_builtins(g);  // a walk has done it once for all its expressions
    PyObject* r = PyEval_EvalCode(c.code.ptr(), g.ptr(), g.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    std::string context = "eval_str - \"" + vx::text_of(c.text) + "\"\n";
    // Where the text came from, as the user wrote it, goes on a line of its own.
    std::string written;
    try {
      written = written_origin(self, s_);
    } catch (py::error_already_set& lost) {
      if (!lost.matches(PyExc_Exception)) throw;  // a failure to find it never hides the error itself
    }
    if (written.empty()) vx::raise_nested(e, context);
    try {
      vx::raise_nested(e, context);
    } catch (py::error_already_set& inner) {
      vx::raise_nested(inner, written + "\n");
    }
  }
}

py::object eval_str(py::object self, py::object s_) { return eval_text(self, s_, false); }
py::object eval_str_tmp(py::object self, py::object s_) { return eval_text(self, s_, true); }

namespace {

// eval_hier below a key path ("a-b", list items by index): a text that
// fails is named with its path and shown as written.
py::object eval_hier_at(py::object self, py::object w, const std::string& path) {
  vx::RecursionGuard guard(" while evaluating settings");
  PyObject* p = w.ptr();
  auto below = [&](py::handle key) {
    std::string k = PyUnicode_Check(key.ptr()) ? vx::text_of(key) : vx::text_of(py::repr(key));
    return path.empty() ? k : path + "-" + k;
  };
  if (PyList_CheckExact(p)) {
    py::list out;
    Py_ssize_t i = 0;
    for (py::handle x : w) out.append(eval_hier_at(self, py::reinterpret_borrow<py::object>(x), below(py::int_(i++))));
    return std::move(out);
  }
  if (PyDict_CheckExact(p)) {
    py::dict out;
    for (auto kv : py::reinterpret_borrow<py::dict>(w))
      out[kv.first] = eval_hier_at(self, py::reinterpret_borrow<py::object>(kv.second), below(kv.first));
    return std::move(out);
  }
  if (PyUnicode_CheckExact(p)) {
    if (path.empty()) return self.attr("eval_str")(w);
    try {
      return self.attr("eval_str")(w);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      vx::raise_nested(e, "the value of \"" + path + "\": \"" + vx::text_of(w) + "\" could not be evaluated\n");
    }
  }
  // Numbers, booleans and every other value come back as they are.
  return w;
}

}  // namespace

py::object eval_hier(py::object self, py::object w) { return eval_hier_at(self, w, ""); }

}  // namespace sweepcore::root
