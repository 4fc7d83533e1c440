#include "support/codesign.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vx::codesign {

namespace {

constexpr std::size_t kKeySize = 32;
const char* const kScheme = "hmac-sha256:";

// A path for messages: the bytes as UTF-8, anything else escaped.
std::string shown(const std::string& path) {
  return py::bytes(path).attr("decode")("utf-8", "backslashreplace").cast<std::string>();
}

[[noreturn]] void fail(const std::string& what, const std::string& path, int err) {
  throw KeyUnavailable(what + " " + shown(path) + ": " + std::strerror(err));
}

// $XDG_CONFIG_HOME when it is absolute (a relative one is ignored, as the
// base-directory convention says), else ~/.config.
std::string config_home() {
  py::module_ os = py::module_::import("os");
  std::string base = os.attr("environb").attr("get")(py::bytes("XDG_CONFIG_HOME"), py::bytes("")).cast<std::string>();
  if (!base.empty() && base[0] == '/') return base;
  std::string home = os.attr("path").attr("expanduser")(py::bytes("~")).cast<std::string>();
  if (home.empty() || home[0] != '/')
    throw KeyUnavailable("no configuration folder: neither XDG_CONFIG_HOME nor the home folder is set");
  return home + "/.config";
}

// `path` and its missing parents as folders of the owner only.
void make_folder(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (::mkdir(path.c_str(), 0700) == 0) return;
  int err = errno;
  if (err == ENOENT) {
    std::size_t cut = path.find_last_of('/');
    if (cut != std::string::npos && cut > 0) {
      make_folder(path.substr(0, cut));
      if (::mkdir(path.c_str(), 0700) == 0) return;
      err = errno;
    }
  }
  if (err == EEXIST) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
    fail("cannot use the key folder", path, ENOTDIR);
  }
  fail("cannot make the key folder", path, err);
}

std::string read_key(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("cannot read the key", path, errno);
  std::string key;
  char buf[kKeySize + 1];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      fail("cannot read the key", path, err);
    }
    if (n == 0) break;
    key.append(buf, static_cast<std::size_t>(n));
    if (key.size() > kKeySize) break;  // damaged; no need to read it all
  }
  ::close(fd);
  if (key.size() != kKeySize)
    throw KeyUnavailable("the key " + shown(path) + " is damaged: it does not hold " + std::to_string(kKeySize) +
                         " bytes");
  return key;
}

// A new key written to a temporary file that only its owner can read, then
// linked into place: a key that another process made meanwhile is kept and
// used instead, and no one ever sees a key file half written.
std::string make_key(const std::string& dir, const std::string& path) {
  py::module_ os = py::module_::import("os");
  std::string key = os.attr("urandom")(kKeySize).cast<std::string>();
  std::string tag = py::bytes(os.attr("urandom")(6)).attr("hex")().cast<std::string>();
  std::string tmp = dir + "/.code_signing_key." + std::to_string(::getpid()) + "." + tag;

  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) fail("cannot write a key in", dir, errno);
  struct Cleanup {
    const std::string& tmp;
    ~Cleanup() { ::unlink(tmp.c_str()); }
  } cleanup{tmp};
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
  if (err) fail("cannot write the key", tmp, err);

  if (::link(tmp.c_str(), path.c_str()) == 0) return key;
  err = errno;
  if (err == EEXIST) return read_key(path);
  // Filesystems without hard links: a plain rename.
  if ((err == EPERM || err == EOPNOTSUPP || err == ENOSYS) && ::rename(tmp.c_str(), path.c_str()) == 0) return key;
  fail("cannot store the key", path, err);
}

std::string user_key() {
  std::string dir = config_home() + "/vexil";
  make_folder(dir);
  std::string path = dir + "/code_signing_key";
  if (::access(path.c_str(), F_OK) != 0 && errno == ENOENT) return make_key(dir, path);
  return read_key(path);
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

}  // namespace vx::codesign
