#include "support/codesign.hpp"

#include "support/fd.hpp"
#include "support/ownership.hpp"
#include "support/paths.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vx::codesign {

namespace {

constexpr std::size_t kKeySize = 32;
const char* const kScheme = "hmac-sha256:";
const char* const kKeyName = "code_signing_key";

// A path for messages: the bytes as UTF-8, anything else escaped.
std::string shown(const std::string& path) {
  return py::bytes(path).attr("decode")("utf-8", "backslashreplace").cast<std::string>();
}

[[noreturn]] void fail(const std::string& what, const std::string& path, int err) {
  throw KeyUnavailable(what + " " + shown(path) + ": " + std::strerror(err));
}

// The key is not used: `what` names the path and what is wrong, `todo` what
// the user can do about it.
[[noreturn]] void refuse(const std::string& what, const std::string& todo) {
  throw KeyUnavailable(what + "; " + todo);
}

using vx::Fd;

std::string home_folder() {
  py::module_ os = py::module_::import("os");
  return os.attr("path").attr("expanduser")(py::bytes("~")).cast<std::string>();
}

// $XDG_CONFIG_HOME when it is absolute (a relative one is ignored, as the
// base-directory convention says), else ~/.config.
std::string config_home(const std::string& home) {
  py::module_ os = py::module_::import("os");
  std::string base = os.attr("environb").attr("get")(py::bytes("XDG_CONFIG_HOME"), py::bytes("")).cast<std::string>();
  if (!base.empty() && base[0] == '/') return base;
  if (home.empty() || home[0] != '/')
    throw KeyUnavailable("no configuration folder: neither XDG_CONFIG_HOME nor the home folder is set");
  return home + "/.config";
}

// A folder on the way to the key: a directory of the effective user that
// nobody else can write (else another user could plant or swap the key);
// the write bit of the user's private group lets nobody else write.
void check_folder(int fd, const std::string& path, const char* what) {
  struct stat st;
  if (::fstat(fd, &st) != 0) fail(std::string("cannot use the ") + what, path, errno);
  if (!S_ISDIR(st.st_mode)) fail(std::string("cannot use the ") + what, path, ENOTDIR);
  const std::string named = std::string("the ") + what + " " + shown(path);
  std::string why = vx::not_yours(st, named);
  if (!why.empty()) refuse(why, "use a folder of your own (set XDG_CONFIG_HOME) or remove that one");
  if ((st.st_mode & 022) == S_IWGRP && vx::group_write_is_the_users(fd, st)) return;
  why = vx::open_to_others(st, named, 022);
  if (!why.empty()) refuse(why, "make it yours alone with: chmod go-w " + shown(path));
}

// The folder `path` (below `at`, named `at_path`, when relative), walked
// from "/" folder by folder: every folder on the way must be the user's or
// root's and keep others from renaming its entries, and only the user's own
// and root's links are followed (a configuration folder may well be a link
// into a checkout). With `make`, missing folders are made, for the owner
// only. `what` names the folder asked for.
int walk_to(const std::string& path, const char* what, bool make, int at = AT_FDCWD, const std::string& at_path = "") {
  vx::FolderWalk walk;
  walk.judge = true;
  walk.make = make;
  walk.mode = 0700;
  const std::string target = std::string("the ") + what + " " +
                             shown(at_path.empty() ? path : path == "." ? at_path : at_path + "/" + path);
  walk.name_of = [&](const std::string& folder, bool last) {
    if (last) return std::string("the ") + what + " " + shown(folder);
    return "the folder " + shown(folder) + " on the way to " + target;
  };
  int fd = walk.open(path, at, at_path);
  if (fd >= 0) return fd;
  if (walk.why.empty()) fail(std::string(make ? "cannot make the " : "cannot use the ") + what, walk.where, walk.err);
  if (walk.refused_link) refuse(walk.why, "remove that link, or set XDG_CONFIG_HOME to a folder of your own");
  if (walk.refused.st_uid == ::geteuid()) refuse(walk.why, "make it yours alone with: chmod go-w " + shown(walk.where));
  refuse(walk.why, "use a folder of your own (set XDG_CONFIG_HOME)");
}

// The configuration folder, open, its missing folders made (for the owner
// only); the home folder itself is never made.
int open_config(const std::string& config, const std::string& home) {
  std::string below;
  if (config == home)
    below = ".";
  else if (home.size() > 1 && config.compare(0, home.size() + 1, home + "/") == 0)
    below = config.substr(home.size() + 1);
  if (below.empty()) return walk_to(config, "configuration folder", true);
  Fd home_fd;
  try {
    home_fd.fd = walk_to(home, "home folder", false);
  } catch (const KeyUnavailable&) {
    struct stat st;
    if (::lstat(home.c_str(), &st) != 0 && errno == ENOENT)
      refuse("the home folder " + shown(home) + " does not exist",
             "set HOME or XDG_CONFIG_HOME to a folder of your own");
    throw;
  }
  return walk_to(below, "configuration folder", true, home_fd.fd, home);
}

const char* kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a regular file";
}

const std::string kRemake =
    "remove it, and a new key is made on next use (code signed with the old one then runs only after Ctrl+R)";

