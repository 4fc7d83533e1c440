#pragma once
// A copy of a file's first bytes into another, leaving holes holes: what a
// file of the user's (a journal set aside) is copied with where it cannot be
// renamed.
//
// Plain C++ (no Python).
#include <cstdint>

namespace vx {

// Copies the first `end` bytes of the open file `from` into the open file
// `to` (new, empty), writing no stretch of zeros (holes, where the file
// system tells them apart from data, are not even read), sets `to`'s length
// to `end` and syncs it. False with errno.
bool copy_sparse(int from, int to, std::uint64_t end);

}  // namespace vx
