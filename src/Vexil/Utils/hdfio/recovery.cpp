// The recovery policy of data-file opens (see recovery.hpp): one judgement
// of a journal met at a name (judge), and what each role does with each
// verdict (for_writing, for_reading; the journals of older builds in
// old_journals.cpp).
#include "recovery.hpp"

#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "access_list.hpp"
#include "recovery_judge.hpp"
#include "support/copies.hpp"
#include "support/entries.hpp"
#include "support/ownership.hpp"
#include "support/paths.hpp"

namespace h5::recovery {

namespace {

thread_local std::vector<std::string> g_notices;
// The journal of a write that did not finish that this thread's last read
// of a file passed over, and that file.
struct Unapplied {
  std::string journal;
  dev_t dev = 0;
  ino_t ino = 0;
};
thread_local Unapplied g_unapplied;
std::mutex g_told_lock;
std::set<std::string> g_told;

// Gives a journal of the writer's (or, the writer being root, any) the
// rights journal_rights says: its group where the writer may give it (and,
// the writer being root, its owner), then its access list, or its mode where
// a mode says it all (or no list can be given or seen here). The journal was
// made 0600, and a list replaces a list whole: it is never wider on the way
// than at the end. Whether the file's owner may write the journal afterwards.
bool give_mode(int j, int fd, const struct stat& data) {
  struct stat jst;
  if (::fstat(j, &jst) != 0) return false;
  const bool root = ::geteuid() == 0;
  Members members;
  // A journal given to another group is first closed to all but its owner:
  // its old rights never reach its new group. (Only where that group is
  // one it may be given: a journal in use is not closed at every write.)
  if (jst.st_gid != data.st_gid && (root || (jst.st_uid == ::geteuid() && members(::geteuid(), data.st_gid))) &&
      (jst.st_mode & 077) != 0 && ::fchmod(j, 0600) == 0)
    jst.st_mode &= ~static_cast<mode_t>(077);
  if (root && (jst.st_uid != data.st_uid || jst.st_gid != data.st_gid)) {
    if (::fchown(j, data.st_uid, data.st_gid) != 0 || ::fstat(j, &jst) != 0) return false;
  } else if (jst.st_uid == ::geteuid() && jst.st_gid != data.st_gid &&
             ::fchown(j, static_cast<uid_t>(-1), data.st_gid) == 0) {
    jst.st_gid = data.st_gid;
  }
  auto owner_may_write = [&]() {
    AccessList now;
    struct stat st;
    if (::fstat(j, &st) != 0 || !now.read(j)) return false;
    return may_write(st, now, members.asker(data.st_uid));
  };
  if (jst.st_uid != ::geteuid() && !root) return owner_may_write();  // another's: not the writer's to change
  Rights file;
  file.st = data;
  if (!file.acl.read(fd)) file.acl = AccessList();  // an unreadable list: the mode alone
  AccessList has;
  has.read(j);
  Rights want = journal_rights(file, jst.st_uid, jst.st_gid, has.kept(), members);
  if (!want.acl.empty()) {
    if (want.acl == has || want.acl.give_to(j)) return owner_may_write();
    want = journal_rights(file, jst.st_uid, jst.st_gid, false, members);  // no list can be given here
  }
  // The mode says it all: the list goes once the mode keeps everyone out
  // but the owner (while a list stands, the mode's group bits are its mask).
  const mode_t mode = want.st.st_mode & 07777;
  if (!has.empty()) {
    int r = ::fchmod(j, 0600);
    (void)r;
    AccessList::remove_from(j);
  }
  if ((jst.st_mode & 07777) != mode || !has.empty()) {
    int r = ::fchmod(j, mode);
    (void)r;
  }
  return owner_may_write();
}

// Copies what the journal `jfd` (`jst`) holds, up to what its header can
// claim and leaving its holes holes, into a new file `to` of the folder
// `dir`, synced. False with errno.
bool copy_out(int jfd, int dir, const std::string& to, const struct stat& jst) {
  vx::Fd out(::openat(dir, to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.fd < 0) return false;
  // A copy that cannot be made whole goes again, whatever failed: the next
  // set-aside takes the same name.
  struct stat ost;
  const bool have_stat = ::fstat(out.fd, &ost) == 0;
  auto failed = [&]() {
    int e = errno;
    if (have_stat) vx::unlink_if_at(dir, to, ost);
    errno = e;
    return false;
  };
  if (!have_stat) return failed();
  // The copy holds the file's old bytes: it gets the journal's group where
  // the writer may give it, and the journal's rights (its list's, or its
  // mode's), the group's only where the group is the journal's.
  if (ost.st_gid != jst.st_gid && ::fchown(out.fd, static_cast<uid_t>(-1), jst.st_gid) == 0) ost.st_gid = jst.st_gid;
  const bool same_group = ost.st_gid == jst.st_gid;
  AccessList rights;
  if (rights.read(jfd) && !rights.empty()) {
    if (!same_group) rights.clear_group_obj();
    if (!rights.give_to(out.fd) && ::fchmod(out.fd, jst.st_mode & (same_group ? 0640 : 0600)) != 0) return failed();
  } else if (::fchmod(out.fd, jst.st_mode & (same_group ? 0666 : 0606)) != 0) {
    return failed();
  }
  return vx::copy_sparse(jfd, out.fd, journal::claimed_end(jfd)) || failed();
}

// Takes the flock of the journal `j` without waiting, whole where `whole`,
// else shared. Where locks are record locks underneath (NFS) a whole lock
// needs a descriptor open for writing: on one open for reading only, the
// shared lock, which a writer's whole lock refuses all the same, stands in.
// This is the only place that meets a file system without flock.
vx::Flock hold_journal(int j, bool whole) {
  vx::Flock got = vx::try_flock(j, whole ? LOCK_EX : LOCK_SH);
  if (got == vx::Flock::failed && errno == EBADF && whole) got = vx::try_flock(j, LOCK_SH);
  return got;
}

// The judgement of `j` ends: `what` cannot be read (errno says why).
Journal cannot_read(Journal& j, const char* what) {
  j.err = errno;
  j.reason = std::string(what) + " cannot be read: " + std::strerror(errno);
  j.verdict = Verdict::unreadable;
  return std::move(j);
}

// The refusal of a writer that meets a journal it may not use.
int refuse(const Place& at, const Journal& j, const std::string& what, std::string& why) {
  why = "the rollback journal " + vx::quoted_bytes(at.path) + " of " + vx::user_text(j.st.st_uid) +
        " stands beside the file" + what;
  return EACCES;
}

// Where the two files of `s` lie now, for the commands named to the user.
void locate(Sides& s, int dir, const std::string& name, int fd) {
  if (!s.journal_path.empty()) return;
  const std::string folder = path_of(dir);
  s.journal_path = folder + "/" + name;
  s.file_path = path_of(fd);
  if (::fstat(dir, &s.folder) != 0) s.folder = {};
  if (!s.folder_acl.read_path(folder)) s.folder_acl = AccessList();
}

// The ways out beside a journal of another's that the user may not read:
// its owner gives it the file's rights again.
std::string ways_to_read(const Place& at, Journal& j, int fd, const struct stat& st) {
  if ((j.err != EACCES && j.err != EPERM) || !S_ISREG(j.st.st_mode) || j.st.st_uid == ::geteuid()) return {};
  j.sides.journal.st = j.st;
  j.sides.file.st = st;
  j.sides.file_listed = j.sides.file.acl.read(fd);
  locate(j.sides, at.dir.fd, at.name, fd);
  // Its list as it really is, read by its name: no way is judged on a list
  // that was never read.
  j.sides.journal_listed = j.sides.journal.acl.read_path(j.sides.journal_path);
  Members members;
  return ways_to_use(j.sides, members, j.st.st_size == 0);  // one of length 0 holds nothing
}

}  // namespace

void tell(const std::string& line, bool once) {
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

Journal judge(int dir, const std::string& name, int fd, struct stat& st, const Meeting& how) {
  Journal j;
  bool made = false;  // by this open, just now
  const int flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  // Judged before it is opened: an open of anything but a regular file may
  // act (a device) or hang.
  if (::fstatat(dir, name.c_str(), &j.st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return cannot_read(j, "it");
    if (!how.create) return j;
    j.fd.fd = ::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | flags, 0600);
    if (j.fd.fd < 0) {
      j.err = errno;
      if (errno == EEXIST) j.verdict = Verdict::changed;
      return j;
    }
    made = true;
  } else if (!S_ISREG(j.st.st_mode)) {
    j.verdict = Verdict::not_trusted;
    j.reason = S_ISLNK(j.st.st_mode) ? "it is a link" : "it is not a regular file";
    j.distrust.kind = Distrust::not_regular;
    j.distrust.why = j.reason;
    j.sides.journal.st = j.st;
    j.sides.file.st = st;
    locate(j.sides, dir, name, fd);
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
      const bool went = errno == ENOENT || errno == ELOOP || errno == ENXIO;
      if (went) {
        j.verdict = Verdict::changed;
        return j;
      }
      return cannot_read(j, "it");
    }
  }
  if (::fstat(j.fd.fd, &j.st) != 0) return cannot_read(j, "it");
  const int mode = ::fcntl(j.fd.fd, F_GETFL);
  const bool read_write = mode >= 0 && (mode & O_ACCMODE) == O_RDWR;
  Sides& sides = j.sides;
  sides.file.st = st;
  sides.file_listed = sides.file.acl.read(fd);
  sides.journal.st = j.st;
  sides.journal_listed = sides.journal.acl.read(j.fd.fd);
  Members members;
  j.distrust = distrust(sides, members, ::geteuid());
  j.reason = j.distrust.why;
  const bool trusted = j.distrust.kind == Distrust::none;
  // One that may not be trusted is judged by its header and size alone,
  // and never read through, whatever it claims to hold.
  auto not_trusted = [&j]() -> Journal {
    j.holds_something = j.st.st_size > 0 && journal::header_state(j.fd.fd) != 0;
    j.verdict = Verdict::not_trusted;
    return std::move(j);
  };
  if (!trusted) {
    locate(sides, dir, name, fd);
    // A writer may set one of its own aside: only once it holds it, and the
    // data file, as any journal it moves (a writer at work may hold it).
    if (!(how.create && read_write && j.st.st_uid == ::geteuid())) return not_trusted();
  }
  const vx::Flock held = hold_journal(j.fd.fd, read_write);
  if (held == vx::Flock::busy) {
    j.verdict = Verdict::at_work;
    return j;
  }
  if (held == vx::Flock::failed) {
    j.err = errno;
    j.reason = std::string("whether a writer is at work on it cannot be told: ") + std::strerror(errno);
    j.verdict = Verdict::unreadable;
    return j;
  }
  j.idle_known = held == vx::Flock::held;
  j.writable = read_write;
  // Held. A journal set aside or removed meanwhile is not the one at the name.
  if (!vx::at_name(dir, name, j.st)) {
    j.verdict = Verdict::changed;
    return j;
  }
  if (how.lock_data) {
    if (int e = how.lock_data()) {
      // One this open made goes again: it has none of the file's rights yet
      // (only its owner may open it), and would keep the file's other
      // writers out.
      if (made) vx::unlink_if_at(dir, name, j.st);
      j.err = e;
      j.reason.clear();
      j.verdict = Verdict::unreadable;
      return j;
    }
    if (::fstat(fd, &st) != 0) return cannot_read(j, "the file");
  }
  if (::fstat(j.fd.fd, &j.st) != 0) return cannot_read(j, "it");
  if (!trusted) return not_trusted();  // held now: as it stands once held
  int state = journal::read_header(j.fd.fd, static_cast<std::uint64_t>(st.st_size), j.rec, j.reason);
  if (state == 0) {
    j.verdict = Verdict::empty;
    return j;
  }
  if (state == -2) return cannot_read(j, "it");
  // One that claims more than a write of the file as it is can leave does
  // not fit it: judged by its header alone, its body never read.
  if (state == -3) {
    j.verdict = Verdict::does_not_fit;
    return j;
  }
  if (state < 0) {
    j.verdict = Verdict::damaged;
    return j;
  }
  // Its length first, then its body: nothing is hashed of a journal that
  // cannot fit the file.
  j.reason = journal::length_misfit(static_cast<std::uint64_t>(st.st_size), j.rec);
  if (j.reason.empty() && !journal::read_body(j.fd.fd, j.rec, j.reason)) {
    if (errno != 0) {
      j.err = errno;
      j.verdict = Verdict::unreadable;
      return j;
    }
    j.verdict = Verdict::damaged;
    return j;
  }
  if (j.reason.empty()) j.reason = journal::mismatch(j.fd.fd, fd, st, j.rec, how.by_device);
  j.verdict = j.reason.empty() ? Verdict::hot : Verdict::does_not_fit;
  return j;
}

SetAside set_aside(int dir, const std::string& name, int jfd, bool may_copy) {
  struct stat jst;
  if (::fstat(jfd, &jst) != 0) return {};
  for (int n = 1; n < 100; ++n) {
    std::string aside = name + ".unmatched" + (n > 1 ? "-" + std::to_string(n) : std::string());
    if (vx::rename_if_at(dir, name, jst, aside)) return {aside, false};
    if (errno == EEXIST) continue;
    if (errno == ESTALE) return {};
    if ((errno != EPERM && errno != EACCES) || !may_copy) return {};
    if (copy_out(jfd, dir, aside, jst)) {
      // Emptied only where it still stands at the name: one that went
      // meanwhile is not the writer's to take over.
      if (!vx::at_name(dir, name, jst)) {
        errno = ESTALE;
        return {};
      }
      if (!journal::clear(jfd)) return {};
      return {aside, true};
    }
    if (errno != EEXIST) return {};
  }
  errno = EEXIST;
  return {};
}

bool reader_meets_hot(Journal& j, bool by_device, int fd, const std::string& shown, const std::string& path,
                      struct stat& st, const TakeLocks& take_locks, ReadThrough& view) {
  if (j.writable) {
    vx::Fd rw(vx::reopen(fd, O_RDWR | O_NONBLOCK, st));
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

namespace {

// Takes the journal `j` of the data file `fd` (`st`), which holds nothing
// to apply now, as the writer's own lock `own`: 0, or an error number with
// `why` set; nothing where it is no longer the one at the name (then the
// name is judged again).
std::optional<int> take_over(const Place& at, Journal& j, int fd, struct stat& st, const std::string& shown,
                             bool rolled_back, WriterLock& own, std::string& why) {
  if (!vx::at_name(at.dir.fd, at.name, j.st)) return std::nullopt;
  // One the writer may not write (made by an earlier version, or narrowed
  // with its folder, with no write bit for the file's other writers) goes,
  // and is made again; where the folder does not let the writer remove it,
  // the writer cannot use it, and says who can make it usable.
  if (!j.writable) {
    if (vx::unlink_if_at(at.dir.fd, at.name, j.st) || errno == ESTALE) return std::nullopt;
    int e = errno;
    locate(j.sides, at.dir.fd, at.name, fd);
    Members members;
    // One whose write was rolled back still holds it: only one of length 0
    // holds nothing that its removal could take.
    const std::string ways = ways_to_use(j.sides, members, j.st.st_size == 0);
    return refuse(at, j, std::string(rolled_back ? ", whose write was rolled back," : ", which holds nothing,") +
                             " may not be written by you (mode " + mode_text(j.st.st_mode) +
                             ") and cannot be removed: " + std::strerror(e) +
                             (ways.empty() ? "" : "; to write the file: " + ways),
                  why);
  }
  struct stat now;
  if (::fstat(j.fd.fd, &now) != 0 || (now.st_size > 0 && !journal::clear(j.fd.fd))) {
    int e = errno;
    why = "the rollback journal " + vx::quoted_bytes(at.path) + " cannot be emptied: " + std::strerror(e);
    return e;
  }
  const bool owner_may_use = give_mode(j.fd.fd, fd, st);
  if (int e = old_journals_for_writing(fd, st, shown, why)) return e;
  // A journal the file's owner could not write (no access lists here to
  // name them in) goes once it holds nothing.
  own = owner_may_use ? WriterLock(j.fd.release()) : WriterLock(j.fd.release(), at.dir.fd, at.name);
  return 0;
}

// What a writer does with a journal it may not trust: one that holds a
// write is never applied, nor set aside (a write over the file would make
// the killed write's half of it permanent): the writer refuses, naming the
// ways out. One of the user's own that holds nothing goes (one of length 0,
// without a word) or is set aside, with a line. Another's of length 0 (a
// frozen file's colleague's) goes too where the folder lets the writer remove
// it, once held whole (no writer at work on it) and found empty still: the
// write makes its own, with the file's rights. Anything else the user cannot
// mend. Nothing where the name is to be judged again.
std::optional<int> writer_meets_untrusted(const Place& at, Journal& j, int fd, const std::string& shown,
                                          std::string& why) {
  Members members;
  if (j.holds_something && S_ISREG(j.st.st_mode)) {
    const std::string ways = ways_out(j.sides, j.distrust, true, members);
    return refuse(at, j, ", holds a write that did not finish, and is never applied: " + j.reason +
                             "; the file is not written while it stands, so that the write can still be rolled "
                             "back" + (ways.empty() ? "" : "; " + ways),
                  why);
  }
  if (j.st.st_uid == ::geteuid() && j.writable) {
    if (j.st.st_size == 0 && vx::unlink_if_at(at.dir.fd, at.name, j.st)) return std::nullopt;
    SetAside aside = set_aside(at.dir.fd, at.name, j.fd.fd, false);
    if (!aside.name.empty()) {
      tell(not_applied_line(at.path, shown, j.reason, path_of(at.dir.fd) + "/" + aside.name));
      return std::nullopt;
    }
  } else if (j.fd.fd >= 0 && S_ISREG(j.st.st_mode) && j.st.st_size == 0 &&
             vx::try_flock(j.fd.fd, LOCK_EX) == vx::Flock::held) {
    struct stat now;
    if (::fstat(j.fd.fd, &now) == 0 && now.st_size == 0 && vx::unlink_if_at(at.dir.fd, at.name, now))
      return std::nullopt;
  }
  locate(j.sides, at.dir.fd, at.name, fd);
  const std::string ways = ways_out(j.sides, j.distrust, false, members);
  return refuse(at, j, ", and is never applied: " + j.reason + (ways.empty() ? "" : "; " + ways), why);
}

}  // namespace

int for_writing(const Place& at, int fd, struct stat& st, const std::string& shown, const DataLocks& lock_data,
                WriterLock& own, std::string& why, std::string& holder) {
  g_unapplied = {};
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
  bool mended = false;
  for (int tries = 0; tries < 16; ++tries) {
    Journal j = judge(at.dir.fd, at.name, fd, st, how);
    // A journal of the user's own that the user may not write (narrowed
    // with its folder, chmod -R a-w) is the user's to mend: its owner may
    // change its mode whatever it is, and the write gives it the file's
    // rights again.
    if (j.fd.fd >= 0 && !j.writable && !mended && S_ISREG(j.st.st_mode) && j.st.st_uid == ::geteuid() &&
        j.verdict != Verdict::at_work && j.verdict != Verdict::changed) {
      mended = true;
      if (::fchmod(j.fd.fd, (j.st.st_mode & 07777) | 0600) == 0) continue;
    }
    switch (j.verdict) {
      case Verdict::changed:
        continue;
      case Verdict::absent:
        if (j.err == EACCES || j.err == EPERM)
          why = "the folder " + vx::quoted_bytes(path_of(at.dir.fd)) +
                " may not be written by you, and a writer keeps the rollback journal of its write beside the data file (" +
                vx::quoted_bytes(at.name) + ")";
        else
          why = "the rollback journal " + vx::quoted_bytes(at.path) + " cannot be made: " + std::strerror(j.err);
        return j.err ? j.err : EIO;
      case Verdict::at_work:
        return EAGAIN;
      case Verdict::unreadable:
        if (why.empty() && !j.reason.empty()) {
          why = "the rollback journal " + vx::quoted_bytes(at.path) + " cannot be used: " + j.reason;
          const std::string ways = ways_to_read(at, j, fd, st);
          if (!ways.empty()) why += "; to write the file: " + ways;
        }
        return j.err ? j.err : EIO;
      case Verdict::not_trusted:
        if (auto done = writer_meets_untrusted(at, j, fd, shown, why)) return *done;
        continue;
      case Verdict::damaged:
      case Verdict::does_not_fit: {
        // The file's own journal, but it does not fit the file as it is now
        // (or is damaged): kept whole aside, and a journal at the name for
        // the write.
        SetAside aside = set_aside(at.dir.fd, at.name, j.fd.fd, j.writable);
        if (aside.name.empty()) {
          if (errno == ESTALE) continue;
          int e = errno;
          locate(j.sides, at.dir.fd, at.name, fd);
          Members members;
          const std::string ways = ways_to_set_aside(j.sides, members);
          return refuse(at, j, ", which is not applied (" + j.reason + "), and it cannot be set aside: " +
                                   std::strerror(e) + "; the file reads as it is with or without it" +
                                   (ways.empty() ? "" : "; to write the file: " + ways), why);
        }
        tell(not_applied_line(at.path, shown, j.reason, path_of(at.dir.fd) + "/" + aside.name));
        if (!aside.copied) continue;  // renamed: a new one is made at the name
        if (auto done = take_over(at, j, fd, st, shown, false, own, why)) return *done;  // copied out and emptied in place
        continue;
      }
      case Verdict::hot: {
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
        if (auto done = take_over(at, j, fd, st, shown, true, own, why)) return *done;
        continue;
      }
      case Verdict::empty:
        if (auto done = take_over(at, j, fd, st, shown, false, own, why)) return *done;
        continue;
    }
  }
  why = "the rollback journal " + vx::quoted_bytes(at.path) + " kept changing while it was taken";
  return EAGAIN;
}

WriterLock::WriterLock(int journal, int dir, std::string name)
    : journal_(journal), dir_(::fcntl(dir, F_DUPFD_CLOEXEC, 0)), name_(std::move(name)) {}

WriterLock& WriterLock::operator=(WriterLock&& o) noexcept {
  if (this != &o) {
    release();
    journal_ = std::move(o.journal_);
    dir_ = std::move(o.dir_);
    name_ = std::move(o.name_);
  }
  return *this;
}

void WriterLock::release() {
  if (!held()) return;
  if (journal::header_state(journal_.fd) != 0)
    let_go_keeping();
  else
    let_go();
}

void WriterLock::let_go() {
  if (!held()) return;
  struct stat st;
  if (::fstat(journal_.fd, &st) == 0) {
    if (st.st_size > 0) journal::clear(journal_.fd);
    // Removed while still held: no writer can be at work on it.
    if (dir_.fd >= 0) vx::unlink_if_at(dir_.fd, name_, st);
  }
  let_go_keeping();
}

void WriterLock::let_go_keeping() {
  vx::Fd gone(journal_.release());
  vx::Fd dir(dir_.release());
  name_.clear();
}

bool WriterLock::undo_own_write(int fd) {
  journal::Record rec;
  std::string why;
  struct stat st;
  errno = 0;
  if (!held() || ::fstat(fd, &st) != 0 ||
      journal::read(journal_.fd, static_cast<std::uint64_t>(st.st_size), rec, why) != 1) {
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
  g_unapplied = {};
  if (place_of(name, fd, st, at, why) == 0) {
    Meeting how;
    how.count_empty = false;  // most reads end here: a journal of length 0 holds nothing
    Journal j = judge(at.dir.fd, at.name, fd, st, how);
    switch (j.verdict) {
      case Verdict::not_trusted:
        if (j.holds_something) {
          // A link, or anything but a regular file, holds no write of ours.
          const bool holds_write = S_ISREG(j.st.st_mode);
          Members members;
          const std::string ways = ways_out(j.sides, j.distrust, holds_write, members);
          tell(passed_over_line(at.path, shown, j.reason + (ways.empty() ? "" : "; " + ways)), true);
          if (holds_write) g_unapplied = {at.path, st.st_dev, st.st_ino};
        }
        break;
      case Verdict::does_not_fit:
      case Verdict::damaged:
      case Verdict::unreadable: {
        const std::string ways = ways_to_read(at, j, fd, st);
        tell(passed_over_line(at.path, shown, j.reason + (ways.empty() ? "" : "; to read it: " + ways)), true);
        break;
      }
      case Verdict::hot:
        reader_meets_hot(j, false, fd, shown, at.path, st, take_locks, view);
        break;
      case Verdict::empty:
        // Not of length 0 (a writer killed as it emptied it): held whole by
        // an flock, so that no writer is at work on it, it is emptied, as a
        // writer would.
        if (j.writable && j.idle_known && j.st.st_size > 0) journal::clear(j.fd.fd);
        break;
      case Verdict::absent:
      case Verdict::changed:
      case Verdict::at_work:
        break;
    }
  }
  if (!view.active) old_journals_for_reading(fd, shown, st, take_locks, view);
  return view;
}

std::string unapplied_write_beside(const std::string& path) {
  struct stat st;
  if (!path.empty() &&
      (::stat(path.c_str(), &st) != 0 || st.st_dev != g_unapplied.dev || st.st_ino != g_unapplied.ino))
    return {};
  return g_unapplied.journal;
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
