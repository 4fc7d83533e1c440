// The journals that older builds kept in the user's folder of data-file
// locks (support/holds.hpp), named "file-<device>-<inode>": still found by
// the user's opens of their files, by inode under any device number, judged
// as any journal (recovery_judge.hpp), and removed once applied or empty.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>

#include "recovery.hpp"
#include "recovery_judge.hpp"
#include "support/entries.hpp"
#include "support/ownership.hpp"
#include "support/paths.hpp"

namespace h5::recovery {

namespace {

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

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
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

// A journal an older build left in the folder of data-file locks is named
// by an inode number, which other files on other disks share: one that
// does not fit is the file's own only where it was made for it.
bool of_another_file(const Journal& j, int fd, const struct stat& st) {
  return j.verdict == Verdict::unreadable || j.verdict == Verdict::damaged ||
         (j.verdict == Verdict::does_not_fit && !journal::other_file(fd, st, j.rec, true).empty());
}

}  // namespace

// A writer meets the journals older builds left for the file `fd` (`st`) in
// the user's folder of data-file locks: one that fits is rolled back, one
// that is the file's own and does not fit is set aside with a line, and
// either then goes. 0, or an error number with `why` set.
int old_journals_for_writing(int fd, struct stat& st, const std::string& shown, std::string& why) {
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
  Meeting how;
  how.by_device = true;
  for (const std::string& name : old_journal_names(folder.fd, st)) {
    const std::string path = folder_path + "/" + name;
    Journal j = judge(folder.fd, name, fd, st, how);
    // One that cannot be read may hold this file's write: the file is not
    // written until it can be told.
    if (j.verdict == Verdict::unreadable && j.err != 0) {
      why = "the rollback journal " + vx::quoted_bytes(path) + " an earlier version left cannot be used: " +
            (j.reason.empty() ? std::strerror(j.err) : j.reason) + "; the file is not written until it can be read";
      return j.err;
    }
    if (j.verdict == Verdict::hot) {
      if (!undo(j.fd.fd, fd, j.rec)) {
        int e = errno ? errno : EIO;
        why = "the file could not be rolled back from its journal " + vx::quoted_bytes(path) + ": " + std::strerror(e);
        return e;
      }
      tell(rolled_back_line(shown));
      if (::fstat(fd, &st) != 0) return errno;
    } else if (j.verdict == Verdict::does_not_fit && !of_another_file(j, fd, st)) {
      SetAside aside = set_aside(folder.fd, name, j.fd.fd, false);
      if (aside.name.empty()) {
        int e = errno;
        why = "the rollback journal " + vx::quoted_bytes(path) + " cannot be set aside: " + std::strerror(e);
        return e;
      }
      tell(not_applied_line(path, shown, j.reason, folder_path + "/" + aside.name));
      continue;
    }
    // Rolled back or empty, it goes while held: that folder keeps no journal.
    if (j.verdict == Verdict::hot || j.verdict == Verdict::empty) vx::unlink_if_at(folder.fd, name, j.st);
  }
  return 0;
}

// A reader meets the journals older builds left for the file `fd` (`st`):
// rolled back or read through where one fits, named once where one is the
// file's own and does not fit.
void old_journals_for_reading(int fd, const std::string& shown, struct stat& st, const TakeLocks& take_locks,
                              ReadThrough& view) {
  std::string folder_path;
  int err = 0;
  vx::Fd folder(open_old_lock_folder(folder_path, err));
  if (folder.fd < 0) return;  // where that cannot be told, the file is read as it is
  Meeting how;
  how.by_device = true;
  how.count_empty = false;
  for (const std::string& name : old_journal_names(folder.fd, st)) {
    if (view.active) break;
    const std::string path = folder_path + "/" + name;
    Journal j = judge(folder.fd, name, fd, st, how);
    if (j.verdict == Verdict::hot) {
      if (reader_meets_hot(j, true, fd, shown, path, st, take_locks, view)) vx::unlink_if_at(folder.fd, name, j.st);
    } else if (j.verdict == Verdict::does_not_fit && !of_another_file(j, fd, st)) {
      tell(passed_over_line(path, shown, j.reason), true);
    }
  }
}

}  // namespace h5::recovery
