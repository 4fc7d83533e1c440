#include <string>

#include "common.hpp"
#include "support/errors.hpp"
#include "support/hosttext.hpp"

namespace common {

// A folder path as the host's os module takes it: str (which may carry
// surrogate escapes for bytes that are not valid in the file-system encoding),
// bytes, or an os.PathLike giving one of them. The text is kept as it is, never
// passed through a strict UTF-8 conversion.
static py::object fs_name(py::handle p, const char* func) {
  py::object os = py::module_::import("os");
  if (PyUnicode_Check(p.ptr()) || PyBytes_Check(p.ptr())) return py::reinterpret_borrow<py::object>(p);
  if (py::hasattr(p, "__fspath__")) return os.attr("fspath")(p);
  vx::raise(PyExc_TypeError, std::string(func) + "() argument 'p' must be str, bytes or os.PathLike, not " +
                                 Py_TYPE(p.ptr())->tp_name);
}

// The separator in the kind of `p` (str or bytes).
static py::object sep_like(py::handle p) {
  py::object os = py::module_::import("os");
  py::object sep = os.attr("sep");
  return PyBytes_Check(p.ptr()) ? os.attr("fsencode")(sep) : sep;
}

// A settings key as the host's str; TypeError naming the argument otherwise.
static py::str key_str(py::handle k, const char* func, const char* arg) {
  if (!PyUnicode_Check(k.ptr()))
    vx::raise(PyExc_TypeError, std::string(func) + "() argument '" + arg + "' must be str, not " +
                                   Py_TYPE(k.ptr())->tp_name);
  return py::reinterpret_borrow<py::str>(k);
}

static bool ends_with_sep(py::handle p, py::handle sep) { return p.attr("endswith")(sep).cast<bool>(); }

void register_paths(py::module_& m) {
  m.def(
      "os_slash",
      [](py::handle p) {
        py::object path = fs_name(p, "os_slash");
        // The empty path is the working directory: a name appended to it
        // stays relative, never lands at the file-system root.
        if (py::len(path) == 0) return path;
        py::object sep = sep_like(path);
        return ends_with_sep(path, sep) ? path : path + sep;
      },
      py::arg("p"),
      "The folder path ending in the path separator (str in, str out; bytes in, bytes out); the empty path "
      "(the working directory) stays empty.");

  m.def(
      "os_noslash",
      [](py::handle p) {
        py::object path = fs_name(p, "os_noslash");
        py::object sep = sep_like(path);
        while (ends_with_sep(path, sep) && py::len(path) > py::len(sep))
          path = path[py::slice(0, static_cast<py::ssize_t>(py::len(path) - py::len(sep)), 1)];
        return path;
      },
      py::arg("p"), "The path without trailing separators (a lone separator stays).");

  m.def(
      "dash",
      [](py::handle k) -> py::str {
        py::str p = key_str(k, "dash", "p");
        // On the str itself, so any key the host holds passes unchanged.
        Py_ssize_t n = PyUnicode_GET_LENGTH(p.ptr());
        if (n == 0 || PyUnicode_READ_CHAR(p.ptr(), n - 1) == '-') return p;
        PyObject* r = PyUnicode_Concat(p.ptr(), py::str("-").ptr());
        if (!r) throw py::error_already_set();
        return py::reinterpret_steal<py::str>(r);
      },
      py::arg("p"), "A key prefix ending in one '-'; the empty prefix stays empty.");

  // Settings keys may address a device with '/' between names; the server
  // walks '-'-separated keys. Keys already in that form are unchanged.
  m.def(
      "offrep",
      [](py::handle k) -> py::str {
        py::str key = key_str(k, "offrep", "key");
        PyObject* r = PyUnicode_Replace(key.ptr(), py::str("/").ptr(), py::str("-").ptr(), -1);
        if (!r) throw py::error_already_set();
        return py::reinterpret_steal<py::str>(r);
      },
      py::arg("key"), "The server form of a settings key.");

  m.def(
      "mkdir", [](py::object p) { py::module_::import("os").attr("makedirs")(p, py::arg("exist_ok") = true); },
      py::arg("p"), "Create the folder and its missing parents.");

  m.def(
      "cp",
      [](py::object src, py::object dst) {
        py::module_ os = py::module_::import("os");
        py::object parent = os.attr("path").attr("dirname")(dst);
        if (py::len(parent) > 0) os.attr("makedirs")(parent, py::arg("exist_ok") = true);
        return py::module_::import("shutil").attr("copy2")(src, dst);
      },
      py::arg("src"), py::arg("dst"), "Copy a file, creating the target's folders.");

  m.def(
      "cpr",
      [](py::object src, py::object dst, py::object ignore) {
        return py::module_::import("shutil").attr("copytree")(src, dst, py::arg("ignore") = ignore,
                                                              py::arg("dirs_exist_ok") = true);
      },
      py::arg("src"), py::arg("dst"), py::arg("ignore") = py::none(),
      "Copy a folder tree; `ignore(folder, names)` may name entries to leave out, as for shutil.copytree.");

  // The one rule by which every window shows a name: what UTF-8 cannot encode
  // (the surrogate escapes of bytes that were not UTF-8, lone surrogates)
  // shows as U+FFFD. The multi-plot configuration file uses it from here.
  m.def(
      "shown_text",
      [](py::handle text) {
        if (!PyUnicode_Check(text.ptr())) vx::wrong_type(text, "shown_text() argument 'text'", "str");
        return vx::shown_str(text);
      },
      py::arg("text"), "The text as a window shows it: what UTF-8 cannot encode becomes U+FFFD.");
}

}  // namespace common
