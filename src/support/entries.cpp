#include "entries.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/vfs.h>
#include <stdio.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <cstdio>

#include "support/fd.hpp"
#include "support/hasher.hpp"

namespace vx {

bool at_name(int dir, const std::string& name, const struct stat& st) {
  struct stat there;
  return ::fstatat(dir, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && same_file(there, st);
}

bool unlink_if_at(int dir, const std::string& name, const struct stat& st) {
  if (!at_name(dir, name, st)) {
    errno = ESTALE;
    return false;
  }
  return ::unlinkat(dir, name.c_str(), 0) == 0;
}

bool rename_if_at(int dir, const std::string& from, const struct stat& st, const std::string& to) {
  if (!at_name(dir, from, st)) {
    errno = ESTALE;
    return false;
  }
  return rename_if_free(dir, from, to);
}

bool rename_if_free(int dir, const std::string& from, const std::string& to) {
  if (::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A link fails as well where the name is taken.
  if (::linkat(dir, from.c_str(), dir, to.c_str(), 0) != 0) return false;
  ::unlinkat(dir, from.c_str(), 0);
  return true;
}

std::string journal_name(const std::string& base) {
  constexpr std::size_t kNameMax = 255, kTail = sizeof(".journal.unmatched-99");
  std::string name = "." + base + ".journal";
  if (name.size() + kTail <= kNameMax) return name;
  char tail[40];
  std::snprintf(tail, sizeof tail, ".%016llx.journal",
                static_cast<unsigned long long>(hash(reinterpret_cast<const unsigned char*>(base.data()), base.size())));
  return "." + base.substr(0, 180) + tail;
}

void remove_spent_journal(int dir, const std::string& base) {
  const std::string name = journal_name(base);
  Fd j(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st;
  // Nobody else's file is held, not even for a moment.
  if (j.fd < 0 || ::fstat(j.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return;
  // Held whole first, and only then judged by its length: a writer at work
  // holds it, and one that filled it and was killed before the hold was
  // taken left its write there, which only a length read under the hold is
  // sure to see.
  if (try_flock(j.fd, LOCK_EX) != Flock::held) return;
  if (::fstat(j.fd, &st) != 0 || st.st_uid != ::geteuid() || st.st_size != 0) return;
  unlink_if_at(dir, name, st);
}

std::string path_of(int fd) {
  char buf[PATH_MAX + 1];
  std::string self = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(self.c_str(), buf, PATH_MAX);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

int reopen(int fd, int flags, const struct stat& st) {
  std::string self = "/proc/self/fd/" + std::to_string(fd);
  Fd again(::open(self.c_str(), flags | O_CLOEXEC | O_NOCTTY));
  struct stat now;
  if (again.fd < 0 || ::fstat(again.fd, &now) != 0 || !same_file(now, st)) return -1;
  return again.release();
}

FileSystem file_system_of(int fd) {
  struct statfs fs;
  if (::fstatfs(fd, &fs) != 0) return FileSystem::local;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0x6969UL:      // NFS
    case 0x517BUL:      // SMB
    case 0xFF534D42UL:  // CIFS
    case 0xFE534D42UL:  // SMB2
      return FileSystem::network;
    case 0x65735546UL:  // FUSE
      return FileSystem::fuse;
    default:
      return FileSystem::local;
  }
}

Flock try_flock(int fd, int how) {
  for (;;) {
    if (::flock(fd, how | LOCK_NB) == 0) return Flock::held;
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return Flock::busy;
    if (errno == ENOLCK || errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL) return Flock::none;
    return Flock::failed;
  }
}

}  // namespace vx
