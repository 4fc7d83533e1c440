#include "support/paths.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <deque>

#include "support/fd.hpp"
#include "support/ownership.hpp"

namespace vx {

namespace {

// The length of the UTF-8 sequence at `s[i]` (a code point whole), or the
// length of its longest valid start (at least 1) with `whole` false: the
// part that a decoder replaces by one U+FFFD.
std::size_t utf8_run(std::string_view s, std::size_t i, bool& whole) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  whole = true;
  if (c < 0x80) return 1;
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) need = 2;
  else if (c >= 0xE0 && c <= 0xEF) need = 3, lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
  else if (c >= 0xF0 && c <= 0xF4) need = 4, lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
  else {
    whole = false;
    return 1;
  }
  std::size_t n = 1;
  for (; n < need && i + n < s.size(); ++n) {
    unsigned char x = b(i + n);
    if (n == 1 ? (x < lo || x > hi) : (x < 0x80 || x > 0xBF)) break;
  }
  whole = n == need;
  return n;
}

const int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

std::string joined(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}

// The path one folder up, as walked: the last name taken off.
std::string up(const std::string& folder) {
  if (folder.empty() || folder == ".") return "..";
  if (folder == "/") return folder;
  std::size_t cut = folder.find_last_of('/');
  std::string last = cut == std::string::npos ? folder : folder.substr(cut + 1);
  if (last == "..") return folder + "/..";
  if (cut == std::string::npos) return ".";
  return cut == 0 ? "/" : folder.substr(0, cut);
}

// The names of a path, in front of those still to walk.
void push_names(std::deque<std::string>& todo, const std::string& path) {
  std::deque<std::string> names;
  for (std::size_t at = 0; at <= path.size();) {
    std::size_t cut = path.find('/', at);
    if (cut == std::string::npos) cut = path.size();
    std::string name = path.substr(at, cut - at);
    if (!name.empty() && name != ".") names.push_back(name);
    at = cut + 1;
  }
  todo.insert(todo.begin(), names.begin(), names.end());
}

// Two looks at a link saw the same link: the same file, owner and change
// time (to the nanosecond), and a text of the same length.
bool same_link(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode && a.st_uid == b.st_uid &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec && a.st_size == b.st_size;
}

// The text read (`n` bytes) is as long as the link `st` says. The kernel's
// own file systems (/proc, /sys) give their links another length or none;
// nobody makes links there.
bool text_fits(int dir, const struct stat& st, ssize_t n) {
  if (static_cast<off_t>(n) == st.st_size) return true;
  struct statfs fs;
  return ::fstatfs(dir, &fs) == 0 && (fs.f_type == PROC_SUPER_MAGIC || fs.f_type == SYSFS_MAGIC);
}

}  // namespace

std::string quoted_bytes(std::string_view bytes, char mark) {
  std::string out(1, mark);
  for (std::size_t i = 0; i < bytes.size();) {
    bool whole;
    std::size_t n = utf8_run(bytes, i, whole);
    out += whole ? std::string(bytes.substr(i, n)) : std::string("\xEF\xBF\xBD");
    i += n;
  }
  return out + mark;
}

std::string without_trailing_slash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::pair<std::string, std::string> split_path(const std::string& path) {
  std::size_t cut = path.find_last_of('/');
  if (cut == std::string::npos) return {".", path};
  return {cut == 0 ? "/" : without_trailing_slash(path.substr(0, cut)), path.substr(cut + 1)};
}

bool read_link_at(int dir, const char* name, struct stat& st, std::string& target) {
  struct stat after;
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) return false;
  target.assign(4096, '\0');
  ssize_t n = ::readlinkat(dir, name, &target[0], target.size());
  if (n < 0 || static_cast<std::size_t>(n) >= target.size() || ::fstatat(dir, name, &after, AT_SYMLINK_NOFOLLOW) != 0 ||
      !same_link(st, after) || !text_fits(dir, st, n))
    return false;
  target.resize(static_cast<std::size_t>(n));
  return true;
}

bool group_write_is_the_users(int fd, const struct stat& st) {
  ssize_t list = ::fgetxattr(fd, "system.posix_acl_access", nullptr, 0);
  if (list >= 0 || (errno != ENODATA && errno != ENOTSUP)) return false;  // an access list, or no telling
  return private_group(st.st_gid);
}

