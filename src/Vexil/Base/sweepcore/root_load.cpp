// Loading settings into a root: one settings document section by section
// (load), the storing of one section under global keys (dict_to_root_rec),
// macros (am) and whole settings folders (load_dir).
#include <cerrno>
#include <string>
#include <vector>

#include "root.hpp"
#include "support/checks.hpp"
#include "support/console.hpp"
#include "support/errors.hpp"
#include "support/gcpause.hpp"
#include "support/hosttext.hpp"
#include "support/module_names.hpp"

namespace sweepcore::root {

namespace {

bool has_key(py::handle d, const char* key) { return py::reinterpret_borrow<py::object>(d).contains(key); }

py::object dash(py::handle p) { return global("cm").attr("dash")(p); }

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Put `names` back as `before` held it, by difference: the names added since
// are removed, those rebound or deleted get their old value back, and a name
// that `before` holds is never removed, so an evaluation meanwhile (another
// thread's, a finalizer's) finds every one of them. What is taken out of the
// namespace is let go only once it is whole again: a finalizer that runs then
// sees every name; a name it stores is removed by the next round. False when
// a key of the namespace cannot be compared (its own __eq__ failed).
bool undo_by_difference(PyObject* names, PyObject* before) {
  constexpr int kRounds = 16;  // finalizers that keep storing names are not chased for ever
  for (int round = 0; round < kRounds; ++round) {
    py::list taken;  // keys and values out of the namespace, let go at the end of the round
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(before, &pos, &key, &value)) {
      PyObject* now = PyDict_GetItemWithError(names, key);
      if (now == value) continue;
      if (!now && PyErr_Occurred()) return false;
      if (now && PyList_Append(taken.ptr(), now) < 0) throw py::error_already_set();
      if (PyDict_SetItem(names, key, value) < 0) return false;
    }
    py::list added;
    pos = 0;
    while (PyDict_Next(names, &pos, &key, &value)) {
      int held = PyDict_Contains(before, key);
      if (held < 0) return false;
      if (!held && (PyList_Append(added.ptr(), key) < 0 || PyList_Append(taken.ptr(), value) < 0))
        throw py::error_already_set();
    }
    for (py::handle k : added)
      if (PyDict_DelItem(names, k.ptr()) < 0) return false;
    if (py::len(taken) == 0) return true;
    // `taken` and `added` go here: finalizers may run.
  }
  return true;
}

// A settings snippet runs as a module does: the root's evaluation namespace
// is both its globals and its locals, so comprehensions, functions and class
// bodies find the names it assigns, and the functions it defines keep that
// namespace as their globals. A snippet that fails leaves the namespace as it
// found it (undo_by_difference; what it did to the objects themselves stays
// done).
void run_snippet(py::object code, py::object names) {
  py::object exec = py::module_::import("builtins").attr("exec");
  // Not a dictionary: exec refuses it with its own message.
  if (!PyDict_Check(names.ptr())) {
    exec(code, names, names);
    return;
  }
  py::object before = py::reinterpret_steal<py::object>(PyDict_Copy(names.ptr()));
  if (!before) throw py::error_already_set();
  try {
    exec(code, names, names);
  } catch (py::error_already_set& failed) {
    // The snippet's error is kept aside while the namespace is put back.
    failed.restore();
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    bool undone = undo_by_difference(names.ptr(), before.ptr());
    if (!undone) {
      // A key of the snippet's whose comparison fails: clear and refill
      // reuse the stored keys and their hashes, so no key is compared again.
      PyErr_Clear();
      PyDict_Clear(names.ptr());
      if (PyDict_Update(names.ptr(), before.ptr()) < 0) PyErr_Clear();
    }
    PyErr_Restore(type, value, tb);
    throw py::error_already_set();
  }
}

// Folders being walked by load_dir in this thread, by real path, so that a
// folder linking back into itself is refused instead of walked for ever.
thread_local std::vector<std::string> walking;

// The settings file that load_dir is loading in this thread, for the
// warnings of load; empty for a dictionary handed to load directly.
thread_local std::string loading_file;

// The sections that a settings document may hold: those load reads and the
// MACRO section that load_dir merges.
constexpr const char* known_sections[] = {"CONNECT", "MAP",         "NAME",  "STAGING_IMMEDIATE", "PREDO",
                                          "STAGING", "IMPORT",      "IMPORT_ONCE", "ORDER",       "RUN",
                                          "BEF",     "AFF",         "AHEAD", "MACRO"};

std::string where_loading() {
  return loading_file.empty() ? std::string("settings given to load") : "settings file '" + loading_file + "'";
}

// The section of a settings document that load is storing in this thread
// (dict_to_root_rec then notes where each of its settings came from).
thread_local const char* loading_section = nullptr;


// A misspelt section or run attribute would otherwise be dropped without a
// word: tell each one, and go on as before.
void warn_unknown_names(py::object self, py::handle d) {
  if (!PyDict_Check(d.ptr())) return;
  for (auto kv : py::reinterpret_borrow<py::dict>(d)) {
    bool known = false;
    if (PyUnicode_Check(kv.first.ptr()))
      for (const char* section : known_sections) known = known || py::str(section).equal(kv.first);
    if (!known)
      vx::print_line("warning: " + where_loading() + ": no loader reads the section " + vx::quoted_value(kv.first) +
                     "; it is ignored");
  }
  if (!has_key(d, "RUN")) return;
  py::object run = py::reinterpret_borrow<py::object>(d)["RUN"];
  if (!PyDict_Check(run.ptr())) return;
  py::set names;
  for (py::handle pair : self.attr("__run_attr__")) names.add(pair[py::int_(0)]);
  for (auto kv : py::reinterpret_borrow<py::dict>(run))
    if (!names.contains(kv.first))
      vx::print_line("warning: " + where_loading() + ": " + vx::quoted_value(kv.first) +
                     " in RUN is not a run attribute; it is ignored");
}

// Where the settings and channels of a root came from, for messages that
// name what the user wrote. Kept in the instance attribute __origins__:
//   ("setting", global key) -> (key as written, value as written or None,
//                               value as stored, section, where)
//   ("channel", name)       -> (text as written, where)
//   ("compiled", text)      -> (channel name, text as written, server keys)
py::object origins(py::handle self, bool create) {
  static PyObject* name = PyUnicode_InternFromString("__origins__");
  PyObject* o = nullptr;
  if (_PyObject_LookupAttr(self.ptr(), name, &o) < 0) throw py::error_already_set();
  if (o && PyDict_Check(o)) return py::reinterpret_steal<py::object>(o);
  Py_XDECREF(o);
  if (!create) return py::none();
  py::dict d;
  if (PyObject_SetAttr(self.ptr(), name, d.ptr()) < 0) throw py::error_already_set();
  return std::move(d);
}

py::object origin_entry(py::handle self, const char* kind, py::handle key) {
  py::object o = origins(self, false);
  if (o.is_none()) return o;
  PyObject* e = PyDict_GetItemWithError(o.ptr(), py::make_tuple(kind, key).ptr());
  if (!e && PyErr_Occurred()) throw py::error_already_set();
  return e ? py::reinterpret_borrow<py::object>(e) : py::none();
}

// A text as itself, a list or tuple of texts as a tuple of them; None for
// anything else.
py::object texts_key(py::handle part) {
  if (PyUnicode_Check(part.ptr())) return py::reinterpret_borrow<py::object>(part);
  if (!PyList_Check(part.ptr()) && !PyTuple_Check(part.ptr())) return py::none();
  py::tuple texts = py::reinterpret_steal<py::tuple>(PySequence_Tuple(part.ptr()));
  if (!texts) throw py::error_already_set();
  for (py::handle text : texts)
    if (!PyUnicode_Check(text.ptr())) return py::none();
  return std::move(texts);
}

// An AHEAD entry as a key of the origins, so that an entry of the wrong
// shape is named with its file too: a text as itself; a list or tuple as a
// tuple of its parts, a dict or set as (None, kind, frozenset of its parts),
// where each part is a text or a list of texts (texts_key). None for any
// other entry (one that holds a number: equal numbers of other types would
// pass for it).
py::object ahead_origin_key(py::handle entry) {
  PyObject* e = entry.ptr();
  if (PyUnicode_Check(e)) return py::reinterpret_borrow<py::object>(entry);
  bool dict = PyDict_Check(e), set = PyAnySet_Check(e);
  if (!PyList_Check(e) && !PyTuple_Check(e) && !dict && !set) return py::none();
  py::list parts;
  if (dict) {
    for (auto kv : py::reinterpret_borrow<py::dict>(entry)) {
      py::object k = texts_key(kv.first), v = texts_key(kv.second);
      if (k.is_none() || v.is_none()) return py::none();
      parts.append(py::make_tuple(k, v));
    }
  } else {
    for (py::handle part : entry) {
      py::object p = texts_key(part);
      if (p.is_none()) return py::none();
      parts.append(p);
    }
  }
  if (!dict && !set) return py::tuple(parts);
  py::object items = py::reinterpret_steal<py::object>(PyFrozenSet_New(parts.ptr()));
  if (!items) throw py::error_already_set();
  return py::make_tuple(py::none(), dict ? "dict" : "set", items);
}

// A part of an AHEAD entry as written: a text in double quotes, a list or
// tuple as [its parts], anything else as its repr.
std::string ahead_part_as_written(py::handle part) {
  if (!PyList_Check(part.ptr()) && !PyTuple_Check(part.ptr())) return vx::quoted_value(part);
  py::tuple parts = py::reinterpret_steal<py::tuple>(PySequence_Tuple(part.ptr()));
  if (!parts) throw py::error_already_set();
  std::string text;
  for (py::handle p : parts) text += (text.empty() ? "" : ", ") + vx::quoted_value(p);
  return "[" + text + "]";
}

std::string ahead_as_written(py::handle self, py::handle entry) {
  std::string text;
  PyObject* e = entry.ptr();
  if (PyList_Check(e) || PyTuple_Check(e)) {
    for (py::handle part : entry) text += (text.empty() ? "" : ", ") + ahead_part_as_written(part);
    text = "[" + text + "]";
  } else if (PyDict_Check(e)) {
    for (auto kv : py::reinterpret_borrow<py::dict>(entry))
      text += (text.empty() ? "" : ", ") + ahead_part_as_written(kv.first) + ": " + ahead_part_as_written(kv.second);
    text = "{" + text + "}";
  } else if (PyAnySet_Check(e) && PySet_GET_SIZE(e) > 0) {
    for (py::handle part : entry) text += (text.empty() ? "" : ", ") + ahead_part_as_written(part);
    text = "{" + text + "}";
  } else {
    text = vx::quoted_value(entry);
  }
  py::object key = ahead_origin_key(entry);
  py::object at = key.is_none() ? key : origin_entry(self, "AHEAD", key);
  return at.is_none() ? text : text + " (AHEAD of " + vx::text_of(at) + ")";
}

// For a key that no setting has: the AHEAD pair whose normal key it is (an
// ahead-mode run sends that key with None at each point); empty otherwise.
std::string ahead_normal_key_as_written(py::handle self, py::handle key) {
  py::object ahead = py::getattr(self, "AHEAD", py::none());
  if (!PyList_Check(ahead.ptr())) return "";
  for (py::handle entry : ahead) {
    py::object pair = ahead_origin_key(entry);
    if (PyTuple_Check(pair.ptr()) && py::len(pair) == 2 &&
        py::reinterpret_borrow<py::object>(key).equal(py::object(pair[py::int_(1)])))
      return "the normal key of the AHEAD pair " + ahead_as_written(self, entry);
  }
  return "";
}

// `"key": "value" (SECTION of where)` for a setting stored by load and not
// replaced since; for the normal key of an AHEAD pair, that pair; empty
// otherwise.
std::string setting_as_written(py::handle self, py::handle key) {
  py::object e = origin_entry(self, "setting", key);
  if (e.is_none()) return ahead_normal_key_as_written(self, key);
  py::object base = self.attr("base");
  if (!PyDict_Check(base.ptr())) return "";
  PyObject* now = PyDict_GetItemWithError(base.ptr(), key.ptr());
  if (!now && PyErr_Occurred()) throw py::error_already_set();
  if (now != e[py::int_(2)].ptr()) return "";
  py::object value = e[py::int_(1)];
  std::string text = vx::quoted_value(e[py::int_(0)]);
  if (!value.is_none()) text += ": " + vx::quoted_value(value);
  return text + " (" + vx::text_of(e[py::int_(3)]) + " of " + vx::text_of(e[py::int_(4)]) + ")";
}

// The key of a "$" lookup that failed because no run has given it a value:
// the innermost cause of `exc` is a KeyError for a key that the root's value
// buffer vb does not hold, and the text evaluated read that key from vb (the
// message of `exc` shows it as eval_str rewrote it). Null when the failure is
// another one, such as a KeyError of the expression's own.
py::object missing_run_value(py::handle self, py::handle exc) {
  py::object inner = py::reinterpret_borrow<py::object>(exc);
  for (int depth = 0; depth < 100; ++depth) {
    PyObject* cause = PyException_GetCause(inner.ptr());
    if (!cause) break;
    inner = py::reinterpret_steal<py::object>(cause);
  }
  if (!PyErr_GivenExceptionMatches(inner.ptr(), PyExc_KeyError)) return py::object();
  py::tuple args = inner.attr("args");
  py::object vb = py::getattr(self, "vb", py::none());
  if (py::len(args) != 1 || !PyUnicode_Check(args[0].ptr()) || !PyDict_Check(vb.ptr())) return py::object();
  const std::string read = "self.vb[\"" + vx::text_of(args[0]) + "\"]";
  if (vx::text_of(exc).find(read) == std::string::npos) return py::object();
  int held = PyDict_Contains(vb.ptr(), args[0].ptr());
  if (held < 0) PyErr_Clear();
  return held == 0 ? py::object(args[0]) : py::object();
}

}  // namespace

