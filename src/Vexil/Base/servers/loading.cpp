// Filling a server from device descriptions: one parsed description, one
// file, a folder tree (each sub-folder a child server), and rebuilding one
// device from the file it came from.
#include <string>

#include "servers.hpp"
#include "support/classes.hpp"
#include "support/console.hpp"
#include "support/errors.hpp"
#include "support/hosttext.hpp"

namespace servers {

namespace {

// A description lacking any of these keys makes load return -1 without building anything.
const char* const kRequired[] = {"NAME", "MODULE", "CLASS", "CREATE_INIT", "ACTUAL_INIT"};

bool has_key(py::handle d, const char* key) {
  // For a dict, PySequence_Contains is the `in` test, so it looks at keys.
  int r = PySequence_Contains(d.ptr(), py::str(key).ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

bool equals(py::handle a, PyObject* b) {
  int r = PyObject_RichCompareBool(a.ptr(), b, Py_EQ);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

bool key_equals(py::handle d, const char* key, PyObject* value) {
  // has_key comes first, so a description without the key counts as not equal instead of raising
  // KeyError.
  return has_key(d, key) && equals(d[py::str(key)], value);
}

// The required key whose absence makes `load` skip `d`, or "" when `d` is
// not skipped for a missing key (loaded, phony, or switched off).
std::string missing_key(py::handle d) {
  // This follows load's order: descriptions switched off (CONNECT false) or phony are checked
  // before the required keys, so they are never reported as missing one.
  if (key_equals(d, "CONNECT", Py_False) || key_equals(d, "PHONY", Py_True)) return "";
  for (const char* k : kRequired)
    if (!has_key(d, k)) return k;
  return "";
}

// Record a loaded file in subs and say how it went.
void record(py::object self, py::object result, py::object path, py::handle d) {
  py::object subs = self.attr("subs");
  // subs maps each result to its path. Every skipped file has the result -1, so only the last
  // skipped path stays under that key.
  if (PyObject_SetItem(subs.ptr(), result.ptr(), path.ptr()) < 0) throw py::error_already_set();
  // Only a -1 result is explained. Example: a description without "CLASS" and without CONNECT or
  // PHONY prints that it has no "CLASS" key. A CONNECT=false one also gives -1, but missing_key
  // returns "" and it is printed as loaded.
  std::string missing = equals(result, py::int_(-1).ptr()) ? missing_key(d) : "";
  if (missing.empty())
    vx::print_line(text(path) + " has been sucessfully loaded semantics objects");
  else
    vx::print_line(text(path) + " has been skipped: it has no \"" + missing + "\" key");
}

py::object read_document(py::handle path) {
  // Looked up at each call: the reader may be replaced or reloaded.
  return global("treetext").attr("read")(path);
}

py::object load(py::object self, py::object d, py::object path) {
  if (key_equals(d, "CONNECT", Py_False)) return py::int_(-1);
  if (key_equals(d, "PHONY", Py_True)) {
    py::object name = d[py::str("NAME")];
    // A phony description only sets NAME to a fresh Phony; all its other keys are ignored.
    py::setattr(self, name, global("Phony")());
    return name;
  }
  for (const char* k : kRequired)
    if (!has_key(d, k)) return py::int_(-1);

  py::object cm = global("cm");
  py::object name = d[py::str("NAME")];
  py::object cls = cm.attr("get_class")(d[py::str("MODULE")], d[py::str("CLASS")]);
  // CREATE_INIT may be any iterable; its items become the constructor's positional arguments.
  PyObject* args = PySequence_Tuple(py::object(d[py::str("CREATE_INIT")]).ptr());
  if (!args) throw py::error_already_set();
  PyObject* dev = PyObject_Call(cls.ptr(), args, nullptr);
  Py_DECREF(args);
  if (!dev) throw py::error_already_set();
  // The device is attached under NAME before its ACTUAL_INIT settings are applied.
  py::setattr(self, name, py::reinterpret_steal<py::object>(dev));

  // Each ACTUAL_INIT key is joined to this prefix with +, and the pair is stored by item
  // assignment on the server, not on the device.
  py::object prefix = cm.attr("dash")(cm.attr("dash")(name));
  py::object init = d[py::str("ACTUAL_INIT")];
  for (py::handle item : init.attr("items")()) {
    // Each item of ACTUAL_INIT.items() must be a 2-tuple; index 0 is the key and index 1 the
    // value.
    py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
    PyObject* key = PyNumber_Add(prefix.ptr(), kv[0].ptr());
    if (!key) throw py::error_already_set();
    int r = PyObject_SetItem(self.ptr(), key, kv[1].ptr());
    Py_DECREF(key);
    if (r < 0) throw py::error_already_set();
  }
  return name;
}

// Read the description at `path`, load it (telling load the file is `source`)
// and record how it went.
void load_document(py::object self, py::object path, py::object source) {
  py::object d = read_document(path);
  py::object result = self.attr("load")(d, source);
  record(self, result, path, d);
}

void load_file(py::object self, py::object path) {
  // load is told the source is "", while subs records the real path, which is what reload later
  // reads.
  vx::with_context(" -ROOT- reading file '" + text(path) + "'\n", [&] { load_document(self, path, py::str("")); });
}

bool ends_with_json(const std::string& s) { return s.size() >= 4 && s.compare(s.size() - 4, 4, "json") == 0; }

void load_dir(py::object self, py::object path) {
  py::object os = global("os");
  // The names are sorted, so files and folders load in the same order on every run.
  py::list names = py::module_::import("builtins").attr("sorted")(os.attr("listdir")(path));
  for (py::handle f : names) {
    // Names as listdir gives them, undecodable bytes as surrogate escapes.
    std::string name = vx::path_text(f);
    // Names starting with '.' are skipped, both files and folders.
    if (!name.empty() && name[0] == '.') continue;
    py::object tgt = global("cm").attr("os_slash")(path);
    PyObject* joined = PyNumber_Add(tgt.ptr(), f.ptr());
    if (!joined) throw py::error_already_set();
    tgt = py::reinterpret_steal<py::object>(joined);

    // Only the last four characters are compared, so "a.json" and also "ajson" count.
    if (os.attr("path").attr("isfile")(tgt).cast<bool>() && ends_with_json(vx::path_text(tgt))) {
      vx::with_context(" -ROOT- reading file '" + name + "'\n", [&] { load_document(self, tgt, tgt); });
    } else if (os.attr("path").attr("isdir")(tgt).cast<bool>()) {
      vx::with_context(" -ROOT- reading directory '" + name + "'\n", [&] {
        // The child is named after the text after the last '-'. Example: "02-motors" gives
        // "motors", and a name without '-' is used whole.
        py::object child_name = py::reinterpret_borrow<py::object>(f).attr("rsplit")("-", 1)[py::int_(-1)];
        // A new branch server is stored by item assignment, then read back, so the object the
        // server actually holds is the one that loads the sub-folder.
        if (PyObject_SetItem(self.ptr(), child_name.ptr(), global("Server")("branch").ptr()) < 0)
          throw py::error_already_set();
        PyObject* child = PyObject_GetItem(self.ptr(), child_name.ptr());
        if (!child) throw py::error_already_set();
        py::reinterpret_steal<py::object>(child).attr("load_dir")(tgt);
      });
    }
  }
}

void reload(py::object self, py::object w) {
  py::object subs = self.attr("subs");
  int has = PySequence_Contains(subs.ptr(), w.ptr());
  if (has < 0) throw py::error_already_set();
  if (!has) {
    vx::print_line(text(w) + " not in the server");
    return;
  }
  vx::print_line("reloading  " + text(w));
  // The attribute is set to None before reading again, so if reading fails the old device is no
  // longer reachable under that name.
  py::setattr(self, w, py::none());
  py::object tgt = subs[w];
  // The file is loaded from its recorded path, given again as source. The result is neither
  // recorded in subs nor printed.
  self.attr("load")(read_document(tgt), tgt);
}

}  // namespace

void register_loading(py::module_& m) {
  py::object server = m.attr("Server");
  vx::add_method(server, "load", &load, py::arg("d"), py::arg("path"));
  vx::add_method(server, "load_file", &load_file, py::arg("path"));
  vx::add_method(server, "load_dir", &load_dir, py::arg("path"));
  vx::add_method(server, "reload", &reload, py::arg("w"));
}

}  // namespace servers
