#include <string>

#include "common.hpp"

namespace common {

static std::string sep() {
  static const std::string s = py::module_::import("os").attr("sep").cast<std::string>();
  return s;
}

static bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

void register_paths(py::module_& m) {
  m.def(
      "os_slash",
      [](const std::string& p) { return ends_with(p, sep()) ? p : p + sep(); },
      py::arg("p"), "The folder path ending in the path separator.");

  m.def(
      "os_noslash",
      [](const std::string& p) {
        std::string r = p;
        while (ends_with(r, sep()) && r.size() > sep().size()) r.resize(r.size() - sep().size());
        return r;
      },
      py::arg("p"), "The path without trailing separators (a lone separator stays).");

  m.def(
      "dash",
      [](py::str p) -> py::str {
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
      [](py::str key) -> py::str {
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
      [](py::object src, py::object dst) {
        return py::module_::import("shutil").attr("copytree")(src, dst, py::arg("dirs_exist_ok") = true);
      },
      py::arg("src"), py::arg("dst"), "Copy a folder tree.");
}

}  // namespace common