std::string written_setting(py::handle self, py::handle key) { return setting_as_written(self, key); }

std::string written_read(py::handle self, const char* section, py::handle key) {
  if (!PyUnicode_Check(key.ptr())) return "";
  py::object at = origin_entry(self, section, key);
  return at.is_none() ? "" : std::string(section) + " of " + vx::text_of(at);
}

std::string written_ahead(py::handle self, py::handle entry) { return ahead_as_written(self, entry); }

void note_channel(py::handle self, py::handle name, py::handle written, py::handle compiled, py::handle reads) {
  py::object o = origins(self, !name.is_none());
  if (o.is_none()) return;
  if (name.is_none()) {  // a new plan: forget the channels of the last one
    py::list old;
    for (py::handle k : o)
      if (PyTuple_Check(k.ptr()) && py::str("compiled").equal(py::reinterpret_borrow<py::object>(k)[py::int_(0)]))
        old.append(k);
    for (py::handle k : old) PyDict_DelItem(o.ptr(), k.ptr());
    return;
  }
  // Channels of the same text fail alike: the first one evaluated is named.
  py::tuple key = py::make_tuple("compiled", compiled);
  if (!o.contains(key)) o[key] = py::make_tuple(name, written, reads);
}

std::string written_channel(py::handle self, py::handle name, py::handle text) {
  py::object at = origin_entry(self, "channel", name);
  if (at.is_none() || !py::reinterpret_borrow<py::object>(text).equal(py::object(at[py::int_(0)]))) return "";
  return vx::quoted_value(name) + ": " + vx::quoted_value(text) + " (RUN " + vx::text_of(at[py::int_(1)]) + ")";
}

