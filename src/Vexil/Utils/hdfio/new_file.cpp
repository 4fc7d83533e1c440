// The making of a new file and its putting under its name (new_file.hpp).
#include "new_file.hpp"

#include "access_list.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "support/entries.hpp"
#include "support/paths.hpp"

namespace h5::new_file {

namespace {

// A name for a file made beside `name`, hidden and not taken yet:
// ".<name>.<16 hex digits>.new".
std::string temporary_name(const std::string& name) {
  unsigned long long r = 0;
  if (::getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r))
    r = static_cast<unsigned long long>(::getpid()) * 0x9E3779B97F4A7C15ull ^ reinterpret_cast<std::uintptr_t>(&r);
  char tail[24];
  std::snprintf(tail, sizeof tail, ".%016llx.new", r);
  // Within the file system's limit on a name, whatever the name's length.
  return "." + name.substr(0, 200) + tail;
}

// Whether `n` is a name that temporary_name makes.
bool is_temporary_name(const std::string& n) {
  constexpr std::size_t kTail = 1 + 16 + 4;  // ".<hex>.new"
  if (n.size() < 2 + kTail || n[0] != '.' || n.compare(n.size() - 4, 4, ".new") != 0) return false;
  const std::size_t hex = n.size() - 4 - 16;
  if (n[hex - 1] != '.') return false;
  return std::all_of(n.begin() + hex, n.begin() + hex + 16,
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Holds a new file with a shared flock (the form HDF5's readers take, so
// that a reader that opens it once it has its name is not refused) until
// it closes: false only where an exclusive one stands (a create's clean-up,
// about to remove it). Where the file system has no flock there is nothing
// to hold with.
bool hold_shared(int fd) { return vx::try_flock(fd, LOCK_SH) != vx::Flock::busy; }

// Takes an exclusive flock on the file open as `fd`, without waiting: true
// once held. Where flock is emulated with a byte-range lock (NFS), an
// exclusive one needs a descriptor open for writing: the file is opened
// again for writing through `fd`, which then becomes that descriptor.
bool hold_whole(vx::Fd& fd) {
  if (vx::try_flock(fd.fd, LOCK_EX) == vx::Flock::held) return true;
  if (errno != EBADF) return false;
  struct stat st, now;
  const std::string self = "/proc/self/fd/" + std::to_string(fd.fd);
  vx::Fd rw(::open(self.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (rw.fd < 0 || ::fstat(fd.fd, &st) != 0 || ::fstat(rw.fd, &now) != 0 || !vx::same_file(st, now)) return false;
  if (vx::try_flock(rw.fd, LOCK_EX) != vx::Flock::held) return false;
  std::swap(fd.fd, rw.fd);
  return true;
}

// The mode a create with mode 0666 gives a file: 0666 without the umask, as
// the kernel tells it (the umask is never set to be read: another thread
// may be making files meanwhile); where it does not tell, that of an empty
// file made and removed at once in the folder `dir` beside `base`.
mode_t created_mode(int dir, const std::string& base) {
  if (std::FILE* status = std::fopen("/proc/self/status", "re")) {
    char line[256];
    unsigned mask = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, status)) found = std::sscanf(line, "Umask: %o", &mask) == 1;
    std::fclose(status);
    if (found) return 0666 & ~static_cast<mode_t>(mask);
  }
  for (int tries = 0; tries < 100; ++tries) {
    const std::string probe = temporary_name(base);
    vx::Fd fd(::openat(dir, probe.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (fd.fd < 0 && errno == EEXIST) continue;
    struct stat st;
    bool seen = fd.fd >= 0 && ::fstat(fd.fd, &st) == 0;
    if (fd.fd >= 0) ::unlinkat(dir, probe.c_str(), 0);
    if (seen) return st.st_mode & 0777;
    break;
  }
  return 0600;  // nothing tells: the hidden file's own
}


// ---- putting the file under its name ---------------------------------------

// Gives the new file, under its hidden name, its name where that is free.
// False with errno (EEXIST where it is taken).
bool take_free_name(NewFile& m) {
  if (!vx::rename_if_free(m.dir, m.temp, m.name)) return false;
  m.temp.clear();
  return true;
}

// Puts the new file (under its hidden name) in the place of the file it
// replaces, and of no other: the two names are exchanged, and what came
// out must be the file that was locked. Where it is not (another file was
// put at the name meanwhile), they are exchanged back, the call is refused
// (EEXIST), and the other file stays. Where the name leads nowhere any more
// (the old file was moved or removed), the new file takes it, only while it
// is free. False with errno.
bool replace_old(NewFile& m) {
  struct stat old;
  if (::fstat(m.replaced, &old) != 0) return false;
  // Held as a new file is, so that no create's clean-up removes it while it
  // is under the hidden name, whatever HDF5_USE_FILE_LOCKING says.
  hold_shared(m.replaced);
  if (::renameat2(m.dir, m.temp.c_str(), m.dir, m.name.c_str(), RENAME_EXCHANGE) == 0) {
    if (vx::at_name(m.dir, m.temp, old)) {
      ::unlinkat(m.dir, m.temp.c_str(), 0);  // the old file, under the hidden name now
      m.temp.clear();
      return true;
    }
    int r = ::renameat2(m.dir, m.temp.c_str(), m.dir, m.name.c_str(), RENAME_EXCHANGE);
    (void)r;
    errno = EEXIST;
    return false;
  }
  if (errno == ENOENT) return take_free_name(m);  // nothing at the name (the hidden one is held)
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
  // A file system without the exchange: the name is checked, then the new
  // file renamed over it. A file put at the name between the two is
  // replaced: that gap is left open here.
  if (!vx::at_name(m.dir, m.name, old)) {
    struct stat there;
    if (::fstatat(m.dir, m.name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) {
      errno = EEXIST;
      return false;
    }
    return errno == ENOENT && take_free_name(m);
  }
  if (::renameat(m.dir, m.temp.c_str(), m.dir, m.name.c_str()) != 0) return false;
  m.temp.clear();
  return true;
}

}  // namespace

int find_target(const char* name, Target& t) {
  std::string path = name;
  struct stat lst;
  if (::lstat(name, &lst) == 0 && S_ISLNK(lst.st_mode)) {
    t.old.fd = ::open(name, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (t.old.fd < 0) return errno;
    if (char* real = ::realpath(name, nullptr)) {
      path = real;
      std::free(real);
    }
  }
  auto [dir_path, base] = vx::split_path(vx::without_trailing_slash(path));
  if (base.empty() || base == "." || base == "..") return EISDIR;
  t.base = base;
  t.dir.fd = ::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (t.dir.fd < 0) return errno;
  if (t.old.fd < 0) t.old.fd = ::openat(t.dir.fd, base.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (t.old.fd < 0 && errno != ENOENT) return errno;
  if (t.old.fd >= 0 && ::fstat(t.old.fd, &t.old_st) != 0) return errno;
  return 0;
}

// The hidden files are regular files of the user's own named as
// temporary_name names them, that no live process holds (a create holds
// its file until it closes, hold_shared). Each is judged on its descriptor
// and removed while held here whole and while its name still leads to it.
// Where the file system has no flock nothing tells a live create's file
// from a dead one's, and nothing is removed.
void remove_leftovers(int dir) {
  std::vector<std::string> names;
  int copy = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  DIR* d = copy >= 0 ? ::fdopendir(copy) : nullptr;
  if (!d) {
    if (copy >= 0) ::close(copy);
    return;
  }
  while (struct dirent* e = ::readdir(d))
    if (is_temporary_name(e->d_name)) names.push_back(e->d_name);
  ::closedir(d);
  for (const std::string& name : names) {
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != ::geteuid())
      continue;  // nothing of the user's: never opened
    vx::Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    if (hold_whole(fd)) vx::unlink_if_at(dir, name, st);
  }
}

// Under no name, or, where the file system has none (NFS, CIFS, FUSE,
// vfat), under a hidden name of its own with mode 0600 (its final mode
// comes just before it gets its name, give_owner_and_mode).
int make_file(const Target& t, NewFile& made, int& fd, struct stat& st) {
  vx::Fd unnamed(::openat(t.dir.fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666));
  if (unnamed.fd >= 0) {
    hold_shared(unnamed.fd);
    if (::fstat(unnamed.fd, &st) != 0) return errno;
    fd = unnamed.release();
    return 0;
  }
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT) return errno;
  if (t.old.fd < 0) {
    made.give_mode = true;
    made.mode = created_mode(t.dir.fd, t.base);
  }
  for (int tries = 0; tries < 100; ++tries) {
    made.temp = temporary_name(t.base);
    vx::Fd named(::openat(t.dir.fd, made.temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (named.fd < 0 && errno == EEXIST) continue;
    if (named.fd < 0 || ::fstat(named.fd, &st) != 0) {
      int e = errno;
      if (named.fd >= 0) ::unlinkat(t.dir.fd, made.temp.c_str(), 0);
      made.temp.clear();
      return e;
    }
    // A create's clean-up that held it whole before this hold removes it:
    // then another name.
    if (hold_shared(named.fd) && vx::at_name(t.dir.fd, made.temp, st)) {
      fd = named.release();
      return 0;
    }
  }
  made.temp.clear();
  return EEXIST;
}

// Those of the file it replaces: its owner and group where the user may
// give them (root may; a user only a group they are in), its mode (after
// the owner, as a change of owner may clear bits), then its access list as
// it is, the attribute copied whole. Where the old group cannot be kept,
// the group the new file has (the user's, or the folder's) is another one,
// and gets no rights: no group bits, nothing in the list's owning-group
// entry. Where the list cannot be set, the mode's group bits are what the
// owning group could really do by the old list: its entry, masked. A list the new file took from a default list
// of its folder goes: the replaced file's access is all it gets. Made under
// a hidden name for a new name, it gets the mode a create gives.
void give_owner_and_mode(const NewFile& m, int fd) {
  if (m.replaced < 0) {
    if (m.give_mode) {
      int r = ::fchmod(fd, m.mode);
      (void)r;
    }
    return;
  }
  struct stat old, st;
  if (::fstat(m.replaced, &old) != 0 || ::fstat(fd, &st) != 0) return;
  bool group_kept = st.st_gid == old.st_gid;
  if (st.st_uid != old.st_uid || !group_kept)
    group_kept = ::fchown(fd, old.st_uid, old.st_gid) == 0 ||
                 ::fchown(fd, static_cast<uid_t>(-1), old.st_gid) == 0;  // the group alone, where the user is in it
  // What the owning group may do: the mode's group bits, or, where the file
  // has an access list, the list's owning-group entry masked (the mode's
  // group bits are then the list's mask, the most any named user or group
  // may do). Nothing where that cannot be told.
  AccessList acl;
  int rights = !acl.read(m.replaced) ? 0 : acl.empty() ? (old.st_mode >> 3) & 7 : acl.group_obj();
  if (!group_kept) {
    rights = 0;
    acl.clear_group_obj();
  }
  const mode_t mode = (old.st_mode & 07707) | static_cast<mode_t>(rights << 3);
  int r = ::fchmod(fd, mode);
  (void)r;
  // Setting the list gives the mode's group bits the list's mask.
  if (!acl.empty() && acl.give_to(fd)) return;
  // A list of the folder's that cannot go is held back by the mask, which
  // the group bits are.
  if (!AccessList::remove_from(fd)) {
    r = ::fchmod(fd, mode & ~static_cast<mode_t>(070));
    (void)r;
  }
}

bool publish(NewFile& m, int fd) {
  if (m.temp.empty()) {
    // An unnamed file: linked through its descriptor's path (which needs no
    // privilege, unlike AT_EMPTY_PATH), under its name where that is free
    // (a link fails where it is taken), else under a hidden name first, to
    // replace the old file.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    auto link_as = [&](const std::string& as) {
      if (::linkat(AT_FDCWD, self.c_str(), m.dir, as.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
      return errno == ENOENT && ::linkat(fd, "", m.dir, as.c_str(), AT_EMPTY_PATH) == 0;  // no /proc
    };
    if (m.replaced < 0) return link_as(m.name);
    for (int tries = 0;; ++tries) {
      m.temp = temporary_name(m.name);
      if (link_as(m.temp)) break;
      if (errno != EEXIST || tries >= 100) {
        m.temp.clear();
        return false;
      }
    }
  } else if (m.replaced < 0) {
    return take_free_name(m);
  }
  return replace_old(m);
}

void remove_unpublished(NewFile& m, int fd) {
  struct stat mine;
  if (!m.temp.empty() && ::fstat(fd, &mine) == 0) vx::unlink_if_at(m.dir, m.temp, mine);
}

}  // namespace h5::new_file
