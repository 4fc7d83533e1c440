// The recovery policy of data-file opens (see recovery.hpp).
#include "recovery.hpp"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

#include "support/fd.hpp"
#include "support/holds.hpp"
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

constexpr const char* kNotOwn = "it is not a regular file of your own that only you may use";

std::string rolled_back_line(const std::string& shown) {
  return "hdfio: " + vx::quoted_bytes(shown) + " was rolled back to what it held before a write of it that did not finish";
}

std::string lock_name_of(const struct stat& st) { return vx::holds::lock_name("file-", st.st_dev, st.st_ino); }

// A copy of a journal that is not applied, kept beside it as
// "<name>.unmatched" (made again each time, never through a link).
bool keep_aside(int folder, const struct stat& st, int jfd) {
  std::string aside = lock_name_of(st) + ".unmatched";
  ::unlinkat(folder, aside.c_str(), 0);
  vx::Fd out(::openat(folder, aside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.fd < 0) return false;
  std::vector<unsigned char> buf(1 << 16);
  for (std::uint64_t at = 0;;) {
    ssize_t r = journal::read_at(jfd, buf.data(), buf.size(), at);
    if (r <= 0) return r == 0;
    if (!journal::write_at(out.fd, buf.data(), static_cast<std::size_t>(r), at)) return false;
    at += static_cast<std::uint64_t>(r);
  }
}

}  // namespace

int take_own_lock(int folder, const std::string& folder_path, const struct stat& st, int& err, std::string& why) {
  int own = vx::holds::take_lock(folder, lock_name_of(st));
  if (own >= 0) return own;
  err = errno;
  if (err == EWOULDBLOCK) {
    err = EAGAIN;
    return -1;
  }
  why = "the lock file of the data file in the folder of data-file locks '" + folder_path + "' cannot be used: " +
        (err == EPERM ? std::string("it is not a regular file of your own") : std::strerror(err));
  return -1;
}

void release_own_lock(int own) {
  if (own < 0) return;
  journal::Record rec;
  std::string why;
  if (journal::read(own, rec, why) != 0)
    vx::holds::let_go_keeping(own);
  else
    vx::holds::let_go(own);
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

int for_writing(int folder, const std::string& folder_path, int own, int fd, const std::string& shown,
                const struct stat& st, std::string& why) {
  const std::string journal_path = folder_path + "/" + lock_name_of(st);
  if (!journal::private_to_user(own)) {
    why = "the lock file " + vx::quoted_bytes(journal_path) + " cannot hold the write's rollback journal: " + kNotOwn;
    return EACCES;
  }
  journal::Record rec;
  std::string reason;
  int state = journal::read(own, rec, reason);
  if (state == 0) return 0;
  // The journal of a file that is gone, met by the file that got its inode
  // number: it can never be applied, and goes without a word.
  if (state == 1 && journal::of_a_removed_file(fd, st, rec)) {
    while (::ftruncate(own, 0) != 0)
      if (errno != EINTR) {
        int e = errno;
        why = "the rollback journal " + vx::quoted_bytes(journal_path) + " of a removed file cannot be emptied: " +
              std::strerror(e);
        return e;
      }
    return 0;
  }
  if (state == 1) reason = journal::mismatch(fd, st, rec);
  if (state == 1 && reason.empty()) {
    if (!undo(own, fd, rec)) {
      int e = errno;
      why = "the file could not be rolled back from its journal " + vx::quoted_bytes(journal_path) + ": " +
            std::strerror(e);
      return e;
    }
    tell(rolled_back_line(shown));
    return 0;
  }
  if (!keep_aside(folder, st, own) || !journal::clear(own)) {
    int e = errno ? errno : EIO;
    why = "the rollback journal " + vx::quoted_bytes(journal_path) + " cannot be set aside: " + std::strerror(e);
    return e;
  }
  tell("hdfio: the rollback journal " + vx::quoted_bytes(journal_path) + " was not applied to " +
       vx::quoted_bytes(shown) + ": " + reason + "; a copy is kept as " + vx::quoted_bytes(journal_path + ".unmatched"));
  return 0;
}

ReadThrough for_reading(int fd, const std::string& shown, struct stat& st,
                        const std::function<bool(int rw, const struct stat& now)>& take_locks) {
  ReadThrough view;
  std::string folder_path, why;
  int err = 0;
  vx::Fd folder(vx::holds::open_lock_folder(folder_path, err, why));
  if (folder.fd < 0) return view;
  const std::string name = lock_name_of(st);
  const std::string journal_path = folder_path + "/" + name;
  auto pass_over = [&](const std::string& reason) {
    tell("hdfio: the rollback journal " + vx::quoted_bytes(journal_path) + " is not applied to " +
             vx::quoted_bytes(shown) + ": " + reason + "; the file is read as it is",
         true);
  };
  // Only a lock file that holds something can hold a journal: most reads
  // end here, taking no lock.
  struct stat there;
  if (::fstatat(folder.fd, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 ||
      (S_ISREG(there.st_mode) && there.st_size == 0))
    return view;
  int own = take_own_lock(folder.fd, folder_path, st, err, why);
  if (own < 0) {
    if (err == EPERM) pass_over(kNotOwn);
    return view;  // else a writer of the user's at work
  }
  journal::Record rec;
  std::string reason;
  int state = journal::private_to_user(own) ? journal::read(own, rec, reason) : (reason = kNotOwn, -1);
  if (state == 1 && journal::of_a_removed_file(fd, st, rec)) {  // goes with its lock file, without a word
    vx::holds::let_go(own);
    return view;
  }
  if (state == 1) reason = journal::mismatch(fd, st, rec);
  bool rolled_back = false;
  if (state == 1 && reason.empty()) {
    // The same file opened again for writing, never by its name again; it is
    // written only where the writers' locks on it are really taken.
    std::string self = "/proc/self/fd/" + std::to_string(fd);
    vx::Fd rw(::open(self.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat now;
    rolled_back = rw.fd >= 0 && ::fstat(rw.fd, &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino &&
                  take_locks(rw.fd, now) && undo(own, rw.fd, rec);
    if (rolled_back) {
      tell(rolled_back_line(shown));
      ::fstat(fd, &st);
    } else if (journal::load_saved(own, rec)) {
      view.before = std::move(rec.saved);
      view.active = true;
      view.old_len = rec.old_len;
      st.st_size = static_cast<off_t>(rec.old_len);
    } else {
      pass_over(std::string("it cannot be read: ") + std::strerror(errno));
    }
  } else if (state != 0) {
    pass_over(reason);
  }
  // A journal still needed stays with its lock file.
  if (state == 0 || rolled_back)
    vx::holds::let_go(own);
  else
    vx::holds::let_go_keeping(own);
  return view;
}

std::vector<std::string> take_notices() {
  std::vector<std::string> lines;
  lines.swap(g_notices);
  return lines;
}

std::string shown_name(int fd, const char* name) {
  if (std::strncmp(name, "/proc/", 6) != 0) return name;
  char buf[PATH_MAX + 1];
  std::string self = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(self.c_str(), buf, PATH_MAX);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string(name);
}

}  // namespace h5::recovery