std::string written_origin(py::handle self, py::handle text) {
  if (origins(self, false).is_none()) return "";
  // A channel of the run: its name, its text and the server keys it reads.
  py::object ch = origin_entry(self, "compiled", text);
  if (!ch.is_none()) {
    py::object name = ch[py::int_(0)], written = ch[py::int_(1)];
    py::list reads = ch[py::int_(2)];
    std::string line = std::string(py::len(reads) ? "reading" : "evaluating") + " channel " + vx::quoted_value(name) +
                       " failed: " + vx::quoted_value(written);
    std::string detail;
    for (py::handle k : reads) detail += (detail.empty() ? "reads " : ", ") + vx::quoted_value(k);
    py::object at = origin_entry(self, "channel", name);
    if (!at.is_none() && written.equal(py::object(at[py::int_(0)])))
      detail += std::string(detail.empty() ? "" : "; ") + "RUN " + vx::text_of(at[py::int_(1)]);
    return detail.empty() ? line : line + " (" + detail + ")";
  }
  // A setting met by the point walk: the top-level key of its node.
  PyObject* seq = nullptr;
  static PyObject* seq_name = PyUnicode_InternFromString("seq");
  if (_PyObject_LookupAttr(self.ptr(), seq_name, &seq) < 0) throw py::error_already_set();
  py::object seq_ = py::reinterpret_steal<py::object>(seq);
  if (!seq || !PyList_Check(seq)) return "";
  static PyObject* v_name = PyUnicode_InternFromString("v");
  Py_ssize_t found = -1;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(seq) && found < 0; ++i) {
    PyObject* v = nullptr;
    if (_PyObject_LookupAttr(PyList_GET_ITEM(seq, i), v_name, &v) < 0) throw py::error_already_set();
    if (v && (v == text.ptr() || (PyUnicode_Check(v) && PyUnicode_Compare(v, text.ptr()) == 0))) found = i;
    Py_XDECREF(v);
  }
  if (found < 0) return "";
  py::object key = global("locate_cab")(self.attr("CabTab"), py::int_(found));
  std::string written = setting_as_written(self, key);
  return written.empty() ? "" : "the value of " + written + " could not be evaluated";
}

