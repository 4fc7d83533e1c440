#pragma once
// Text forms of single values, appended to a UTF-8 buffer.
#include <pybind11/pybind11.h>

#include <string>

namespace treetext {

// The host's repr() of a float for finite values (shortest round-trip digits,
// plain notation for 1e-4 <= |x| < 1e16 and zero, else exponent notation);
// Infinity, -Infinity and NaN for the others, the words the reader reads.
void append_float(std::string& out, double x);

// A host text, as UTF-8. Lone surrogates are kept (encoded as the
// "surrogatepass" handler does), so the text decodes back unchanged.
void append_text(std::string& out, PyObject* s);

// A host text in double quotes with the JSON string escapes: \" \\ \b \f \n
// \r \t and \u00XX for the other characters below U+0020; every other
// character, non-ASCII included, unchanged.
void append_quoted(std::string& out, PyObject* s);

// The buffer as a host text.
PyObject* decode_buffer(const std::string& out);

}  // namespace treetext
