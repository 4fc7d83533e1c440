// A POSIX file driver for the HDF5 library that writes metadata in an order
// that survives the writing process being killed.
//
// The library updates a file's metadata in place when it flushes (at close):
// object headers (dataset shapes), chunk B-tree nodes, heaps, and last the
// superblock with the end-of-allocation address. If the process dies between
// those writes, the file on disk can hold B-tree nodes that point past the
// end recorded in the superblock (unreadable datasets), or shapes grown
// before their chunks are indexed. This driver keeps metadata writes in
// memory until the library flushes, then writes
//   1. everything that lands in space the file did not have before (nothing
//      on disk refers to it yet),
//   2. the superblock (its end address now covers that space),
//   3. the in-place updates in an order where every prefix leaves a readable,
//      consistent file (see `rank`), the object headers (the shapes readers
//      go by) last and coalesced into as few writes as possible.
// Raw data goes straight to the file, as with the library's default driver.
// A write that fails before the superblock is on disk is rolled back by
// cutting the file to its old end (o_close); raw data written below that
// end stays, so the writers never free space before their last allocation
// (h5lib.hpp, abandon_on_failure).
// The file format is exactly the default driver's: no driver information is
// stored, and any HDF5 reader opens the files.
//
// Locking. Readers take no lock at all, so no reader (of this process or any
// other, of any user) can hold a writer up: every state they can meet is a
// whole file (see above), and they check for a writer at work themselves
// (file_stamp). A writer opens the file for one write and holds three locks
// while it is open:
//   - the user's own lock of the file: an flock on a lock file named by the
//     file's device and inode, in the user's private folder of locks
//     (support/holds.hpp). Nobody else can open it, so it excludes the
//     user's own writers (a run, the browser storing code, a script),
//     whatever anyone else does, and whatever the environment says about
//     locking.
//   - HDF5's own lock of the data file (flock) in its shared form, which
//     HDF5's readers share and its writers' exclusive lock refuses: a
//     program on the library that has the file open for writing (h5py in
//     "a" or "r+" mode, the HDF5 tools) keeps our writer out, and cannot
//     open the file for writing while ours writes. An exclusive lock is a
//     writer's, whoever holds it: nothing read from outside can tell a
//     reader's exclusive lock from a writer's for certain, and writing
//     beside a writer costs the file. The kernel's lock table only names
//     the holder in the refusal.
//   - an open-file-description write lock over the whole data file, which
//     excludes writers of other users who may write the file too. Anyone
//     who may read the file can take a read lock on it, which refuses that
//     write lock; writers never take read locks, so when only read locks
//     stand in the way the holder is a reader locking on its own, and the
//     writer goes on under its own lock without waiting for it.
// Each open reads the file's metadata afresh: nothing is kept from one
// write to the next, so a write after another program's session sees what
// that session left.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "h5lib.hpp"
#include "lock_table.hpp"
#include "support/fd.hpp"
#include "support/holds.hpp"

