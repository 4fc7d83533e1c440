#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "common.hpp"
#include "support/checks.hpp"
#include "support/codesign.hpp"
#include "support/console.hpp"
#include "support/errors.hpp"
#include "support/fd.hpp"
#include "support/hosttext.hpp"
#include "support/ownership.hpp"
#include "support/paths.hpp"

namespace common {

// A folder path as the host's os module takes it: str (which may carry
// surrogate escapes for bytes that are not valid in the file-system encoding),
// bytes, or an os.PathLike giving one of them. The text is kept as it is, never
// passed through a strict UTF-8 conversion.
static py::object fs_name(py::handle p, const char* func) {
  py::object os = py::module_::import("os");
  if (PyUnicode_Check(p.ptr()) || PyBytes_Check(p.ptr())) return py::reinterpret_borrow<py::object>(p);
  if (py::hasattr(p, "__fspath__")) return os.attr("fspath")(p);
  vx::raise(PyExc_TypeError, std::string(func) + "() argument 'p' must be str, bytes or os.PathLike, not " +
                                 Py_TYPE(p.ptr())->tp_name);
}

// The separator in the kind of `p` (str or bytes).
static py::object sep_like(py::handle p) {
  py::object os = py::module_::import("os");
  py::object sep = os.attr("sep");
  return PyBytes_Check(p.ptr()) ? os.attr("fsencode")(sep) : sep;
}

// A settings key as the host's str; TypeError naming the argument otherwise.
static py::str key_str(py::handle k, const char* func, const char* arg) {
  if (!PyUnicode_Check(k.ptr()))
    vx::raise(PyExc_TypeError, std::string(func) + "() argument '" + arg + "' must be str, not " +
                                   Py_TYPE(k.ptr())->tp_name);
  return py::reinterpret_borrow<py::str>(k);
}

static bool ends_with_sep(py::handle p, py::handle sep) { return p.attr("endswith")(sep).cast<bool>(); }


namespace {

using vx::Fd;

using vx::raise_errno;
using vx::split_path;
using vx::without_trailing_slash;

const char* kind_of(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a regular file";
}

// The copies of cpr and cp. Every entry of a source folder, and the file
// that cp names, is opened without following a link and without blocking,
// checked on that descriptor and copied from it: a name swapped between the
// listing and the copy is copied as what was opened, or left out. Left out,
// each with one line: links of other users (in a folder that others can
// write they could lead to any file the user can read), the code signing key
// however it is reached (by device and inode), what is not a regular file or
// a folder, and names in a folder that vanished or could not be opened. The
// user's own links are copied as their content.
struct FolderCopy {
  bool have_key = false;
  dev_t key_dev = 0;
  ino_t key_ino = 0;
  std::vector<std::pair<dev_t, ino_t>> open_folders;  // the source folders being copied, against loops
  py::list made;  // (target path, device, inode) of each entry made, folders before their content

  FolderCopy() {
    try {
      struct stat st;
      std::string key = vx::codesign::key_path();
      if (::stat(key.c_str(), &st) == 0) {
        have_key = true;
        key_dev = st.st_dev;
        key_ino = st.st_ino;
      }
    } catch (const vx::codesign::KeyUnavailable&) {
    }
  }

  void leave_out(const std::string& path, const std::string& why) {
    vx::print_line("the settings copy leaves out " + vx::quoted_text(py::bytes(path)) + ": " + why);
  }

  void note(const std::string& path, int fd) {
    struct stat st;
    if (::fstat(fd, &st) == 0)
      made.append(py::make_tuple(py::module_::import("os").attr("fsdecode")(py::bytes(path)), st.st_dev, st.st_ino));
  }

