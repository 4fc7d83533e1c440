// A POSIX file driver for the HDF5 library whose writes are all or nothing:
// a write that is killed, or that the disk refuses, leaves the file as it
// was before it.
//
// The library updates a file's metadata in place when it closes it: object
// headers (dataset shapes), chunk B-tree nodes, heaps, and the superblock
// with the end-of-allocation address. Some of these depend on each other
// both ways (a heap's header and its data block, a B-tree node and its
// symbol-table nodes), so no order of the writes keeps every prefix of them
// whole. This driver keeps metadata writes in memory until the file closes,
// then
//   1. saves the old bytes of everything the close overwrites, the file's
//      old length and what goes where in a rollback journal, kept in the
//      writer's lock file (journal.hpp);
//   2. writes what lands in space the file did not have before, grows the
//      file to its end address, and writes the in-place updates;
//   3. marks the journal empty.
// A write that fails rolls the file back from the journal at once; a
// journal left active by a writer that was killed is rolled back by the
// next open of the file (for writing, or for reading where the reader can
// take the writer's locks at once; otherwise the reader reads through it).
// Raw data goes straight to the file, into space no metadata on disk
// refers to yet (the writers free nothing before their last allocation,
// h5lib.hpp, abandon_on_failure); in a file that was empty when opened it
// is held back with the metadata, so that a write killed before its journal
// leaves the file empty.
// The file format is exactly the default driver's: no driver information is
// stored, and any HDF5 reader opens the files.
//
// Locking. Readers take no lock at all, so no reader (of this process or any
// other, of any user) can hold a writer up: they check for a writer at work
// themselves (file_stamp). A writer opens the file for one write and holds
// three locks while it is open:
//   - the user's own lock of the file: an flock on a lock file named by the
//     file's device and inode, in the user's private folder of locks
//     (support/holds.hpp), which holds the journal of the write. Nobody
//     else can open it, so it excludes the user's own writers (a run, the
//     browser storing code, a script), whatever anyone else does, and
//     whatever the environment says about locking; and while it is held,
//     the journal is a writer's at work, never one to roll back.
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
#include <set>
#include <vector>

#include "h5lib.hpp"
#include "journal.hpp"
#include "lock_table.hpp"
#include "support/fd.hpp"
#include "support/holds.hpp"
#include "support/paths.hpp"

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
  int own_lock = -1;  // the user's own lock of the file (writers); its lock file holds the journal
  dev_t dev = 0;
  ino_t ino = 0;
  bool writable = false;
  bool shrink_at_close = false;  // the library asked for a smaller file (o_truncate)
  bool hold_raw = false;         // raw data waits with the metadata (a file empty when opened)
  haddr_t eoa = 0;
  haddr_t eof = 0;       // size of the file including writes not yet made
  haddr_t on_disk = 0;   // size of the file on disk
  haddr_t written = 0;   // end of the bytes on disk that were written (not zeros of a mere extension)
  haddr_t settled = 0;   // bytes below this may be referenced by metadata on disk
  haddr_t opened_size = 0;  // size of the file when it was opened (and locked), after emptying it
  journal::Record rec;      // the journal of this open's write
  bool journal_active = false;  // committed and not yet marked empty
  bool abandoned = false;   // nothing more reaches the disk (abandon_writes, a failed write)
  int failed_errno = 0;     // the error of a write that failed
  std::vector<Pending> pending;
  // A reader's view of the file as it was before a write that was killed:
  // the old bytes over what the file holds now, and its old length.
  std::vector<journal::Saved> before;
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
void overlay(haddr_t at, const std::vector<unsigned char>& bytes, haddr_t addr, unsigned char* p, std::size_t n) {
  haddr_t lo = std::max(addr, at), hi = std::min(addr + n, at + bytes.size());
  if (lo < hi) std::memcpy(p + (lo - addr), bytes.data() + (lo - at), hi - lo);
}
void overlay(const Pending& w, haddr_t addr, unsigned char* p, std::size_t n) { overlay(w.addr, w.bytes, addr, p, n); }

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
// The pending writes as spans in address order (writes closer than
// COALESCE_GAP go in one), each with its bytes as the write leaves them and
// as they are on disk now, and the parts that pending writes cover.
struct Span {
  haddr_t addr = 0;
  std::vector<unsigned char> now, before;
  std::vector<std::pair<haddr_t, haddr_t>> covered;
  haddr_t end() const { return addr + now.size(); }
};