namespace h5 {

namespace {

struct Pending {
  haddr_t addr;
  H5FD_mem_t type;
  std::vector<unsigned char> bytes;
  haddr_t end() const { return addr + bytes.size(); }
};

struct OrderedFile {
  H5FD_t pub;  // first member: the library sees this part
  int fd = -1;
  int own_lock = -1;  // the user's own lock of the file (writers)
  dev_t dev = 0;
  ino_t ino = 0;
  bool writable = false;
  bool shrink_at_close = false;  // the library asked for a smaller file (o_truncate)
  haddr_t eoa = 0;
  haddr_t eof = 0;       // size of the file including writes not yet made
  haddr_t on_disk = 0;   // size of the file on disk
  haddr_t written = 0;   // end of the bytes on disk that were written (not zeros of a mere extension)
  haddr_t settled = 0;   // bytes below this may be referenced by metadata on disk
  haddr_t opened_size = 0;  // size of the file when it was opened (and locked)
  bool committed = false;   // a superblock was written since
  bool abandoned = false;   // nothing more reaches the disk (abandon_writes, a failed write)
  int failed_errno = 0;     // the error of a write that failed
  std::vector<Pending> pending;
};

// Open files by descriptor, for settle_below_eoa().
std::mutex g_open_lock;
std::map<int, OrderedFile*> g_open;

// Opens asked for on this thread (OpenGate): the library opens further files
// on its own only for what a file names (external links, virtual datasets).
thread_local int g_gates = 0;

constexpr haddr_t MAXADDR = (static_cast<haddr_t>(1) << (8 * sizeof(off_t) - 1)) - 1;
constexpr std::size_t COALESCE_GAP = 64 * 1024;

OrderedFile* of(H5FD_t* f) { return reinterpret_cast<OrderedFile*>(f); }
const OrderedFile* of(const H5FD_t* f) { return reinterpret_cast<const OrderedFile*>(f); }

#define PUSH(maj, min, ...) H5Epush2(H5E_DEFAULT, __FILE__, __func__, __LINE__, H5E_ERR_CLS, maj, min, __VA_ARGS__)

// The error of a failed write that the last close on this thread reported
// (take_write_failure).
thread_local int g_write_failure = 0;

// A write of the file failed (a full disk, say). The library is not told:
// its error paths for a failed write leave objects open that nothing closes
// again. Instead nothing more reaches the disk, so the file stays as the
// last whole write left it (see abandon_writes), and the failure is
// reported once the file has closed (close_written). Returns false.
bool write_failed(OrderedFile* f, int e) {
  if (f->failed_errno == 0) f->failed_errno = e ? e : EIO;
  f->abandoned = true;
  return false;
}

bool write_all(OrderedFile* f, haddr_t addr, const unsigned char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::pwrite(f->fd, p, n, static_cast<off_t>(addr));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return write_failed(f, w < 0 ? errno : ENOSPC);
    p += w;
    n -= static_cast<std::size_t>(w);
    addr += static_cast<haddr_t>(w);
  }
  f->on_disk = std::max(f->on_disk, addr);
  f->written = std::max(f->written, addr);
  return true;
}

bool read_all(OrderedFile* f, haddr_t addr, unsigned char* p, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::pread(f->fd, p, n, static_cast<off_t>(addr));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      int e = errno;
      PUSH(H5E_IO, H5E_READERROR, "file read failed: errno = %d, error message = '%s', addr = %llu, size = %zu", e,
           std::strerror(e), static_cast<unsigned long long>(addr), n);
      return false;
    }
    if (r == 0) {  // past the end of the file: zeros
      std::memset(p, 0, n);
      return true;
    }
    p += r;
    n -= static_cast<std::size_t>(r);
    addr += static_cast<haddr_t>(r);
  }
  return true;
}

// Copy the part of a pending write that falls in [addr, addr + n) over `p`.
void overlay(const Pending& w, haddr_t addr, unsigned char* p, std::size_t n) {
  haddr_t lo = std::max(addr, w.addr), hi = std::min(addr + n, w.end());
  if (lo < hi) std::memcpy(p + (lo - addr), w.bytes.data() + (lo - w.addr), hi - lo);
}

// Forget pending bytes that a later raw write replaces.
void carve(std::vector<Pending>& pending, haddr_t addr, haddr_t end) {
  std::vector<Pending> kept;
  for (Pending& w : pending) {
    if (w.end() <= addr || w.addr >= end) {
      kept.push_back(std::move(w));
      continue;
    }
    if (w.addr < addr)
      kept.push_back({w.addr, w.type, std::vector<unsigned char>(w.bytes.begin(), w.bytes.begin() + (addr - w.addr))});
    if (w.end() > end)
      kept.push_back({end, w.type, std::vector<unsigned char>(w.bytes.begin() + (end - w.addr), w.bytes.end())});
  }
  pending.swap(kept);
}

