#pragma once
// A file descriptor closed when it goes out of scope, and the sync of a
// file's data.
#include <unistd.h>

#include <cerrno>

namespace vx {

struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd >= 0) ::close(fd);
      fd = o.release();
    }
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  // The descriptor, no longer closed here.
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

// Syncs the data of `fd` to the disk (nothing to do where the file system
// has no syncs). False with errno.
inline bool sync_data(int fd) {
  while (::fdatasync(fd) != 0)
    if (errno != EINTR) return errno == EINVAL;
  return true;
}

}  // namespace vx
