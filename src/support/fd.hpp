#pragma once
// A file descriptor closed when it goes out of scope.
#include <unistd.h>

namespace vx {

struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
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

}  // namespace vx