// Order of the in-place updates. A reader must find a consistent file after
// any prefix of them: heaps first (new names are not referenced yet); B-tree
// nodes from the root down (a parent that already knows a split-off node
// still finds the rest in the old, not yet shrunk node; keys widened for new
// chunks cover rows that no shape includes yet); symbol-table nodes; other
// metadata; object headers (dataset shapes) last, as few writes as possible.
int rank(const Pending& w) {
  const unsigned char* b = w.bytes.data();
  std::size_t n = w.bytes.size();
  if (n >= 4 && (std::memcmp(b, "HEAP", 4) == 0 || std::memcmp(b, "GCOL", 4) == 0)) return 0;
  if (w.type == H5FD_MEM_LHEAP || w.type == H5FD_MEM_GHEAP) return 0;
  if (n >= 6 && std::memcmp(b, "TREE", 4) == 0) return 1000 - b[5];  // higher level first
  if (n >= 4 && std::memcmp(b, "SNOD", 4) == 0) return 2000;
  if (w.type == H5FD_MEM_OHDR) return 4000;
  return 3000;
}

bool write_runs(OrderedFile* f, const std::vector<Pending>& pending, const std::vector<const Pending*>& part) {
  struct Run {
    haddr_t addr, end;
  };
  std::vector<Run> runs;
  for (const Pending* w : part) {
    if (!runs.empty() && w->addr <= runs.back().end + COALESCE_GAP)
      runs.back().end = std::max(runs.back().end, w->end());
    else
      runs.push_back({w->addr, w->end()});
  }
  std::vector<unsigned char> buf;
  for (const Run& r : runs) {
    buf.resize(r.end - r.addr);
    if (!read_all(f, r.addr, buf.data(), buf.size())) return false;  // gaps: as on disk (already updated)
    for (const Pending& w : pending)
      if (w.type != H5FD_MEM_SUPER && w.addr < f->settled) overlay(w, r.addr, buf.data(), buf.size());
    if (!write_all(f, r.addr, buf.data(), buf.size())) return false;
  }
  return true;
}

bool settle_pending(OrderedFile* f, const std::vector<Pending>& pending);

// Write what is pending in the crash-safe order described at the top. A
// failure stops the writing (write_failed) and leaves what was not written
// pending: one before the superblock leaves the file on disk as it was.
void settle(OrderedFile* f) {
  if (f->pending.empty() || f->abandoned) return;
  std::vector<Pending> pending;
  pending.swap(f->pending);
  if (settle_pending(f, pending)) return;
  pending.swap(f->pending);
  if (!f->abandoned) write_failed(f, EIO);  // a read of the file failed
}

bool settle_pending(OrderedFile* f, const std::vector<Pending>& pending) {
  for (const Pending& w : pending)
    if (w.type != H5FD_MEM_SUPER && w.addr >= f->settled)
      if (!write_all(f, w.addr, w.bytes.data(), w.bytes.size())) return false;
  // The file reaches the end address before the superblock records it: a
  // reader that opens in between finds no file shorter than its superblock
  // says ("truncated file"), though the library may end the file there only
  // when it closes.
  if (f->on_disk < f->eoa) {
    if (::ftruncate(f->fd, static_cast<off_t>(f->eoa)) < 0) return write_failed(f, errno);
    f->on_disk = f->eoa;
    f->eof = std::max(f->eof, f->eoa);
  }
  for (const Pending& w : pending)
    if (w.type == H5FD_MEM_SUPER) {
      f->committed = true;
      if (!write_all(f, w.addr, w.bytes.data(), w.bytes.size())) return false;
    }

  std::vector<const Pending*> in_place;
  for (const Pending& w : pending)
    if (w.type != H5FD_MEM_SUPER && w.addr < f->settled) in_place.push_back(&w);
  std::stable_sort(in_place.begin(), in_place.end(), [](const Pending* a, const Pending* b) {
    int ra = rank(*a), rb = rank(*b);
    return ra != rb ? ra < rb : a->addr < b->addr;
  });
  // Nodes one by one in that order; the other metadata and the headers as
  // coalesced runs, each class after the one before.
  std::size_t i = 0;
  while (i < in_place.size()) {
    int r = rank(*in_place[i]);
    std::size_t j = i;
    while (j < in_place.size() && rank(*in_place[j]) == r) ++j;
    std::vector<const Pending*> part(in_place.begin() + i, in_place.begin() + j);
    if (r >= 3000) {
      if (!write_runs(f, pending, part)) return false;
    } else {
      for (const Pending* w : part)
        if (!write_all(f, w->addr, w->bytes.data(), w->bytes.size())) return false;
    }
    i = j;
  }
  // Space that an extension only filled with zeros stays new space: what the
  // library puts there later is written before anything refers to it.
  f->settled = std::max(f->settled, f->written);
  return true;
}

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

