#pragma once
// HDF5's own lock on a data file (an exclusive flock() is a writer's on the
// library, whoever holds it), as the kernel's lock table (/proc/locks)
// tells. Plain C++, for the file driver. Nothing here decides whether a
// file may be written: the table only names holders for messages and tells
// a reader that a writer may be at work.
#include <sys/stat.h>

#include <string>

namespace h5 {

// Who holds an exclusive flock() on the file `st`: "process 1234 of user
// 65534 (nobody)", several joined by "; ", or "" where the table shows none
// (the holder let go, or lives in another pid namespace) or cannot be read.
std::string exclusive_flock_holders(const struct stat& st);

// True when the table shows an exclusive flock() on the file `st`: a
// writer on the HDF5 library may be at work on it. Takes no lock.
bool exclusive_flock_held(const struct stat& st);

}  // namespace h5
