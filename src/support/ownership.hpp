#pragma once
// The one check, and the one wording, for whatever another local user could
// have made or could reach: a file, folder or shared-memory block is used
// only when it belongs to the effective user and, where it must stay
// private, when nobody else may use it. Each check reads a `struct stat`
// taken on the descriptor that is then used.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <string>
#include <vector>

namespace vx {

// The entry of `uid` in the user database (getpwuid_r, with `buf` grown
// while it is too small): 0, with `found` set to `entry`, or to nullptr
// where the database holds no entry for `uid`; else the error number of a
// look-up that failed (a directory service out of reach; ERANGE where no
// buffer up to 16 MiB was large enough), with `found` set to nullptr.
int find_user(uid_t uid, struct passwd& entry, std::vector<char>& buf, struct passwd*& found);

// The entry of `gid` in the group database, as find_user finds a user's.
int find_group(gid_t gid, struct group& entry, std::vector<char>& buf, struct group*& found);

// "user 65534 (nobody)", or "user 65534" when the system knows no name.
std::string user_text(uid_t uid);

// Why `what` (described by `st`) is not the effective user's own, or ""
// when it is: "<what> belongs to user 65534 (nobody), not to you".
std::string not_yours(const struct stat& st, const std::string& what);

// Why others may use `what` through the permission bits `closed` (a mask of
// group and other bits that must all be off), or "" when they may not:
// "<what> can be used by others (mode 0644)" where reading is closed too,
// "<what> can be written by others (mode 0777)" where only writing is.
std::string open_to_others(const struct stat& st, const std::string& what, mode_t closed);

// not_yours, else open_to_others: "" when `what` is the user's alone.
std::string not_yours_alone(const struct stat& st, const std::string& what, mode_t closed);

// Whether the group `gid` is the effective user's private group, as systems
// that give each user a group of their own (and a umask of 002) make it: the
// user's primary group in the user database, every entry of the group
// database with that gid named as the user's login and listing no member
// but the user, and no other account's primary group; nobody else let in by
// the shadow group file (members, administrators, a password), nor by a
// password in the group database where that file has no entry of the group
// the user can see. False wherever the databases cannot tell for certain: a
// walk that fails, or a source of either database (a directory service)
// whose walk may not list all it holds.
bool private_group(gid_t gid);

}  // namespace vx