// The writer's locks on the file `fd` (described by `st`) for as long as
// `fd` and `own_lock` stay open, taken without waiting: 0, or the error
// number (EAGAIN when another writer holds the file, with `holder` naming
// it where that is known), with `why` set where the error number alone
// would not say it.
//
// The user's own lock is always taken: it lies in the user's private folder,
// apart from the data file's file system. The file-access properties and
// HDF5_USE_FILE_LOCKING govern only the locks on the data file itself:
// switched off, none is taken; "best effort" goes on where the file system
// has no locks.
int lock_for_writing(int fd, const struct stat& st, hid_t fapl, int& own_lock, std::string& why,
                     std::string& holder) {
  hbool_t use = 1, ignore = 0;
  if (H5Pget_file_locking(fapl, &use, &ignore) < 0) H5Eclear2(H5E_DEFAULT);
  if (const char* env = std::getenv("HDF5_USE_FILE_LOCKING")) {
    if (std::strcmp(env, "FALSE") == 0 || std::strcmp(env, "0") == 0) use = 0;
    if (std::strcmp(env, "BEST_EFFORT") == 0) use = ignore = 1;
  }
  std::string folder_path;
  int err = 0;
  vx::Fd folder(vx::holds::open_folder(folder_path, err, why));
  if (folder.fd < 0) return err;
  vx::Fd own(vx::holds::take_lock(folder.fd, vx::holds::lock_name("file-", st.st_dev, st.st_ino)));
  if (own.fd < 0) {
    err = errno;
    if (err == EWOULDBLOCK) return EAGAIN;
    why = "the lock file of the data file in the folder of run holds '" + folder_path + "' cannot be used: " +
          (err == EPERM ? std::string("it is not a regular file of your own") : std::strerror(err));
    return err;
  }
  // A refusal lets the own lock go as a close would, its lock file with it.
  auto fail = [&](int e) {
    vx::holds::let_go(own.release());
    return e;
  };
  if (use) {
    // HDF5's lock first: where a file system maps flock() onto record locks
    // (NFS), the write lock below then upgrades it rather than the reverse.
    if (int e = share_hdf5_lock(fd, st, ignore, holder)) return fail(e);
    struct flock lk;
    for (int tries = 0;; ++tries) {
      std::memset(&lk, 0, sizeof lk);
      lk.l_type = F_WRLCK;
      lk.l_whence = SEEK_SET;  // from 0 to the end, however far the file grows
      if (::fcntl(fd, F_OFD_SETLK, &lk) == 0) break;
      int e = errno;
      if (e == EINTR) continue;
      if (e != EAGAIN && e != EACCES) {  // EACCES: what some systems answer for a lock held elsewhere
        if (ignore && no_locks_here(e)) break;
        return fail(e);
      }
      // Refused. Asking for a read lock shows write locks only: where none
      // stands in the way, only readers' read locks do.
      std::memset(&lk, 0, sizeof lk);
      lk.l_type = F_RDLCK;
      lk.l_whence = SEEK_SET;
      if (::fcntl(fd, F_OFD_GETLK, &lk) != 0) return fail(errno);
      if (lk.l_type != F_UNLCK) return fail(EAGAIN);  // another writer
      if (tries >= 1) break;  // a reader still: write under the own lock alone
    }
  }
  own_lock = own.release();
  return 0;
}

