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

// Removes the name `name` of the folder `dir` where it still leads to the
// file `st` (a link there is not followed). False with errno, ESTALE where
// another file stands there now.
bool unlink_if_at(int dir, const std::string& name, const struct stat& st);

// rename_if_free, where the name `from` still leads to the file `st`
// (ESTALE where another file stands there now).
bool rename_if_at(int dir, const std::string& from, const struct stat& st, const std::string& to);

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

// Where the open file or folder `fd` lies now, as the kernel tells
// (/proc/self/fd): "" where it cannot tell.
std::string path_of(int fd);

// The file `st`, open as `fd`, opened again with `flags` (never by its name
// again): a new descriptor, or -1.
int reopen(int fd, int flags, const struct stat& st);

// Where the open file `fd` lies: on a local file system, a network file
// system (NFS, SMB), whose client may show no access list where the server
// keeps one, or one served by a user-space daemon (FUSE). Both of the last
// two may report a failed write only when the file is synced or closed.
enum class FileSystem { local, network, fuse };
FileSystem file_system_of(int fd);

// What one try of an flock (LOCK_SH or LOCK_EX, never waiting) found.
enum class Flock {
  held,    // it is held now
  busy,    // another holds it
  none,    // the file system has no flock: nothing to hold with, and nobody can tell who uses the file
  failed,  // it cannot be told (errno says why)
};
Flock try_flock(int fd, int how);

}  // namespace vx
