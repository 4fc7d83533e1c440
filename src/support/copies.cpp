#include "copies.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "support/fd.hpp"

namespace vx {

namespace {

bool write_all(int fd, const unsigned char* data, std::size_t n, std::uint64_t at) {
  while (n > 0) {
    ssize_t put = ::pwrite(fd, data, n, static_cast<off_t>(at));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      if (put == 0) errno = EIO;
      return false;
    }
    data += put;
    n -= static_cast<std::size_t>(put);
    at += static_cast<std::uint64_t>(put);
  }
  return true;
}

ssize_t read_some(int fd, unsigned char* data, std::size_t n, std::uint64_t at) {
  for (;;) {
    ssize_t got = ::pread(fd, data, n, static_cast<off_t>(at));
    if (got >= 0 || errno != EINTR) return got;
  }
}

}  // namespace

bool copy_sparse(int from, int to, std::uint64_t end) {
  std::vector<unsigned char> buf;
  for (std::uint64_t at = 0; at < end;) {
    // The next stretch of data, where the file system tells holes apart.
    off_t data = ::lseek(from, static_cast<off_t>(at), SEEK_DATA);
    if (data < 0 && errno == ENXIO) break;  // only holes from here on
    std::uint64_t start = data < 0 ? at : static_cast<std::uint64_t>(data);
    off_t hole = data < 0 ? -1 : ::lseek(from, data, SEEK_HOLE);
    std::uint64_t stop = hole < 0 ? end : std::min(end, static_cast<std::uint64_t>(hole));
    if (start >= end) break;
    if (buf.empty()) buf.resize(1 << 20);
    for (std::uint64_t pos = start; pos < stop;) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), stop - pos));
      ssize_t got = read_some(from, buf.data(), n, pos);
      if (got < 0) return false;
      if (got == 0) {  // shorter than it was: the length is set at the end
        stop = pos;
        break;
      }
      // Zeros are left unwritten (holes, where the file system cannot tell
      // them apart).
      const bool zeros = std::all_of(buf.begin(), buf.begin() + got, [](unsigned char c) { return c == 0; });
      if (!zeros && !write_all(to, buf.data(), static_cast<std::size_t>(got), pos)) return false;
      pos += static_cast<std::uint64_t>(got);
    }
    at = std::max(stop, start + 1);
  }
  return ::ftruncate(to, static_cast<off_t>(end)) == 0 && sync_data(to);
}

}  // namespace vx