H5FD_t* o_open(const char* name, unsigned flags, hid_t fapl, haddr_t maxaddr) {
  if (!name || !*name || maxaddr == 0 || maxaddr == HADDR_UNDEF || maxaddr > MAXADDR) {
    PUSH(H5E_ARGS, H5E_BADVALUE, "invalid file name or address limit");
    return nullptr;
  }
  int o = (flags & H5F_ACC_RDWR) ? O_RDWR : O_RDONLY;  // emptied (H5F_ACC_TRUNC) once locked
  if (flags & H5F_ACC_CREAT) o |= O_CREAT;
  if (flags & H5F_ACC_EXCL) o |= O_EXCL;
  if (g_gates == 0) {
    PUSH(H5E_FILE, H5E_CANTOPENFILE, "a file named by another file is not opened: name = '%s'", name);
    return nullptr;
  }
  // Only regular files, and never blocking: a path that names something else
  // is not opened at all (a device's open can act), and the descriptor is
  // checked again (the path may have been swapped meanwhile) before anything
  // reads, then made blocking.
  struct stat st;
  bool named_other = ::stat(name, &st) == 0 && !S_ISREG(st.st_mode);
  int fd = named_other ? -1 : ::open(name, o | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
  if (fd < 0 && !named_other) {
    int e = errno;
    PUSH(H5E_FILE, H5E_CANTOPENFILE,
         "unable to open file: name = '%s', errno = %d, error message = '%s', flags = %x, o_flags = %x", name, e,
         std::strerror(e), flags, static_cast<unsigned>(o));
    return nullptr;
  }
  if (fd >= 0 && ::fstat(fd, &st) < 0) {
    int e = errno;
    ::close(fd);
    PUSH(H5E_FILE, H5E_BADFILE, "unable to fstat file: errno = %d, error message = '%s'", e, std::strerror(e));
    return nullptr;
  }
  if (!S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    if (S_ISDIR(st.st_mode))
      PUSH(H5E_FILE, H5E_CANTOPENFILE, "unable to open file: name = '%s', errno = %d, error message = '%s'", name,
           EISDIR, std::strerror(EISDIR));
    else
      PUSH(H5E_FILE, H5E_CANTOPENFILE, "not a regular file: name = '%s'", name);
    return nullptr;
  }
  int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) < 0) {
    int e = errno;
    ::close(fd);
    PUSH(H5E_FILE, H5E_CANTOPENFILE, "unable to set file flags: errno = %d, error message = '%s'", e, std::strerror(e));
    return nullptr;
  }
  int own_lock = -1;
  if (flags & H5F_ACC_RDWR) {
    std::string why, holder;
    int e = lock_for_writing(fd, st, fapl, own_lock, why, holder);
    if (e == 0 && (flags & H5F_ACC_TRUNC) && ::ftruncate(fd, 0) < 0) e = errno;
    // The size as the lock leaves it: the writer before may have grown the
    // file since the first look.
    if (e == 0 && ::fstat(fd, &st) < 0) e = errno;
    if (e != 0) {
      ::close(fd);
      vx::holds::let_go(own_lock);
      if (!why.empty())
        PUSH(H5E_FILE, H5E_CANTOPENFILE, "unable to lock file: name = '%s', errno = %d, error message = '%s'", name, e,
             why.c_str());
      else if (e == EAGAIN && !holder.empty())
        PUSH(H5E_FILE, H5E_CANTLOCKFILE,
             "the file is being written by another process (HDF5's lock on it is held whole by %s): name = '%s', "
             "errno = %d, error message = '%s'",
             holder.c_str(), name, e, std::strerror(e));
      else if (e == EAGAIN)
        PUSH(H5E_FILE, H5E_CANTLOCKFILE,
             "the file is being written by another process: name = '%s', errno = %d, error message = '%s'", name,
             e, std::strerror(e));
      else
        PUSH(H5E_FILE, H5E_CANTOPENFILE, "unable to lock file: name = '%s', errno = %d, error message = '%s'", name,
             e, std::strerror(e));
      return nullptr;
    }
  }
  auto* f = new OrderedFile();
  std::memset(&f->pub, 0, sizeof(f->pub));
  f->fd = fd;
  f->own_lock = own_lock;
  f->dev = st.st_dev;
  f->ino = st.st_ino;
  f->writable = (flags & H5F_ACC_RDWR) != 0;
  f->eof = f->on_disk = f->settled = f->written = f->opened_size = static_cast<haddr_t>(st.st_size);
  std::lock_guard<std::mutex> guard(g_open_lock);
  g_open[fd] = f;
  return &f->pub;
}

bool set_size(OrderedFile* f, haddr_t size);

