#include "support/ownership.hpp"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

namespace vx {

std::string user_text(uid_t uid) {
  std::string text = "user " + std::to_string(uid);
  std::vector<char> buf(4096);
  passwd pw{}, *found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_name)
    text += std::string(" (") + found->pw_name + ")";
  return text;
}

namespace {

// Calls `look(buf, size)` (a reentrant look-up of the user or group
// database, giving its error number) with a buffer grown while it is too
// small; the last error number.
template <typename Look>
int with_buffer(std::vector<char>& buf, Look look) {
  for (;;) {
    int err = look(buf.data(), buf.size());
    if (err != ERANGE || buf.size() >= (std::size_t(1) << 24)) return err;
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

std::string not_yours(const struct stat& st, const std::string& what) {
  if (st.st_uid == ::geteuid()) return {};
  return what + " belongs to " + user_text(st.st_uid) + ", not to you";
}

std::string open_to_others(const struct stat& st, const std::string& what, mode_t closed) {
  mode_t open = st.st_mode & closed & 077;
  if (!open) return {};
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return what + (closed & 044 ? " can be used by others (mode " : " can be written by others (mode ") + mode + ")";
}

std::string not_yours_alone(const struct stat& st, const std::string& what, mode_t closed) {
  std::string why = not_yours(st, what);
  return why.empty() ? open_to_others(st, what, closed) : why;
}

bool private_group(gid_t gid) {
  const uid_t me = ::geteuid();
  std::vector<char> buf(4096);
  passwd pw{}, *found = nullptr;
  if (with_buffer(buf, [&](char* b, std::size_t n) { return ::getpwuid_r(me, &pw, b, n, &found); }) != 0 || !found ||
      found->pw_gid != gid || !found->pw_name)
    return false;
  const std::string name = found->pw_name;
  group gr{}, *entry = nullptr;
  if (with_buffer(buf, [&](char* b, std::size_t n) { return ::getgrgid_r(gid, &gr, b, n, &entry); }) != 0 || !entry)
    return false;
  for (char** member = entry->gr_mem; member && *member; ++member)
    if (name != *member) return false;
  // Every account of the user database, for one whose primary group this
  // is. The walk's position is the process's own: walks are taken one at a
  // time, so that no two of ours share it.
  static std::mutex walking;
  std::lock_guard<std::mutex> one_walk(walking);
  ::setpwent();
  bool alone = true;
  for (;;) {
    passwd other{}, *next = nullptr;
    int err = with_buffer(buf, [&](char* b, std::size_t n) { return ::getpwent_r(&other, b, n, &next); });
    if (err == ENOENT || (err == 0 && !next)) break;  // the end of the database
    if (err != 0) {
      alone = false;  // a database that cannot be read to its end tells nothing
      break;
    }
    if (next->pw_gid == gid && next->pw_uid != me) {
      alone = false;
      break;
    }
  }
  ::endpwent();
  return alone;
}

}  // namespace vx
