#pragma once
// Who holds HDF5's own lock on a data file, as the kernel's lock table
// (/proc/locks) tells. Plain C++, for the file driver.
#include <sys/stat.h>

namespace h5 {

// True when every exclusive flock() on the file `st` (open as `fd`) is held
// by a process that may not write the file, by its user, groups and
// capabilities against the file's owner, group, mode and access list. False
// when one holder may write it, or cannot be told (its process is gone or
// hidden), or when the table shows no exclusive flock on it.
bool only_non_writers_hold_flock(int fd, const struct stat& st);

// True when an exclusive flock() on the file is held by a process that may
// write it, or whose rights cannot be told: a writer on the HDF5 library at
// work on the file. Looks at the table only, so it takes no lock.
bool writer_holds_flock(int fd, const struct stat& st);

}  // namespace h5
