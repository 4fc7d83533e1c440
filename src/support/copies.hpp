#pragma once
// Reads and writes of a file at an offset, whole, and the copy of a file's
// first bytes into another that leaves holes holes (what a journal set
// aside is copied with where it cannot be renamed).
//
// Plain C++ (no Python).
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace vx {

// Reads up to `n` bytes of `fd` at `at`: the count read (short only at the
// end of the file), or -1 with errno.
ssize_t read_at(int fd, void* data, std::size_t n, std::uint64_t at);
// Writes all `n` bytes, or false with errno (ENOSPC for a write of nothing).
bool write_at(int fd, const void* data, std::size_t n, std::uint64_t at);

// Copies the first `end` bytes of the open file `from` into the open file
// `to` (new, empty), writing no stretch of zeros (holes, where the file
// system tells them apart from data, are not even read), sets `to`'s length
// to `end` and syncs it. False with errno.
bool copy_sparse(int from, int to, std::uint64_t end);

}  // namespace vx
