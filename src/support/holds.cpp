#include "support/holds.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "support/fd.hpp"
#include "support/ownership.hpp"

namespace vx::holds {

namespace {

// The home folder as the host's os.path.expanduser("~") finds it: $HOME,
// else the user database's entry.
std::string home_folder() {
  if (const char* home = std::getenv("HOME")) return home;
  std::vector<char> buf(16384);
  struct passwd pw, *found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir)
    return found->pw_dir;
  return {};
}

// `path` and any missing folders on the way below `base` (which must exist:
// a missing home folder is not made), made as folders of the owner only: 0,
// or the errno of the first that could not be made.
int make_private_folders(const std::string& path, const std::string& base) {
  struct stat st;
  if (::stat(base.c_str(), &st) != 0) return errno;
  for (std::size_t cut = path.find('/', base.size() + 1);; cut = path.find('/', cut + 1)) {
    std::string part = cut == std::string::npos ? path : path.substr(0, cut);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    if (cut == std::string::npos) return 0;
  }
}

std::string quoted(const std::string& path) { return "'" + path + "'"; }

int open_dir(const std::string& path) {
  return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
}

}  // namespace

int open_folder(std::string& path, int& err, std::string& why) {
  err = 0;
  why.clear();
  const char* cache = std::getenv("XDG_CACHE_HOME");
  // What must exist already: the parent of XDG_CACHE_HOME, or the home folder.
  std::string base = cache && cache[0] == '/' ? cache : std::string();
  std::string existing;
  if (base.empty()) {
    existing = home_folder();
    if (existing.empty() || existing[0] != '/') {
      err = ENOENT;
      why = "no folder for run holds: neither XDG_CACHE_HOME nor the home folder is set";
      return -1;
    }
    while (existing.size() > 1 && existing.back() == '/') existing.pop_back();
    base = existing + "/.cache";
  } else {
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    existing = base.substr(0, std::max<std::size_t>(base.rfind('/'), 1));
  }
  path = base + "/vexil/run-holds";
  // Opened first: made only when missing, as a writer opens it at every write.
  Fd dir(open_dir(path));
  if (dir.fd < 0 && errno == ENOENT) {
    if (int e = make_private_folders(path, existing)) {
      err = e;
      why = "the folder of run holds " + quoted(path) + " cannot be made: " + std::strerror(e);
      return -1;
    }
    dir.fd = open_dir(path);
  }
  struct stat st;
  if (dir.fd < 0 || ::fstat(dir.fd, &st) != 0) {
    err = errno;
    why = "the folder of run holds " + quoted(path) + " cannot be opened: " + std::strerror(err);
    return -1;
  }
  std::string wrong = not_yours_alone(st, "the folder of run holds " + quoted(path), 077);
  if (!wrong.empty()) {
    err = EACCES;
    why = wrong + "; no run can hold its folder or write its data file there: " +
          (st.st_uid == ::geteuid() ? "make it yours alone with: chmod 700 " + quoted(path)
                                    : std::string("remove it, or set XDG_CACHE_HOME to a folder of your own"));
    return -1;
  }
  return dir.release();
}

std::string lock_name(const char* prefix, dev_t dev, ino_t ino) {
  return prefix + std::to_string(static_cast<unsigned long long>(dev)) + "-" +
         std::to_string(static_cast<unsigned long long>(ino));
}

int take_lock(int folder, const std::string& name) {
  Fd lock(::openat(folder, name.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
  if (lock.fd < 0) return -1;
  struct stat st;
  if (::fstat(lock.fd, &st) != 0) return -1;
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    errno = EPERM;
    return -1;
  }
  while (::flock(lock.fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return -1;
    if (errno != EINTR) break;  // no flock here
  }
  return lock.release();
}

}  // namespace vx::holds
