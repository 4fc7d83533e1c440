#pragma once
// Paths walked on descriptors, the way every folder a run writes or holds
// locks in is reached: each folder of a path is opened from the one before
// without following a link, so that what is checked is what is used. Links
// of the user's own and of root are followed (read on the folder that holds
// them); a link of anyone else stops the walk.
//
// Plain C++ (no Python), so that a file driver may use it too.
#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace vx {

// Bytes (a path as the file system holds it) quoted for a message: between
// `mark`s, as UTF-8, each byte sequence that is not UTF-8 shown as U+FFFD.
std::string quoted_bytes(std::string_view bytes, char mark = '\'');

// The path without trailing separators (a lone "/" stays).
std::string without_trailing_slash(std::string path);

// The folder part and the last name of a path without trailing separators:
// ("a/b", "c") for "a/b/c", (".", "c") for "c", ("/", "c") for "/c".
std::pair<std::string, std::string> split_path(const std::string& path);

// The text of the link `name` in the folder `dir`, with the link's own stat
// in `st`: true; false where `name` is no link or changed while it was read.
// A link's text never changes, so the text read between two looks at the
// same link is that link's. The same link is the same file (device and
// inode), owner, change time and length at both looks, its text as long as
// that length: a file system may give a removed link's inode number to the
// next link made at once.
bool read_link_at(int dir, const char* name, struct stat& st, std::string& target);

// Whether the group write bit of the folder `st` describes, open as `fd`,
// lets the user alone write: its group is the user's private group (see
// private_group) and it has no access list, whose group bits would be the
// most that the users and groups the list names may do.
bool group_write_is_the_users(int fd, const struct stat& st);

// Why someone other than the user and root could rename the entries of the
// folder `st` describes, open as `fd` (it is another user's, or others can
// write it without the sticky bit), or "": "<what> belongs to user 65534
// (nobody), not to you", "<what> can be written by others (mode 0777)
// without the sticky bit". Group write counts as others unless
// group_write_is_the_users.
std::string others_can_rename(int fd, const struct stat& st, const std::string& what);

// A folder path opened step by step. Each step opens one name of the folder
// reached so far without following a link; a link there is followed only
// where it is the user's own or root's.
struct FolderWalk {
  // With `judge`, every folder opened (the last one too) must pass
  // others_can_rename.
  bool judge = false;
  // With `make`, missing folders are made (mkdirat, mode `mode`).
  bool make = false;
  mode_t mode = 0777;
  // Told of each folder the walk made: its path, as walked, and the folder,
  // open.
  std::function<void(const std::string& folder, int fd)> made;
  // How a folder on the way is named in `why`: by default "the folder '<path>'";
  // `last` tells whether it is the folder the walk was asked for.
  std::function<std::string(const std::string& folder, bool last)> name_of;

  // Set when open() fails: the errno; the path where the walk stopped, as
  // walked (a link's text takes the place of the link); and, where a rule
  // refused (EACCES), a phrase that names it and says why, with the owner
  // and the mode of what was refused.
  int err = 0;
  std::string where;
  std::string why;
  bool refused_link = false;
  struct stat refused {};
  // Set too where open() stopped at an entry that is there: `found` true,
  // with the entry's own stat (a link's, not what it leads to) in `entry`.
  // That is what a rule refused (as `refused`), and also what could not be
  // opened as a folder (one the user may not read, a file), so that a
  // caller can name its owner.
  bool found = false;
  struct stat entry {};

  // The folder `path`, open (O_DIRECTORY, close-on-exec), or -1. An
  // absolute path is walked from "/", a relative one from `at` (AT_FDCWD:
  // the working folder), named `at_path` in messages.
  int open(const std::string& path, int at = -100 /* AT_FDCWD */, const std::string& at_path = "");
};

}  // namespace vx