bool make_spans(OrderedFile* f, std::vector<Span>& spans) {
  std::vector<const Pending*> order;
  for (const Pending& w : f->pending)
    if (!w.bytes.empty()) order.push_back(&w);
  std::sort(order.begin(), order.end(), [](const Pending* a, const Pending* b) { return a->addr < b->addr; });
  haddr_t span_end = 0;
  for (const Pending* w : order) {
    if (spans.empty() || w->addr > span_end + COALESCE_GAP) {
      spans.emplace_back();
      spans.back().addr = w->addr;
      span_end = w->addr;
    }
    Span& s = spans.back();
    span_end = std::max(span_end, w->end());
    if (!s.covered.empty() && w->addr <= s.covered.back().second)
      s.covered.back().second = std::max(s.covered.back().second, w->end());
    else
      s.covered.push_back({w->addr, w->end()});
    s.now.resize(span_end - s.addr);
  }
  for (Span& s : spans) {
    // Gaps between the writes go back as they are on disk.
    if (!read_all(f, s.addr, s.now.data(), s.now.size())) return false;
    s.before = s.now;
    for (const Pending& w : f->pending) overlay(w, s.addr, s.now.data(), s.now.size());
  }
  return true;
}

// The journal of the write that `spans` make: the old bytes of what they
// cover below the size the file had when opened, and a piece per sector of
// all they cover.
void describe_write(OrderedFile* f, const std::vector<Span>& spans) {
  journal::Record& rec = f->rec;
  const haddr_t old_end = f->opened_size;
  if (!rec.emptied) {
    rec = journal::Record();
    rec.dev = f->dev;
    rec.ino = f->ino;
    rec.old_len = old_end;
  }
  rec.pieces.clear();
  rec.max_len = std::max(f->on_disk, f->eoa);
  for (const Span& s : spans) {
    rec.max_len = std::max(rec.max_len, s.end());
    for (auto [lo, hi] : s.covered) {
      if (lo < old_end) {
        haddr_t top = std::min(hi, old_end);
        rec.saved.push_back({lo, std::vector<unsigned char>(s.before.begin() + (lo - s.addr),
                                                            s.before.begin() + (top - s.addr))});
      }
      for (haddr_t at = lo; at < hi;) {
        haddr_t next = std::min(hi, (at / journal::kSector + 1) * journal::kSector);
        if (at < old_end && next > old_end) next = old_end;
        journal::Piece p;
        p.addr = at;
        p.len = static_cast<std::uint32_t>(next - at);
        p.was_new = at >= old_end;
        if (!p.was_new) p.old_hash = journal::hash(s.before.data() + (at - s.addr), p.len);
        p.new_hash = journal::hash(s.now.data() + (at - s.addr), p.len);
        rec.pieces.push_back(p);
        at = next;
      }
    }
  }
}

