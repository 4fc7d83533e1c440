#include "support/ownership.hpp"

#include <grp.h>
#include <gshadow.h>
#include <pwd.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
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
  if (buf.size() < 4096) buf.resize(4096);  // an empty one would never grow
  for (;;) {
    int err = look(buf.data(), buf.size());
    if (err != ERANGE || buf.size() >= (std::size_t(1) << 24)) return err;
    buf.resize(buf.size() * 2);
  }
}

// Walks a database from where it stands (`next`: getgrent_r or
// getpwent_r), calling `visit` for each entry while it returns true: true
// when every entry was visited, false when `visit` said no or the walk
// failed (a database that cannot be read to its end tells nothing).
template <typename Entry, typename Next, typename Visit>
bool walk(std::vector<char>& buf, Next next, Visit visit) {
  for (;;) {
    Entry entry{}, *found = nullptr;
    int err = with_buffer(buf, [&](char* b, std::size_t n) { return next(&entry, b, n, &found); });
    if (err == ENOENT || (err == 0 && !found)) return true;  // the end of the database
    if (err != 0 || !visit(*found)) return false;
  }
}

}  // namespace

int find_user(uid_t uid, struct passwd& entry, std::vector<char>& buf, struct passwd*& found) {
  found = nullptr;
  int err = with_buffer(buf, [&](char* b, std::size_t n) { return ::getpwuid_r(uid, &entry, b, n, &found); });
  if (err != 0) found = nullptr;
  return err;
}

