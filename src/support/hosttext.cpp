/*
 * Converts between host str objects and UTF-8 bytes while keeping lone surrogates, and builds the
 * texts that messages and windows show. Utf8 is the core: str_from_utf8 is its reverse, and
 * text_of, display_text and path_text each finish by passing a str through it. display_text in
 * turn serves shown_str, quoted_text and quoted_value. Every host error becomes a thrown
 * py::error_already_set.
 */
#include "support/hosttext.hpp"

namespace vx {

// The str's cached UTF-8 is tried first; on failure the bytes come from an encoded copy that
// owner_ keeps alive, so view_ never dangles while this object lives.
Utf8::Utf8(py::handle s) {
  if (!PyUnicode_Check(s.ptr())) wrong_type(s, "text", "str");
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
  if (!p) {
    // Only a lone surrogate stops the strict encoder; anything else is real.
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
    PyErr_Clear();
    PyObject* b = PyUnicode_AsEncodedString(s.ptr(), "utf-8", "surrogatepass");
    if (!b) throw py::error_already_set();
    owner_ = py::reinterpret_steal<py::object>(b);
    p = PyBytes_AS_STRING(b);
    n = PyBytes_GET_SIZE(b);
  }
  view_ = std::string_view(p, static_cast<std::size_t>(n));
}

py::str str_from_utf8(std::string_view s) {
  PyObject* o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogatepass");
  if (!o) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(o);
}

std::string text_of(py::handle x) {
  py::str s(x);
  return Utf8(s).str();
}

// Surrogate escapes U+DC80..U+DCFF encode back to their raw bytes; decoding with "replace" then
// turns bytes that are not UTF-8 into U+FFFD. A name byte 0xFF read as U+DCFF becomes 0xFF here
// and U+FFFD in the result.
std::string display_text(py::handle x) {
  py::str text(x);
  PyObject* b = PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogateescape");
  if (!b) {
    // A lone surrogate that stands for no byte (not U+DC80..U+DCFF): each
    // becomes U+FFFD, the escapes of the others stay bytes.
    PyErr_Clear();
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    // A maximum of 0x10FFFF makes the new str 4-byte kind, the kind the loop writes.
    py::str shown = py::reinterpret_steal<py::str>(PyUnicode_New(n, 0x10FFFF));
    if (!shown) throw py::error_already_set();
    for (Py_ssize_t i = 0; i < n; ++i) {
      Py_UCS4 c = PyUnicode_READ_CHAR(text.ptr(), i);
      if (c >= 0xD800 && c <= 0xDFFF && !(c >= 0xDC80 && c <= 0xDCFF)) c = 0xFFFD;
      PyUnicode_WRITE(PyUnicode_4BYTE_KIND, PyUnicode_DATA(shown.ptr()), i, c);
    }
    b = PyUnicode_AsEncodedString(shown.ptr(), "utf-8", "surrogateescape");
    if (!b) throw py::error_already_set();
  }
  // Owning b here releases it on every exit, the throw below included.
  py::bytes raw = py::reinterpret_steal<py::bytes>(b);
  PyObject* shown = PyUnicode_DecodeUTF8(PyBytes_AS_STRING(b), PyBytes_GET_SIZE(b), "replace");
  if (!shown) throw py::error_already_set();
  return Utf8(py::reinterpret_steal<py::str>(shown)).str();
}

py::str shown_str(py::handle s) {
  // Encoding fails only for a str UTF-8 cannot hold; its error is cleared before falling back.
  if (PyUnicode_AsUTF8AndSize(s.ptr(), nullptr)) return py::reinterpret_borrow<py::str>(s);
  PyErr_Clear();
  return str_from_utf8(display_text(s));
}

std::string path_text(py::handle path) {
  py::object s = py::module_::import("os").attr("fsdecode")(path);
  return Utf8(s).str();
}

std::string path_bytes(py::handle path) {
  py::object b = py::module_::import("os").attr("fsencode")(path);
  return std::string(PyBytes_AS_STRING(b.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(b.ptr())));
}

void wrong_type(py::handle value, const char* what, const char* expected) {
  // The type name is cut at 200 characters.
  PyErr_Format(PyExc_TypeError, "%s must be %s, not %.200s", what, expected, Py_TYPE(value.ptr())->tp_name);
  throw py::error_already_set();
}

std::string quoted_text(py::handle text, char mark) {
  py::object name = PyUnicode_Check(text.ptr()) ? py::reinterpret_borrow<py::object>(text)
                                                 : py::module_::import("os").attr("fsdecode")(text);
  return std::string(1, mark) + display_text(name) + mark;
}

std::string quoted_value(py::handle value) {
  return PyUnicode_Check(value.ptr()) ? quoted_text(value, '"') : display_text(py::repr(value));
}

}  // namespace vx