void dict_to_root_rec(py::object self, py::object droot, py::object prx, py::object d, py::object dpath) {
  py::object defs = self.attr("defs");
  py::object climax_check = global("climax_check");
  py::object shift_climax = global("shift_climax");
  for (py::handle kh : d) {
    py::object k = py::reinterpret_borrow<py::object>(kh);
    climax_check(k);
    py::object key = defs.attr("_map_ret_none_")(k);
    if (key.is_none()) key = shift_climax(prx, k);
    py::object v = d[k];
    PyObject* p = v.ptr();
    py::object stored = v;
    if (PyDict_CheckExact(p)) {
      self.attr("set")(key, v);
      global("to_global_ref_dict")(droot, defs, prx, v);
    } else if (PyList_CheckExact(p)) {
      self.attr("set")(key, v);
      global("to_global_ref_list")(droot, defs, prx, v);
    } else if (PyUnicode_CheckExact(p)) {
      stored = global("to_global_ref_str")(droot, defs, prx, v);
      self.attr("set")(key, stored);
    } else {
      // Numbers, None and every other value (arrays, tuples, sweep values
      // made by immediate expressions) are stored as they are.
      self.attr("set")(key, v);
    }
    if (loading_section)
      origins(self, true)[py::make_tuple("setting", key)] =
          py::make_tuple(k, PyUnicode_Check(p) ? v : py::none(), stored, loading_section, make_str(where_loading()));
  }
}

