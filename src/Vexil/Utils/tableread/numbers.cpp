// Cell texts to numbers, exactly as the host's float() reads them. Plain
// ASCII cells go straight to the host's own string-to-double routine (the one
// float() ends in) without making a host object; cells with spaces,
// underscores or non-ASCII characters are handed to float() itself.
#include <charconv>
#include <cstring>
#include <string>

#include "tableread.hpp"

namespace tableread {

namespace {

// float() refused the text: only that failure is swallowed.
bool refused() {
  if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
  PyErr_Clear();
  return false;
}

bool via_float(PyObject* cell, double* out) {
  PyObject* f = PyNumber_Float(cell);
  if (!f) return refused();
  *out = PyFloat_AS_DOUBLE(f);
  Py_DECREF(f);
  return true;
}

// A plain decimal number: [+-] digits [. digits] [e [+-] digits], or with the
// digits only after the point. Such a text has one nearest double, which
// from_chars finds without the host's slower general routine.
bool plain_decimal(std::string_view s) {
  std::size_t i = 0, n = s.size();
  if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < n && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < n && s[i] == '.') {
    ++i;
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  if (!digits) return false;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t e = 0;
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i, ++e;
    if (!e) return false;
  }
  return i == n;
}

}  // namespace

bool cell_number(std::string_view cell, double* out) {
  if (cell.empty()) return false;
  bool plain = true;
  for (unsigned char c : cell) {
    if (c <= 0x20 || c >= 0x7F || c == '_') {
      plain = false;
      break;
    }
  }
  if (!plain) {
    PyObject* s = PyUnicode_DecodeUTF8(cell.data(), static_cast<Py_ssize_t>(cell.size()), "surrogatepass");
    if (!s) throw py::error_already_set();
    PyObject* f = PyFloat_FromString(s);
    Py_DECREF(s);
    if (!f) return refused();
    *out = PyFloat_AS_DOUBLE(f);
    Py_DECREF(f);
    return true;
  }
  // Only a sign, a digit, a point or the start of inf/infinity/nan can begin
  // a number; anything else is refused without asking.
  const char c0 = cell[0];
  if (!((c0 >= '0' && c0 <= '9') || c0 == '+' || c0 == '-' || c0 == '.' || c0 == 'i' || c0 == 'I' ||
        c0 == 'n' || c0 == 'N'))
    return false;
  if (plain_decimal(cell)) {
    const char* b = cell.data() + (c0 == '+' ? 1 : 0);
    const char* e = cell.data() + cell.size();
    double x;
    auto r = std::from_chars(b, e, x);
    if (r.ec == std::errc() && r.ptr == e) {
      *out = x;
      return true;
    }
    // Out of range (overflow to infinity, underflow to zero): the host decides.
  }
  char small[64];
  std::string big;
  const char* s;
  if (cell.size() < sizeof small) {
    std::memcpy(small, cell.data(), cell.size());
    small[cell.size()] = '\0';
    s = small;
  } else {
    big.assign(cell);
    s = big.c_str();
  }
  char* end = nullptr;
  // No overflow error: too large a number reads as infinity, as in float().
  double x = PyOS_string_to_double(s, &end, nullptr);
  if (x == -1.0 && PyErr_Occurred()) return refused();
  if (end != s + cell.size()) return false;
  *out = x;
  return true;
}

bool object_number(PyObject* cell, double* out) {
  if (PyUnicode_CheckExact(cell)) {
    if (PyUnicode_IS_COMPACT_ASCII(cell)) {
      const char* p = reinterpret_cast<const char*>(PyUnicode_DATA(cell));
      return cell_number(std::string_view(p, static_cast<std::size_t>(PyUnicode_GET_LENGTH(cell))), out);
    }
    PyObject* f = PyFloat_FromString(cell);
    if (!f) return refused();
    *out = PyFloat_AS_DOUBLE(f);
    Py_DECREF(f);
    return true;
  }
  return via_float(cell, out);
}

}  // namespace tableread
