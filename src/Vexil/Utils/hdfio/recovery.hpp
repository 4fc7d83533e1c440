#pragma once
// What an open of a data file does with a rollback journal it meets
// (journal.hpp): one entry for writers, one for readers, and the undo of a
// write, each rolling a file back the one way (mark the journal "rolling
// back", write the old bytes back, mark it empty), so that a roll-back cut
// short anywhere is finished by the next open.
//
// Journals live in the writer's lock file of a data file, in the user's
// folder of data-file locks (support/holds.hpp, open_lock_folder): the same
// folder for every process of the user, whatever its environment.
//
// Plain C++ (no Python).
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "journal.hpp"

namespace h5::recovery {

// The user's own lock of the file `st` in the folder of data-file locks
// `folder` (at `folder_path`), which holds the journal of a write of it:
// its descriptor, or -1 with the error number in `err` (EAGAIN: another
// writer of the user's holds it) and `why` set where the number alone would
// not say it.
int take_own_lock(int folder, const std::string& folder_path, const struct stat& st, int& err, std::string& why);

// Lets go of a writer's lock; one whose file holds an active journal (a
// roll-back that failed or was refused) stays with it.
void release_own_lock(int own);

// Rolls the file `fd` back from the journal `rec` in the lock file `own`, all
// or nothing across opens. False with errno (the journal then stays, marked
// "rolling back" where the roll-back began).
bool undo(int own, int fd, journal::Record& rec);

// Rolls back the write whose journal the lock file `own` holds (a write of
// this open that failed). False with errno.
bool undo_own_write(int own, int fd);

// A writer holding the lock `own` and the data file's locks on `fd` (`st`),
// before it writes: a hot journal is rolled back first; one that may not be
// applied is copied aside with a line that names it, then emptied. 0, or an
// error number with `why` set. `shown` names the data file in lines.
int for_writing(int folder, const std::string& folder_path, int own, int fd, const std::string& shown,
                const struct stat& st, std::string& why);

// What a reader reads of a file whose write was killed and that it may not
// roll back: the old bytes over what the file holds now, and its old length.
struct ReadThrough {
  std::vector<journal::Saved> before;
  bool active = false;
  std::uint64_t old_len = 0;
};

// A reader of `fd` (`st`, updated where the file is rolled back) that meets
// a hot journal of the user's (one whose writer was killed: no writer holds
// the user's lock of the file) rolls the file back where `take_locks` takes
// the writers' locks of a descriptor of the file opened for writing, and
// otherwise reads the file as it was, through the journal. A writer at work
// is never waited for: its journal is not hot.
ReadThrough for_reading(int fd, const std::string& shown, struct stat& st,
                        const std::function<bool(int rw, const struct stat& now)>& take_locks);

// Lines for the user about journals met by the opens of this thread (the
// caller of the open prints them), once each.
std::vector<std::string> take_notices();

// The data file as lines name it: `name`, or where a descriptor's path
// (/proc/self/fd/...) leads, read from the open file `fd`.
std::string shown_name(int fd, const char* name);

}  // namespace h5::recovery
