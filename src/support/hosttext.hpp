#pragma once
// Texts as the host holds them. A str may hold lone surrogates: a JSON
// "\ud800" read from a settings document, or a file name that the host's os
// module decoded with surrogateescape. Code that works on the UTF-8 bytes of
// a str converts with "surrogatepass" both ways, so every str survives the
// round trip unchanged; a strict UTF-8 cast would refuse such a text.
#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

#include "support/paths.hpp"

namespace vx {
namespace py = pybind11;

// The UTF-8 bytes of a str, lone surrogates in their three-byte form. Well-
// formed texts use the str's own cached UTF-8 (no copy); others hold an
// encoded copy. The bytes live as long as this object, so it only converts
// to a string_view while it is a named object:
//   const vx::Utf8 key(k); std::string_view v = key;
class Utf8 {
 public:
  explicit Utf8(py::handle s);
  operator std::string_view() const& { return view_; }
  operator std::string_view() && = delete;
  std::string_view view() const& { return view_; }
  std::string_view view() && = delete;
  std::string str() const { return std::string(view_); }

 private:
  py::object owner_;  // the encoded copy, when the str's cache could not serve
  std::string_view view_;
};

// A str from UTF-8 bytes made by Utf8 or by joining such pieces.
py::str str_from_utf8(std::string_view s);

// str(x) as UTF-8 bytes, for messages and printed lines.
std::string text_of(py::handle x);

// str(x) as UTF-8 bytes for display: the bytes of a file name that are not
// UTF-8 (surrogate escapes) and lone surrogates are shown as U+FFFD.
std::string display_text(py::handle x);
// A str as a window can show it: the str itself when UTF-8 can encode it,
// else its display_text.
py::str shown_str(py::handle s);

// A file or folder name as the host's os module gives it (str with surrogate
// escapes, bytes, a path-like object): os.fsdecode of it as UTF-8 bytes, for
// messages and name tests; and os.fsencode of it, the bytes the file system
// holds, for comparing paths and for C APIs.
std::string path_text(py::handle path);
std::string path_bytes(py::handle path);

// A host text or file name quoted for a message: a str as display_text shows
// it, a file name (bytes, a path-like object) as os.fsdecode gives it,
// between `mark`s.
std::string quoted_text(py::handle text, char mark = '\'');

// A key or value as a message shows what was written: a str between double
// quotes (quoted_text), anything else as its repr.
std::string quoted_value(py::handle value);

// TypeError "<what> must be <expected>, not <type of value>".
[[noreturn]] void wrong_type(py::handle value, const char* what, const char* expected);

}  // namespace vx
