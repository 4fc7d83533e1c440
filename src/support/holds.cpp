#include "support/holds.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <tuple>
#include <utility>
#include <vector>

#include "support/entries.hpp"
#include "support/fd.hpp"
#include "support/ownership.hpp"
#include "support/paths.hpp"

namespace vx::holds {

namespace {

// The home folder as the host's os.path.expanduser("~") finds it: $HOME,
// else the user database's entry ("" where it has none). 0, or the error
// number of a look-up of the database that failed.
int home_folder(std::string& home) {
  home.clear();
  if (const char* env = std::getenv("HOME")) {
    home = env;
    return 0;
  }
  std::vector<char> buf(16384);
  struct passwd pw, *found = nullptr;
  int e = find_user(::getuid(), pw, buf, found);
  if (e == 0 && found && found->pw_dir) home = found->pw_dir;
  return e;
}

// The locks taken and not let go, by descriptor: the holds folder they were
// taken in (a descriptor of its own) and their name there. Never destroyed:
// a file may be closed (and its lock let go) while the process exits.
struct Taken {
  std::mutex guard;
  std::map<int, std::pair<int, std::string>> locks;
};
Taken& taken_locks() {
  static Taken* taken = new Taken;
  return *taken;
}

const int kLockFlags = O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

}  // namespace

namespace {

// The folder `existing`/`cache_name`/vexil/run-holds, made below `existing`
// where missing and judged on the way (see open_folder). `what` names it,
// `no_use` says what cannot be done while it is refused, `elsewhere` how to
// do without it (empty: no way but mending it). With `shared`, `existing`
// is a folder that every user may write (/var/tmp) and `cache_name` the
// account's own name in it: whatever stands on the way there and is not the
// user's is refused with its owner named, and that root must remove it (in
// a sticky folder nobody else but its owner may).
int open_holds_below(const std::string& existing, const std::string& cache_name, const std::string& label,
                     const std::string& no_use, const std::string& elsewhere, bool shared, std::string& path,
                     int& err, std::string& why) {
  path = (existing == "/" ? "" : existing) + "/" + cache_name + "/vexil/run-holds";
  const std::string what = label + " " + quoted_bytes(path);
  auto or_elsewhere = [&](const std::string& mend) { return elsewhere.empty() ? mend : mend + ", or " + elsewhere; };
  // Another user's `at` (`st`), refused for `refusal`, or for its owner
  // where `refusal` is empty.
  auto anothers = [&](const struct stat& st, const std::string& at, const std::string& named, std::string refusal) {
    if (refusal.empty())
      refusal = S_ISDIR(st.st_mode) ? named + " belongs to " + user_text(st.st_uid) + ", not to you"
                                    : (at == path ? what : quoted_bytes(at) + " on the way to " + what) + " is " +
                                          (S_ISLNK(st.st_mode) ? "a link" : "a file") + " of " + user_text(st.st_uid) +
                                          ", not a folder of yours";
    err = EACCES;
    why = refusal + no_use + "root must remove it: rm -r " + quoted_bytes(at);
    return -1;
  };
  FolderWalk walk;
  walk.judge = true;
  walk.mode = 0700;
  walk.name_of = [&](const std::string& folder, bool) { return "the folder " + quoted_bytes(folder) + " on the way to " + what; };
  Fd top(walk.open(existing));
  Fd above;
  if (top.fd >= 0) {
    walk.make = true;  // below the folder that must exist already
    above.fd = walk.open(cache_name + "/vexil", top.fd, existing);
    // At the account's own name or below it: not where a link of the
    // user's own led the walk.
    const std::string own = (existing == "/" ? "" : existing) + "/" + cache_name;
    bool at_own = walk.where == own || walk.where.compare(0, own.size() + 1, own + "/") == 0;
    if (above.fd < 0 && shared && at_own && walk.found && walk.entry.st_uid != ::geteuid())
      return anothers(walk.entry, walk.where, walk.name_of(walk.where, false), walk.why);
  }
  if (above.fd < 0 && !walk.why.empty()) {
    err = EACCES;
    const struct stat& st = walk.refused;
    why = walk.why + no_use +
          (walk.refused_link ? or_elsewhere("remove that link")
           : st.st_uid == ::geteuid() ? "make it yours alone with: chmod go-w " + quoted_bytes(walk.where)
           : elsewhere.empty()        ? std::string("it must be a folder of your own")
                                      : elsewhere);
    return -1;
  }
  Fd dir;
  int e = walk.err;
  bool making = above.fd < 0;  // a folder on the way could not be opened or made
  if (above.fd >= 0) {
    // Opened first: made only when missing, as every run opens it.
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    dir.fd = ::openat(above.fd, "run-holds", flags);
    if (dir.fd < 0 && errno == ENOENT) {
      making = true;
      if (::mkdirat(above.fd, "run-holds", 0700) == 0 || errno == EEXIST) dir.fd = ::openat(above.fd, "run-holds", flags);
    }
    e = errno;
    struct stat there;
    if (dir.fd < 0 && shared && (e == EACCES || e == EPERM || e == ELOOP || e == ENOTDIR) &&
        ::fstatat(above.fd, "run-holds", &there, AT_SYMLINK_NOFOLLOW) == 0 && there.st_uid != ::geteuid())
      return anothers(there, path, what, "");
  }
  struct stat st;
  if (dir.fd >= 0 && ::fstat(dir.fd, &st) != 0) {
    e = errno;
    ::close(dir.release());
  }
  if (dir.fd < 0) {
    err = e;
    why = what + (making ? " cannot be made: " : " cannot be opened: ") + std::strerror(e);
    return -1;
  }
  if (shared && st.st_uid != ::geteuid()) return anothers(st, path, what, "");
  std::string wrong = not_yours_alone(st, what, 077);
  if (!wrong.empty()) {
    err = EACCES;
    why = wrong + no_use +
          (st.st_uid == ::geteuid() ? "make it yours alone with: chmod 700 " + quoted_bytes(path)
                                    : or_elsewhere("remove it"));
    return -1;
  }
  return dir.release();
}

}  // namespace

int open_folder(std::string& path, int& err, std::string& why) {
  err = 0;
  why.clear();
  const char* cache = std::getenv("XDG_CACHE_HOME");
  // What must exist already (`existing`: the parent of XDG_CACHE_HOME, or
  // the home folder), and the cache folder below it.
  std::string existing, cache_name;
  if (cache && cache[0] == '/') {
    std::tie(existing, cache_name) = split_path(without_trailing_slash(cache));
  } else {
    int e = home_folder(existing);
    if (e != 0) {
      err = e;
      why = "no folder for run holds: neither XDG_CACHE_HOME nor HOME is set, and looking up user " +
            std::to_string(::getuid()) + " in the account database failed: " + std::strerror(e);
      return -1;
    }
    if (existing.empty() || existing[0] != '/') {
      err = ENOENT;
      why = "no folder for run holds: neither XDG_CACHE_HOME nor the home folder is set";
      return -1;
    }
    existing = without_trailing_slash(existing);
    cache_name = ".cache";
  }
  // Met above all by a run as root with a user's environment (sudo -E):
  // the way out is the user's own run, not a folder of root's.
  return open_holds_below(existing, cache_name, "the folder of run holds",
                          "; no run can hold its folder or write its data file there: ",
                          "run the measurement as the user whose folders it writes, without sudo, with HOME and "
                          "XDG_CACHE_HOME naming that user's own folders",
                          false, path, err, why);
}

int open_lock_folder(std::string& path, int& err, std::string& why) {
  err = 0;
  why.clear();
  const std::string label = "the folder of data-file locks", no_use = "; no run can hold its folder while it is: ";
  const uid_t me = ::geteuid();
  std::vector<char> buf(16384);
  struct passwd pw, *found = nullptr;
  int e = find_user(me, pw, buf, found);
  if (e != 0) {
    // A look-up that failed (a directory service out of reach) tells
    // nothing of the account's home: the folder that the account's other
    // processes use is not known, and no other folder stands in for it.
    err = e;
    why = label + " cannot be found: looking up user " + std::to_string(me) +
          " in the account database failed: " + std::strerror(e) + no_use +
          "try again once the account database answers";
    return -1;
  }
  // An account without a home folder keeps its locks in a folder of its own
  // below /var/tmp, named by its user id: fixed by the account too, and kept
  // across restarts. That is an account whose home folder does not exist (a
  // system account's /nonexistent) or that has no entry at all in the
  // database that answered (a user id that a container runs under): every
  // process of it gets that same answer.
  std::string home = found && found->pw_dir ? found->pw_dir : "";
  struct stat st;
  bool homeless = home.empty() || home[0] != '/' ||
                  (::stat(home.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR));
  if (homeless)
    return open_holds_below("/var/tmp", "vexil-" + std::to_string(me), label, no_use, "", true, path, err, why);
  return open_holds_below(without_trailing_slash(home), ".cache", label, no_use, "", false, path, err, why);
}

std::string lock_name(const char* prefix, dev_t dev, ino_t ino) {
  return prefix + std::to_string(static_cast<unsigned long long>(dev)) + "-" +
         std::to_string(static_cast<unsigned long long>(ino));
}

int take_lock(int folder, const std::string& name) {
  for (int tries = 0;; ++tries) {
    Fd lock(::openat(folder, name.c_str(), kLockFlags, 0600));
    if (lock.fd < 0) return -1;
    struct stat st;
    if (::fstat(lock.fd, &st) != 0) return -1;
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
      errno = EPERM;
      return -1;
    }
    while (::flock(lock.fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return -1;
      if (errno != EINTR) return lock.release();  // no flock here: nothing to hold with
    }
    // Held. A holder that let go meanwhile removed the file this one opened:
    // the lock counts only while the name still leads to it.
    if (vx::at_name(folder, name, st)) {
      // The folder it was taken in, kept for let_go.
      int kept = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
      Taken& taken = taken_locks();
      std::lock_guard<std::mutex> guard(taken.guard);
      auto [entry, added] = taken.locks.try_emplace(lock.fd, kept, name);
      if (!added) {  // a lock closed without let_go had this number
        if (entry->second.first >= 0) ::close(entry->second.first);
        entry->second = {kept, name};
      }
      return lock.release();
    }
    if (tries >= 100) {
      errno = EWOULDBLOCK;
      return -1;
    }
  }
}

namespace {
// Forgets what take_lock kept of `lock`: the holds folder and the name.
std::pair<int, std::string> forget(int lock) {
  std::pair<int, std::string> taken{-1, ""};
  Taken& all = taken_locks();
  std::lock_guard<std::mutex> guard(all.guard);
  auto it = all.locks.find(lock);
  if (it != all.locks.end()) {
    taken = it->second;
    all.locks.erase(it);
  }
  return taken;
}
}  // namespace

void let_go_keeping(int lock) {
  if (lock < 0) return;
  Fd folder(forget(lock).first);
  ::close(lock);
}

void let_go(int lock) {
  if (lock < 0) return;
  std::pair<int, std::string> taken = forget(lock);
  Fd folder(taken.first);
  const std::string& name = taken.second;
  struct stat mine;
  // Removed while it is still held: whoever opens the name from now on
  // makes a new file, and whoever opened this one finds it gone once it
  // holds it.
  if (folder.fd >= 0 && ::fstat(lock, &mine) == 0 &&
      vx::at_name(folder.fd, name, mine))
    ::unlinkat(folder.fd, name.c_str(), 0);
  ::close(lock);
}

bool each_flock(const struct stat& st, const std::function<bool(long pid, bool exclusive)>& seen) {
  std::FILE* table = std::fopen("/proc/locks", "re");
  if (!table) return false;
  // "1: FLOCK  ADVISORY  WRITE 1234 fe:00:5678 0 EOF"; a waiter's line has
  // "->" after its number. A holder outside this process's pid namespace is
  // left out of the table, or shown as pid 0.
  char line[512], kind[16], type[16];
  long pid = 0;
  unsigned maj = 0, min = 0;
  unsigned long long ino = 0;
  bool go_on = true;
  while (go_on && std::fgets(line, sizeof line, table))
    if (std::sscanf(line, "%*d: %15s %*s %15s %ld %x:%x:%llu", kind, type, &pid, &maj, &min, &ino) == 6 &&
        std::strcmp(kind, "FLOCK") == 0 && maj == major(st.st_dev) && min == minor(st.st_dev) && ino == st.st_ino)
      go_on = seen(pid, std::strcmp(type, "WRITE") == 0);
  std::fclose(table);
  return true;
}

pid_t holder_of(int folder, const std::string& name) {
  struct stat st;
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  pid_t found = 0;
  each_flock(st, [&](long pid, bool) {
    if (pid > 0) found = static_cast<pid_t>(pid);
    return found == 0;
  });
  return found;
}

}  // namespace vx::holds
