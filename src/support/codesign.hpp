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
// It is made on first use, readable and writable by its owner only. It is
// trusted as an SSH client trusts a private key: both folders are the
// effective user's own and nobody else can write them; the key is opened
// without following a link and without blocking, and is a regular file of
// the user's own, with no permission for group or others, of exactly the
// key's size. Anything else is refused (KeyUnavailable saying what is wrong
// and what to do), never mended: a key is only ever written when it is made.
// Missing folders are made for the owner only; the home folder never is. The
// HMAC and the constant-time comparison are the host's `hmac` module.
#include <pybind11/pybind11.h>

#include <stdexcept>
#include <string>

namespace vx::codesign {
namespace py = pybind11;

// The key folder or the key cannot be made, read or trusted; what() is one
// line naming the path, what is wrong and, where the user can mend it, how.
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

// Where the user's key lives (whether or not it exists yet), for code that
// must never copy or hand it out. Nothing is made or checked. Throws
// KeyUnavailable when there is no configuration folder.
std::string key_path();

}  // namespace vx::codesign
