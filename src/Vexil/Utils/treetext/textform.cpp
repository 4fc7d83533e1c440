/*
 * Turns floats and host texts into their written forms, appended to a std::string of UTF-8, and
 * turns the finished buffer back into a host text. append_float rebuilds the repr layout from the
 * shortest scientific digits. append_text and append_quoted share one loop: it copies ASCII texts
 * in runs and encodes other code points one at a time, escaping only in the quoted form.
 * decode_buffer with "surrogatepass" undoes that encoding, lone surrogates included.
 */
#include "textform.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

namespace treetext {

void append_float(std::string& out, double x) {
  if (std::isnan(x)) {
    out += "NaN";
    return;
  }
  if (std::isinf(x)) {
    out += x < 0 ? "-Infinity" : "Infinity";
    return;
  }
  if (x == 0.0) {
    out += std::signbit(x) ? "-0.0" : "0.0";
    return;
  }
  // Shortest digits that read back to x, nearest to x among those: the same
  // digits the host's repr chooses. Scientific form gives them as d.ddde+XX.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  const char* p = buf;
  const char* end = res.ptr;
  if (*p == '-') {
    out += '-';
    ++p;
  }
  // A shortest round-trip double has at most 17 significant digits, so 32 slots are enough.
  char digits[32];
  int nd = 0;
  while (p < end && *p != 'e') {
    if (*p != '.') digits[nd++] = *p;
    ++p;
  }
  int exp10 = 0;
  // p is at the 'e'. Integer from_chars accepts a leading '-' but not '+', so a '+' is stepped
  // over.
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), end, exp10);
  const int decpt = exp10 + 1;  // digits before the decimal point
  // For example, 1e16 gives decpt 17 and so exponent form, and 1e-5 gives decpt -4 and so "1e-05".
  // 0.0001 gives decpt -3 and is written as "0.0001".
  if (decpt <= -4 || decpt > 16) {
    out += digits[0];
    if (nd > 1) {
      out += '.';
      out.append(digits + 1, nd - 1);
    }
    out += 'e';
    out += exp10 < 0 ? '-' : '+';
    int e = exp10 < 0 ? -exp10 : exp10;
    // Exponents are at least two digits wide, as in "e+16".
    if (e < 10) out += '0';
    char eb[8];
    auto er = std::to_chars(eb, eb + sizeof eb, e);
    out.append(eb, er.ptr);
  } else if (decpt <= 0) {
    out += "0.";
    out.append(-decpt, '0');
    out.append(digits, nd);
  } else if (decpt >= nd) {
    out.append(digits, nd);
    out.append(decpt - nd, '0');
    out += ".0";
  } else {
    out.append(digits, decpt);
    out += '.';
    out.append(digits + decpt, nd - decpt);
  }
}

namespace {

inline void put_utf8(std::string& out, Py_UCS4 c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

inline bool needs_escape(Py_UCS4 c) { return c < 0x20 || c == '"' || c == '\\'; }

inline void put_escape(std::string& out, Py_UCS4 c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: {
      static const char hex[] = "0123456789abcdef";
      // This is reached only for characters below 0x20, so two hex digits are enough.
      char u[6] = {'\\', 'u', '0', '0', hex[(c >> 4) & 0xF], hex[c & 0xF]};
      out.append(u, 6);
    }
  }
}

template <bool Escape>
void append_impl(std::string& out, PyObject* s) {
  if (PyUnicode_READY(s) < 0) throw pybind11::error_already_set();
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  if (PyUnicode_IS_ASCII(s)) {
    const char* p = reinterpret_cast<const char*>(PyUnicode_DATA(s));
    if (!Escape) {
      out.append(p, n);
      return;
    }
    // run is the start of the ASCII not yet copied, so unescaped stretches go out in one append
    // each.
    Py_ssize_t run = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
      const unsigned char c = static_cast<unsigned char>(p[i]);
      if (needs_escape(c)) {
        out.append(p + run, i - run);
        put_escape(out, c);
        run = i + 1;
      }
    }
    out.append(p + run, n - run);
    return;
  }
  const int kind = PyUnicode_KIND(s);
  const void* data = PyUnicode_DATA(s);
  // This is only a size guess; appending grows the buffer further when characters need more bytes.
  out.reserve(out.size() + n * 2);
  for (Py_ssize_t i = 0; i < n; ++i) {
    const Py_UCS4 c = PyUnicode_READ(kind, data, i);
    if (Escape && needs_escape(c))
      put_escape(out, c);
    else
      put_utf8(out, c);
  }
}

}  // namespace

void append_text(std::string& out, PyObject* s) { append_impl<false>(out, s); }
void append_quoted(std::string& out, PyObject* s) {
  out += '"';
  append_impl<true>(out, s);
  out += '"';
}

PyObject* decode_buffer(const std::string& out) {
  // Returns a new reference, or null with the host error set.
  return PyUnicode_DecodeUTF8(out.data(), static_cast<Py_ssize_t>(out.size()), "surrogatepass");
}

}  // namespace treetext
