// The locks a writer takes on a data file itself (see data_locks.hpp).
#include "data_locks.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "lock_table.hpp"

namespace h5 {

namespace {

// Errors of a file system without locks, which "best effort" locking passes.
bool no_locks_here(int e) { return e == ENOSYS || e == ENOLCK || e == EOPNOTSUPP || e == EINVAL; }

// HDF5's own lock of the data file in its shared form (flock LOCK_SH): the
// library's readers share it, and its writers' exclusive lock refuses it
// (and is refused while it stands). Held until `fd` closes. 0, EAGAIN when
// an exclusive lock stands (with `holder` naming its holder where the
// kernel's lock table shows it), or another error number.
int share_hdf5_lock(int fd, const struct stat& st, bool best_effort, std::string& holder) {
  for (;;) {
    if (::flock(fd, LOCK_SH | LOCK_NB) == 0) return 0;
    int e = errno;
    if (e == EINTR) continue;
    if (e != EWOULDBLOCK) return best_effort && no_locks_here(e) ? 0 : e;
    holder = exclusive_flock_holders(st);
    return EAGAIN;
  }
}

}  // namespace

int lock_data_file(int fd, const struct stat& st, hid_t fapl, std::string& holder, bool must_take) {
  hbool_t use = 1, ignore = 0;
  if (must_take) {
    ignore = 0;
  } else {
    if (H5Pget_file_locking(fapl, &use, &ignore) < 0) H5Eclear2(H5E_DEFAULT);
    if (const char* env = std::getenv("HDF5_USE_FILE_LOCKING")) {
      if (std::strcmp(env, "FALSE") == 0 || std::strcmp(env, "0") == 0) use = 0;
      if (std::strcmp(env, "BEST_EFFORT") == 0) use = ignore = 1;
    }
  }
  if (!use) return 0;
  // HDF5's lock first: where a file system maps flock() onto record locks
  // (NFS), the write lock below then upgrades it rather than the reverse.
  if (int e = share_hdf5_lock(fd, st, ignore, holder)) return e;
  struct flock lk;
  for (int tries = 0;; ++tries) {
    std::memset(&lk, 0, sizeof lk);
    lk.l_type = F_WRLCK;
    lk.l_whence = SEEK_SET;  // from 0 to the end, however far the file grows
    if (::fcntl(fd, F_OFD_SETLK, &lk) == 0) return 0;
    int e = errno;
    if (e == EINTR) continue;
    if (e != EAGAIN && e != EACCES) {  // EACCES: what some systems answer for a lock held elsewhere
      if (ignore && no_locks_here(e)) return 0;
      return e;
    }
    // Refused. Asking for a read lock shows write locks only: where none
    // stands in the way, only readers' read locks do.
    std::memset(&lk, 0, sizeof lk);
    lk.l_type = F_RDLCK;
    lk.l_whence = SEEK_SET;
    if (::fcntl(fd, F_OFD_GETLK, &lk) != 0) return errno;
    if (lk.l_type != F_UNLCK) return EAGAIN;  // another writer
    if (tries >= 1) return must_take ? EAGAIN : 0;  // a reader still: write under the own lock alone
  }
}

}  // namespace h5
