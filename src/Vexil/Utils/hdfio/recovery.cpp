// The recovery policy of data-file opens (see recovery.hpp).
#include "recovery.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "support/holds.hpp"
#include "support/ownership.hpp"
#include "support/paths.hpp"

namespace h5::recovery {

namespace {

thread_local std::vector<std::string> g_notices;
std::mutex g_told_lock;
std::set<std::string> g_told;

// A line for the user (take_notices); with `once`, once per process.
void tell(const std::string& line, bool once = false) {
  if (once) {
    std::lock_guard<std::mutex> guard(g_told_lock);
    if (!g_told.insert(line).second) return;
  }
  g_notices.push_back(line);
}

// A folder's modification time before a writer made its journal there, and
// as the making left it, by the writer's lock: a journal that comes and goes
// changes no entry of the folder, so its going puts the time back (folders
// are listed newest first by it), unless someone else changed the folder
// meanwhile. `dir` is the folder, opened for its times.
struct FolderTimes {
  int dir = -1;
  struct timespec before {}, made {};
};
std::mutex g_times_lock;
std::map<int, FolderTimes> g_times;

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Forgets the folder times kept for the lock `own`: what was kept, if any.
FolderTimes forget_times(int own) {
  FolderTimes t;
  std::lock_guard<std::mutex> guard(g_times_lock);
  auto it = g_times.find(own);
  if (it != g_times.end()) {
    t = it->second;
    g_times.erase(it);
  }
  return t;
}

// Keeps the times of the folder `dir` (`before` its journal was made, and
// now) for the lock `own`, where the making changed them and the folder can
// be opened to put them back.
void keep_times(int own, int dir, const struct timespec& before) {
  struct stat now;
  if (::fstat(dir, &now) != 0 || same_time(now.st_mtim, before) || (now.st_uid != ::geteuid() && ::geteuid() != 0))
    return;
  std::string self = "/proc/self/fd/" + std::to_string(dir);
  FolderTimes t;
  t.dir = ::open(self.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (t.dir < 0) return;
  t.before = before;
  t.made = now.st_mtim;
  FolderTimes old = forget_times(own);
  if (old.dir >= 0) ::close(old.dir);
  std::lock_guard<std::mutex> guard(g_times_lock);
  g_times[own] = t;
}

std::string rolled_back_line(const std::string& shown) {
  return "hdfio: " + vx::quoted_bytes(shown) + " was rolled back to what it held before a write of it that did not finish";
}

// Where the open file or folder `fd` lies now, as the kernel tells.
std::string path_of(int fd) {
  char buf[PATH_MAX + 1];
  std::string self = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(self.c_str(), buf, PATH_MAX);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether the name `name` of the folder `dir` still leads to the file `st`.
bool still_there(int dir, const std::string& name, const struct stat& st) {
  struct stat there;
  return ::fstatat(dir, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && same_file(there, st);
}

// Whether the user `uid` is a member of the group `gid` (its primary group,
// or listed in the group database); false where the databases cannot tell.
bool member_of(uid_t uid, gid_t gid) {
  std::vector<char> buf;
  struct passwd pw, *user = nullptr;
  if (vx::find_user(uid, pw, buf, user) != 0 || !user) return false;
  if (user->pw_gid == gid) return true;
  const std::string login = user->pw_name;
  std::vector<char> gbuf(65536);
  struct group gr, *found = nullptr;
  if (::getgrgid_r(gid, &gr, gbuf.data(), gbuf.size(), &found) != 0 || !found) return false;
  for (char** m = found->gr_mem; m && *m; ++m)
    if (login == *m) return true;
  return false;
}

// Why the journal `j` may not be applied to, nor read through for, the data
// file `data`, or "" when it may: it is a regular file with one name that
// nobody but its owner may write, of someone who could have written the
// data file's bytes themselves.
std::string untrusted(const struct stat& j, const struct stat& data) {
  if (!S_ISREG(j.st_mode)) return "it is not a regular file";
  if (j.st_nlink != 1) return "it has other names (hard links)";
  if (j.st_mode & 022) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(j.st_mode & 07777));
    return std::string("others may write it (mode ") + mode + ")";
  }
  const uid_t uid = j.st_uid;
  if (uid == ::geteuid() || uid == 0 || uid == data.st_uid) return {};
  if ((data.st_mode & 020) && member_of(uid, data.st_gid)) return {};
  return "it belongs to " + vx::user_text(uid) + ", who may not write the file";
}

// A journal of the writer's own gets the data file's read bits (the group's
// where its group is the file's) and no write bit but its owner's.
void give_mode(int j, const struct stat& data) {
  struct stat jst;
  if (::fstat(j, &jst) != 0) return;
  if (jst.st_gid != data.st_gid && ::fchown(j, static_cast<uid_t>(-1), data.st_gid) == 0) jst.st_gid = data.st_gid;
  mode_t want = 0600 | (data.st_mode & 04) | (jst.st_gid == data.st_gid ? data.st_mode & 040 : 0);
  if ((jst.st_mode & 07777) != want) {
    int r = ::fchmod(j, want);
    (void)r;
  }
}

// Sets the journal `name` of the folder `dir` aside, as "<name>.unmatched"
// (or "-2", "-3" … after it, where that is taken): the name it got, or ""
// with errno.
std::string set_aside(int dir, const std::string& name) {
  for (int n = 1; n < 100; ++n) {
    std::string aside = name + ".unmatched" + (n > 1 ? "-" + std::to_string(n) : std::string());
    if (::renameat2(dir, name.c_str(), dir, aside.c_str(), RENAME_NOREPLACE) == 0) return aside;
    if (errno == EEXIST) continue;
    if (errno != EINVAL && errno != ENOSYS) return {};
    // No renameat2 flags here: a link fails as well where the name is taken.
    if (::linkat(dir, name.c_str(), dir, aside.c_str(), 0) == 0) {
      ::unlinkat(dir, name.c_str(), 0);
      return aside;
    }
    if (errno != EEXIST) return {};
  }
  errno = EEXIST;
  return {};
}

std::string not_applied_line(const std::string& journal, const std::string& shown, const std::string& reason,
                             const std::string& kept) {
  return "hdfio: the rollback journal " + vx::quoted_bytes(journal) + " was not applied to " + vx::quoted_bytes(shown) +
         ": " + reason + "; it is kept as " + vx::quoted_bytes(kept);
}

// The folder of data-file locks that older builds kept journals in (below
// the home folder the account database gives, or /var/tmp for an account
// without one), where it exists and is the user's alone: a descriptor, or
// -1, with `err` set where the account database could not be asked (then
// nobody can tell whether such a journal stands).
int open_old_lock_folder(std::string& path, int& err) {
  // Where it would be is looked up once per process (a look-up may be a
  // directory service's round trip, and opens are many); a look-up that
  // failed is asked again next time.
  static std::mutex lock;
  static std::vector<std::string> places;
  static uid_t places_of = 0;
  static bool looked_up = false;
  std::vector<std::string> look_in;
  err = 0;
  {
    std::lock_guard<std::mutex> guard(lock);
    if (!looked_up || places_of != ::geteuid()) {
      places.clear();
      std::vector<char> buf;
      struct passwd pw, *found = nullptr;
      err = vx::find_user(::geteuid(), pw, buf, found);
      if (err != 0) return -1;
      if (found && found->pw_dir && found->pw_dir[0] == '/')
        places.push_back(vx::without_trailing_slash(found->pw_dir) + "/.cache/vexil/run-holds");
      places.push_back("/var/tmp/vexil-" + std::to_string(::geteuid()) + "/vexil/run-holds");
      places_of = ::geteuid();
      looked_up = true;
    }
    look_in = places;
  }
  for (const std::string& place : look_in) {
    vx::Fd dir(::open(place.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (dir.fd >= 0 && ::fstat(dir.fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0) {
      path = place;
      return dir.release();
    }
  }
  return -1;
}

// The journals older builds left for the file `st`: names "file-<dev>-<ino>"
// of the folder `dir` with the file's inode number, under any device number.
// The folder's names are read again only when it changed since they were
// last read: a listing is kept while it was taken more than a second after
// the folder's last change (any later change then gives the folder a later
// time, whatever the clock's grain).
std::vector<std::string> old_journal_names(int dir, const struct stat& st) {
  struct Listing {
    dev_t dev = 0;
    ino_t ino = 0;
    struct timespec changed {};
    bool settled = false;
    std::multimap<std::string, std::string> by_inode;  // inode number -> name
  };
  static std::mutex lock;
  static Listing kept;
  std::vector<std::string> names;
  struct stat folder;
  if (::fstat(dir, &folder) != 0) return names;
  const std::string ino = std::to_string(static_cast<unsigned long long>(st.st_ino));
  std::lock_guard<std::mutex> guard(lock);
  if (!(kept.settled && kept.dev == folder.st_dev && kept.ino == folder.st_ino &&
        same_time(kept.changed, folder.st_mtim))) {
    int copy = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
    DIR* d = copy >= 0 ? ::fdopendir(copy) : nullptr;
    if (!d) {
      if (copy >= 0) ::close(copy);
      kept = Listing();
      return names;
    }
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    kept = Listing();
    kept.dev = folder.st_dev;
    kept.ino = folder.st_ino;
    kept.changed = folder.st_mtim;
    kept.settled = now.tv_sec > folder.st_mtim.tv_sec + 1;
    while (struct dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      std::size_t dash = name.rfind('-');
      if (name.compare(0, 5, "file-") == 0 && dash != std::string::npos && dash > 5 && name.find('-', 5) == dash &&
          dash + 1 < name.size() && name.find_first_not_of("0123456789", dash + 1) == std::string::npos)
        kept.by_inode.emplace(name.substr(dash + 1), name);
    }
    ::closedir(d);
  }
  auto range = kept.by_inode.equal_range(ino);
  for (auto it = range.first; it != range.second; ++it) names.push_back(it->second);
  return names;
}

// What a reader does with a hot journal `rec` in `jfd` that fits the file:
// rolls the file back where it may write the journal (`writable`, a
// descriptor of it open for writing, or -1) and takes the writers' locks,
// then `done` lets the journal go; else reads through it. True when the
// file was rolled back.
bool roll_back_or_read_through(int jfd, int writable, journal::Record& rec, bool by_device, int fd,
                               const std::string& shown,
                               struct stat& st, const std::function<bool(int rw, const struct stat& now)>& take_locks,
                               ReadThrough& view, const std::function<void(const std::string&)>& pass_over) {
  if (writable >= 0) {
    // The same file opened again for writing, never by its name again; it is
    // written only where the writers' locks on it are really taken.
    std::string self = "/proc/self/fd/" + std::to_string(fd);
    vx::Fd rw(::open(self.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat now;
    // Judged again once the locks are held: the file may have been written
    // by another program since the first look.
    if (rw.fd >= 0 && ::fstat(rw.fd, &now) == 0 && same_file(now, st) && take_locks(rw.fd, now) &&
        ::fstat(rw.fd, &now) == 0 && journal::mismatch(rw.fd, now, rec, by_device).empty() &&
        undo(writable, rw.fd, rec)) {
      tell(rolled_back_line(shown));
      ::fstat(fd, &st);
      return true;
    }
  }
  if (journal::load_saved(jfd, rec)) {
    view.before = std::move(rec.saved);
    view.active = true;
    view.old_len = rec.old_len;
    st.st_size = static_cast<off_t>(rec.old_len);
  } else {
    pass_over(std::string("it cannot be read: ") + std::strerror(errno));
  }
  return false;
}

// A writer meets the journals older builds left for the file `fd` (`st`) in
// the user's folder of data-file locks: one that is the file's own and fits
// is rolled back, one that is the file's own and does not fit is set aside
// with a line. 0, or an error number with `why` set.
int old_journals_for_writing(int fd, const struct stat& st, const std::string& shown, std::string& why) {
  std::string folder_path;
  int err = 0;
  vx::Fd folder(open_old_lock_folder(folder_path, err));
  if (err != 0) {
    why = "whether an earlier version left a rollback journal of the file in the folder of data-file locks cannot "
          "be told: looking up user " + std::to_string(::geteuid()) + " in the account database failed: " +
          std::strerror(err) + "; the file is not written until it can be";
    return err;
  }
  if (folder.fd < 0) return 0;
  for (const std::string& name : old_journal_names(folder.fd, st)) {
    const std::string path = folder_path + "/" + name;
    int j = vx::holds::take_lock(folder.fd, name);
    if (j < 0) continue;  // another file's, held by its writer
    journal::Record rec;
    std::string reason;
    int state = journal::read(j, rec, reason);
    if (state == 0) {
      vx::holds::let_go(j);
      continue;
    }
    if (state < 0 || !journal::other_file(fd, st, rec, true).empty()) {
      vx::holds::let_go_keeping(j);  // not this file's
      continue;
    }
    reason = journal::mismatch(fd, st, rec, true);
    if (reason.empty()) {
      if (!undo(j, fd, rec)) {
        int e = errno ? errno : EIO;
        vx::holds::let_go_keeping(j);
        why = "the file could not be rolled back from its journal " + vx::quoted_bytes(path) + ": " + std::strerror(e);
        return e;
      }
      vx::holds::let_go(j);
      tell(rolled_back_line(shown));
      continue;
    }
    std::string aside = set_aside(folder.fd, name);
    int e = errno;
    vx::holds::let_go_keeping(j);
    if (aside.empty()) {
      why = "the rollback journal " + vx::quoted_bytes(path) + " cannot be set aside: " + std::strerror(e);
      return e;
    }
    tell(not_applied_line(path, shown, reason, folder_path + "/" + aside));
  }
  return 0;
}

// A reader meets the journals older builds left for the file `fd` (`st`):
// rolled back or read through where one is the file's own and fits, named
// once otherwise.
void old_journals_for_reading(int fd, const std::string& shown, struct stat& st,
                              const std::function<bool(int rw, const struct stat& now)>& take_locks,
                              ReadThrough& view) {
  std::string folder_path;
  int err = 0;
  vx::Fd folder(open_old_lock_folder(folder_path, err));
  if (folder.fd < 0) return;  // where that cannot be told, the file is read as it is
  for (const std::string& name : old_journal_names(folder.fd, st)) {
    struct stat there;
    if (view.active || ::fstatat(folder.fd, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 || there.st_size == 0)
      continue;
    const std::string path = folder_path + "/" + name;
    int j = vx::holds::take_lock(folder.fd, name);
    if (j < 0) continue;
    journal::Record rec;
    std::string reason;
    int state = journal::read(j, rec, reason);
    bool rolled_back = false;
    if (state == 1 && journal::other_file(fd, st, rec, true).empty()) {
      reason = journal::mismatch(fd, st, rec, true);
      auto pass_over = [&](const std::string& why) {
        tell("hdfio: the rollback journal " + vx::quoted_bytes(path) + " is not applied to " + vx::quoted_bytes(shown) +
                 ": " + why + "; the file is read as it is",
             true);
      };
      if (reason.empty())
        rolled_back = roll_back_or_read_through(j, j, rec, true, fd, shown, st, take_locks, view, pass_over);
      else
        pass_over(reason);
    }
    if (rolled_back)
      vx::holds::let_go(j);
    else
      vx::holds::let_go_keeping(j);
  }
}

// Takes the flock of the journal `j` without waiting, whole where `whole`,
// else shared: 1 when held (or where the file system has no flock: nothing
// to hold with), 0 when a writer holds it (at work), -1 with errno when it
// cannot tell. Where locks are record locks underneath (NFS) a whole lock
// needs a descriptor open for writing; on one open for reading only, the
// shared lock, which a writer's whole lock refuses all the same, stands in.
int hold_journal(int j, bool whole) {
  int how = whole ? LOCK_EX : LOCK_SH;
  for (;;) {
    if (::flock(j, how | LOCK_NB) == 0) return 1;
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return 0;
    if (errno == EBADF && how == LOCK_EX) {
      how = LOCK_SH;
      continue;
    }
    if (errno == ENOLCK || errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL) return 1;
    return -1;
  }
}

// A writer meets what stands at its journal's name and is not a journal of
// its own it could take (another user's, a link, something else): a hot
// journal that may be trusted and fits is rolled back and removed, one that
// does not fit is set aside with a line, an empty one is removed; one that
// may not be trusted is refused, naming its owner. 0 once nothing stands
// there any more (the caller takes the name again), or an error number
// with `why` set.
int meet_other(const Place& at, int fd, struct stat& st, const std::string& shown,
               const std::function<int()>& lock_file, std::string& why) {
  vx::Fd j(::openat(at.dir.fd, at.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat jst;
  if (j.fd < 0 && errno == ENOENT) return 0;
  if (j.fd < 0 && errno != ELOOP && errno != ENXIO) {
    int e = errno;
    why = "the rollback journal " + vx::quoted_bytes(at.path) + " cannot be read: " + std::strerror(e);
    return e;
  }
  if (j.fd < 0 ? ::fstatat(at.dir.fd, at.name.c_str(), &jst, AT_SYMLINK_NOFOLLOW) != 0 : ::fstat(j.fd, &jst) != 0) {
    int e = errno;
    if (e == ENOENT) return 0;
    why = "the rollback journal " + vx::quoted_bytes(at.path) + " cannot be read: " + std::strerror(e);
    return e;
  }
  std::string reason = S_ISLNK(jst.st_mode) ? std::string("it is a link") : untrusted(jst, st);
  if (!reason.empty()) {
    why = "the rollback journal " + vx::quoted_bytes(at.path) + " of " + vx::user_text(jst.st_uid) +
          " stands beside the file, and is never applied: " + reason +
          "; the file is not written while it stands (its owner or root may remove it)";
    return EACCES;
  }
  int held = hold_journal(j.fd, true);
  if (held == 0) return EAGAIN;  // its writer is at work
  if (held < 0) {
    int e = errno;
    why = "whether a writer is at work on the rollback journal " + vx::quoted_bytes(at.path) + " cannot be told: " +
          std::strerror(e);
    return e;
  }
  if (!still_there(at.dir.fd, at.name, jst)) return 0;
  // Nothing is removed, set aside or rolled back before the data file's
  // locks are held too.
  if (int e = lock_file()) return e;
  journal::Record rec;
  int state = journal::read(j.fd, rec, reason);
  if (state == 1) reason = journal::mismatch(fd, st, rec);
  if (state == 1 && reason.empty()) {
    // It cannot be marked "rolling back" (it is not the user's to write): a
    // roll-back cut short leaves the file in a state it still fits, and the
    // next writer applies it again in full.
    if (!journal::roll_back(j.fd, fd, rec)) {
      int e = errno ? errno : EIO;
      why = "the file could not be rolled back from its journal " + vx::quoted_bytes(at.path) + ": " + std::strerror(e);
      return e;
    }
    tell(rolled_back_line(shown));
    ::fstat(fd, &st);
  } else if (state != 0) {
    std::string aside = set_aside(at.dir.fd, at.name);
    if (aside.empty()) {
      int e = errno;
      why = "the rollback journal " + vx::quoted_bytes(at.path) + " of " + vx::user_text(jst.st_uid) +
            ", which is not applied (" + reason + "), cannot be set aside: " + std::strerror(e);
      return e;
    }
    tell(not_applied_line(at.path, shown, reason, path_of(at.dir.fd) + "/" + aside));
    return 0;
  }
  if (still_there(at.dir.fd, at.name, jst) && ::unlinkat(at.dir.fd, at.name.c_str(), 0) != 0) {
    int e = errno;
    why = "the rollback journal " + vx::quoted_bytes(at.path) + " of " + vx::user_text(jst.st_uid) +
          (state == 1 ? ", whose write was rolled back," : ", which holds nothing,") +
          " cannot be removed: " + std::strerror(e) + "; its owner or root may remove it";
    return e;
  }
  return 0;
}

}  // namespace

int place_in(int dir, const std::string& base, Place& at) {
  at.dir.fd = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (at.dir.fd < 0) return errno;
  at.name = journal::journal_name(base);
  at.path = path_of(at.dir.fd) + "/" + at.name;
  return 0;
}

int place_of(const char* name, int fd, const struct stat& st, Place& at, std::string& why) {
  // The folder of `path`, where its last part is the file `st` itself.
  auto in_folder_of = [&](const std::string& path) {
    auto [dir_path, base] = vx::split_path(vx::without_trailing_slash(path));
    if (base.empty() || base == "." || base == "..") return false;
    vx::Fd dir(::open(dir_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    return dir.fd >= 0 && still_there(dir.fd, base, st) && place_in(dir.fd, base, at) == 0;
  };
  // A link (a descriptor's path among them) leads to the file where it lies
  // now, as the kernel tells.
  if (in_folder_of(name) || in_folder_of(path_of(fd))) return 0;
  why = "the file's folder cannot be told (the file was moved or removed while it was opened)";
  return ESTALE;
}

int for_writing(const Place& at, int fd, struct stat& st, const std::string& shown, const DataLocks& lock_data,
                int& own, std::string& why, std::string& holder) {
  own = -1;
  bool data_locked = false;
  // The data file's locks, once, and the stat that judges journals after them.
  auto lock_file = [&]() -> int {
    if (data_locked) return 0;
    if (int e = lock_data(holder)) return e;
    data_locked = true;
    return ::fstat(fd, &st) == 0 ? 0 : errno;
  };
  for (int tries = 0; tries < 16; ++tries) {
    struct stat folder;
    const bool timed = ::fstat(at.dir.fd, &folder) == 0;
    int j = vx::holds::take_lock(at.dir.fd, at.name);
    if (j >= 0 && timed) keep_times(j, at.dir.fd, folder.st_mtim);
    if (j < 0) {
      int e = errno;
      if (e == EWOULDBLOCK) return EAGAIN;  // another writer's journal, at work
      struct stat there;
      if (::fstatat(at.dir.fd, at.name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) {
        if (int r = meet_other(at, fd, st, shown, lock_file, why)) return r;
        continue;
      }
      if (e == EACCES || e == EPERM)
        why = "the folder " + vx::quoted_bytes(path_of(at.dir.fd)) +
              " may not be written by you, and a writer keeps the rollback journal of its write beside the data file (" +
              vx::quoted_bytes(at.name) + ")";
      else
        why = "the rollback journal " + vx::quoted_bytes(at.path) + " cannot be made: " + std::strerror(e);
      return e;
    }
    if (int e = lock_file()) {
      release_own_lock(j);
      return e;
    }
    struct stat jst;
    std::string reason;
    journal::Record rec;
    int state = ::fstat(j, &jst) != 0 ? (reason = std::strerror(errno), -1) : 0;
    if (state == 0) reason = untrusted(jst, st);
    if (reason.empty()) state = journal::read(j, rec, reason);
    else state = -1;
    if (state == 1) reason = journal::mismatch(fd, st, rec);
    if (state == 0 || (state == 1 && reason.empty())) {
      if (state == 1) {
        if (!undo(j, fd, rec)) {
          int e = errno ? errno : EIO;
          why = "the file could not be rolled back from its journal " + vx::quoted_bytes(at.path) + ": " +
                std::strerror(e);
          let_go_keeping(j);
          return e;
        }
        tell(rolled_back_line(shown));
        if (::fstat(fd, &st) != 0) {
          int e = errno;
          let_go(j);
          return e;
        }
      }
      give_mode(j, st);
      if (int e = old_journals_for_writing(fd, st, shown, why)) {
        let_go(j);
        return e;
      }
      if (::fstat(fd, &st) != 0) {
        int e = errno;
        let_go(j);
        return e;
      }
      own = j;
      return 0;
    }
    // The file's own journal, but it does not fit the file as it is now (or
    // cannot be read): kept aside, and a journal made afresh.
    std::string aside = set_aside(at.dir.fd, at.name);
    int e = errno;
    let_go_keeping(j);
    if (aside.empty()) {
      why = "the rollback journal " + vx::quoted_bytes(at.path) + ", which is not applied (" + reason +
            "), cannot be set aside: " + std::strerror(e);
      return e;
    }
    tell(not_applied_line(at.path, shown, reason, path_of(at.dir.fd) + "/" + aside));
  }
  why = "the rollback journal " + vx::quoted_bytes(at.path) + " kept changing while it was taken";
  return EAGAIN;
}

void release_own_lock(int own) {
  if (own < 0) return;
  journal::Record rec;
  std::string why;
  if (journal::read(own, rec, why) != 0)
    let_go_keeping(own);
  else
    let_go(own);
}

void let_go(int own) {
  if (own < 0) return;
  FolderTimes t = forget_times(own);
  struct stat now;
  const bool put_back = t.dir >= 0 && ::fstat(t.dir, &now) == 0 && same_time(now.st_mtim, t.made);
  vx::holds::let_go(own);
  if (put_back) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, t.before};
    int r = ::futimens(t.dir, times);
    (void)r;
  }
  if (t.dir >= 0) ::close(t.dir);
}

void let_go_keeping(int own) {
  if (own < 0) return;
  FolderTimes t = forget_times(own);
  if (t.dir >= 0) ::close(t.dir);
  vx::holds::let_go_keeping(own);
}

bool undo(int own, int fd, journal::Record& rec) {
  errno = 0;
  if (!journal::mark_rolling_back(own, rec) || !journal::roll_back(own, fd, rec) || !journal::clear(own)) {
    if (errno == 0) errno = EIO;
    return false;
  }
  return true;
}

bool undo_own_write(int own, int fd) {
  journal::Record rec;
  std::string why;
  errno = 0;
  if (journal::read(own, rec, why) != 1) {
    if (errno == 0) errno = EIO;
    return false;
  }
  return undo(own, fd, rec);
}

ReadThrough for_reading(const char* name, int fd, const std::string& shown, struct stat& st,
                        const std::function<bool(int rw, const struct stat& now)>& take_locks) {
  ReadThrough view;
  Place at;
  std::string why;
  if (place_of(name, fd, st, at, why) == 0) {
    auto pass_over = [&](const std::string& reason) {
      tell("hdfio: the rollback journal " + vx::quoted_bytes(at.path) + " is not applied to " + vx::quoted_bytes(shown) +
               ": " + reason + "; the file is read as it is",
           true);
    };
    // Only a journal that holds something is one: most reads end here.
    struct stat there;
    if (::fstatat(at.dir.fd, at.name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
        !(S_ISREG(there.st_mode) && there.st_size == 0)) {
      // One the reader may write (its own, or any where it is root) may be
      // rolled back: it is opened for writing and taken whole; another is
      // shared with other readers.
      const int flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
      vx::Fd j(there.st_uid == ::geteuid() || ::geteuid() == 0 ? ::openat(at.dir.fd, at.name.c_str(), O_RDWR | flags) : -1);
      const bool writable = j.fd >= 0;
      if (!writable) j.fd = ::openat(at.dir.fd, at.name.c_str(), O_RDONLY | flags);
      struct stat jst;
      std::string reason;
      if (j.fd < 0 || ::fstat(j.fd, &jst) != 0)
        reason = S_ISLNK(there.st_mode) ? std::string("it is a link") : std::string("it cannot be read: ") + std::strerror(errno);
      else
        reason = untrusted(jst, st);
      const bool mine = reason.empty() && writable && (jst.st_uid == ::geteuid() || ::geteuid() == 0);
      // A writer at work, or a lock that cannot tell: the file is read as it is.
      const bool held = reason.empty() && hold_journal(j.fd, mine) == 1;
      if (!reason.empty()) {
        // One that holds nothing (its writer cleared it, then was killed) is
        // passed over without a word, trusted or not.
        journal::Record ignored;
        std::string unread;
        if (j.fd < 0 || journal::read(j.fd, ignored, unread) != 0) pass_over(reason);
      } else if (held && still_there(at.dir.fd, at.name, jst)) {  // else a writer at work
        journal::Record rec;
        int state = journal::read(j.fd, rec, reason);
        if (state == 1) reason = journal::mismatch(fd, st, rec);
        if (state != 0 && !reason.empty()) {
          pass_over(reason);
        } else if (state == 1) {
          if (roll_back_or_read_through(j.fd, mine ? j.fd : -1, rec, false, fd, shown, st, take_locks, view, pass_over) &&
              still_there(at.dir.fd, at.name, jst))
            ::unlinkat(at.dir.fd, at.name.c_str(), 0);  // rolled back and emptied: it goes while held
        }
      }
    }
  }
  if (!view.active) old_journals_for_reading(fd, shown, st, take_locks, view);
  return view;
}

std::vector<std::string> take_notices() {
  std::vector<std::string> lines;
  lines.swap(g_notices);
  return lines;
}

std::string shown_name(int fd, const char* name) {
  if (std::strncmp(name, "/proc/", 6) != 0) return name;
  std::string where = path_of(fd);
  return where.empty() ? std::string(name) : where;
}

}  // namespace h5::recovery
