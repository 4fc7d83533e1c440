// The recovery policy of data-file opens (see recovery.hpp): one judgement
// of a journal met at a name (judge), and what each role does with each
// verdict (for_writing, for_reading, and the journals of older builds).
#include "recovery.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <set>

#include "access_list.hpp"
#include "support/entries.hpp"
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

std::string rolled_back_line(const std::string& shown) {
  return "hdfio: " + vx::quoted_bytes(shown) + " was rolled back to what it held before a write of it that did not finish";
}

std::string not_applied_line(const std::string& journal, const std::string& shown, const std::string& reason,
                             const std::string& kept) {
  return "hdfio: the rollback journal " + vx::quoted_bytes(journal) + " was not applied to " + vx::quoted_bytes(shown) +
         ": " + reason + "; it is kept as " + vx::quoted_bytes(kept);
}

std::string passed_over_line(const std::string& journal, const std::string& shown, const std::string& reason) {
  return "hdfio: the rollback journal " + vx::quoted_bytes(journal) + " is not applied to " + vx::quoted_bytes(shown) +
         ": " + reason + "; the file is read as it is";
}

// Where the open file or folder `fd` lies now, as the kernel tells.
std::string path_of(int fd) {
  char buf[PATH_MAX + 1];
  std::string self = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(self.c_str(), buf, PATH_MAX);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

std::string mode_text(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Whether the user `uid` is a member of the group `gid` (its primary group,
// or listed in the group database); false where the databases cannot tell.
bool member_of(uid_t uid, gid_t gid) {
  std::vector<char> buf;
  struct passwd pw, *user = nullptr;
  if (vx::find_user(uid, pw, buf, user) != 0 || !user) return false;
  if (user->pw_gid == gid) return true;
  const std::string login = user->pw_name;
  std::vector<char> gbuf;
  struct group gr, *found = nullptr;
  if (vx::find_group(gid, gr, gbuf, found) != 0 || !found) return false;
  for (char** m = found->gr_mem; m && *m; ++m)
    if (login == *m) return true;
  return false;
}

// The data file as its writers are judged: its stat and its access list
// (`listed` false where that cannot be read: then only its owner and root
// count as its writers).
struct DataFile {
  const struct stat& st;
  AccessList acl;
  bool listed;
  DataFile(int fd, const struct stat& s) : st(s), listed(acl.read(fd)) {}
  // Whether the file's owning group may write it (its access list's entry
  // where it has one: the mode's group bits are then the list's mask).
  bool group_writes() const { return acl.empty() ? (st.st_mode & 020) != 0 : (acl.group_obj() & 2) != 0; }
  // Whether every member of the group `gid` may write the file.
  bool group_may_write(gid_t gid) const {
    return listed && ((st.st_mode & 002) || (gid == st.st_gid && group_writes()) || acl.writes(AccessList::kGroup, gid) == 1);
  }
  // Whether the user `uid` may write the file: its owner (who may change its
  // mode), root, anyone where others may, a member of a group that may, a
  // user its access list names.
  bool may_write(uid_t uid) const {
    if (uid == 0 || uid == st.st_uid) return true;
    if (!listed) return false;
    if ((st.st_mode & 002) || acl.writes(AccessList::kUser, uid) == 1) return true;
    if (group_writes() && member_of(uid, st.st_gid)) return true;
    for (const AccessList::Entry& e : acl.entries())
      if (e.tag == AccessList::kGroup && acl.writes(AccessList::kGroup, e.id) == 1 && member_of(uid, e.id)) return true;
    return false;
  }
};

// Why the journal `j` (open as `jfd`) may not be applied to, nor read
// through for, the data file `data`, or "" when it may: nobody may write it
// who may not write the data file (its owner, its group, others, whom its
// access list names), and it is a regular file with one name.
std::string untrusted(const struct stat& j, int jfd, const DataFile& data) {
  if (!S_ISREG(j.st_mode)) return "it is not a regular file";
  if (j.st_nlink != 1) return "it has other names (hard links)";
  if (j.st_uid != ::geteuid() && !data.may_write(j.st_uid))
    return "it belongs to " + vx::user_text(j.st_uid) + ", who may not write the file";
  if ((j.st_mode & 002) && !(data.st.st_mode & 002))
    return "others may write it (mode " + mode_text(j.st_mode) + "), but not the file";
  AccessList acl;
  if (!acl.read(jfd)) return "its access list cannot be read";
  if (acl.empty()) {
    if ((j.st_mode & 020) && !data.group_may_write(j.st_gid))
      return "its group may write it (mode " + mode_text(j.st_mode) + "), but not the file";
    return {};
  }
  for (const AccessList::Entry& e : acl.entries()) {
    if (acl.writes(e.tag, e.id) != 1) continue;
    if ((e.tag == AccessList::kUser && !data.may_write(e.id)) ||
        (e.tag == AccessList::kGroup && !data.group_may_write(e.id)) ||
        (e.tag == AccessList::kGroupObj && !data.group_may_write(j.st_gid)))
      return "its access list lets someone write it who may not write the file";
  }
  return {};
}

// Gives a journal the data file's permissions: its group (where the writer
// may give it), its read and write bits (the group's only where its group
// is the file's), always with its owner's, and its access list; and, where
// the writer is root, the data file's owner. So whoever may write the file
// may use its journal, and nobody else may.
void give_mode(int j, int fd, const struct stat& data) {
  struct stat jst;
  if (::fstat(j, &jst) != 0) return;
  const bool root = ::geteuid() == 0;
  if (root && (jst.st_uid != data.st_uid || jst.st_gid != data.st_gid)) {
    if (::fchown(j, data.st_uid, data.st_gid) != 0 || ::fstat(j, &jst) != 0) return;
  } else if (jst.st_uid == ::geteuid() && jst.st_gid != data.st_gid && ::fchown(j, static_cast<uid_t>(-1), data.st_gid) == 0) {
    jst.st_gid = data.st_gid;
  }
  if (jst.st_uid != ::geteuid() && !root) return;  // another's: not the writer's to change
  const bool same_group = jst.st_gid == data.st_gid;
  // The data file's access list, where its group is the journal's too (the
  // list's owning-group entry is the group's); none where the file has none
  // (taken away before the mode is set: the mode's group bits are the list's
  // mask while it stands).
  AccessList want, has;
  if (!same_group || !want.read(fd)) want = AccessList();
  has.read(j);
  if (want.empty() && !has.empty()) AccessList::remove_from(j);
  const mode_t mode = 0600 | (data.st_mode & 006) | (same_group ? data.st_mode & 060 : 0);
  if ((jst.st_mode & 07777) != mode) {
    int r = ::fchmod(j, mode);
    (void)r;
  }
  if (!want.empty() && !(want == has)) want.give_to(j);
}

// Copies the journal `jfd` whole into a new file `to` of the folder `dir`
// (with the journal's mode), synced. False with errno.
bool copy_out(int jfd, int dir, const std::string& to, mode_t mode) {
  vx::Fd out(::openat(dir, to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0666));
  if (out.fd < 0) return false;
  std::vector<unsigned char> buf(1 << 20);
  for (std::uint64_t at = 0;;) {
    ssize_t got = journal::read_at(jfd, buf.data(), buf.size(), at);
    if (got < 0 || (got > 0 && !journal::write_at(out.fd, buf.data(), static_cast<std::size_t>(got), at))) {
      int e = errno;
      ::unlinkat(dir, to.c_str(), 0);
      errno = e;
      return false;
    }
    if (got == 0) break;
    at += static_cast<std::uint64_t>(got);
  }
  return vx::sync_data(out.fd);
}

// Sets the journal `name` of the folder `dir` (open as `jfd`) aside, as
// "<name>.unmatched" (or "-2", "-3" … after it, where that is taken): renamed,
// or, where the folder lets nobody but its owner rename it (a sticky
// folder) and the journal may be written, copied there and emptied in
// place. The name it got, or "" with errno.
std::string set_aside(int dir, const std::string& name, int jfd, bool writable) {
  struct stat jst;
  if (::fstat(jfd, &jst) != 0) return {};
  for (int n = 1; n < 100; ++n) {
    std::string aside = name + ".unmatched" + (n > 1 ? "-" + std::to_string(n) : std::string());
    if (vx::at_name(dir, name, jst) && vx::rename_if_free(dir, name, aside)) return aside;
    if (errno == EEXIST) continue;
    if ((errno != EPERM && errno != EACCES) || !writable) return {};
    if (copy_out(jfd, dir, aside, jst.st_mode)) {
      if (!journal::clear(jfd)) return {};
      return aside;
    }
    if (errno != EEXIST) return {};
  }
  errno = EEXIST;
  return {};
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

// What a journal met at its name is.
enum class Verdict {
  absent,        // nothing stands there (or it went while it was judged)
  at_work,       // a writer holds it
  empty,         // it holds nothing to apply
  hot,           // a killed write's, trusted, and it fits the file: to roll back
  does_not_fit,  // trusted, but the file is not in a state its write can have left
  not_trusted,   // someone who may not write the file may have written it
  unreadable,    // damaged, or it cannot be read or held (`err` then says why)
};

// A journal as judge() met it.
struct Journal {
  Verdict verdict = Verdict::absent;
  vx::Fd fd;              // open (and held, but where not trusted)
  bool writable = false;  // open for writing, and held whole
  bool again = false;     // absent because it went while it was judged: look again
  int err = 0;            // the judgement itself failed (absent, unreadable)
  struct stat st {};      // the journal, or what stands at its name
  journal::Record rec;    // hot, does_not_fit: what it holds
  std::string reason;     // not_trusted, does_not_fit, unreadable: why
  bool holds_something = false;  // not_trusted: its header is not an empty one's
};

// How a journal is met.
struct Meeting {
  bool create = false;      // a writer's: made where absent
  bool by_device = false;   // found by the device and inode it is named after (older builds)
  bool count_empty = true;  // a journal of length 0 is opened and held too (writers)
  // The data file's locks, taken once the journal is held and before it is
  // read (writers): 0 or an error number.
  std::function<int()> lock_data;
};

// The judgement of `j` ends: `what` cannot be read (errno says why).
Journal cannot_read(Journal& j, const char* what) {
  j.err = errno;
  j.reason = std::string(what) + " cannot be read: " + std::strerror(errno);
  j.verdict = Verdict::unreadable;
  return std::move(j);
}

// Judges what stands at the name `name` of the folder `dir` as the journal
// of the data file `fd` (`st`, taken again after `how.lock_data`).
Journal judge(int dir, const std::string& name, int fd, struct stat& st, const Meeting& how) {
  Journal j;
  const int flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  // Judged before it is opened: an open of anything but a regular file may
  // act (a device) or hang.
  if (::fstatat(dir, name.c_str(), &j.st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return cannot_read(j, "it");
    if (!how.create) return j;
    j.fd.fd = ::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | flags, 0600);
    if (j.fd.fd < 0) {
      j.err = errno;
      j.again = errno == EEXIST;
      return j;
    }
  } else if (!S_ISREG(j.st.st_mode)) {
    j.verdict = Verdict::not_trusted;
    j.reason = S_ISLNK(j.st.st_mode) ? "it is a link" : "it is not a regular file";
    j.holds_something = true;
    return j;
  } else if (j.st.st_size == 0 && !how.count_empty) {
    j.verdict = Verdict::empty;
    return j;
  } else {
    j.fd.fd = ::openat(dir, name.c_str(), O_RDWR | flags);
    if (j.fd.fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS))
      j.fd.fd = ::openat(dir, name.c_str(), O_RDONLY | flags);
    if (j.fd.fd < 0) {
      j.again = errno == ENOENT || errno == ELOOP || errno == ENXIO;
      j.err = errno;
      j.reason = std::string("it cannot be read: ") + std::strerror(errno);
      j.verdict = j.again ? Verdict::absent : Verdict::unreadable;
      return j;
    }
  }
  if (::fstat(j.fd.fd, &j.st) != 0) return cannot_read(j, "it");
  const int mode = ::fcntl(j.fd.fd, F_GETFL);
  j.writable = mode >= 0 && (mode & O_ACCMODE) == O_RDWR;
  j.reason = untrusted(j.st, j.fd.fd, DataFile(fd, st));
  const bool trusted = j.reason.empty();
  if (!trusted) {
    // Judged by its header and size alone: a journal that may not be
    // trusted is never read through, whatever it claims to hold.
    journal::Record head;
    std::string ignored;
    j.holds_something = j.st.st_size > 0 && journal::read_header(j.fd.fd, head, ignored) != 0;
    j.verdict = Verdict::not_trusted;
    // A writer may set one of its own aside: only once it holds it, and the
    // data file, as any journal it moves (a writer at work may hold it).
    if (!(how.create && j.writable && j.st.st_uid == ::geteuid())) return j;
  }
  int held = hold_journal(j.fd.fd, j.writable);
  if (held <= 0) {
    j.verdict = held == 0 ? Verdict::at_work : Verdict::unreadable;
    if (held < 0) {
      j.err = errno;
      j.reason = std::string("whether a writer is at work on it cannot be told: ") + std::strerror(errno);
    }
    return j;
  }
  // Held. A journal set aside or removed meanwhile is not the one at the name.
  if (!vx::at_name(dir, name, j.st)) {
    j.again = true;
    j.verdict = Verdict::absent;
    return j;
  }
  if (how.lock_data) {
    if (int e = how.lock_data()) {
      j.err = e;
      j.reason.clear();
      j.verdict = Verdict::unreadable;
      return j;
    }
    if (::fstat(fd, &st) != 0) return cannot_read(j, "the file");
  }
  if (::fstat(j.fd.fd, &j.st) != 0) return cannot_read(j, "it");
  if (!trusted) {
    j.verdict = Verdict::not_trusted;
    return j;
  }
  int state = journal::read_header(j.fd.fd, j.rec, j.reason);
  if (state == 0) {
    j.verdict = Verdict::empty;
    return j;
  }
  if (state < 0) {
    j.verdict = Verdict::unreadable;
    return j;
  }
  // Its length first, then its body: nothing is hashed of a journal that
  // cannot fit the file.
  j.reason = journal::length_misfit(static_cast<std::uint64_t>(st.st_size), j.rec);
  if (j.reason.empty() && !journal::read_body(j.fd.fd, j.rec, j.reason)) {
    j.verdict = Verdict::unreadable;
    return j;
  }
  if (j.reason.empty()) j.reason = journal::mismatch(j.fd.fd, fd, st, j.rec, how.by_device);
  j.verdict = j.reason.empty() ? Verdict::hot : Verdict::does_not_fit;
  return j;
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
  return j.verdict == Verdict::unreadable ||
         (j.verdict == Verdict::does_not_fit && !journal::other_file(fd, st, j.rec, true).empty());
}

// The same file as `fd` opened again for writing (never by its name again),
// or -1.
int reopen_for_writing(int fd, const struct stat& st) {
  std::string self = "/proc/self/fd/" + std::to_string(fd);
  vx::Fd rw(::open(self.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  struct stat now;
  if (rw.fd < 0 || ::fstat(rw.fd, &now) != 0 || !vx::same_file(now, st)) return -1;
  return rw.release();
}

// What a reader does with the hot journal `j` of the file `fd`: rolls the
// file back where it holds the journal whole and takes the writers' locks
// on the file (judged again once they are held: another program may have
// written it since the first look); else reads through it. True when the
// file was rolled back.
bool reader_meets_hot(Journal& j, bool by_device, int fd, const std::string& shown, const std::string& path,
                      struct stat& st, const TakeLocks& take_locks, ReadThrough& view) {
  if (j.writable) {
    vx::Fd rw(reopen_for_writing(fd, st));
    struct stat now;
    if (rw.fd >= 0 && ::fstat(rw.fd, &now) == 0 && take_locks(rw.fd, now) && ::fstat(rw.fd, &now) == 0 &&
        journal::mismatch(j.fd.fd, rw.fd, now, j.rec, by_device).empty() && undo(j.fd.fd, rw.fd, j.rec)) {
      tell(rolled_back_line(shown));
      ::fstat(fd, &st);
      return true;
    }
  }
  if (journal::load_saved(j.fd.fd, j.rec)) {
    view.before = std::move(j.rec.saved);
    view.active = true;
    view.old_len = j.rec.old_len;
    st.st_size = static_cast<off_t>(j.rec.old_len);
  } else {
    tell(passed_over_line(path, shown, std::string("it cannot be read: ") + std::strerror(errno)), true);
  }
  return false;
}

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
    if (j.verdict == Verdict::hot) {
      if (!undo(j.fd.fd, fd, j.rec)) {
        int e = errno ? errno : EIO;
        why = "the file could not be rolled back from its journal " + vx::quoted_bytes(path) + ": " + std::strerror(e);
        return e;
      }
      tell(rolled_back_line(shown));
      if (::fstat(fd, &st) != 0) return errno;
    } else if (j.verdict == Verdict::does_not_fit && !of_another_file(j, fd, st)) {
      std::string aside = set_aside(folder.fd, name, j.fd.fd, false);
      if (aside.empty()) {
        int e = errno;
        why = "the rollback journal " + vx::quoted_bytes(path) + " cannot be set aside: " + std::strerror(e);
        return e;
      }
      tell(not_applied_line(path, shown, j.reason, folder_path + "/" + aside));
      continue;
    }
    // Rolled back or empty, it goes while held: that folder keeps no journal.
    if ((j.verdict == Verdict::hot || j.verdict == Verdict::empty) && vx::at_name(folder.fd, name, j.st))
      ::unlinkat(folder.fd, name.c_str(), 0);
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
      if (reader_meets_hot(j, true, fd, shown, path, st, take_locks, view) && vx::at_name(folder.fd, name, j.st))
        ::unlinkat(folder.fd, name.c_str(), 0);
    } else if (j.verdict == Verdict::does_not_fit && !of_another_file(j, fd, st)) {
      tell(passed_over_line(path, shown, j.reason), true);
    }
  }
}

// The refusal of a writer that meets a journal it may not use.
int refuse(const Place& at, const Journal& j, const std::string& what, std::string& why) {
  why = "the rollback journal " + vx::quoted_bytes(at.path) + " of " + vx::user_text(j.st.st_uid) + " stands beside the file" +
        what;
  return EACCES;
}

}  // namespace

int place_in(int dir, const std::string& base, Place& at) {
  at.dir.fd = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (at.dir.fd < 0) return errno;
  at.name = vx::journal_name(base);
  at.path = path_of(at.dir.fd) + "/" + at.name;
  return 0;
}

int place_of(const char* name, int fd, const struct stat& st, Place& at, std::string& why) {
  // The folder of `path`, where its last part is the file `st` itself.
  auto in_folder_of = [&](const std::string& path) {
    auto [dir_path, base] = vx::split_path(vx::without_trailing_slash(path));
    if (base.empty() || base == "." || base == "..") return false;
    vx::Fd dir(::open(dir_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    return dir.fd >= 0 && vx::at_name(dir.fd, base, st) && place_in(dir.fd, base, at) == 0;
  };
  // A link (a descriptor's path among them) leads to the file where it lies
  // now, as the kernel tells.
  if (in_folder_of(name) || in_folder_of(path_of(fd))) return 0;
  why = "the file's folder cannot be told (the file was moved or removed while it was opened)";
  return ESTALE;
}

int for_writing(const Place& at, int fd, struct stat& st, const std::string& shown, const DataLocks& lock_data,
                WriterLock& own, std::string& why, std::string& holder) {
  own.let_go_keeping();
  bool data_locked = false;
  Meeting how;
  how.create = true;
  // The data file's locks, once.
  how.lock_data = [&]() -> int {
    if (data_locked) return 0;
    if (int e = lock_data(holder)) return e;
    data_locked = true;
    return 0;
  };
  const std::string ways_out = "; the file is not written while it stands (its owner or root may remove it, or move "
                               "your file to a folder of yours)";
  for (int tries = 0; tries < 16; ++tries) {
    Journal j = judge(at.dir.fd, at.name, fd, st, how);
    std::string aside;
    bool rolled_back = false;
    switch (j.verdict) {
      case Verdict::absent:
        if (j.again) continue;
        if (j.err == EACCES || j.err == EPERM)
          why = "the folder " + vx::quoted_bytes(path_of(at.dir.fd)) +
                " may not be written by you, and a writer keeps the rollback journal of its write beside the data file (" +
                vx::quoted_bytes(at.name) + ")";
        else
          why = "the rollback journal " + vx::quoted_bytes(at.path) + " cannot be made: " + std::strerror(j.err);
        return j.err ? j.err : EIO;
      case Verdict::at_work:
        return EAGAIN;
      case Verdict::not_trusted:
        // One of the user's own that others could have written is never
        // applied, and the user may move it: it goes (emptied, without a
        // word) or is set aside. Anything else the user cannot mend.
        if (j.st.st_uid == ::geteuid() && j.fd.fd >= 0) {
          if (j.st.st_size == 0 && vx::at_name(at.dir.fd, at.name, j.st) && ::unlinkat(at.dir.fd, at.name.c_str(), 0) == 0)
            continue;
          aside = set_aside(at.dir.fd, at.name, j.fd.fd, false);
          if (!aside.empty()) {
            if (j.holds_something) tell(not_applied_line(at.path, shown, j.reason, path_of(at.dir.fd) + "/" + aside));
            continue;
          }
        }
        return refuse(at, j, ", and is never applied: " + j.reason + ways_out, why);
      case Verdict::unreadable:
        if (j.err != 0) {
          if (why.empty() && !j.reason.empty())
            why = "the rollback journal " + vx::quoted_bytes(at.path) + " cannot be used: " + j.reason;
          return j.err;
        }
        [[fallthrough]];
      case Verdict::does_not_fit:
        // The file's own journal, but it does not fit the file as it is now
        // (or is damaged): kept aside, and a journal made afresh.
        aside = set_aside(at.dir.fd, at.name, j.fd.fd, j.writable);
        if (aside.empty()) {
          int e = errno;
          return refuse(at, j, ", which is not applied (" + j.reason + "), and it cannot be set aside: " +
                                   std::strerror(e) + ways_out, why);
        }
        tell(not_applied_line(at.path, shown, j.reason, path_of(at.dir.fd) + "/" + aside));
        if (!j.writable) continue;
        break;  // copied aside and emptied in place: taken over
      case Verdict::hot:
        if (j.writable) {
          if (!undo(j.fd.fd, fd, j.rec)) {
            int e = errno ? errno : EIO;
            why = "the file could not be rolled back from its journal " + vx::quoted_bytes(at.path) + ": " +
                  std::strerror(e);
            return e;
          }
        } else if (!journal::roll_back(j.fd.fd, fd, j.rec)) {
          // It cannot be marked "rolling back" (the writer may not write
          // it): a roll-back cut short leaves the file in a state it still
          // fits, and the next writer applies it again in full.
          int e = errno ? errno : EIO;
          why = "the file could not be rolled back from its journal " + vx::quoted_bytes(at.path) + ": " + std::strerror(e);
          return e;
        }
        tell(rolled_back_line(shown));
        if (::fstat(fd, &st) != 0) return errno;
        rolled_back = true;
        break;
      case Verdict::empty:
        break;
    }
    // Nothing to apply now. One the writer may not write (made by an earlier
    // version, with no write bit for the file's other writers) goes, and is
    // made again; where the folder lets nobody but its owner remove it (a
    // sticky folder), the writer cannot use it.
    if (!j.writable) {
      if (vx::at_name(at.dir.fd, at.name, j.st) && ::unlinkat(at.dir.fd, at.name.c_str(), 0) == 0) continue;
      int e = errno;
      return refuse(at, j, std::string(rolled_back ? ", whose write was rolled back," : ", which holds nothing,") +
                               " may not be written by you (mode " + mode_text(j.st.st_mode) +
                               ") and cannot be removed: " + std::strerror(e) + "; its owner or root may remove it",
                    why);
    }
    if (j.st.st_size > 0 && !journal::clear(j.fd.fd)) {
      int e = errno;
      why = "the rollback journal " + vx::quoted_bytes(at.path) + " cannot be emptied: " + std::strerror(e);
      return e;
    }
    give_mode(j.fd.fd, fd, st);
    if (int e = old_journals_for_writing(fd, st, shown, why)) return e;
    own = WriterLock(j.fd.release());
    return 0;
  }
  why = "the rollback journal " + vx::quoted_bytes(at.path) + " kept changing while it was taken";
  return EAGAIN;
}

void WriterLock::release() {
  if (!held()) return;
  journal::Record rec;
  std::string why;
  if (journal::read_header(journal_.fd, rec, why) != 0)
    let_go_keeping();
  else
    let_go();
}

void WriterLock::let_go() {
  if (!held()) return;
  struct stat st;
  if (::fstat(journal_.fd, &st) == 0 && st.st_size > 0) journal::clear(journal_.fd);
  vx::Fd gone(journal_.release());
}

void WriterLock::let_go_keeping() { vx::Fd gone(journal_.release()); }

bool WriterLock::undo_own_write(int fd) {
  journal::Record rec;
  std::string why;
  errno = 0;
  if (!held() || journal::read(journal_.fd, rec, why) != 1) {
    if (errno == 0) errno = EIO;
    return false;
  }
  return undo(journal_.fd, fd, rec);
}

bool undo(int journal, int fd, journal::Record& rec) {
  errno = 0;
  if (!journal::mark_rolling_back(journal, rec) || !journal::roll_back(journal, fd, rec) || !journal::clear(journal)) {
    if (errno == 0) errno = EIO;
    return false;
  }
  return true;
}

ReadThrough for_reading(const char* name, int fd, const std::string& shown, struct stat& st,
                        const TakeLocks& take_locks) {
  ReadThrough view;
  Place at;
  std::string why;
  if (place_of(name, fd, st, at, why) == 0) {
    Meeting how;
    how.count_empty = false;  // most reads end here: a journal of length 0 holds nothing
    Journal j = judge(at.dir.fd, at.name, fd, st, how);
    switch (j.verdict) {
      case Verdict::not_trusted:
        if (j.holds_something) tell(passed_over_line(at.path, shown, j.reason), true);
        break;
      case Verdict::does_not_fit:
      case Verdict::unreadable:
        tell(passed_over_line(at.path, shown, j.reason), true);
        break;
      case Verdict::hot:
        reader_meets_hot(j, false, fd, shown, at.path, st, take_locks, view);
        break;
      case Verdict::empty:
        // Not of length 0 (a writer killed in its commit): held whole, it is
        // emptied, as a writer would.
        if (j.writable && j.st.st_size > 0) journal::clear(j.fd.fd);
        break;
      case Verdict::absent:
      case Verdict::at_work:
        break;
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
