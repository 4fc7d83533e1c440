#include "run_folder.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/console.hpp"
#include "support/errors.hpp"
#include "support/fd.hpp"
#include "support/holds.hpp"
#include "support/hosttext.hpp"
#include "support/ownership.hpp"

namespace sweepcore::root {

namespace {

const char* const kDataName = "DATA.hdf5";
const char* const kAttr = "__run_folder__";
const char* const kCapsule = "vexil.run_folder";
const std::string kAway = ": this run goes to a new folder";

using vx::Fd;

// OSError for `err` on `path`, named as the host's os module names files.
[[noreturn]] void raise_errno(int err, const std::string& path) {
  py::object name = py::module_::import("os").attr("fsdecode")(py::bytes(path));
  errno = err;
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.ptr());
  throw py::error_already_set();
}

std::string quoted(py::handle path) { return "'" + vx::path_text(path) + "'"; }
std::string quoted(const std::string& bytes) { return quoted(py::bytes(bytes)); }

// The folder part and the last name of a path (no trailing separator).
std::pair<std::string, std::string> split(const std::string& path) {
  std::size_t cut = path.find_last_of('/');
  if (cut == std::string::npos) return {".", path};
  return {cut == 0 ? "/" : path.substr(0, cut), path.substr(cut + 1)};
}

// ---- holds ----------------------------------------------------------------
//
// A run folder is held through a lock file of its own in the user's private
// folder of locks (support/holds.hpp): a lock on the run folder itself, or on
// anything in it, could be taken by any user who may read it.

// The folder of run holds, open.
struct Holds {
  std::string path;
  Fd dir;
  Holds() {
    int err = 0;
    std::string why;
    dir.fd = vx::holds::open_folder(path, err, why);
    if (dir.fd >= 0) return;
    if (err == EACCES) vx::raise(PyExc_PermissionError, why);
    // OSError(err, why): the subclass for the error number, such as FileNotFoundError.
    py::object error = py::reinterpret_borrow<py::object>(PyExc_OSError)(err, why);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
  }
};

// Take the hold of the folder that hold.dir is open on (the lock descriptor
// goes to hold.lock). False when another run holds it.
bool take_hold(const Holds& holds, RunFolder& hold, const std::string& folder_path) {
  struct stat st;
  if (::fstat(hold.dir, &st) != 0) raise_errno(errno, folder_path);
  std::string name = vx::holds::lock_name("", st.st_dev, st.st_ino);
  std::string lock_path = holds.path + "/" + name;
  int lock = vx::holds::take_lock(holds.dir.fd, name);
  if (lock < 0 && errno == EWOULDBLOCK) return false;
  if (lock < 0 && errno == EPERM)
    vx::raise(PyExc_PermissionError, "the run hold " + quoted(lock_path) + " is not a regular file of your own");
  if (lock < 0) raise_errno(errno, lock_path);
  hold.lock = lock;
  return true;
}

// Why another user could rename entries of the folder `st` describes (it is
// theirs, or others can write it without the sticky bit), or "".
std::string others_can_rename(const struct stat& st, const std::string& what) {
  if (st.st_uid != 0) {
    std::string why = vx::not_yours(st, what);
    if (!why.empty()) return why;
  }
  if (st.st_mode & S_ISVTX) return {};
  std::string why = vx::open_to_others(st, what, 022);
  return why.empty() ? why : why + " without the sticky bit";
}

// The data file of a held folder: opened without following a link and
// checked on its descriptor. Returns false (the line told) when it may not
// be used.
bool open_data(RunFolder& hold, py::handle entry, bool make) {
  std::string df = vx::path_bytes(global("cm").attr("os_slash")(entry)) + kDataName;
  const std::string what = "the data file " + quoted(df) + " of the latest run folder";
  struct stat st;
  if (::fstatat(hold.dir, kDataName, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) raise_errno(errno, df);
    if (!make) return true;
    hold.data = ::openat(hold.dir, kDataName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (hold.data < 0) raise_errno(errno, df);
    return true;
  }
  if (S_ISLNK(st.st_mode)) {
    vx::print_line(what + " is a link of " + vx::user_text(st.st_uid) + ", not a file" + kAway);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    vx::print_line(what + " is not a regular file (it belongs to " + vx::user_text(st.st_uid) + ")" + kAway);
    return false;
  }
  int fd = ::openat(hold.dir, kDataName, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0 && (errno == EACCES || errno == EROFS))  // read-only: the append test still reads it
    fd = ::openat(hold.dir, kDataName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0 && (errno == ELOOP || errno == ENOENT)) {
    vx::print_line(what + " changed while it was opened" + kAway);
    return false;
  }
  if (fd < 0) raise_errno(errno, df);
  hold.data = fd;
  if (::fstat(fd, &st) != 0) raise_errno(errno, df);
  std::string why = S_ISREG(st.st_mode) ? vx::not_yours(st, what) : what + " changed while it was opened";
  if (!why.empty()) {
    vx::print_line(why + kAway);
    return false;
  }
  return true;
}

std::unique_ptr<RunFolder> hold_latest_as(py::handle entry, py::handle shown_as, bool make_data, int depth) {
  std::string path = vx::path_bytes(global("cm").attr("os_noslash")(entry));
  auto [parent_path, name] = split(path);
  const std::string label = "the latest run folder " + quoted(shown_as) +
                            (depth > 0 ? " (a link to " + quoted(entry) + ")" : std::string());
  auto leads_nowhere = [&] {
    vx::print_line(label + " leads to nothing" + kAway);
    return nullptr;
  };
  Fd parent(::open(parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
  if (parent.fd < 0 && depth > 0 && (errno == ENOENT || errno == ENOTDIR)) return leads_nowhere();
  if (parent.fd < 0) raise_errno(errno, parent_path);
  struct stat st;
  if (::fstat(parent.fd, &st) != 0) raise_errno(errno, parent_path);
  std::string why = others_can_rename(st, "the folder " + quoted(parent_path) + " that holds " + label);
  if (!why.empty()) {
    vx::print_line(why + kAway);
    return nullptr;
  }
  if (::fstatat(parent.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) raise_errno(errno, path);
    if (depth > 0) return leads_nowhere();
    vx::print_line(label + " changed while it was opened" + kAway);
    return nullptr;
  }
  if (S_ISLNK(st.st_mode)) {
    why = vx::not_yours(st, label);
    if (!why.empty()) {
      vx::print_line(why + kAway);
      return nullptr;
    }
    if (depth > 0) {
      vx::print_line(label + " changed while it was opened" + kAway);
      return nullptr;
    }
    // The user's own link: the folder it leads to, held the same way.
    py::object target = py::module_::import("os").attr("path").attr("realpath")(entry);
    return hold_latest_as(target, shown_as, make_data, depth + 1);
  }
  auto hold = std::make_unique<RunFolder>();
  hold->dir = ::openat(parent.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (hold->dir < 0) {
    int err = errno;
    if (err == ENOTDIR && !S_ISDIR(st.st_mode)) {
      vx::print_line(label + " is not a folder" + kAway);
      return nullptr;
    }
    if (err != ELOOP && err != ENOENT && err != ENOTDIR) raise_errno(err, path);
    vx::print_line(label + " changed while it was opened" + kAway);
    return nullptr;
  }
  if (::fstat(hold->dir, &st) != 0) raise_errno(errno, path);
  why = vx::not_yours(st, label);
  if (!why.empty()) {
    vx::print_line(why + kAway);
    return nullptr;
  }
  if (!take_hold(Holds(), *hold, path)) {
    vx::print_line(label + " is held by a run that is still going on" + kAway);
    return nullptr;
  }
  if (!open_data(*hold, shown_as, make_data)) return nullptr;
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
  if (lock >= 0) ::close(lock);  // frees the hold
}

py::str RunFolder::data_path() const { return py::str("/proc/self/fd/" + std::to_string(data)); }

std::unique_ptr<RunFolder> hold_latest(py::handle entry, bool make_data) {
  return hold_latest_as(entry, entry, make_data, 0);
}

std::unique_ptr<RunFolder> hold_new(py::handle save_path, py::handle first) {
  py::module_ os = py::module_::import("os");
  const Holds holds;  // before any folder is made
  py::object candidate = py::reinterpret_borrow<py::object>(first);
  for (int tries = 0;; ++tries) {
    std::string path = vx::path_bytes(global("cm").attr("os_noslash")(candidate));
    auto [parent_path, name] = split(path);
    if (parent_path != "." && parent_path != "/") os.attr("makedirs")(py::bytes(parent_path), py::arg("exist_ok") = true);
    Fd parent(::open(parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
    if (parent.fd < 0) raise_errno(errno, parent_path);
    bool taken = false;
    if (::mkdirat(parent.fd, name.c_str(), 0777) != 0) {
      if (errno != EEXIST || tries >= 1000) raise_errno(errno, path);
      taken = true;
    }
    if (!taken) {
      auto hold = std::make_unique<RunFolder>();
      hold->dir = ::openat(parent.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      struct stat st;
      // Taken meanwhile: by another user where they can rename entries, or
      // by a run that saw it as the latest folder before this one held it.
      taken = hold->dir < 0 || ::fstat(hold->dir, &st) != 0 || st.st_uid != ::geteuid() || !take_hold(holds, *hold, path);
      if (!taken) {
        hold->data = ::openat(hold->dir, kDataName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (hold->data < 0) raise_errno(errno, path + "/" + kDataName);
        hold->folder = candidate;
        hold->made = true;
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

void drop_what_the_run_made(py::handle self) {
  RunFolder* hold = run_folder(self);
  if (!hold) return;
  if (hold->made && !hold->wrote) {
    try {
      py::module_ os = py::module_::import("os");
      // The copies, deepest first; a copy that is no longer the one made
      // (replaced, or a folder that holds anything else) stays.
      for (Py_ssize_t i = py::len(hold->copies) - 1; i >= 0; --i) {
        py::tuple made = hold->copies[i];
        std::string path = vx::path_bytes(made[0]);
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0 || st.st_dev != made[1].cast<dev_t>() ||
            st.st_ino != made[2].cast<ino_t>())
          continue;
        if (S_ISDIR(st.st_mode))
          ::rmdir(path.c_str());
        else
          ::unlink(path.c_str());
      }
      struct stat mine, there;
      if (hold->data >= 0 && ::fstat(hold->data, &mine) == 0 &&
          ::fstatat(hold->dir, kDataName, &there, AT_SYMLINK_NOFOLLOW) == 0 && mine.st_dev == there.st_dev &&
          mine.st_ino == there.st_ino)
        ::unlinkat(hold->dir, kDataName, 0);
      std::string folder = vx::path_bytes(global("cm").attr("os_noslash")(hold->folder));
      if (::fstat(hold->dir, &mine) == 0 && ::lstat(folder.c_str(), &there) == 0 && mine.st_dev == there.st_dev &&
          mine.st_ino == there.st_ino)
        ::rmdir(folder.c_str());  // only when nothing else is left in it
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
    } catch (const py::cast_error&) {
    }
  }
  release_run_folder(self);
}

}  // namespace sweepcore::root