  // The entry `name` of the source folder `src`, opened as described above;
  // -1 when it is left out (told). An entry the caller `named` itself that is
  // missing or cannot be opened (a link of the user's own to nothing too)
  // raises OSError as opening it by its path would.
  int open_entry(int src, const std::string& src_path, const char* name, bool named = false) {
    int fd = ::openat(src, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0 || errno != ELOOP) {
      if (fd < 0 && named) raise_errno(errno, src_path);
      if (fd < 0) leave_out(src_path, errno == ENOENT ? "it vanished while it was copied"
                                                      : std::string("it cannot be opened (") + std::strerror(errno) + ")");
      return fd;
    }
    // A link: followed only when it is the user's own. A link's text never
    // changes, so the text read between two looks at the same link is that
    // link's.
    struct stat link;
    std::string target;
    if (!vx::read_link_at(src, name, link, target)) {
      leave_out(src_path, "it changed while it was copied");
      return -1;
    }
    if (link.st_uid != ::geteuid()) {
      leave_out(src_path, "a link of " + vx::user_text(link.st_uid) + ", not yours");
      return -1;
    }
    fd = ::openat(src, target.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 && named) raise_errno(errno, src_path);
    if (fd < 0)
      leave_out(src_path, errno == ENOENT ? "a link to nothing"
                                          : std::string("it cannot be opened (") + std::strerror(errno) + ")");
    return fd;
  }

  // Why what `st` describes, no folder, is left out, or "" when it is copied.
  std::string refusal(const struct stat& st) const {
    if (!S_ISREG(st.st_mode)) return std::string("it is ") + kind_of(st.st_mode);
    if (have_key && st.st_dev == key_dev && st.st_ino == key_ino) return "it is the code signing key";
    return {};
  }

  // Copy what the descriptor `fd` (source path `src_path`) holds to the
  // entry `name` of the target folder `dst`.
  void copy(int fd, const std::string& src_path, int dst, const std::string& name, const std::string& dst_path) {
    struct stat st;
    if (::fstat(fd, &st) != 0) raise_errno(errno, src_path);
    if (S_ISDIR(st.st_mode)) return copy_folder(fd, st, src_path, dst, name, dst_path);
    std::string why = refusal(st);
    if (!why.empty()) return leave_out(src_path, why);
    copy_file(fd, st, src_path, dst, name, dst_path);
  }

  // Copy the regular file `fd` (described by `st`) to the entry `name` of
  // the target folder `dst`. The copy is written to a new file of its own
  // beside the target and renamed into place, so that the target is either
  // what it was or the whole copy, and a target that is the source itself
  // (the same file reached by another name) is left as it is.
  void copy_file(int fd, const struct stat& st, const std::string& src_path, int dst, const std::string& name,
                 const std::string& dst_path) {
    struct stat old;
    bool existed = ::fstatat(dst, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
    if (!existed && errno != ENOENT) raise_errno(errno, dst_path);
    if (existed && old.st_dev == st.st_dev && old.st_ino == st.st_ino) return;
    std::string temp;
    Fd out;
    for (int tries = 0; out.fd < 0; ++tries) {
      temp = temp_name(name);
      out.fd = ::openat(dst, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (out.fd < 0 && (errno != EEXIST || tries == 100)) raise_errno(errno, dst_path);
    }
    // From here the new file is removed again unless it took the target's name.
    struct Unlink {
      int dir;
      const std::string& name;
      bool armed = true;
      ~Unlink() {
        if (armed) ::unlinkat(dir, name.c_str(), 0);
      }
    } unlink_temp{dst, temp};
    // The system calls run without the GIL; a failure is raised after.
    int err = 0;
    bool reading = false;
    {
      py::gil_scoped_release release;
      std::vector<char> buf(1 << 16);
      for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          if (n < 0) err = errno, reading = true;
          break;
        }
        for (ssize_t done = 0; done < n && !err;) {
          ssize_t w = ::write(out.fd, buf.data() + done, static_cast<std::size_t>(n - done));
          if (w < 0 && errno != EINTR) err = errno;
          if (w > 0) done += w;
        }
        if (err) break;
      }
      if (!err) {
        // As the host's copy2: the times, and the permission bits (never
        // the set-user-ID, set-group-ID or sticky bits of a file that anyone
        // may have put there: the copy belongs to the user).
        ::fchmod(out.fd, st.st_mode & 0777);
        struct timespec times[2] = {st.st_atim, st.st_mtim};
        ::futimens(out.fd, times);
        if (::renameat(dst, temp.c_str(), dst, name.c_str()) != 0) err = errno;
      }
    }
    if (err) raise_errno(err, reading ? src_path : dst_path);
    unlink_temp.armed = false;
    note(dst_path, out.fd);  // a new file, whether or not it replaced one
  }