herr_t o_close(H5FD_t* file) {
  OrderedFile* f = of(file);
  settle(f);
  if (f->abandoned) {
    // Space a failed write filled past the old end goes again, unless a
    // superblock on disk may refer to it already. A failure leaves only
    // bytes that nothing refers to.
    if (!f->committed) {
      int r = ::ftruncate(f->fd, static_cast<off_t>(f->opened_size));
      (void)r;
    }
  } else if (f->shrink_at_close && f->eoa < f->on_disk) {
    set_size(f, f->eoa);
  }
  {
    std::lock_guard<std::mutex> guard(g_open_lock);
    g_open.erase(f->fd);
  }
  // A file system may report a failed write only now (NFS): a write failure
  // too, reported by close_written.
  if (::close(f->fd) < 0 && f->writable && errno != EINTR) write_failed(f, errno);
  if (f->failed_errno) g_write_failure = f->failed_errno;
  if (f->own_lock >= 0) vx::holds::let_go(f->own_lock);  // the file is closed: other writers of the user's may go on
  delete f;
  return 0;
}

// The library shares one open of a file among the opens that compare equal.
// A reader and a writer in one process (a browser beside a run started with
// block=False) are kept apart: shared, the reader's open would refuse the
// writer ("already open for read-only") for as long as it reads, and the
// reader would see metadata the writer has not yet put on disk in order.
int o_cmp(const H5FD_t* a, const H5FD_t* b) {
  const OrderedFile *x = of(a), *y = of(b);
  if (x->dev != y->dev) return x->dev < y->dev ? -1 : 1;
  if (x->ino != y->ino) return x->ino < y->ino ? -1 : 1;
  if (x->writable != y->writable) return x->writable ? 1 : -1;
  return 0;
}

herr_t o_query(const H5FD_t*, unsigned long* flags) {
  if (flags)
    *flags = H5FD_FEAT_AGGREGATE_METADATA | H5FD_FEAT_DATA_SIEVE | H5FD_FEAT_AGGREGATE_SMALLDATA |
             H5FD_FEAT_POSIX_COMPAT_HANDLE | H5FD_FEAT_DEFAULT_VFD_COMPATIBLE;
  return 0;
}

haddr_t o_get_eoa(const H5FD_t* file, H5FD_mem_t) { return of(file)->eoa; }
herr_t o_set_eoa(H5FD_t* file, H5FD_mem_t, haddr_t addr) {
  of(file)->eoa = addr;
  return 0;
}
haddr_t o_get_eof(const H5FD_t* file, H5FD_mem_t) { return of(file)->eof; }

herr_t o_get_handle(H5FD_t* file, hid_t, void** handle) {
  *handle = &of(file)->fd;
  return 0;
}

herr_t o_read(H5FD_t* file, H5FD_mem_t, hid_t, haddr_t addr, size_t size, void* buf) {
  OrderedFile* f = of(file);
  if (addr == HADDR_UNDEF || addr + size > f->eoa) {
    PUSH(H5E_ARGS, H5E_OVERFLOW, "addr overflow, addr = %llu, size = %zu, eoa = %llu",
         static_cast<unsigned long long>(addr), size, static_cast<unsigned long long>(f->eoa));
    return -1;
  }
  auto* p = static_cast<unsigned char*>(buf);
  if (!read_all(f, addr, p, size)) return -1;
  for (const Pending& w : f->pending) overlay(w, addr, p, size);
  return 0;
}

herr_t o_write(H5FD_t* file, H5FD_mem_t type, hid_t, haddr_t addr, size_t size, const void* buf) {
  OrderedFile* f = of(file);
  if (addr == HADDR_UNDEF || addr + size > f->eoa) {
    PUSH(H5E_ARGS, H5E_OVERFLOW, "addr overflow, addr = %llu, size = %zu, eoa = %llu",
         static_cast<unsigned long long>(addr), size, static_cast<unsigned long long>(f->eoa));
    return -1;
  }
  const auto* p = static_cast<const unsigned char*>(buf);
  if (type == H5FD_MEM_DRAW) {
    // After a failed write the library still writes out what it holds as
    // the file closes: raw data is dropped, metadata stays pending (never
    // settled) for what the library reads back.
    if (f->abandoned) return 0;
    carve(f->pending, addr, addr + size);
    write_all(f, addr, p, size);  // a failure is reported at the close
  } else {
    bool replaced = false;
    for (Pending& w : f->pending)
      if (w.addr == addr && w.bytes.size() == size) {
        std::memcpy(w.bytes.data(), p, size);
        w.type = type;
        replaced = true;
        break;
      }
    if (!replaced) f->pending.push_back({addr, type, std::vector<unsigned char>(p, p + size)});
  }
  f->eof = std::max(f->eof, addr + size);
  return 0;
}