std::string others_can_rename(int fd, const struct stat& st, const std::string& what) {
  if (st.st_uid != 0) {
    std::string why = not_yours(st, what);
    if (!why.empty()) return why;
  }
  if (st.st_mode & S_ISVTX) return {};
  if ((st.st_mode & 022) == S_IWGRP && group_write_is_the_users(fd, st)) return {};
  std::string why = open_to_others(st, what, 022);
  return why.empty() ? why : why + " without the sticky bit";
}

int FolderWalk::open(const std::string& path, int at, const std::string& at_path) {
  err = 0;
  where.clear();
  why.clear();
  refused_link = false;
  found = false;
  auto named = [&](const std::string& folder, bool last) {
    const std::string& shown_folder = folder.empty() ? std::string(".") : folder;  // the working folder
    return name_of ? name_of(shown_folder, last) : "the folder " + quoted_bytes(shown_folder);
  };
  auto fail = [&](int e, const std::string& at_where) {
    err = e;
    where = at_where.empty() ? "." : at_where;
    return -1;
  };
  std::deque<std::string> todo;
  push_names(todo, path);
  Fd cur;
  std::string shown;
  // Opens the start of an absolute path or link text: "/".
  auto from_top = [&] {
    Fd top(::open("/", kDirFlags));
    std::swap(cur.fd, top.fd);
    shown = "/";
    return cur.fd >= 0;
  };
  if (!path.empty() && path[0] == '/') {
    if (!from_top()) return fail(errno, "/");
  } else {
    cur.fd = at == AT_FDCWD ? ::open(".", kDirFlags) : ::fcntl(at, F_DUPFD_CLOEXEC, 0);
    shown = at == AT_FDCWD ? "" : at_path;
    if (cur.fd < 0) return fail(errno, shown);
  }
  // The folder just opened, judged before anything in it is looked up.
  auto passes = [&] {
    if (!judge) return true;
    struct stat st;
    if (::fstat(cur.fd, &st) != 0) return fail(errno, shown), false;
    why = others_can_rename(cur.fd, st, named(shown, todo.empty()));
    if (why.empty()) return true;
    refused = entry = st;
    found = true;
    fail(EACCES, shown);
    return false;
  };
  if (!passes()) return -1;
  int links = 0;
  while (!todo.empty()) {
    std::string name = todo.front();
    todo.pop_front();
    std::string next_shown = name == ".." ? up(shown) : joined(shown, name);
    Fd next(::openat(cur.fd, name.c_str(), kDirFlags));
    bool made_here = false;
    if (next.fd < 0 && errno == ENOENT && make) {
      made_here = ::mkdirat(cur.fd, name.c_str(), mode) == 0;
      if (!made_here && errno != EEXIST) return fail(errno, next_shown);
      next.fd = ::openat(cur.fd, name.c_str(), kDirFlags);
    }
    if (next.fd < 0 && (errno == ELOOP || errno == ENOTDIR)) {
      int e = errno;
      struct stat st;
      std::string target;
      if (!read_link_at(cur.fd, name.c_str(), st, target)) {
        if (::fstatat(cur.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISLNK(st.st_mode)) {
          entry = st;
          found = true;
          return fail(ENOTDIR, next_shown);
        }
        return fail(e == ENOTDIR ? ENOTDIR : EAGAIN, next_shown);  // changed while it was read
      }
      if (st.st_uid != ::geteuid() && st.st_uid != 0) {
        refused_link = found = true;
        refused = entry = st;
        why = named(next_shown, todo.empty()) + " is a link of " + user_text(st.st_uid) + ", not yours";
        return fail(EACCES, next_shown);
      }
      if (++links > 40) return fail(ELOOP, next_shown);
      push_names(todo, target);
      if (!target.empty() && target[0] == '/' && !from_top()) return fail(errno, "/");
      if (!target.empty() && target[0] == '/' && !passes()) return -1;
      continue;  // a relative text goes on from the folder that holds the link
    }
    if (next.fd < 0) {
      int e = errno;
      // A folder the user may not open: what it is, and whose.
      if ((e == EACCES || e == EPERM) && ::fstatat(cur.fd, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0) found = true;
      return fail(e, next_shown);
    }
    std::swap(cur.fd, next.fd);
    shown = next_shown;
    if (made_here && made) made(shown, cur.fd);
    if (!passes()) return -1;
  }
  return cur.release();
}

}  // namespace vx
