#include "run_folder.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "support/console.hpp"
#include "support/entries.hpp"
#include "support/errors.hpp"
#include "support/fd.hpp"
#include "support/holds.hpp"
#include "support/hosttext.hpp"
#include "support/ownership.hpp"
#include "support/paths.hpp"

namespace sweepcore::root {

namespace {

const char* const kDataName = "DATA.hdf5";
const char* const kAttr = "__run_folder__";
const char* const kCapsule = "vexil.run_folder";
const std::string kAway = ": this run goes to a new folder";
const int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

using vx::Fd;
using vx::quoted_bytes;
using vx::raise_errno;

// ---- holds ----------------------------------------------------------------
//
// A run folder is held through a lock file of its own in the user's private
// folder of locks (support/holds.hpp): a lock on the run folder itself, or on
// anything in it, could be taken by any user who may read it.

// Raises the error of a folder of locks that cannot be used.
[[noreturn]] void refuse_holds(int err, const std::string& why) {
  if (err == EACCES) vx::raise(PyExc_PermissionError, why);
  // OSError(err, why): the subclass for the error number, such as FileNotFoundError.
  py::object error = py::reinterpret_borrow<py::object>(PyExc_OSError)(err, why);
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
  throw py::error_already_set();
}

// The folder of run holds, and the folder of data-file locks, open. A hold
// is taken in both: the first is where XDG_CACHE_HOME puts it, the second
// the same for every process of the user whatever its environment, so that
// two runs started with different environments never share a folder.
struct Holds {
  std::string path, fixed_path;
  Fd dir, fixed;
  Holds() {
    int err = 0;
    std::string why;
    dir.fd = vx::holds::open_folder(path, err, why);
    if (dir.fd < 0) refuse_holds(err, why);
    fixed.fd = vx::holds::open_lock_folder(fixed_path, err, why);
    if (fixed.fd < 0) refuse_holds(err, why);
  }
};

// One lock `name` of the folder of locks `folder` (at `folder_path`) taken
// for a hold: the descriptor, or -1 when another run holds it (`holder` set
// where the system tells).
int take_hold_lock(int folder, const std::string& folder_path, const std::string& name, pid_t* holder) {
  const std::string lock_path = folder_path + "/" + name;
  int lock = vx::holds::take_lock(folder, name);
  if (lock < 0 && errno == EWOULDBLOCK) {
    if (holder) *holder = vx::holds::holder_of(folder, name);
    return -1;
  }
  if (lock < 0 && errno == EPERM)
    vx::raise(PyExc_PermissionError, "the run hold " + quoted_bytes(lock_path) + " is not a regular file of your own");
  if (lock < 0) raise_errno(errno, lock_path);
  return lock;
}

// Take the hold of the folder that hold.dir is open on (the lock descriptors
// go to hold.lock and hold.fixed_lock). False when another run holds it;
// then `holder` is the process that holds it, or 0 where the system does
// not tell.
bool take_hold(const Holds& holds, RunFolder& hold, const std::string& folder_path, pid_t* holder = nullptr) {
  struct stat st;
  if (::fstat(hold.dir, &st) != 0) raise_errno(errno, folder_path);
  int lock = take_hold_lock(holds.dir.fd, holds.path, vx::holds::lock_name("", st.st_dev, st.st_ino), holder);
  if (lock < 0) return false;
  int fixed = -1;
  try {
    fixed = take_hold_lock(holds.fixed.fd, holds.fixed_path, vx::holds::lock_name("run-", st.st_dev, st.st_ino), holder);
  } catch (...) {
    vx::holds::let_go(lock);
    throw;
  }
  if (fixed < 0) {
    vx::holds::let_go(lock);
    return false;
  }
  hold.lock = lock;
  hold.fixed_lock = fixed;
  return true;
}

// What holds a folder whose hold was refused: "process 1234", "this process
// (1234)", or "another process".
std::string held_by(pid_t holder) {
  if (holder == ::getpid()) return "this process (" + std::to_string(holder) + "), by a root that runs or prepared a run there";
  if (holder > 0) return "process " + std::to_string(holder);
  return "another process";
}

// Why the user may not write `what` (an open descriptor `fd`) as the kernel
// judges it, given the error `err` of that judgement: its mode where the
// permissions refuse, else the system's own words (a read-only file system,
// an immutable file).
std::string read_only_why(int fd, int err, const std::string& what) {
  std::string why = what + " is read-only to you (";
  struct stat st;
  if (err == EACCES && ::fstat(fd, &st) == 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return why + "mode " + mode + ")";
  }
  return why + std::strerror(err) + ")";
}

// Whether `err` (of an open for writing, or of an access check) says that the
// user may not write, rather than that something failed.
bool refuses_writing(int err) { return err == EACCES || err == EPERM || err == EROFS; }

// The data file of a held folder: opened without following a link and
// checked on its descriptor. Returns false (with `away` set) when it may not
// be used. A folder without one keeps `data` at -1: the run's first write
// makes it (RunFolder::data_path). A file the user may not write is opened
// for reading (the append test still reads it), and `frozen` says why.
bool open_data(RunFolder& hold, py::handle entry, std::string& away, std::string& frozen) {
  std::string df = vx::path_bytes(global("cm").attr("os_slash")(entry)) + kDataName;
  const std::string what = "the data file " + quoted_bytes(df) + " of the latest run folder";
  struct stat st;
  if (::fstatat(hold.dir, kDataName, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) raise_errno(errno, df);
    return true;
  }
  if (S_ISLNK(st.st_mode)) {
    away = what + " is a link of " + vx::user_text(st.st_uid) + ", not a file";
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    away = what + " is not a regular file (it belongs to " + vx::user_text(st.st_uid) + ")";
    return false;
  }
  int fd = ::openat(hold.dir, kDataName, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  const int denied = fd < 0 && refuses_writing(errno) ? errno : 0;
  if (denied) fd = ::openat(hold.dir, kDataName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0 && (errno == ELOOP || errno == ENOENT)) {
    away = what + " changed while it was opened";
    return false;
  }
  if (fd < 0) raise_errno(errno, df);
  hold.data = fd;
  if (::fstat(fd, &st) != 0) raise_errno(errno, df);
  away = S_ISREG(st.st_mode) ? vx::not_yours(st, what) : what + " changed while it was opened";
  if (denied) frozen = read_only_why(fd, denied, what);
  return away.empty();
}

// Why the user may not add, replace or remove entries of the held folder
// (the data file's journal, a covering file, settings copies), as the kernel
// judges it on the folder's own descriptor; empty where they may.
std::string folder_read_only(const RunFolder& hold, const std::string& label, const std::string& path) {
  const std::string self = "/proc/self/fd/" + std::to_string(hold.dir);
  if (::faccessat(AT_FDCWD, self.c_str(), W_OK | X_OK, AT_EACCESS) == 0) return {};
  const int err = errno;
  if (!refuses_writing(err)) raise_errno(err, path);
  return read_only_why(hold.dir, err, label);
}

// The folder `path` (bytes) on the way to `label`, walked by `walk`; -1 with
// `away` set where a folder or link on the way may not be used, or where a
// link's folder is missing (`depth` > 0: what the link leads to).
int open_above(vx::FolderWalk& walk, const std::string& path, int at, const std::string& at_path,
               const std::string& label, int depth, std::string& away) {
  walk.judge = true;
  walk.name_of = [&](const std::string& folder, bool last) {
    return "the folder " + quoted_bytes(folder) + (last ? " that holds " : " above ") + label;
  };
  int fd = walk.open(path, at, at_path);
  if (fd >= 0) return fd;
  if (!walk.why.empty())
    away = walk.why;
  else if (depth > 0 && (walk.err == ENOENT || walk.err == ENOTDIR))
    away = label + " leads to nothing";
  else
    raise_errno(walk.err, walk.where);
  return -1;
}

// The latest run folder, the entry `name` of the folder `parent` (reached
// through folders that nobody else can rename entries of), held; or nullptr
// with `away` set. `shown_as` is the folder as SAVE_PATH names it; `depth`
// counts the user's own links followed to it.
std::unique_ptr<RunFolder> hold_in(int parent, const std::string& parent_path, const std::string& name,
                                   py::handle shown_as, const std::string& label, int depth,
                                   std::string& away) {
  const std::string path = parent_path == "/" ? "/" + name : parent_path + "/" + name;
  struct stat st;
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) raise_errno(errno, path);
    away = label + (depth > 0 ? " leads to nothing" : " changed while it was opened");
    return nullptr;
  }
  if (S_ISLNK(st.st_mode)) {
    away = vx::not_yours(st, label);
    if (!away.empty()) return nullptr;
    std::string target;
    if (depth > 0 || !vx::read_link_at(parent, name.c_str(), st, target)) {
      away = label + " changed while it was opened";
      return nullptr;
    }
    // The user's own link: the folder it leads to, held the same way, its
    // folders walked from the one that holds the link.
    std::string to = vx::without_trailing_slash(target);
    const std::string to_path = to[0] == '/' ? to : parent_path + "/" + to;
    auto [to_parent, to_name] = vx::split_path(to);
    const std::string linked = label + " (a link to " + quoted_bytes(to_path) + ")";
    if (to_name.empty() || to_name == "." || to_name == "..") {
      away = linked + " leads to nothing";
      return nullptr;
    }
    vx::FolderWalk walk;
    Fd above(open_above(walk, to.find('/') == std::string::npos ? "." : to_parent, parent, parent_path, linked, 1, away));
    if (above.fd < 0) return nullptr;
    return hold_in(above.fd, vx::split_path(to_path).first, to_name, shown_as, linked, depth + 1, away);
  }
  auto hold = std::make_unique<RunFolder>();
  hold->dir = ::openat(parent, name.c_str(), kDirFlags);
  if (hold->dir < 0) {
    int err = errno;
    if (err == ENOTDIR && !S_ISDIR(st.st_mode)) {
      away = label + " is not a folder";
      return nullptr;
    }
    if (err != ELOOP && err != ENOENT && err != ENOTDIR) raise_errno(err, path);
    away = label + " changed while it was opened";
    return nullptr;
  }
  if (::fstat(hold->dir, &st) != 0) raise_errno(errno, path);
  away = vx::not_yours(st, label);
  if (!away.empty()) return nullptr;
  pid_t holder = 0;
  if (!take_hold(Holds(), *hold, path, &holder)) {
    away = label + " is held by " + held_by(holder);
    return nullptr;
  }
  std::string frozen;
  if (!open_data(*hold, shown_as, away, frozen)) return nullptr;
  // A run the user may not write (frozen, on a read-only disk) is neither
  // appended to nor covered. The folder is told before its file.
  away = folder_read_only(*hold, label, path);
  if (away.empty()) away = frozen;
  if (!away.empty()) return nullptr;
  hold->folder = py::reinterpret_borrow<py::object>(shown_as);
  return hold;
}

void free_capsule(PyObject* capsule) {
  delete static_cast<RunFolder*>(PyCapsule_GetPointer(capsule, kCapsule));
}

}  // namespace