// Storing a settings tree makes many objects and no cycles: the collector is
// kept from scanning meanwhile. Only the storing is paused: the sections that
// run the user's code (STAGING_IMMEDIATE expressions, imports, PREDO reads)
// may make cycles and run with the collector as the user left it.
void store_settings(py::handle self, py::handle tree, py::handle prefix) {
  vx::GcPause pause;
  self.attr("dict_to_root_rec")(tree, prefix, tree, "");
}

void load(py::object self, py::object d, py::object prx) {
  if (!PyUnicode_Check(prx.ptr())) {
    PyErr_Format(PyExc_TypeError, "load() argument 'prx' must be str, not %.200s", Py_TYPE(prx.ptr())->tp_name);
    throw py::error_already_set();
  }
  py::object cm = global("cm");
  warn_unknown_names(self, d);
  if (has_key(d, "CONNECT")) {
    int truth = PyObject_RichCompareBool(d["CONNECT"].ptr(), Py_False, Py_EQ);
    if (truth < 0) throw py::error_already_set();
    if (truth) return;
  }
  if (has_key(d, "MAP")) self.attr("defs").attr("update")(d["MAP"]);
  py::object prefix = prx;
  if (has_key(d, "NAME")) {
    prefix = dash(prefix) + d["NAME"];
    if (!PyUnicode_Check(prefix.ptr())) {
      PyErr_SetString(PyExc_TypeError, "NAME must give a text prefix");
      throw py::error_already_set();
    }
  }
  if (has_key(d, "STAGING_IMMEDIATE")) {
    py::object x;
    try {
      x = self.attr("eval_hier")(d["STAGING_IMMEDIATE"]);
    } catch (py::error_already_set& e) {
      // Settings nested too deep stay a RecursionError.
      if (!e.matches(PyExc_Exception) || e.matches(PyExc_RecursionError)) throw;
      std::string context = "STAGING_IMMEDIATE of " + where_loading() + ":\n";
      // "$" reads run values here: on a fresh root there are none.
      py::object missing = missing_run_value(self, e.value());
      if (missing)
        context += "no run has given " + vx::quoted_value(missing) +
                   " a value yet: \"$\" in STAGING_IMMEDIATE reads the values of the last run, not the settings "
                   "loaded\n";
      vx::raise_nested(e, context);
    }
    store_settings(self, x, dash(prefix));
  }
  if (has_key(d, "PREDO")) {
    py::object predo = d["PREDO"];
    if (PyList_Check(predo.ptr()))
      for (py::handle k : predo) self.attr("qmethod")(k);
  }
  if (has_key(d, "STAGING")) {
    py::object st = d["STAGING"];
    const char* outer = loading_section;
    loading_section = "STAGING";
    struct Restore {
      const char* saved;
      ~Restore() { loading_section = saved; }
    } restore{outer};
    store_settings(self, st, dash(prefix));
  }
  py::object g = self.attr("globals");
  for (const char* section : {"IMPORT", "IMPORT_ONCE"}) {
    if (!has_key(d, section)) continue;
    bool again = std::string(section) == "IMPORT";
    py::object imports = d[section];
    if (!PyDict_Check(imports.ptr())) {
      PyErr_Format(PyExc_TypeError, "%s must be a dictionary of module name to alias", section);
      throw py::error_already_set();
    }
    for (auto kv : py::reinterpret_borrow<py::dict>(imports)) {
      py::object mod = cm.attr("ipl").attr("import_module")(kv.first);
      if (again) cm.attr("rl")(mod);
      py::object alias = py::reinterpret_borrow<py::object>(kv.second);
      if (!PyUnicode_Check(alias.ptr())) {
        PyErr_Format(PyExc_TypeError, "%s alias must be a text, not %.200s", section, Py_TYPE(alias.ptr())->tp_name);
        throw py::error_already_set();
      }
      if (py::len(alias) > 0)
        g[alias] = mod;
      else
        g.attr("update")(mod.attr("__dict__"));
    }
  }
  if (has_key(d, "ORDER")) {
    py::object joined = dash(prefix);
    py::object shift = global("shift_climax");
    py::list exos = self.attr("exos");
    for (py::handle chain : d["ORDER"]) {
      Py_ssize_t n = PyObject_Length(chain.ptr());
      if (n < 0) throw py::error_already_set();
      for (Py_ssize_t i = 0; i + 1 < n; ++i) {
        py::list pair;
        pair.append(shift(joined, chain[py::int_(i)]));
        pair.append(shift(joined, chain[py::int_(i + 1)]));
        exos.append(pair);
      }
    }
  }
  // An empty RUN section names no run attribute and changes none (dict2attr
  // given nothing would restore every default).
  if (has_key(d, "RUN") && PyObject_Length(py::object(d["RUN"]).ptr()) != 0) {
    PyErr_Clear();  // a section without a length: dict2attr reports it
    cm.attr("dict2attr")(self, self.attr("__run_attr__"), d["RUN"]);
    py::object run = d["RUN"];
    for (const char* table : {"POINT", "TRACE"}) {
      if (!PyDict_Check(run.ptr()) || !has_key(run, table)) continue;
      py::object channels = run[table];
      if (!PyDict_Check(channels.ptr())) continue;
      py::object o = origins(self, true);
      for (auto kv : py::reinterpret_borrow<py::dict>(channels)) {
        py::object name = py::reinterpret_borrow<py::object>(kv.first);
        if (PyUnicode_Check(name.ptr()) && py::len(name) > 0 && py::str("*").equal(py::object(name[py::int_(0)])))
          name = name[py::slice(1, PY_SSIZE_T_MAX, 1)];
        o[py::make_tuple("channel", name)] = py::make_tuple(kv.second, make_str(std::string(table) + " of " + where_loading()));
      }
    }
  }
  for (const char* section : {"BEF", "AFF"}) {
    if (!has_key(d, section)) continue;
    py::object items = d[section];
    if (!PyList_Check(items.ptr())) {
      PyErr_Format(PyExc_TypeError, "%s must be a list", section);
      throw py::error_already_set();
    }
    self.attr(section) = py::object(self.attr(section)) + items;
    for (py::handle key : items)
      if (PyUnicode_Check(key.ptr())) origins(self, true)[py::make_tuple(section, key)] = make_str(where_loading());
  }
  if (has_key(d, "AHEAD")) {
    // Taken once: an iterator given as the section is read a single time.
    py::object entries = py::reinterpret_steal<py::object>(PySequence_List(py::object(d["AHEAD"]).ptr()));
    if (!entries) throw py::error_already_set();
    self.attr("AHEAD").attr("extend")(entries);
    for (py::handle entry : entries) {
      py::object pair = ahead_origin_key(entry);
      if (!pair.is_none()) origins(self, true)[py::make_tuple("AHEAD", pair)] = make_str(where_loading());
    }
  }
}

