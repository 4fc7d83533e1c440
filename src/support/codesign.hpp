#pragma once
// Signatures of the code texts that the system stores in run files.
//
// A run file travels between machines, and the record browser runs the code
// it holds when a run is opened. So every code text that the system writes
// (the root attributes FREE_CODE, DIM1_CODE, DIM2_CODE) is stored together
// with an HMAC-SHA256 of its UTF-8 bytes under a secret key of the user, and
// the browser runs stored code on its own only when that signature matches.
//
// The key is 32 random bytes in <config>/vexil/code_signing_key, where
// <config> is $XDG_CONFIG_HOME when it is an absolute path, else ~/.config.
// It is made on first use, readable and writable by its owner only. The HMAC
// and the constant-time comparison are the host's `hmac` module.
#include <pybind11/pybind11.h>

#include <stdexcept>
#include <string>

namespace vx::codesign {
namespace py = pybind11;

// The key folder or the key cannot be made or read; what() tells why.
struct KeyUnavailable : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Whether `name` is a root attribute that holds code.
bool is_code_attribute(const std::string& name);

// The root attribute that holds the signature of the code attribute `name`.
std::string signature_attribute(const std::string& name);

// The signature of `text` (UTF-8 bytes), made with the user's key; the key is
// created when there is none yet. Throws KeyUnavailable.
std::string sign(const std::string& text);

// Whether `signature` (a value read from a file: str or bytes, anything else
// never matches) is the signature of `text`. Throws KeyUnavailable.
bool matches(const std::string& text, py::handle signature);

}  // namespace vx::codesign
