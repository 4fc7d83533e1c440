#pragma once
// Entries of a folder reached through the folder's descriptor: whether a
// name still leads to a file, a rename that never replaces, and the name of
// a data file's journal beside it.
//
// Also the one try of an flock that every holder of a file makes.
//
// Plain C++ (no Python), so that a file driver may use it too.
#include <sys/stat.h>

#include <string>

namespace vx {

// Whether two stats describe one file.
inline bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the name `name` of the folder `dir` leads to the file `st` (a link
// there is not followed).
bool at_name(int dir, const std::string& name, const struct stat& st);

// Gives the entry `from` of the folder `dir` the name `to` there, where
// nothing stands under `to`: renamed, or, on a file system without
// renameat2's flags, linked and then unlinked from its old name. False with
// errno (EEXIST where `to` is taken).
bool rename_if_free(int dir, const std::string& from, const std::string& to);

// The name of the rollback journal that hdfio keeps beside the data file
// `base`, in the file's folder: ".<base>.journal" (shortened, with a hash of
// the whole name, where that would be too long a name). Whoever removes a
// data file of its own making removes its journal by this name.
std::string journal_name(const std::string& base);

// Removes the journal of the data file `base` in the folder `dir` where it is
// the user's own, a regular file, and, while it is held whole (never
// waiting: nobody else holds it), holds nothing (length 0) and still stands
// at its name: what a run or a file it made leaves once its data file is
// gone.
void remove_spent_journal(int dir, const std::string& base);

// What one try of an flock (LOCK_SH or LOCK_EX, never waiting) found.
enum class Flock {
  held,    // it is held now
  busy,    // another holds it
  none,    // the file system has no flock: nothing to hold with, and nobody can tell who uses the file
  failed,  // it cannot be told (errno says why)
};
Flock try_flock(int fd, int how);

}  // namespace vx
