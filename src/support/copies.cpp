/*
 * Positioned reads and writes that retry on EINTR and on partial transfers, and a sparse copy
 * built on them. copy_sparse walks the source by SEEK_DATA and SEEK_HOLE and reads each data
 * stretch in 1 MiB chunks through read_at. Only chunks that are not all zero are written through
 * write_at, and then the target's length is set and synced.
 */
#include "copies.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "support/fd.hpp"

namespace vx {

ssize_t read_at(int fd, void* data, std::size_t n, std::uint64_t at) {
  auto* p = static_cast<unsigned char*>(data);
  std::size_t got = 0;
  while (got < n) {
    // Each retry reads at at + got, so a partial read resumes where it stopped.
    ssize_t r = ::pread(fd, p + got, n - got, static_cast<off_t>(at + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

bool write_at(int fd, const void* data, std::size_t n, std::uint64_t at) {
  const auto* p = static_cast<const unsigned char*>(data);
  while (n > 0) {
    ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(at));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      // A write that moves nothing would loop forever, so it is reported as ENOSPC.
      if (w == 0) errno = ENOSPC;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
    at += static_cast<std::uint64_t>(w);
  }
  return true;
}

bool copy_sparse(int from, int to, std::uint64_t end) {
  std::vector<unsigned char> buf;
  for (std::uint64_t at = 0; at < end;) {
    // The next stretch of data, where the file system tells holes apart.
    off_t data = ::lseek(from, static_cast<off_t>(at), SEEK_DATA);
    if (data < 0 && errno == ENXIO) break;  // only holes from here on
    // Where SEEK_DATA fails for another reason, the rest up to `end` is read as data.
    std::uint64_t start = data < 0 ? at : static_cast<std::uint64_t>(data);
    off_t hole = data < 0 ? -1 : ::lseek(from, data, SEEK_HOLE);
    std::uint64_t stop = hole < 0 ? end : std::min(end, static_cast<std::uint64_t>(hole));
    if (start >= end) break;
    if (buf.empty()) buf.resize(1 << 20);
    for (std::uint64_t pos = start; pos < stop;) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), stop - pos));
      ssize_t got = read_at(from, buf.data(), n, pos);
      if (got < 0) return false;
      if (got == 0) {  // shorter than it was: the length is set at the end
        stop = pos;
        break;
      }
      // Zeros are left unwritten (holes, where the file system cannot tell
      // them apart).
      const bool zeros = std::all_of(buf.begin(), buf.begin() + got, [](unsigned char c) { return c == 0; });
      if (!zeros && !write_at(to, buf.data(), static_cast<std::size_t>(got), pos)) return false;
      pos += static_cast<std::uint64_t>(got);
    }
    // Ensures progress when stop equals start, as after an empty read at start.
    at = std::max(stop, start + 1);
  }
  // The target is new and empty, so skipped chunks and trailing holes read as zeros once its
  // length is set.
  return ::ftruncate(to, static_cast<off_t>(end)) == 0 && sync_data(to);
}

}  // namespace vx
