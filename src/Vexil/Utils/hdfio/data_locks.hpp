#pragma once
// The locks a writer takes on a data file itself, beside the user's own lock
// of it (recovery.hpp): HDF5's own lock (flock) in its shared form, which
// keeps writers on the HDF5 library out, and an open-file-description write
// lock over the whole file, which keeps writers of other users out.
#include <hdf5.h>
#include <sys/stat.h>

#include <string>

namespace h5 {

// Both locks on the open file `fd` (`st`) for as long as `fd` stays open,
// taken without waiting: 0, or the error number (EAGAIN when another writer
// holds the file, with `holder` naming it where the kernel's lock table
// shows it). The file-access properties `fapl` and HDF5_USE_FILE_LOCKING
// govern them: switched off, none is taken; "best effort" goes on where the
// file system has no locks. With `must_take` (a reader that would roll the
// file back) both are taken for real whatever those say, and a reader's
// read lock refuses them too.
int lock_data_file(int fd, const struct stat& st, hid_t fapl, std::string& holder, bool must_take = false);

}  // namespace h5
