#pragma once
// The making of a new file by a create (h5ordered.cpp) and its putting
// under its name once it is whole.
//
// The file is made under no name in the folder it goes to (O_TMPFILE), or,
// where the file system has no unnamed files, under a hidden name of its
// own there (".<name>.<16 hex digits>.new") with mode 0600, so that nobody
// else may open it while it is written. It is held with a shared flock
// until it closes, so that a later create in the folder, which removes the
// hidden files that killed creates of the user's left (remove_leftovers),
// tells it from those.
//
// Just before it gets its name it gets its final owner, group, mode and
// access list: the replaced file's, giving nobody a right the old file did
// not give (give_owner_and_mode), or what a create gives. It then replaces
// only the file that was locked: the two names are exchanged, and where
// another file came out (one put at the name meanwhile) they are exchanged
// back and the call is refused. Where the old file went from the name
// meanwhile, the new file takes the name while it is free. A kill before
// that leaves the name as it was: absent, or the old file whole.
//
// Plain C++ (no Python, no HDF5).
#include <sys/stat.h>

#include <string>

#include "support/fd.hpp"

namespace h5::new_file {

// A file made by a create, under no name until it is whole.
struct NewFile {
  int dir = -1;            // the folder it goes to
  std::string name;        // its name there
  std::string temp;        // its hidden name there, where it has one
  int replaced = -1;       // the file it replaces (-1: none stood there), held with its locks until then
  bool give_mode = false;  // a new name's file made under a hidden name (0600): gets `mode` before its name
  mode_t mode = 0;
};

// Where a create puts its file: the folder, the name there, and the file
// that stands there now (open for writing, or -1 where none does).
struct Target {
  vx::Fd dir;
  std::string base;
  vx::Fd old;
  struct stat old_st = {};
};

// Finds where the create of `name` puts its file. A link is followed to the
// file it leads to (a descriptor's path, say, /proc/self/fd/N): that very
// file is rewritten or replaced, in the folder where it lies (the link
// stays). 0 or an error number; the caller judges what stands at the name
// (`t.old_st`, which need not be a regular file).
int find_target(const char* name, Target& t);

// Removes the hidden new files that creates of the user's killed in the
// folder `dir` left (see the top).
void remove_leftovers(int dir);

// Makes the new file for the target `t` (`made.replaced` not set yet: a
// new name where `t.old` is -1), open as `fd` (`st`), held until it closes.
// 0 or an error number.
int make_file(const Target& t, NewFile& made, int& fd, struct stat& st);

// Gives the new file `fd` its final owner, group, mode and access list just
// before it gets its name (see the top).
void give_owner_and_mode(const NewFile& m, int fd);

// Puts the new file `fd` whole under its name (see the top). False with
// errno: EEXIST where another file was put at the name meanwhile.
bool publish(NewFile& m, int fd);

// Removes what a publish that failed left of the new file `fd`: its hidden
// name, where it has one that still leads to it.
void remove_unpublished(NewFile& m, int fd);

}  // namespace h5::new_file
