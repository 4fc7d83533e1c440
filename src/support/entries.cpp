#include "entries.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "support/hasher.hpp"

namespace vx {

bool at_name(int dir, const std::string& name, const struct stat& st) {
  struct stat there;
  return ::fstatat(dir, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && same_file(there, st);
}

bool rename_if_free(int dir, const std::string& from, const std::string& to) {
  if (::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A link fails as well where the name is taken.
  if (::linkat(dir, from.c_str(), dir, to.c_str(), 0) != 0) return false;
  ::unlinkat(dir, from.c_str(), 0);
  return true;
}

std::string journal_name(const std::string& base) {
  constexpr std::size_t kNameMax = 255, kTail = sizeof(".journal.unmatched-99");
  std::string name = "." + base + ".journal";
  if (name.size() + kTail <= kNameMax) return name;
  char tail[40];
  std::snprintf(tail, sizeof tail, ".%016llx.journal",
                static_cast<unsigned long long>(hash(reinterpret_cast<const unsigned char*>(base.data()), base.size())));
  return "." + base.substr(0, 180) + tail;
}

}  // namespace vx