int find_group(gid_t gid, struct group& entry, std::vector<char>& buf, struct group*& found) {
  found = nullptr;
  int err = with_buffer(buf, [&](char* b, std::size_t n) { return ::getgrgid_r(gid, &entry, b, n, &found); });
  if (err != 0) found = nullptr;
  return err;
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

namespace {

// Whether a line of a user or group file in compat form brings in entries of
// a network database ("+name", "-@netgroup", a lone "+"); true where the file
// cannot be read to its end, which tells nothing.
bool brings_in_network_entries(const char* file) {
  std::ifstream in(file);
  if (!in) return true;
  std::string line;
  while (std::getline(in, line))
    if (!line.empty() && (line[0] == '+' || line[0] == '-')) return true;
  return !in.eof();
}

// Whether a walk of the database `name` ("passwd" or "group") lists every
// entry that a look-up could find: every source the name service switch
// takes it from keeps its entries on this machine and lists them all. A
// directory service (sss, ldap, winbind, nis) may list a part or nothing,
// and says nothing of it, so it makes the walk tell nothing. With no line
// for the database (or no switch file) the C library reads the local file,
// in compat form where it is old enough to.
bool walk_lists_all(const char* name, const char* file) {
  static const std::set<std::string> listing_sources = {"files", "altfiles", "extrausers", "db", "systemd"};
  errno = 0;
  std::ifstream conf("/etc/nsswitch.conf");
  if (!conf) return errno == ENOENT && !brings_in_network_entries(file);
  const std::size_t length = std::strlen(name);
  bool said = false;
  std::string line;
  while (std::getline(conf, line)) {
    line = line.substr(0, line.find('#'));
    std::size_t at = line.find_first_not_of(" \t");
    if (at == std::string::npos || line.size() < at + length + 1 ||
        ::strncasecmp(line.c_str() + at, name, length) != 0)
      continue;
    at = line.find_first_not_of(" \t", at + length);
    if (at == std::string::npos || line[at] != ':') continue;  // another database ("passwd_compat")
    said = true;
    std::istringstream words(line.substr(at + 1));
    std::string source;
    bool in_action = false;  // "[NOTFOUND=return]" and the like, spaces allowed within
    while (words >> source) {
      for (std::size_t i = 0; i < source.size();) {
        if (in_action) {
          std::size_t close = source.find(']', i);
          if (close == std::string::npos) break;
          in_action = false;
          i = close + 1;
          continue;
        }
        std::size_t open = source.find('[', i);
        std::string word = source.substr(i, open == std::string::npos ? std::string::npos : open - i);
        if (!word.empty() && !(listing_sources.count(word) || (word == "compat" && !brings_in_network_entries(file))))
          return false;
        if (open == std::string::npos) break;
        in_action = true;
        i = open + 1;
      }
    }
  }
  if (!conf.eof()) return false;
  return said || !brings_in_network_entries(file);
}

// Whether newgrp and sg would take `password` from a group's entry: any but
// an empty one, "*" and one that starts with "!", which lock the group; in
// the group database, "x" too, which says that the shadow group file keeps
// the password.
bool takes_a_password(const char* password, bool in_group_database) {
  if (!password || password[0] == '\0' || password[0] == '!' || std::strcmp(password, "*") == 0) return false;
  return !(in_group_database && std::strcmp(password, "x") == 0);
}

// What the shadow group file says of the group `name`, as newgrp and sg take
// its entries: `keeps_out` where none of that name lists a member or an
// administrator (who may add members) other than `name`, or has a password
// that newgrp would take; `others` where one does, or where the file cannot
// be read to its end; `silent` where it has no entry of that name, is
// missing, or is one the user may not read (root's and the shadow group's
// alone, on most systems): the group database alone then decides, its own
// password field included.
enum class Shadow { keeps_out, others, silent };

Shadow shadow_says(const std::string& name, std::vector<char>& buf) {
  std::FILE* file = std::fopen("/etc/gshadow", "re");
  if (!file) return errno == ENOENT || errno == EACCES || errno == EPERM ? Shadow::silent : Shadow::others;
  auto only_the_user = [&](char** names) {
    for (char** n = names; n && *n; ++n)
      if (name != *n) return false;
    return true;
  };
  bool listed = false;
  bool alone = walk<sgrp>(
      buf, [&](sgrp* entry, char* b, std::size_t n, sgrp** found) { return ::fgetsgent_r(file, entry, b, n, found); },
      [&](const sgrp& entry) {
        if (!entry.sg_namp || name != entry.sg_namp) return true;
        listed = true;
        return !takes_a_password(entry.sg_passwd, false) && only_the_user(entry.sg_mem) && only_the_user(entry.sg_adm);
      });
  std::fclose(file);
  if (!alone) return Shadow::others;
  return listed ? Shadow::keeps_out : Shadow::silent;
}

}  // namespace

bool private_group(gid_t gid) {
  const uid_t me = ::geteuid();
  std::vector<char> buf(4096);
  passwd pw{}, *found = nullptr;
  if (with_buffer(buf, [&](char* b, std::size_t n) { return ::getpwuid_r(me, &pw, b, n, &found); }) != 0 || !found ||
      found->pw_gid != gid || !found->pw_name)
    return false;
  const std::string name = found->pw_name;
  // What the walks below do not find is not there only where they list
  // every entry.
  if (!walk_lists_all("passwd", "/etc/passwd") || !walk_lists_all("group", "/etc/group")) return false;
  // The walks' positions are the process's own: walks are taken one at a
  // time, so that no two of ours share one.
  static std::mutex walking;
  std::lock_guard<std::mutex> one_walk(walking);
  // Every entry of the group database with this gid (a second name for the
  // gid may list other members): each named as the user's login, with no
  // member but the user. A password there counts where the shadow group
  // file has no entry of the group (or none the user can see), as newgrp
  // then takes the group database's own.
  bool named = false, password = false;
  ::setgrent();
  bool alone = walk<group>(buf, ::getgrent_r, [&](const group& entry) {
    if (entry.gr_gid != gid) return true;
    named = true;
    if (!entry.gr_name || name != entry.gr_name) return false;
    for (char** member = entry.gr_mem; member && *member; ++member)
      if (name != *member) return false;
    password = password || takes_a_password(entry.gr_passwd, true);
    return true;
  });
  ::endgrent();
  if (!alone || !named) return false;
  const Shadow shadow = shadow_says(name, buf);
  if (shadow == Shadow::others || (shadow == Shadow::silent && password)) return false;
  // Every account of the user database, for another whose primary group
  // this is.
  ::setpwent();
  alone = walk<passwd>(buf, ::getpwent_r,
                       [&](const passwd& other) { return other.pw_gid != gid || other.pw_uid == me; });
  ::endpwent();
  return alone;
}

}  // namespace vx