// Writes what is pending, all or nothing (see the top). A failure stops the
// writing (write_failed); what was written is rolled back as the file
// closes (o_close).
void settle(OrderedFile* f) {
  if (f->pending.empty() || f->abandoned) return;
  std::vector<Span> spans;
  if (!make_spans(f, spans)) {
    write_failed(f, EIO);  // a read of the file failed
    return;
  }
  describe_write(f, spans);
  if (!journal::commit(f->own_lock, f->rec)) {
    write_failed(f, errno);
    return;
  }
  f->journal_active = true;
  // New space first, then the file reaches the end address before the
  // superblock records it: a reader that opens in between meets no file
  // shorter than its superblock says ("truncated file").
  for (const Span& s : spans)
    if (s.addr >= f->settled && !write_all(f, s.addr, s.now.data(), s.now.size())) return;
  if (f->on_disk < f->eoa) {
    if (::ftruncate(f->fd, static_cast<off_t>(f->eoa)) < 0) {
      write_failed(f, errno);
      return;
    }
    f->on_disk = f->eoa;
    f->eof = std::max(f->eof, f->eoa);
  }
  for (const Span& s : spans)
    if (s.addr < f->settled && !write_all(f, s.addr, s.now.data(), s.now.size())) return;
  if (!journal::clear(f->own_lock)) {
    write_failed(f, errno);
    return;
  }
  f->journal_active = false;
  f->pending.clear();
  // Space that an extension only filled with zeros stays new space.
  f->settled = std::max(f->settled, f->written);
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
// The locks on the data file itself (HDF5's shared lock, and the write lock
// that keeps other users' writers out) for as long as `fd` stays open,
// taken without waiting: 0, or the error number (EAGAIN when another writer
// holds the file, with `holder` naming it where that is known).
//
// The file-access properties and HDF5_USE_FILE_LOCKING govern only these:
// switched off, none is taken; "best effort" goes on where the file system
// has no locks.
int lock_data_file(int fd, const struct stat& st, hid_t fapl, std::string& holder) {
  hbool_t use = 1, ignore = 0;
  if (H5Pget_file_locking(fapl, &use, &ignore) < 0) H5Eclear2(H5E_DEFAULT);
  if (const char* env = std::getenv("HDF5_USE_FILE_LOCKING")) {
    if (std::strcmp(env, "FALSE") == 0 || std::strcmp(env, "0") == 0) use = 0;
    if (std::strcmp(env, "BEST_EFFORT") == 0) use = ignore = 1;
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
    if (tries >= 1) return 0;  // a reader still: write under the own lock alone
  }
}

// The user's own lock of the file `st` in the holds folder `folder`: its
// descriptor, or -1 with the error number in `err` (EAGAIN: another writer
// of the user's holds it) and `why` set where the number alone would not
// say it.
int take_own_lock(int folder, const std::string& folder_path, const struct stat& st, int& err, std::string& why) {
  int own = vx::holds::take_lock(folder, vx::holds::lock_name("file-", st.st_dev, st.st_ino));
  if (own >= 0) return own;
  err = errno;
  if (err == EWOULDBLOCK) {
    err = EAGAIN;
    return -1;
  }
  why = "the lock file of the data file in the folder of run holds '" + folder_path + "' cannot be used: " +
        (err == EPERM ? std::string("it is not a regular file of your own") : std::strerror(err));
  return -1;
}

// Lines for the user about journals met by the opens of this thread; the
// caller of the open prints them (take_notices). A reader tells of a journal
// it passes over once per process.
thread_local std::vector<std::string> g_notices;
std::mutex g_told_lock;
std::set<std::string> g_told;

void tell(const std::string& line, bool once = false) {
  if (once) {
    std::lock_guard<std::mutex> guard(g_told_lock);
    if (!g_told.insert(line).second) return;
  }
  g_notices.push_back(line);
}

constexpr const char* kNotOwn = "it is not a regular file of your own that only you may use";

std::string rolled_back_line(const char* name) {
  return std::string("hdfio: ") + vx::quoted_bytes(name) +
         " was rolled back to what it held before a write of it that did not finish";
}

// Lets go of a writer's lock; one whose file holds an active journal (a
// roll-back that failed or was refused) stays with it.
void release_own_lock(int own) {
  if (own < 0) return;
  journal::Record rec;
  std::string why;
  if (journal::read(own, rec, why) != 0)
    vx::holds::let_go_keeping(own);
  else
    vx::holds::let_go(own);
}

// The path of the lock file of `st` in the holds folder, which holds the
// journal of a write of it.
std::string journal_path_of(const std::string& folder_path, const struct stat& st) {
  return folder_path + "/" + vx::holds::lock_name("file-", st.st_dev, st.st_ino);
}

// A copy of a journal that is not applied, kept beside it as
// "<name>.unmatched" (made again each time, never through a link).
bool keep_aside(int folder, const struct stat& st, int jfd) {
  std::string aside = vx::holds::lock_name("file-", st.st_dev, st.st_ino) + ".unmatched";
  ::unlinkat(folder, aside.c_str(), 0);
  vx::Fd out(::openat(folder, aside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.fd < 0) return false;
  std::vector<unsigned char> buf(1 << 16);
  for (off_t at = 0;;) {
    ssize_t r = journal::read_at(jfd, buf.data(), buf.size(), static_cast<std::uint64_t>(at));
    if (r <= 0) return r == 0;
    if (::pwrite(out.fd, buf.data(), static_cast<std::size_t>(r), at) != r) return false;
    at += r;
  }
}

// The journal in a writer's lock file `own` of the file `st`: a hot one
// (left active by a writer that was killed) is rolled back first, and one
// that may not be applied is copied aside with a line that names it, then
// emptied. 0, or an error number with `why` set.
int recover_for_writing(int folder, const std::string& folder_path, int own, int fd, const char* name,
                        const struct stat& st, std::string& why) {
  const std::string journal_path = journal_path_of(folder_path, st);
  if (!journal::private_to_user(own)) {
    why = "the lock file " + vx::quoted_bytes(journal_path) + " cannot hold the write's rollback journal: " + kNotOwn;
    return EACCES;
  }
  journal::Record rec;
  std::string reason;
  int state = journal::read(own, rec, reason);
  if (state == 0) return 0;
  if (state == 1) reason = journal::mismatch(fd, st, rec);
  if (state == 1 && reason.empty()) {
    if (!journal::roll_back(fd, rec) || !journal::clear(own)) {
      int e = errno ? errno : EIO;
      why = "the file could not be rolled back from its journal " + vx::quoted_bytes(journal_path) + ": " +
            std::strerror(e);
      return e;
    }
    tell(rolled_back_line(name));
    return 0;
  }
  if (!keep_aside(folder, st, own) || !journal::clear(own)) {
    int e = errno ? errno : EIO;
    why = "the rollback journal " + vx::quoted_bytes(journal_path) + " cannot be set aside: " + std::strerror(e);
    return e;
  }
  tell("hdfio: the rollback journal " + vx::quoted_bytes(journal_path) + " was not applied to " +
       vx::quoted_bytes(name) + ": " + reason + "; a copy is kept as " + vx::quoted_bytes(journal_path + ".unmatched"));
  return 0;
}

// A reader that meets a hot journal of the user's (one whose writer was
// killed: no writer holds the user's lock of the file) rolls the file back
// where it can take the writer's locks at once, and otherwise reads the
// file as it was through the journal (f->before). A writer at work is never
// waited for: its journal is not hot.
void read_through_journal(OrderedFile* f, const char* name, struct stat& st, hid_t fapl) {
  std::string folder_path, why;
  int err = 0;
  vx::Fd folder(vx::holds::open_folder(folder_path, err, why));
  if (folder.fd < 0) return;
  const std::string journal_path = journal_path_of(folder_path, st);
  auto pass_over = [&](const std::string& reason) {
    tell("hdfio: the rollback journal " + vx::quoted_bytes(journal_path) + " is not applied to " +
             vx::quoted_bytes(name) + ": " + reason + "; the file is read as it is",
         true);
  };
  // Only a lock file that holds something can hold a journal: most reads
  // end here, taking no lock.
  struct stat there;
  if (::fstatat(folder.fd, vx::holds::lock_name("file-", st.st_dev, st.st_ino).c_str(), &there,
                AT_SYMLINK_NOFOLLOW) != 0 ||
      (S_ISREG(there.st_mode) && there.st_size == 0))
    return;
  int own = take_own_lock(folder.fd, folder_path, st, err, why);
  if (own < 0) {
    if (err == EPERM) pass_over(kNotOwn);
    return;  // else a writer of the user's at work
  }
  journal::Record rec;
  std::string reason;
  int state = journal::private_to_user(own) ? journal::read(own, rec, reason) : (reason = kNotOwn, -1);
  if (state == 1) reason = journal::mismatch(f->fd, st, rec);
  bool rolled_back = false;
  if (state == 1 && reason.empty()) {
    // The same file opened again for writing, never by its name again.
    std::string self = "/proc/self/fd/" + std::to_string(f->fd);
    vx::Fd rw(::open(self.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat now;
    std::string holder;
    rolled_back = rw.fd >= 0 && ::fstat(rw.fd, &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino &&
                  lock_data_file(rw.fd, now, fapl, holder) == 0 && journal::roll_back(rw.fd, rec) &&
                  journal::clear(own);
    if (rolled_back) {
      tell(rolled_back_line(name));
      ::fstat(f->fd, &st);
    } else {
      f->before = std::move(rec.saved);
      st.st_size = static_cast<off_t>(rec.old_len);
    }
  } else if (state != 0) {
    pass_over(reason);
  }
  // A journal still needed stays with its lock file.
  if (state == 0 || rolled_back)
    vx::holds::let_go(own);
  else
    vx::holds::let_go_keeping(own);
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
  journal::Record emptied;
  if (flags & H5F_ACC_RDWR) {
    std::string why, holder, folder_path;
    int e = 0;
    vx::Fd folder(vx::holds::open_folder(folder_path, e, why));
    if (folder.fd >= 0) own_lock = take_own_lock(folder.fd, folder_path, st, e, why);
    if (own_lock >= 0) e = lock_data_file(fd, st, fapl, holder);
    if (e == 0) e = recover_for_writing(folder.fd, folder_path, own_lock, fd, name, st, why);
    // The size as the locks leave it: the writer before may have grown the
    // file since the first look, and a journal may have rolled it back.
    if (e == 0 && ::fstat(fd, &st) < 0) e = errno;
    // Emptied (H5F_ACC_TRUNC) only once its content is in the journal.
    if (e == 0 && (flags & H5F_ACC_TRUNC) && st.st_size > 0) {
      emptied.dev = st.st_dev;
      emptied.ino = st.st_ino;
      emptied.old_len = static_cast<std::uint64_t>(st.st_size);
      emptied.emptied = true;
      emptied.saved.push_back({0, std::vector<unsigned char>(static_cast<std::size_t>(st.st_size))});
      ssize_t got = journal::read_at(fd, emptied.saved[0].old.data(), emptied.saved[0].old.size(), 0);
      if (got != st.st_size)
        e = got < 0 ? errno : EIO;
      else if (!journal::commit(own_lock, emptied) || ::ftruncate(fd, 0) < 0 || ::fstat(fd, &st) < 0)
        e = errno;
      emptied.saved.clear();  // on file now
      emptied.saved.shrink_to_fit();
    }
    if (e != 0) {
      if (emptied.saved_on_file) {  // emptying failed halfway: the content goes back
        journal::Record back;
        std::string ignored;
        if (journal::read(own_lock, back, ignored) == 1 && journal::roll_back(fd, back)) journal::clear(own_lock);
      }
      ::close(fd);
      release_own_lock(own_lock);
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
  if (f->writable) {
    f->rec = std::move(emptied);
    f->journal_active = f->rec.emptied;
    f->hold_raw = st.st_size == 0;
  } else {
    read_through_journal(f, name, st, fapl);
  }
  f->eof = f->on_disk = f->settled = f->written = f->opened_size = static_cast<haddr_t>(st.st_size);
  std::lock_guard<std::mutex> guard(g_open_lock);
  g_open[fd] = f;
  return &f->pub;
}

bool set_size(OrderedFile* f, haddr_t size);

// The error number of a roll-back that failed as the file closed last on
// this thread (take_rollback_failure).
thread_local int g_rollback_failure = 0;

herr_t o_close(H5FD_t* file) {
  OrderedFile* f = of(file);
  settle(f);
  if (f->abandoned) {
    // What a failed write changed goes back: from the journal where one was
    // committed, else only space filled past the old end (nothing on disk
    // refers to it).
    if (f->journal_active) {
      journal::Record back;
      std::string why;
      if (journal::read(f->own_lock, back, why) == 1 && journal::roll_back(f->fd, back) && journal::clear(f->own_lock))
        f->journal_active = false;
      else
        g_rollback_failure = errno ? errno : EIO;  // the journal stays: the next open rolls the file back
    } else {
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
  // The file is closed: other writers of the user's may go on. A journal
  // still needed (a roll-back that failed) stays for the next open.
  if (f->journal_active)
    vx::holds::let_go_keeping(f->own_lock);
  else if (f->own_lock >= 0)
    vx::holds::let_go(f->own_lock);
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
  for (const journal::Saved& b : f->before) overlay(b.addr, b.old, addr, p, size);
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
  if (type == H5FD_MEM_DRAW && !f->hold_raw) {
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

// Everything is written as the file closes: one write, all or nothing.
herr_t o_flush(H5FD_t*, hid_t, hbool_t) { return 0; }

bool set_size(OrderedFile* f, haddr_t size) {
  if (::ftruncate(f->fd, static_cast<off_t>(size)) < 0) return write_failed(f, errno);
  f->on_disk = f->eof = size;
  f->settled = std::min(f->settled, size);
  f->written = std::min(f->written, size);
  return true;
}

// The file grows to the end address at once (unless it was empty: then
// nothing reaches it before its journal); it shrinks only when closed,
// after the superblock that records the smaller end is on disk (until then
// a reader would find the file shorter than the superblock on disk says).
herr_t o_truncate(H5FD_t* file, hid_t, hbool_t) {
  OrderedFile* f = of(file);
  if (f->abandoned) return 0;
  if (f->eoa > f->on_disk && !f->hold_raw && !set_size(f, f->eoa)) return 0;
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

int take_rollback_failure() {
  int e = g_rollback_failure;
  g_rollback_failure = 0;
  return e;
}

std::vector<std::string> take_notices() {
  std::vector<std::string> lines;
  lines.swap(g_notices);
  return lines;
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
