// Reading a settings document with the host's own open() and json, and
// writing one so that a failure never leaves a half-written file: the text is
// built first, written to a fresh file beside the target and renamed over it.
#include "treetext.hpp"
#include "support/module_names.hpp"

namespace treetext {

namespace {

py::object builtin(const char* name) { return py::module_::import("builtins").attr(name); }

py::object read(py::handle fpath) {
  try {
    py::object text = vx::read_text_file(fpath);
    return global("json").attr("loads")(text);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    py::str context = fmt("during reading loading file : \"{}\"\n", fpath);
    // Too deep a document stays a RecursionError, with the file named.
    fail_nested(e, context, e.matches(PyExc_RecursionError) ? PyExc_RecursionError : PyExc_Exception);
  }
}

// An OSError about our temporary file, told about the caller's path instead.
[[noreturn]] void fail_as_target(py::error_already_set& e, py::handle fpath) {
  if (!e.matches(PyExc_OSError)) throw;
  py::object err = e.value();
  py::object no = err.attr("errno");
  if (no.is_none()) throw;
  py::object exc = builtin("OSError")(no, err.attr("strerror"), fpath);
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
  throw py::error_already_set();
}

void write(py::handle target, py::handle fpath) {
  py::object text = dumps(target, 0);

  py::module_ os = py::module_::import("os");
  py::object path = os.attr("path");
  py::object dest = os.attr("fsdecode")(fpath);
  // Through a link, the file it names is replaced, not the link.
  if (path.attr("islink")(dest).cast<bool>()) dest = path.attr("realpath")(dest);
  if (path.attr("isdir")(dest).cast<bool>()) {
    int eisdir = py::module_::import("errno").attr("EISDIR").cast<int>();
    py::object exc = builtin("IsADirectoryError")(eisdir, os.attr("strerror")(eisdir), fpath);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
  }
  py::object folder = path.attr("dirname")(dest);
  py::object base = path.attr("basename")(dest);

  // A fresh file beside the target; 0o666 less the umask, as open() makes it.
  const int flags = os.attr("O_WRONLY").cast<int>() | os.attr("O_CREAT").cast<int>() |
                    os.attr("O_EXCL").cast<int>() | os.attr("O_CLOEXEC").cast<int>();
  py::object tmp, fd;
  for (int attempt = 0;; ++attempt) {
    py::str name = fmt(".{}.{}.tmp", base, os.attr("urandom")(6).attr("hex")());
    tmp = path.attr("join")(folder, name);
    try {
      fd = os.attr("open")(tmp, flags, 0666);
      break;
    } catch (py::error_already_set& e) {
      if (e.matches(PyExc_FileExistsError) && attempt < 100) continue;
      fail_as_target(e, fpath);
    }
  }

  try {
    py::object f;
    try {
      f = builtin("open")(fd, "w");
    } catch (py::error_already_set&) {
      os.attr("close")(fd);
      throw;
    }
    try {
      f.attr("write")(text);
      f.attr("flush")();
      os.attr("fsync")(fd);
    } catch (py::error_already_set&) {
      try {
        f.attr("close")();
      } catch (py::error_already_set&) {
      }
      throw;
    }
    f.attr("close")();
    // An existing file keeps its permissions.
    try {
      py::object st = os.attr("stat")(dest);
      os.attr("chmod")(tmp, py::module_::import("stat").attr("S_IMODE")(st.attr("st_mode")));
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_OSError)) throw;
    }
    os.attr("replace")(tmp, dest);
  } catch (py::error_already_set& e) {
    try {
      os.attr("unlink")(tmp);
    } catch (py::error_already_set&) {
    }
    throw;
  }
}

}  // namespace

void register_files(py::module_& m) {
  m.def("read", &read, py::arg("fpath"), "The JSON value of a settings document, unresolved.");
  m.def("write", &write, py::arg("target"), py::arg("fpath"),
        "Write the text of dumps(target) to fpath, replacing the file only once the text is complete.");
}

}  // namespace treetext