RunFolder::~RunFolder() {
  if (data >= 0) ::close(data);
  if (dir >= 0) ::close(dir);
  if (parent >= 0) ::close(parent);
  vx::holds::let_go(fixed_lock);
  vx::holds::let_go(lock);  // frees the hold
}

py::str RunFolder::data_path() const {
  if (data >= 0) return py::str("/proc/self/fd/" + std::to_string(data));
  return create_path();
}

py::str RunFolder::create_path() const { return py::str("/proc/self/fd/" + std::to_string(dir) + "/" + kDataName); }

void RunFolder::adopt_data() {
  const std::string path = vx::path_bytes(global("cm").attr("os_slash")(folder)) + kDataName;
  Fd fd(::openat(dir, kDataName, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.fd < 0) raise_errno(errno, path);
  struct stat st;
  if (::fstat(fd.fd, &st) != 0) raise_errno(errno, path);
  std::string wrong = S_ISREG(st.st_mode) ? vx::not_yours(st, "the data file " + quoted_bytes(path))
                                          : "the data file " + quoted_bytes(path) + " is not a regular file";
  if (!wrong.empty()) vx::raise(PyExc_PermissionError, wrong);
  if (data >= 0) ::close(data);
  data = fd.release();
}

std::unique_ptr<RunFolder> hold_latest(py::handle entry, std::string& away) {
  std::string path = vx::path_bytes(global("cm").attr("os_noslash")(entry));
  auto [parent_path, name] = vx::split_path(path);
  const std::string label = "the latest run folder " + vx::quoted_text(entry);
  vx::FolderWalk walk;
  Fd parent(open_above(walk, parent_path, AT_FDCWD, "", label, 0, away));
  if (parent.fd < 0) return nullptr;
  return hold_in(parent.fd, parent_path, name, entry, label, 0, away);
}

std::unique_ptr<RunFolder> hold_new(py::handle save_path, py::handle first, const std::string& away) {
  const Holds holds;  // before any folder is made
  py::object candidate = py::reinterpret_borrow<py::object>(first);
  for (int tries = 0;; ++tries) {
    std::string path = vx::path_bytes(global("cm").attr("os_noslash")(candidate));
    auto [parent_path, name] = vx::split_path(path);
    // The folders on the way, made where missing; a link of another user's
    // is not followed.
    vx::FolderWalk walk;
    walk.make = true;
    walk.name_of = [&](const std::string& folder, bool) {
      return "the folder " + quoted_bytes(folder) + " on the way to the run folder " + vx::quoted_text(candidate);
    };
    Fd parent(walk.open(parent_path));
    if (parent.fd < 0) {
      if (!away.empty()) vx::print_line(away);
      if (!walk.why.empty()) vx::raise(PyExc_PermissionError, walk.why + ": no run folder is made through it");
      raise_errno(walk.err, walk.where);
    }
    bool taken = false;
    if (::mkdirat(parent.fd, name.c_str(), 0777) != 0) {
      if (errno != EEXIST || tries >= 1000) raise_errno(errno, path);
      taken = true;
    }
    if (!taken) {
      auto hold = std::make_unique<RunFolder>();
      hold->dir = ::openat(parent.fd, name.c_str(), kDirFlags);
      struct stat st;
      // Taken meanwhile: by another user where they can rename entries, or
      // by a run that saw it as the latest folder before this one held it.
      taken = hold->dir < 0 || ::fstat(hold->dir, &st) != 0 || st.st_uid != ::geteuid() || !take_hold(holds, *hold, path);
      if (!taken) {
        hold->folder = candidate;
        hold->made = true;
        hold->parent = parent.release();
        hold->name = name;
        if (!away.empty()) vx::print_line(away + kAway + " " + vx::quoted_text(candidate));
        return hold;
      }
      if (tries >= 1000) raise_errno(EEXIST, path);
    }
    candidate = py::tuple(global("hdfio").attr("dir_choices")(save_path))[1];
  }
}

RunFolder* run_folder(py::handle self) {
  py::object held = py::getattr(self, kAttr, py::none());
  if (!PyCapsule_IsValid(held.ptr(), kCapsule)) return nullptr;
  return static_cast<RunFolder*>(PyCapsule_GetPointer(held.ptr(), kCapsule));
}

RunFolder& keep_run_folder(py::handle self, std::unique_ptr<RunFolder> hold) {
  release_run_folder(self);
  PyObject* capsule = PyCapsule_New(hold.get(), kCapsule, free_capsule);
  if (!capsule) throw py::error_already_set();
  RunFolder& kept = *hold.release();
  py::setattr(self, kAttr, py::reinterpret_steal<py::object>(capsule));
  return kept;
}

void release_run_folder(py::handle self) {
  if (run_folder(self)) py::setattr(self, kAttr, py::none());
}

py::object writer_path(py::handle self) {
  py::object df = self.attr("DATA_FILE");
  RunFolder* hold = run_folder(self);
  struct stat st;
  if (hold && hold->data >= 0 && df.equal(hold->data_file) && ::fstat(hold->data, &st) == 0 && st.st_nlink > 0)
    return hold->data_path();
  return df;
}

bool written_file_removed(py::handle self, py::handle used) {
  RunFolder* hold = run_folder(self);
  struct stat st;
  return hold && hold->data >= 0 && py::reinterpret_borrow<py::object>(used).equal(hold->data_path()) &&
         ::fstat(hold->data, &st) == 0 && st.st_nlink == 0;
}

void name_data_file(py::error_already_set& e, py::handle used, py::handle shown) {
  if (!PyUnicode_Check(used.ptr()) || used.equal(shown)) return;
  // An exception that will not take its new text keeps the old one.
  try {
    py::module_ re = py::module_::import("re");
    // "/proc/self/fd/5" in a text, but not as the start of "/proc/self/fd/51".
    py::object pattern = re.attr("compile")(re.attr("escape")(used) + py::str("(?![0-9])"));
    // In a text as hdfio quotes a name: what UTF-8 cannot encode shows as U+FFFD.
    py::object name = vx::shown_str(py::module_::import("os").attr("fsdecode")(shown));
    py::cpp_function to_name([name](py::handle) { return name; });
    // The text, or the name that is `used` alone, as it reads with `shown`;
    // the very object `text` where nothing changes.
    auto renamed = [&](py::handle text) -> py::object {
      if (!PyUnicode_Check(text.ptr())) return py::reinterpret_borrow<py::object>(text);
      if (text.equal(used)) return py::reinterpret_borrow<py::object>(shown);
      if (pattern.attr("search")(text).is_none()) return py::reinterpret_borrow<py::object>(text);
      return pattern.attr("sub")(to_name, text);
    };
    // The exception and those it was raised from or during, each once. A
    // field is set only where it changes: an OSError shows one set even to
    // None.
    py::list seen;
    for (py::object exc = e.value(); PyExceptionInstance_Check(exc.ptr()) && !seen.contains(exc);) {
      seen.append(exc);
      py::tuple args = exc.attr("args");
      py::list now;
      bool changed = false;
      for (py::handle a : args) {
        py::object r = renamed(a);
        changed = changed || r.ptr() != a.ptr();
        now.append(r);
      }
      if (changed) exc.attr("args") = py::tuple(now);
      if (PyObject_IsInstance(exc.ptr(), PyExc_OSError) == 1)
        for (const char* field : {"strerror", "filename", "filename2"}) {
          py::object was = exc.attr(field), to = renamed(was);
          if (!to.is(was)) exc.attr(field) = to;
        }
      py::object cause = exc.attr("__cause__");
      exc = cause.is_none() ? py::object(exc.attr("__context__")) : cause;
    }
  } catch (py::error_already_set& inner) {
    if (!inner.matches(PyExc_Exception)) throw;
  }
}

namespace {

// The folder of the entry `below` (a path below the folder `dir`, as the
// settings copy made it), each folder opened without following a link, and
// the entry's name in it; -1 where a folder on the way is gone or not one.
int folder_of_entry(int dir, const std::string& below, std::string& name) {
  Fd at(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  std::size_t from = 0;
  for (std::size_t cut; at.fd >= 0 && (cut = below.find('/', from)) != std::string::npos; from = cut + 1) {
    std::string part = below.substr(from, cut - from);
    if (part.empty() || part == ".") continue;
    Fd next(part == ".." ? -1 : ::openat(at.fd, part.c_str(), kDirFlags));
    std::swap(at.fd, next.fd);
  }
  name = below.substr(from);
  return name.empty() || name == "." || name == ".." ? -1 : at.release();
}

// Remove the entry `name` of the folder `at` where it is still what was made
// (device and inode): a file, or a folder with nothing left in it.
void remove_if_made(int at, const std::string& name, dev_t dev, ino_t ino) {
  struct stat st;
  if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == dev && st.st_ino == ino)
    ::unlinkat(at, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0);
}

}  // namespace

void drop_what_the_run_made(py::handle self) {
  RunFolder* hold = run_folder(self);
  if (!hold) return;
  if (hold->made && !hold->wrote) {
    // Everything is removed through the descriptors it was made with: the
    // copies and the data file in the held folder, the folder from its
    // parent's descriptor. Whatever is renamed or linked in their place by
    // path meanwhile is never reached.
    try {
      // The copies, deepest first; a copy that is no longer the one made
      // (replaced, or a folder that holds anything else) stays.
      for (Py_ssize_t i = py::len(hold->copies) - 1; i >= 0; --i) {
        py::tuple made = hold->copies[i];
        std::string name;
        Fd at(folder_of_entry(hold->dir, vx::path_bytes(made[0]), name));
        if (at.fd >= 0) remove_if_made(at.fd, name, made[1].cast<dev_t>(), made[2].cast<ino_t>());
      }
      struct stat mine;
      if (hold->data >= 0 && ::fstat(hold->data, &mine) == 0) remove_if_made(hold->dir, kDataName, mine.st_dev, mine.st_ino);
      // The data file's journal goes with it where it holds nothing (the
      // run's writes are closed): the run made it in a folder of its own.
      vx::remove_spent_journal(hold->dir, kDataName);
      if (hold->parent >= 0 && ::fstat(hold->dir, &mine) == 0)
        remove_if_made(hold->parent, hold->name, mine.st_dev, mine.st_ino);  // only when nothing else is left in it
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
    } catch (const py::cast_error&) {
    }
  }
  release_run_folder(self);
}

}  // namespace sweepcore::root
