// Start-up of the module: the shared helpers, the names of the file layout,
// the element-type table and the translation of library failures.
#include <cerrno>
#include <cstring>
#include <string>

#include "hdfio.hpp"
#include "recovery.hpp"
#include "support/paths.hpp"
#include "support/wire.hpp"

namespace hdfio {

py::object error_object(const h5::Error& e) {
  // A file that does not read beside a journal that was not applied says
  // so: the journal is what would make it read again.
  std::string what = e.what();
  const std::string journal = e.by_library ? h5::recovery::unapplied_write_beside(e.path) : "";
  if (!journal.empty())
    what += "; the file does not read without its rollback journal " + vx::quoted_bytes(journal) +
            ", which holds a write that did not finish and is not applied (hdfio's line about it names the ways "
            "out); removing the journal would leave the file so";
  // The library's text may quote the file name as the system holds it, in
  // bytes that need not be UTF-8: kept as surrogate escapes, as os does.
  PyObject* raw = PyUnicode_DecodeUTF8(what.data(), static_cast<Py_ssize_t>(what.size()), "surrogateescape");
  if (!raw) throw py::error_already_set();  // the decoding error is raised instead
  py::str text = py::reinterpret_steal<py::str>(raw);
  py::object exc;
  switch (e.kind) {
    case h5::Error::Kind::OS: {
      // OSError(errno, text, filename) picks BlockingIOError,
      // FileNotFoundError, FileExistsError ... from the number.
      py::object os_error = py::reinterpret_borrow<py::object>(PyExc_OSError);
      if (e.err_no != 0 && !e.path.empty())
        exc = os_error(e.err_no, text, py::module_::import("os").attr("fsdecode")(py::bytes(e.path)));
      else if (e.err_no != 0)
        exc = os_error(e.err_no, text);
      else
        exc = os_error(text);
      break;
    }
    case h5::Error::Kind::NotFound:
      exc = py::reinterpret_borrow<py::object>(PyExc_KeyError)(text);
      break;
    case h5::Error::Kind::BadType:
      exc = py::reinterpret_borrow<py::object>(PyExc_TypeError)(text);
      break;
    case h5::Error::Kind::Exists:
    case h5::Error::Kind::BadValue:
      exc = py::reinterpret_borrow<py::object>(PyExc_ValueError)(text);
      break;
  }
  return exc;
}

void LiveTries::give_up(py::handle cause) const {
  py::object err = error_object(h5::Error(h5::Error::Kind::OS, EAGAIN, "Unable to read file" + note(), path_));
  PyException_SetCause(err.ptr(), py::reinterpret_borrow<py::object>(cause).release().ptr());
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(err.ptr())), err.ptr());
  throw py::error_already_set();
}

namespace {

void translate(std::exception_ptr p) {
  try {
    if (p) std::rethrow_exception(p);
  } catch (const h5::Error& e) {
    try {
      py::object exc = error_object(e);
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    } catch (py::error_already_set& failed) {
      failed.restore();  // raised instead
    }
  }
}

}  // namespace

void register_layout(py::module_& m) {
  // The shared helper module is reloaded in place at every load of this one.
  py::module_ cm = py::module_::import("Vexil.Utils.common");
  cm.attr("rl")(cm);
  m.attr("cm") = cm;

  set_self(m);
  py::register_exception_translator(translate);

  m.attr("NAME_OF_VOLS") = "VOLS";
  m.attr("NAME_OF_VOL_NAMES") = "VOL_NAMES";
  m.attr("NAME_OF_CN") = "CHANNEL_NAMES";
  m.attr("LOG_NAME") = "LOG";
  m.attr("DATA_MATRIX_NAME") = "DATA";
  m.attr("DATA_MATRIX_DIM_NAME") = "DATA_dim";
  m.attr("LOGS_NAME") = "LOGS";
  m.attr("TABS") = "  ";
  m.attr("IMPORTANT") = "IMPORTANT";
  m.attr("DIM1_CODE") = "DIM1_CODE";
  m.attr("DIM2_CODE") = "DIM2_CODE";
  m.attr("FREE_CODE") = "FREE_CODE";

  py::dict type_shoot;
  type_shoot[py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyUnicode_Type))] =
      "S" + std::to_string(vx::wire::kStoredTextWidth);
  type_shoot[py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyLong_Type))] = np().attr("int64");
  type_shoot[py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyFloat_Type))] = np().attr("float64");
  type_shoot[py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyComplex_Type))] =
      np().attr("complex128");
  m.attr("type_shoot") = type_shoot;
}

}  // namespace hdfio
