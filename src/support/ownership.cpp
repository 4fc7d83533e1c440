#include "support/ownership.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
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

}  // namespace vx
