#include "lock_table.hpp"

#include "support/holds.hpp"

#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace h5 {

namespace {

// What /proc/<pid>/status tells of a process's rights on files.
struct Rights {
  std::vector<uid_t> uids;   // real, effective, saved, file system
  std::vector<gid_t> gids;   // the same four, then the supplementary groups
  unsigned long long caps = 0;  // permitted capabilities
};

bool read_rights(long pid, Rights& r) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  if (!in) return false;
  std::string line;
  bool uids = false, gids = false, caps = false;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string key;
    fields >> key;
    if (key == "Uid:") {
      for (unsigned long long v; fields >> v;) r.uids.push_back(static_cast<uid_t>(v));
      uids = !r.uids.empty();
    } else if (key == "Gid:" || key == "Groups:") {
      for (unsigned long long v; fields >> v;) r.gids.push_back(static_cast<gid_t>(v));
      gids = gids || key == "Gid:";
    } else if (key == "CapPrm:") {
      fields >> std::hex >> r.caps;
      caps = !fields.fail();
    }
  }
  return uids && gids && caps;
}

// Whether a process with rights `r` may write the file `st` (whose
// descriptor is `fd`), now or after changing its identity or the file's
// mode: root, the file's owner, whoever holds a capability that passes the
// checks, makes the file its own or changes who it is, and whoever the
// permission bits let write (with an access list, any user that its
// group-class bits may cover).
bool may_write(const Rights& r, int fd, const struct stat& st) {
  constexpr int CHOWN = 0, DAC_OVERRIDE = 1, FOWNER = 3, SETGID = 6, SETUID = 7;
  for (int cap : {CHOWN, DAC_OVERRIDE, FOWNER, SETGID, SETUID})
    if (r.caps & (1ull << cap)) return true;
  for (uid_t u : r.uids)
    if (u == 0 || u == st.st_uid) return true;
  if (st.st_mode & S_IWOTH) return true;
  if (!(st.st_mode & S_IWGRP)) return false;
  ssize_t acl = ::fgetxattr(fd, "system.posix_acl_access", nullptr, 0);
  if (acl > 0 || (acl < 0 && errno == ERANGE)) return true;
  for (gid_t g : r.gids)
    if (g == st.st_gid) return true;
  return false;
}

// Who holds an exclusive flock() on the file `st` (open as `fd`).
enum class Holders { Untold, None, NonWriters, Writer };

Holders exclusive_flock_holders(int fd, const struct stat& st) {
  int holders = 0;
  bool writer = false;
  bool told = vx::holds::each_flock(st, [&](long pid, bool exclusive) {
    if (!exclusive) return true;
    ++holders;
    Rights r;
    writer = pid <= 0 || !read_rights(pid, r) || may_write(r, fd, st);
    return !writer;
  });
  if (!told) return Holders::Untold;
  if (writer) return Holders::Writer;
  return holders > 0 ? Holders::NonWriters : Holders::None;
}

}  // namespace

bool only_non_writers_hold_flock(int fd, const struct stat& st) {
  return exclusive_flock_holders(fd, st) == Holders::NonWriters;
}

bool writer_holds_flock(int fd, const struct stat& st) {
  return exclusive_flock_holders(fd, st) == Holders::Writer;
}

}  // namespace h5