  // A free name for the new file of a copy to `name`, hidden beside it.
  static std::string temp_name(const std::string& name) {
    unsigned char bytes[6];
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes))
      for (unsigned char& b : bytes) b = static_cast<unsigned char>(std::rand());
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string suffix = ".copy-";
    for (unsigned char b : bytes) suffix += digits[b % 36];
    return "." + name.substr(0, 200) + suffix;
  }

  void copy_folder(int fd, const struct stat& st, const std::string& src_path, int dst, const std::string& name,
                   const std::string& dst_path) {
    // Each level holds two descriptors: a tree deeper than the host's
    // recursion limit raises RecursionError rather than run out of them.
    vx::RecursionGuard guard(" while copying a folder tree");
    std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
    if (std::find(open_folders.begin(), open_folders.end(), id) != open_folders.end())
      return leave_out(src_path, "a link back into a folder being copied");
    bool made_here = ::mkdirat(dst, name.c_str(), 0700) == 0;
    if (!made_here && errno != EEXIST) raise_errno(errno, dst_path);
    Fd out(::openat(dst, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (out.fd < 0) raise_errno(errno, dst_path);
    if (made_here) note(dst_path, out.fd);
    std::vector<std::string> names;
    {
      int listing = ::dup(fd);
      DIR* d = listing < 0 ? nullptr : ::fdopendir(listing);
      if (!d) {
        int err = errno;
        if (listing >= 0) ::close(listing);
        raise_errno(err, src_path);
      }
      ::rewinddir(d);
      while (dirent* e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
      ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    open_folders.push_back(id);
    for (const std::string& n : names) {
      std::string from = src_path + "/" + n;
      Fd entry(open_entry(fd, from, n.c_str()));
      if (entry.fd >= 0) copy(entry.fd, from, out.fd, n, dst_path + "/" + n);
    }
    open_folders.pop_back();
    ::fchmod(out.fd, st.st_mode & 0777);  // the permission bits only, as for files
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    ::futimens(out.fd, times);
  }
};

// The folders `below` of the open folder `from`, each an entry of the one
// before, opened without following a link; the missing ones are made and
// noted in `copy` as made. `below` holds their paths as they are reported
// (the last part of each is the entry's name). Returns the last one opened
// (a new descriptor of `from` when `below` is empty).
int open_below(int from, const std::vector<std::string>& below, FolderCopy& copy) {
  Fd at(::fcntl(from, F_DUPFD_CLOEXEC, 0));
  if (at.fd < 0) raise_errno(errno, below.empty() ? std::string(".") : below.front());
  for (const std::string& path : below) {
    std::string name = split_path(path).second;
    bool made = ::mkdirat(at.fd, name.c_str(), 0777) == 0;
    if (!made && errno != EEXIST) raise_errno(errno, path);
    Fd next(::openat(at.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (next.fd < 0) raise_errno(errno, path);
    if (made) copy.note(path, next.fd);
    std::swap(at.fd, next.fd);
  }
  int into = at.fd;
  at.fd = -1;
  return into;
}

// The target folder `parent` of a copy named by a path, walked folder by
// folder from "/" (or from the working folder) without following a link of
// anyone but the user and root; the missing folders are made on the way and
// noted in `copy` as made. Every folder on it must be one whose entries
// nobody else can rename: else another user could swap a folder on the way
// for one of the user's own, and the copy would replace files there.
int open_target_folder(const std::string& parent, FolderCopy& copy, const char* func) {
  vx::FolderWalk walk;
  walk.judge = true;
  walk.make = true;
  walk.made = [&](const std::string& folder, int fd) { copy.note(folder, fd); };
  walk.name_of = [&](const std::string& folder, bool last) {
    return "the folder " + vx::quoted_bytes(folder) + (last ? " the copy goes into" : " on the way to the copy");
  };
  int fd = walk.open(parent);
  if (fd >= 0) return fd;
  if (walk.why.empty()) raise_errno(walk.err, walk.where);
  std::string mend = "copy to a folder of your own";
  if (walk.refused_link)
    mend = "remove that link, or " + mend;
  else if (walk.refused.st_uid == ::geteuid())
    mend = "make it yours alone with: chmod go-w " + vx::quoted_bytes(walk.where);
  vx::raise(PyExc_PermissionError, std::string(func) + "(): " + walk.why + "; nothing is copied through it: " + mend);
}

// The parts of `path`, a path below the folder `dir_fd` that may not leave
// it: ValueError for an absolute path, a ".." or no name at all.
std::vector<std::string> parts_below(const std::string& path, const char* func) {
  std::vector<std::string> parts;
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t cut = path.find('/', at);
    if (cut == std::string::npos) cut = path.size();
    std::string part = path.substr(at, cut - at);
    if (part == "..")
      vx::raise(PyExc_ValueError, std::string(func) + "(): the target " + vx::quoted_text(py::bytes(path)) +
                                      " leaves the folder dir_fd");
    if (!part.empty() && part != ".") parts.push_back(part);
    at = cut + 1;
  }
  if (path.empty() || path[0] == '/' || parts.empty())
    vx::raise(PyExc_ValueError, std::string(func) + "(): the target " + vx::quoted_text(py::bytes(path)) +
                                    " must name an entry below the folder dir_fd");
  return parts;
}

// The folder a copy goes into and the name it takes there: for a target
// path, its folder opened once (open_target_folder); with `dir_fd`, the
// folders of the relative target below that folder, none of them a link.
struct Target {
  int into;          // the folder, open
  std::string name;  // the entry in it
  std::string path;  // the target as reported
};
Target target_of(const std::string& to, py::handle dir_fd, FolderCopy& copy, const char* func) {
  if (dir_fd.is_none()) {
    auto [folder, name] = split_path(to);
    return {open_target_folder(folder, copy, func), name, to};
  }
  std::vector<std::string> parts = parts_below(to, func);
  std::vector<std::string> folders;
  std::string path;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) folders.push_back(path += (i ? "/" : "") + parts[i]);
  int into = open_below(dir_fd.cast<int>(), folders, copy);
  return {into, parts.back(), (path.empty() ? "" : path + "/") + parts.back()};
}

}  // namespace

void register_paths(py::module_& m) {
  m.def(
      "os_slash",
      [](py::handle p) {
        py::object path = fs_name(p, "os_slash");
        // The empty path is the working directory: a name appended to it
        // stays relative, never lands at the file-system root.
        if (py::len(path) == 0) return path;
        py::object sep = sep_like(path);
        return ends_with_sep(path, sep) ? path : path + sep;
      },
      py::arg("p"),
      "The folder path ending in the path separator (str in, str out; bytes in, bytes out); the empty path "
      "(the working directory) stays empty.");

  m.def(
      "os_noslash",
      [](py::handle p) {
        py::object path = fs_name(p, "os_noslash");
        py::object sep = sep_like(path);
        while (ends_with_sep(path, sep) && py::len(path) > py::len(sep))
          path = path[py::slice(0, static_cast<py::ssize_t>(py::len(path) - py::len(sep)), 1)];
        return path;
      },
      py::arg("p"), "The path without trailing separators (a lone separator stays).");

  m.def(
      "dash",
      [](py::handle k) -> py::str {
        py::str p = key_str(k, "dash", "p");
        // On the str itself, so any key the host holds passes unchanged.
        Py_ssize_t n = PyUnicode_GET_LENGTH(p.ptr());
        if (n == 0 || PyUnicode_READ_CHAR(p.ptr(), n - 1) == '-') return p;
        PyObject* r = PyUnicode_Concat(p.ptr(), py::str("-").ptr());
        if (!r) throw py::error_already_set();
        return py::reinterpret_steal<py::str>(r);
      },
      py::arg("p"), "A key prefix ending in one '-'; the empty prefix stays empty.");

  // Settings keys may address a device with '/' between names; the server
  // walks '-'-separated keys. Keys already in that form are unchanged.
  m.def(
      "offrep",
      [](py::handle k) -> py::str {
        py::str key = key_str(k, "offrep", "key");
        PyObject* r = PyUnicode_Replace(key.ptr(), py::str("/").ptr(), py::str("-").ptr(), -1);
        if (!r) throw py::error_already_set();
        return py::reinterpret_steal<py::str>(r);
      },
      py::arg("key"), "The server form of a settings key.");

  m.def(
      "mkdir", [](py::object p) { py::module_::import("os").attr("makedirs")(p, py::arg("exist_ok") = true); },
      py::arg("p"), "Create the folder and its missing parents.");

  m.def(
      "cp",
      [](py::object src, py::object dst, py::object dir_fd) {
        std::string from = without_trailing_slash(vx::path_bytes(fs_name(src, "cp")));
        std::string to = without_trailing_slash(vx::path_bytes(fs_name(dst, "cp")));
        auto [from_folder, from_name] = split_path(from);
        // The folder of the file is taken as named (links followed); the
        // file in it is opened as an entry of a copied folder.
        Fd folder(::open(from_folder.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
        if (folder.fd < 0) raise_errno(errno, from);
        FolderCopy copy;
        Fd file(copy.open_entry(folder.fd, from, from_name.c_str(), true));
        if (file.fd < 0) return copy.made;
        struct stat st;
        if (::fstat(file.fd, &st) != 0) raise_errno(errno, from);
        if (S_ISDIR(st.st_mode)) raise_errno(EISDIR, from);
        std::string why = copy.refusal(st);
        if (!why.empty()) {
          copy.leave_out(from, why);
          return copy.made;
        }
        Target target = target_of(to, dir_fd, copy, "cp");
        Fd into(target.into);
        copy.copy_file(file.fd, st, from, into.fd, target.name, target.path);
        return copy.made;
      },
      py::arg("src"), py::arg("dst"), py::kw_only(), py::arg("dir_fd") = py::none(),
      "Copy a file, creating the target's folders; returns what it made as (path, device, inode), folders\n"
      "before the file (which is always new when it is copied). The file is opened without following a link and copied from what was opened; a link\n"
      "of another user, the code signing key and special files are left out with one line. The copy replaces\n"
      "the target whole, by a rename; a target that is the file itself is left alone. With dir_fd (an open\n"
      "folder), dst is a relative path below that folder whose folders are never links, and the paths\n"
      "returned are relative to it. Without it, every folder on dst must be one whose entries nobody else can\n"
      "rename (PermissionError names the one that is not), a link of another user's is never followed, and a\n"
      "folder reached through the user's own link is named as the link leads.");

  m.def(
      "cpr",
      [](py::object src, py::object dst, py::object dir_fd) {
        std::string from = without_trailing_slash(vx::path_bytes(fs_name(src, "cpr")));
        std::string to = without_trailing_slash(vx::path_bytes(fs_name(dst, "cpr")));
        // The folder named by the caller is taken as named (links followed);
        // what lies in it is not.
        Fd top(::open(from.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
        if (top.fd < 0) raise_errno(errno, from);
        // The target's missing folders are made too, and count as made.
        FolderCopy copy;
        Target target = target_of(to, dir_fd, copy, "cpr");
        Fd into(target.into);
        copy.copy(top.fd, from, into.fd, target.name, target.path);
        return copy.made;
      },
      py::arg("src"), py::arg("dst"), py::kw_only(), py::arg("dir_fd") = py::none(),
      "Copy a folder tree; returns what it made as (path, device, inode), folders before their content\n"
      "(the folders that did not exist, and every file copied).\n"
      "Entries are opened without following links and copied from what was opened. Links of other users,\n"
      "the code signing key, special files and names that vanish meanwhile are left out with one line each.\n"
      "Files are copied as cp copies them. With dir_fd, dst is taken as cp takes it.");

  // The one rule by which every window shows a name: what UTF-8 cannot encode
  // (the surrogate escapes of bytes that were not UTF-8, lone surrogates)
  // shows as U+FFFD. The multi-plot configuration file uses it from here.
  m.def(
      "shown_text",
      [](py::handle text) {
        if (!PyUnicode_Check(text.ptr())) vx::wrong_type(text, "shown_text() argument 'text'", "str");
        return vx::shown_str(text);
      },
      py::arg("text"), "The text as a window shows it: what UTF-8 cannot encode becomes U+FFFD.");
}

}  // namespace common