void am(py::object self, py::kwargs kw) { self.attr("MACROS").attr("update")(kw); }

void load_dir(py::object self, py::object path, py::object prx) {
  py::module_ os = py::module_::import("os");
  py::object cm = global("cm");
  std::string real = vx::path_bytes(os.attr("path").attr("realpath")(path));
  for (const std::string& w : walking)
    if (w == real) {
      py::object err = py::module_::import("builtins").attr("OSError")(
          ELOOP, "settings folder links back into itself", path);
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(err.ptr())), err.ptr());
      throw py::error_already_set();
    }
  walking.push_back(real);
  struct Pop {
    ~Pop() { walking.pop_back(); }
  } pop;

  py::list names = py::module_::import("builtins").attr("sorted")(os.attr("listdir")(path));
  py::object base = cm.attr("os_slash")(path);
  for (py::handle fh : names) {
    // Names as listdir gives them, undecodable bytes as surrogate escapes.
    std::string f = vx::path_text(fh);
    if (!f.empty() && f[0] == '.') continue;
    py::object entry = base + py::reinterpret_borrow<py::object>(fh);
    bool is_file = os.attr("path").attr("isfile")(entry).cast<bool>();
    if (is_file && ends_with(f, "py")) {
      vx::with_context(" -root- reading file '" + vx::path_text(entry) + "'\n", [&] {
        py::object text = vx::read_text_file(entry);
        run_snippet(py::module_::import("builtins").attr("compile")(text, entry, "exec"), self.attr("globals"));
      });
    } else if (is_file && ends_with(f, "json")) {
      vx::with_context(" -root- reading file '" + f + "'\n", [&] {
        py::object treetext = global("treetext");
        py::object D = treetext.attr("read")(entry);
        py::object macros = self.attr("MACROS");
        py::object section = cm.attr("dkd")(D, "MACRO", py::dict());
        for (py::handle name : section)
          if (!macros.contains(name)) macros[name] = section[name];
        py::object E = treetext.attr("mux_dict")(D, macros);
        std::string outer = loading_file;
        loading_file = vx::display_text(entry);
        struct Restore {
          std::string& file;
          std::string saved;
          ~Restore() { file = saved; }
        } restore{loading_file, outer};
        self.attr("load")(E, prx);
      });
    } else if (os.attr("path").attr("isdir")(entry).cast<bool>()) {
      std::size_t cut = f.rfind('-');
      std::string last = cut == std::string::npos ? f : f.substr(cut + 1);
      vx::with_context(" -root- reading directory '" + f + "'\n",
                       [&] { self.attr("load_dir")(entry, cm.attr("dash")(make_str(last))); });
    }
  }
}

}  // namespace sweepcore::root