// The key as an SSH client takes a private key: never through a link, never
// blocking, a regular file of the user's own that nobody else can read or
// write, of exactly the key's size. Anything else is refused, never mended.
std::string read_key(int dir, const std::string& path) {
  struct stat st;
  if (::fstatat(dir, kKeyName, &st, AT_SYMLINK_NOFOLLOW) != 0) fail("cannot read the key", path, errno);
  if (S_ISLNK(st.st_mode)) refuse("the key " + shown(path) + " is a symbolic link", kRemake);
  // A FIFO, device or socket is never opened: opening one may block or act.
  if (!S_ISREG(st.st_mode)) refuse("the key " + shown(path) + " is " + kind_of(st.st_mode), kRemake);
  Fd fd(::openat(dir, kKeyName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.fd < 0) {
    if (errno == ELOOP) refuse("the key " + shown(path) + " is a symbolic link", kRemake);
    fail("cannot read the key", path, errno);
  }
  if (::fstat(fd.fd, &st) != 0) fail("cannot read the key", path, errno);
  if (!S_ISREG(st.st_mode)) refuse("the key " + shown(path) + " is " + kind_of(st.st_mode), kRemake);
  std::string why = vx::not_yours(st, "the key " + shown(path));
  if (!why.empty()) refuse(why, kRemake);
  why = vx::open_to_others(st, "the key " + shown(path), 077);
  if (!why.empty())
    refuse(why, "if nobody else can have read it, make it yours alone with: chmod 600 " + shown(path) + "; else " +
                    kRemake);
  if (static_cast<std::size_t>(st.st_size) != kKeySize)
    refuse("the key " + shown(path) + " is damaged: it does not hold " + std::to_string(kKeySize) + " bytes", kRemake);
  std::string key(kKeySize, '\0');
  std::size_t done = 0;
  while (done < kKeySize) {
    ssize_t n = ::read(fd.fd, &key[done], kKeySize - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("cannot read the key", path, errno);
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (done != kKeySize)
    refuse("the key " + shown(path) + " is damaged: it does not hold " + std::to_string(kKeySize) + " bytes", kRemake);
  return key;
}

// A new key written to a temporary file that only its owner can read, then
// linked into place: a key that another process made meanwhile is kept and
// used instead, and no one ever sees a key file half written.
std::string make_key(int dir, const std::string& dir_path, const std::string& path) {
  py::module_ os = py::module_::import("os");
  std::string key = os.attr("urandom")(kKeySize).cast<std::string>();
  std::string tag = py::bytes(os.attr("urandom")(6)).attr("hex")().cast<std::string>();
  std::string tmp = std::string(".") + kKeyName + "." + std::to_string(::getpid()) + "." + tag;

  int fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) fail("cannot write a key in", dir_path, errno);
  struct Cleanup {
    int dir;
    const std::string& tmp;
    ~Cleanup() { ::unlinkat(dir, tmp.c_str(), 0); }
  } cleanup{dir, tmp};
  std::size_t done = 0;
  int err = ::fchmod(fd, 0600) == 0 ? 0 : errno;  // whatever the umask
  while (!err && done < key.size()) {
    ssize_t n = ::write(fd, key.data() + done, key.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    else done += static_cast<std::size_t>(n);
  }
  if (!err && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && !err) err = errno;
  if (err) fail("cannot write the key", dir_path + "/" + tmp, err);

  if (::linkat(dir, tmp.c_str(), dir, kKeyName, 0) == 0) return key;
  err = errno;
  if (err == EEXIST) return read_key(dir, path);
  // Filesystems without hard links: a rename that never replaces a key.
  if (err == EPERM || err == EOPNOTSUPP || err == ENOSYS) {
    if (::renameat2(dir, tmp.c_str(), dir, kKeyName, RENAME_NOREPLACE) == 0) return key;
    if (errno == EEXIST) return read_key(dir, path);
    err = errno;
  }
  fail("cannot store the key", path, err);
}

std::string user_key() {
  std::string home = without_trailing_slash(home_folder());
  std::string config = without_trailing_slash(config_home(home));
  Fd config_fd(open_config(config, home));
  check_folder(config_fd.fd, config, "configuration folder");

  std::string dir = config + "/vexil";
  Fd dir_fd(walk_to("vexil", "key folder", true, config_fd.fd, config));
  check_folder(dir_fd.fd, dir, "key folder");

  std::string path = dir + "/" + kKeyName;
  struct stat st;
  if (::fstatat(dir_fd.fd, kKeyName, &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
    return make_key(dir_fd.fd, dir, path);
  return read_key(dir_fd.fd, path);
}

std::string signature_of(const std::string& key, const std::string& text) {
  py::object mac = py::module_::import("hmac").attr("new")(py::bytes(key), py::bytes(text), py::str("sha256"));
  return kScheme + mac.attr("hexdigest")().cast<std::string>();
}

}  // namespace

bool is_code_attribute(const std::string& name) {
  return name == "FREE_CODE" || name == "DIM1_CODE" || name == "DIM2_CODE";
}

std::string signature_attribute(const std::string& name) { return name + "_SIGNATURE"; }

std::string sign(const std::string& text) { return signature_of(user_key(), text); }

bool matches(const std::string& text, py::handle signature) {
  py::bytes given;
  if (PyBytes_Check(signature.ptr()))
    given = py::reinterpret_borrow<py::bytes>(signature);
  else if (PyUnicode_Check(signature.ptr()))
    given = signature.attr("encode")("utf-8", "surrogateescape");
  else
    return false;
  py::bytes expected(sign(text));
  return py::module_::import("hmac").attr("compare_digest")(expected, given).cast<bool>();
}

std::string key_path() {
  std::string config = without_trailing_slash(config_home(without_trailing_slash(home_folder())));
  return config + "/vexil/" + kKeyName;
}

}  // namespace vx::codesign