herr_t o_flush(H5FD_t* file, hid_t, hbool_t) {
  settle(of(file));
  return 0;
}

bool set_size(OrderedFile* f, haddr_t size) {
  if (::ftruncate(f->fd, static_cast<off_t>(size)) < 0) return write_failed(f, errno);
  f->on_disk = f->eof = size;
  f->settled = std::min(f->settled, size);
  f->written = std::min(f->written, size);
  return true;
}

// The file grows to the end address at once; it shrinks only when closed,
// after the superblock that records the smaller end is on disk (until then
// a reader would find the file shorter than the superblock on disk says).
herr_t o_truncate(H5FD_t* file, hid_t, hbool_t) {
  OrderedFile* f = of(file);
  settle(f);
  if (f->abandoned) return 0;
  if (f->eoa > f->on_disk && !set_size(f, f->eoa)) return 0;
  f->shrink_at_close = f->eoa < f->on_disk;
  return 0;
}

H5FD_class_t make_class() {
  H5FD_class_t c;
  std::memset(&c, 0, sizeof(c));
  c.name = "vexil_ordered";
  c.maxaddr = MAXADDR;
  c.fc_degree = H5F_CLOSE_WEAK;
  c.open = o_open;
  c.close = o_close;
  c.cmp = o_cmp;
  c.query = o_query;
  c.get_eoa = o_get_eoa;
  c.set_eoa = o_set_eoa;
  c.get_eof = o_get_eof;
  c.get_handle = o_get_handle;
  c.read = o_read;
  c.write = o_write;
  c.flush = o_flush;
  c.truncate = o_truncate;
  // No lock/unlock: the library's flock() would let any reader hold a
  // writer up. Writers lock in o_open instead.
  H5FD_mem_t map[H5FD_MEM_NTYPES] = H5FD_FLMAP_DICHOTOMY;
  std::copy(map, map + H5FD_MEM_NTYPES, c.fl_map);
  return c;
}

}  // namespace

OpenGate::OpenGate() { ++g_gates; }
OpenGate::~OpenGate() { --g_gates; }

void settle_below_eoa(hid_t file) {
  void* handle = nullptr;
  check(H5Fget_vfd_handle(file, H5P_DEFAULT, &handle), "Unable to read the file handle");
  std::lock_guard<std::mutex> guard(g_open_lock);
  auto it = g_open.find(*static_cast<int*>(handle));
  // Just after the open the driver's end address is the one the superblock holds.
  if (it != g_open.end()) it->second->settled = std::min(it->second->settled, it->second->eoa);
}

int take_write_failure() {
  int e = g_write_failure;
  g_write_failure = 0;
  return e;
}

void abandon_writes(hid_t file) {
  void* handle = nullptr;
  if (H5Fget_vfd_handle(file, H5P_DEFAULT, &handle) < 0 || !handle) {
    H5Eclear2(H5E_DEFAULT);
    return;
  }
  std::lock_guard<std::mutex> guard(g_open_lock);
  auto it = g_open.find(*static_cast<int*>(handle));
  if (it != g_open.end() && it->second->writable) it->second->abandoned = true;
}

hid_t ordered_driver() {
  static const H5FD_class_t cls = make_class();
  static hid_t id = H5I_INVALID_HID;
  static std::mutex lock;
  std::lock_guard<std::mutex> guard(lock);
  if (id < 0 || H5Iis_valid(id) <= 0) id = check(H5FDregister(&cls), "Unable to register the file driver");
  return id;
}

}  // namespace h5
