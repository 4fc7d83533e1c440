// Construction of a root, its run attributes, evaluation namespace and
// key access to its settings tree.
#include "root.hpp"
#include "support/errors.hpp"

namespace sweepcore::root {

namespace {

// Looks the name up on the instance, so a method overridden on a subclass or patched on the
// instance is the one that runs.
py::object method_of(py::object self, const char* name) { return self.attr(name); }

}  // namespace

// Each run attribute is a two-item [name, default] list; __run_attr__ keeps them all, and
// cm.dict2attr receives the same list to set the attributes on the root.
void init(py::object self, py::object addr, py::object timeout) {
  auto pair = [](const char* name, py::object dflt) {
    py::list p;
    p.append(name);
    p.append(dflt);
    return p;
  };
  py::list run_attr;
  run_attr.append(pair("SAVE_PATH", py::str("")));
  run_attr.append(pair("DATA_FILE", py::str("")));
  run_attr.append(pair("LOG_KEY", py::str("")));
  run_attr.append(pair("SAVE_PATH_MAJ", py::str("")));
  run_attr.append(pair("SAVE_PATH_MNR", py::str("")));
  run_attr.append(pair("SETTING_PATH", py::str("")));
  run_attr.append(pair("DIR_TO_SAVE", py::list()));
  run_attr.append(pair("FILE_TO_SAVE", py::list()));
  run_attr.append(pair("ACTIONS", py::list()));
  run_attr.append(pair("POINT", py::dict()));
  run_attr.append(pair("TRACE", py::dict()));
  run_attr.append(pair("GRAPHER", py::none()));
  run_attr.append(pair("TOKEN_KEY", py::str("ROLL")));
  run_attr.append(pair("DELAY", py::int_(0)));
  run_attr.append(pair("LASTDO", py::list()));
  run_attr.append(pair("CHUNK_SIZE", py::int_(50)));
  self.attr("__run_attr__") = run_attr;
  // addr and TIMEOUT are bound before connect is called through the instance.
  self.attr("addr") = addr;
  self.attr("TIMEOUT") = timeout;
  method_of(self, "connect")();
  py::object cm = global("cm");
  cm.attr("dict2attr")(self, run_attr, py::dict());
  // The root works on copies of the default containers: a run that adds
  // entries to POINT leaves the defaults in __run_attr__ as they were.
  for (py::handle pair : run_attr) {
    // Only exact lists and dicts are copied; the str, int and None defaults stay as dict2attr set
    // them.
    py::object dflt = pair[py::int_(1)];
    if (PyList_CheckExact(dflt.ptr()) || PyDict_CheckExact(dflt.ptr()))
      py::setattr(self, pair[py::int_(0)], dflt.attr("copy")());
  }
  self.attr("base") = py::dict();
  self.attr("defs") = global("MDICT")();
  self.attr("exos") = py::list();
  self.attr("vb") = py::dict();
  self.attr("cabage") = py::dict();
  // The names are interned, as the compiler interns the names an expression
  // reads: each lookup of "self" while evaluating then matches by identity.
  py::dict g;
  auto name = [](const char* s) {
    PyObject* o = PyUnicode_InternFromString(s);
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(o);
  };
  // Expressions evaluated in this namespace can name the root as either root or self.
  g[name("np")] = global("np");
  g[name("root")] = self;
  g[name("self")] = self;
  g[name("w_method")] = self.attr("wmethod");
  g[name("q_method")] = self.attr("qmethod");
  g[name("gkstr")] = global("get_key_str");
  self.attr("globals") = g;
  self.attr("fresh") = true;
  self.attr("roll") = true;
  self.attr("MACROS") = py::dict();
  self.attr("dirty") = true;
  self.attr("BEF") = py::list();
  self.attr("AHEAD") = py::list();
  self.attr("AFF") = py::list();
}

// Keyword arguments are merged into the evaluation namespace, replacing any entry of the same
// name, root and self included.
void ctx(py::object self, py::kwargs kw) { self.attr("globals").attr("update")(kw); }

// Lists the keys of `s` when the root has that attribute, otherwise those of `base`.
py::list keys(py::object self) {
  py::object src = py::hasattr(self, "s") ? self.attr("s") : self.attr("base");
  py::list out;
  for (py::handle k : src) out.append(k);
  return out;
}

// setitem passes the key through map twice, each time through the instance, before on_set_key_str
// stores it in base; set and getitem hand the key to set_key_str or get_key_str unmapped.
void setitem(py::object self, py::object ks_, py::object v) {
  // Any error raised inside gets a leading line naming the key.
  vx::with_context("Root-__setitem__ key : \"" + vx::text_of(ks_) + "\"\n", [&] {
    py::object key = method_of(self, "map")(method_of(self, "map")(ks_));
    global("on_set_key_str")(self.attr("base"), key, v);
  });
}

py::object map(py::object self, py::object k_) { return self.attr("defs").attr("_map_")(k_); }

void set(py::object self, py::object ks_, py::object v) {
  vx::with_context("Root-set key : \"" + vx::text_of(ks_) + "\"\n",
                   [&] { global("set_key_str")(self.attr("base"), ks_, v); });
}

py::object getitem(py::object self, py::object ks_) {
  return vx::with_context("Root-getting key : \"" + vx::text_of(ks_) + "\"\n",
                          [&] { return global("get_key_str")(self.attr("base"), ks_); });
}

// SAVE_PATH is rebuilt from SAVE_PATH_MAJ (through cm.os_slash) followed by SAVE_PATH_MNR, and is
// stored as well as returned.
py::object path(py::object self) {
  py::object p = global("cm").attr("os_slash")(self.attr("SAVE_PATH_MAJ")) + self.attr("SAVE_PATH_MNR");
  self.attr("SAVE_PATH") = p;
  return p;
}

}  // namespace sweepcore::root
