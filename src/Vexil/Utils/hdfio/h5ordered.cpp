// A POSIX file driver for the HDF5 library whose writes are all or nothing:
// a write that is killed, or that the disk refuses, leaves the file as it
// was before it.
//
// A new file (a create, or a create over a file that exists) is made beside
// its name, unreachable by others, and written whole; only at the close is
// it put under its name, or in the place of the file it replaces
// (new_file.hpp: how it is made, what owner, mode and access list it gets,
// and how it takes the name). The old file is held with the writers' locks
// until it is replaced, so one that another writer holds is refused as
// before.
//
// Some files are rewritten in place instead: an empty file that stands
// under the name (a caller that made it to hold the name may write through
// its descriptor), and another user's file, whose owner a new file could
// not get (a shared group folder, a sticky folder). The file is shown to
// the library as empty and everything is held until the close, then
// written as one write through the journal below (its old bytes under the
// new content saved first); only once the journal is empty is the file cut
// to its new end (until then it is the new file whole, only longer).
//
// An existing file is written in place. The library updates a file's
// metadata in place when it closes it: object headers (dataset shapes),
// chunk B-tree nodes, heaps, and the superblock with the end-of-allocation
// address. Some of these depend on each other both ways (a heap's header and
// its data block, a B-tree node and its symbol-table nodes), so no order of
// the writes keeps every prefix of them whole. This driver keeps metadata
// writes in memory until the file closes, then
//   1. saves the old bytes of everything the close overwrites, the file's
//      old length and what goes where in a rollback journal, kept beside
//      the data file (journal.hpp);
//   2. writes what lands in space the file did not have before, grows the
//      file to its end address, and writes the in-place updates;
//   3. marks the journal empty.
// A write that fails rolls the file back from the journal at once; a
// journal left active by a writer that was killed is rolled back by the
// next open of the file (recovery.hpp).
// Raw data goes straight to the file, into space no metadata on disk
// refers to yet (the writers free nothing before their last allocation,
// h5lib.hpp, abandon_on_failure).
// The file format is exactly the default driver's: no driver information is
// stored, and any HDF5 reader opens the files.
//
// Locking. No reader (of this process or any other, of any user) holds a
// lock that keeps a writer out for longer than its own open: the driver
// asks the library for no lock (make_class), and readers check for a writer
// at work themselves (file_stamp). Only a reader that meets a hot journal (a
// write that was killed) takes locks, during its open and never waiting
// (recovery.hpp): the journal's flock, whole where it may roll the file back
// and shared otherwise (a writer at work holds it, and the reader reads the
// file as it is); and, to roll the file back, the writers' locks below,
// HDF5's shared flock among them, on a descriptor of the file opened for
// writing, let go once the file is whole again. For that moment it is a
// writer: a writer that opens meanwhile is refused as by another. A writer
// opens the file for one write and holds three locks while it is open:
//   - the writer's own lock of the file: an flock on its journal, a hidden
//     file beside the data file (recovery.hpp). It excludes every other
//     writer of ours (a run, the browser storing code, a script, another
//     user's), whatever the environment says about locking; and while it is
//     held, the journal is a writer's at work, never one to roll back.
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
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "h5lib.hpp"
#include "journal.hpp"
#include "data_locks.hpp"
#include "new_file.hpp"
#include "recovery.hpp"
#include "support/entries.hpp"
#include "support/fd.hpp"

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
  recovery::WriterLock own;  // the writer's own lock of the file: its journal, beside it (writers)
  dev_t dev = 0;
  ino_t ino = 0;
  bool writable = false;
  bool creating = false;  // a new file (`made`), written straight and linked whole at the close
  new_file::NewFile made;
  bool shrink_at_close = false;     // the library asked for a smaller file (o_truncate)
  bool hold_raw = false;            // raw data waits with the metadata (a file rewritten in place)
  bool blank = false;  // a file rewritten in place: shown as empty, its old bytes never read, cut at the close
  haddr_t eoa = 0;
  haddr_t eof = 0;       // size of the file including writes not yet made
  haddr_t on_disk = 0;   // size of the file on disk
  haddr_t written = 0;   // end of the bytes on disk that were written (not zeros of a mere extension)
  haddr_t settled = 0;   // bytes below this may be referenced by metadata on disk
  haddr_t opened_size = 0;  // size of the file when it was opened (and locked)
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

OrderedFile* of(H5FD_t* f) { return reinterpret_cast<OrderedFile*>(f); }
const OrderedFile* of(const H5FD_t* f) { return reinterpret_cast<const OrderedFile*>(f); }

#define PUSH(maj, min, ...) H5Epush2(H5E_DEFAULT, __FILE__, __func__, __LINE__, H5E_ERR_CLS, maj, min, __VA_ARGS__)

// What the last close on this thread reported (take_write_failure,
// take_rollback_failure, take_failure_after_write).
thread_local int g_write_failure = 0;
thread_local int g_rollback_failure = 0;
thread_local int g_failure_after = 0;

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
  if (!journal::write_at(f->fd, p, n, addr)) return write_failed(f, errno);
  f->on_disk = std::max(f->on_disk, addr + n);
  f->written = std::max(f->written, addr + n);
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

// The pending writes as spans in address order, each with its bytes as the
// write leaves them and as they are on disk now. Writes that touch or
// overlap go in one (nothing between them is written again), and so do
// writes less than a sector apart: the bytes between them are read from
// the file and written back as they are. So spans lie a sector apart at
// least, and no sector holds pieces of two (describe_write): a write is cut
// into one piece a sector at most, and one more at the file's old end. (The
// one exception, raw data this open wrote past the old end less than a
// sector from metadata on both sides (gap_joins), the library's allocation
// in blocks of kilobytes does not make.)
struct Span {
  haddr_t addr = 0;
  std::vector<unsigned char> now, before;
  haddr_t end() const { return addr + now.size(); }
};

// A file rewritten in place is written whole from its start: one span up
// to its end address, zeros wherever the library wrote nothing, over the
// old bytes (only those it covers are read, never the rest of the file).
bool blank_span(OrderedFile* f, std::vector<Span>& spans) {
  haddr_t end = f->eoa;
  for (const Pending& w : f->pending) end = std::max(end, w.end());
  Span s;
  s.now.assign(end, 0);
  s.before.resize(end);
  if (!read_all(f, 0, s.before.data(), s.before.size())) return false;  // zeros past the old end
  for (const Pending& w : f->pending) overlay(w, 0, s.now.data(), s.now.size());
  spans.push_back(std::move(s));
  return true;
}

// Whether the bytes between two spans, `gap` as the file holds them from
// `at`, may be written back with them: below the file's old end anything
// may (its old bytes are saved and hashed as they are now); past it only
// zeros, which is all that space holds until this open's write reaches it
// (the journal tells that space as it was by its zeros). Raw data this open
// already wrote there stays out.
bool gap_joins(const OrderedFile* f, haddr_t at, const std::vector<unsigned char>& gap) {
  const haddr_t old_end = f->opened_size;
  const std::size_t from = at >= old_end ? 0 : static_cast<std::size_t>(std::min<haddr_t>(old_end - at, gap.size()));
  return std::all_of(gap.begin() + from, gap.end(), [](unsigned char c) { return c == 0; });
}

bool make_spans(OrderedFile* f, std::vector<Span>& spans) {
  if (f->blank) return blank_span(f, spans);
  std::vector<const Pending*> order;
  for (const Pending& w : f->pending)
    if (!w.bytes.empty()) order.push_back(&w);
  std::sort(order.begin(), order.end(), [](const Pending* a, const Pending* b) { return a->addr < b->addr; });
  std::vector<Span> runs;  // writes that touch or overlap
  haddr_t run_end = 0;
  for (const Pending* w : order) {
    if (runs.empty() || w->addr > run_end) {
      runs.emplace_back();
      runs.back().addr = w->addr;
      run_end = w->addr;
    }
    run_end = std::max(run_end, w->end());
    runs.back().now.resize(run_end - runs.back().addr);
  }
  std::vector<unsigned char> gap;
  for (Span& r : runs) {
    if (!read_all(f, r.addr, r.now.data(), r.now.size())) return false;  // zeros past the file's end
    if (!spans.empty() && r.addr - spans.back().end() < journal::kSector) {
      Span& s = spans.back();
      const haddr_t at = s.end();
      gap.resize(r.addr - at);
      if (!read_all(f, at, gap.data(), gap.size())) return false;
      if (gap_joins(f, at, gap)) {
        s.now.insert(s.now.end(), gap.begin(), gap.end());
        s.now.insert(s.now.end(), r.now.begin(), r.now.end());
        continue;
      }
    }
    spans.push_back(std::move(r));
  }
  for (Span& s : spans) {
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
  rec = journal::Record();
  struct stat st;
  st.st_dev = f->dev;
  st.st_ino = f->ino;
  rec.file = journal::identity_of(f->fd, st);
  rec.old_len = rec.min_len = old_end;
  rec.max_len = std::max(f->on_disk, f->eoa);
  for (const Span& s : spans) {
    rec.max_len = std::max(rec.max_len, s.end());
    haddr_t lo = s.addr, hi = s.end();
    if (lo < old_end) {
      haddr_t top = std::min(hi, old_end);
      journal::Saved saved;
      saved.addr = lo;
      saved.old.assign(s.before.begin(), s.before.begin() + (top - lo));
      rec.saved.push_back(std::move(saved));
    }
    for (haddr_t at = lo; at < hi;) {
      haddr_t next = std::min(hi, (at / journal::kSector + 1) * journal::kSector);
      if (at < old_end && next > old_end) next = old_end;
      journal::Piece p;
      p.addr = at;
      p.len = static_cast<std::uint32_t>(next - at);
      p.was_new = at >= old_end;
      if (!p.was_new) p.old_hash = journal::hash(s.before.data() + (at - lo), p.len);
      p.new_hash = journal::hash(s.now.data() + (at - lo), p.len);
      rec.pieces.push_back(p);
      at = next;
    }
  }
}

// Grows the file to `size` where it is shorter (zeros, written as nothing).
bool grow(OrderedFile* f, haddr_t size) {
  if (f->on_disk >= size) return true;
  if (::ftruncate(f->fd, static_cast<off_t>(size)) < 0) return write_failed(f, errno);
  f->on_disk = size;
  f->eof = std::max(f->eof, size);
  return true;
}

// File systems that may report a failed write only when the file is synced
// or closed (their client writes back later).
bool reports_late(int fd) { return vx::file_system_of(fd) != vx::FileSystem::local; }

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
  // The file reaches the largest length the journal names before the
  // journal is committed: from the commit until a roll-back cuts it back,
  // a journal never names a length past the file's (an open judges one that
  // claims more by the file's length, journal.hpp). A kill before the
  // commit leaves the file longer, its end past its end address, which any
  // reader reads as before. An empty file stays empty until its journal is
  // committed (a file of zeros would be no file at all): it grows right
  // after.
  if (f->opened_size > 0 && !grow(f, f->rec.max_len)) return;
  if (!journal::commit(f->own.journal(), f->rec)) {
    write_failed(f, errno);
    return;
  }
  f->journal_active = true;
  if (!grow(f, f->rec.max_len)) return;
  // New space first (the end address is on the disk already): a reader that
  // opens meanwhile meets no superblock that names metadata not yet there.
  // A span that reaches into new space is written in two.
  for (const Span& s : spans)
    if (s.end() > f->settled) {
      const haddr_t from = std::max(s.addr, f->settled);
      if (!write_all(f, from, s.now.data() + (from - s.addr), s.end() - from)) return;
    }
  for (const Span& s : spans)
    if (s.addr < f->settled && !write_all(f, s.addr, s.now.data(), std::min(s.end(), f->settled) - s.addr)) return;
  // Where the file system reports a failed write only at a sync or a close
  // (network file systems), it reports it while the journal still stands.
  if (reports_late(f->fd) && !vx::sync_data(f->fd)) {
    write_failed(f, errno);
    return;
  }
  if (!journal::clear(f->own.journal())) {
    write_failed(f, errno);
    return;
  }
  f->journal_active = false;
  f->pending.clear();
  f->rec = journal::Record();
  // Space that an extension only filled with zeros stays new space.
  f->settled = std::max(f->settled, f->written);
  // A file rewritten in place ends at its end address: the old bytes past
  // it go at the close, now that nothing rolls the write back (o_close).
  if (f->blank) f->shrink_at_close = true;
}


// Pushes the error of an open that was refused: `why` where set, else what
// the number says (EAGAIN: another writer holds the file, `holder` naming it
// where known).
void push_refusal(const char* name, int e, const std::string& why, const std::string& holder) {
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
         "the file is being written by another process: name = '%s', errno = %d, error message = '%s'", name, e,
         std::strerror(e));
  else
    PUSH(H5E_FILE, H5E_CANTOPENFILE, "unable to lock file: name = '%s', errno = %d, error message = '%s'", name, e,
         std::strerror(e));
}

void push_open_error(const char* name, int e, const char* what = "unable to open file") {
  PUSH(H5E_FILE, H5E_CANTOPENFILE, "%s: name = '%s', errno = %d, error message = '%s'", what, name, e,
       std::strerror(e));
}

// A writer's hold of the open file `fd` (`st`, taken again once it is
// held), whose journal lies at `at`: its journal, which is the writer's own
// lock (returned in `own`), and the locks on the data file, with what stood
// in the journal's place met first (recovery::for_writing). 0, or an error
// number with `why` or `holder` set (push_refusal).
int hold_for_writing(const recovery::Place& at, int fd, struct stat& st, const std::string& shown, hid_t fapl,
                     recovery::WriterLock& own, std::string& why, std::string& holder) {
  const struct stat first = st;
  return recovery::for_writing(at, fd, st, shown, [&](std::string& who) { return lock_data_file(fd, first, fapl, who); },
                               own, why, holder);
}

// Makes the descriptor of a regular file blocking. 0 or an error number.
int make_blocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) < 0) return errno;
  return 0;
}

OrderedFile* new_file_object(int fd, const struct stat& st, bool writable) {
  auto* f = new OrderedFile();
  std::memset(&f->pub, 0, sizeof(f->pub));
  f->fd = fd;
  f->dev = st.st_dev;
  f->ino = st.st_ino;
  f->writable = writable;
  f->eof = f->on_disk = f->settled = f->written = f->opened_size = static_cast<haddr_t>(st.st_size);
  return f;
}

H5FD_t* registered(OrderedFile* f) {
  std::lock_guard<std::mutex> guard(g_open_lock);
  g_open[f->fd] = f;
  return &f->pub;
}

// The stamp of the last open for reading on this thread (take_read_open_stamp).
thread_local Stamp g_read_open_stamp;

// An open of a file that exists, for reading or writing in place.
H5FD_t* open_existing(const char* name, unsigned flags, hid_t fapl) {
  const bool writer = (flags & H5F_ACC_RDWR) != 0;
  // Only regular files, and never blocking: a path that names something else
  // is not opened at all (a device's open can act), and the descriptor is
  // checked again (the path may have been swapped meanwhile) before anything
  // reads, then made blocking.
  struct stat st;
  bool named_other = ::stat(name, &st) == 0 && !S_ISREG(st.st_mode);
  vx::Fd fd(named_other ? -1 : ::open(name, (writer ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.fd < 0 && !named_other) {
    int e = errno;
    PUSH(H5E_FILE, H5E_CANTOPENFILE,
         "unable to open file: name = '%s', errno = %d, error message = '%s', flags = %x, o_flags = %x", name, e,
         std::strerror(e), flags, static_cast<unsigned>(writer ? O_RDWR : O_RDONLY));
    return nullptr;
  }
  if (fd.fd >= 0 && ::fstat(fd.fd, &st) < 0) {
    int e = errno;
    PUSH(H5E_FILE, H5E_BADFILE, "unable to fstat file: errno = %d, error message = '%s'", e, std::strerror(e));
    return nullptr;
  }
  if (!S_ISREG(st.st_mode)) {
    if (S_ISDIR(st.st_mode))
      push_open_error(name, EISDIR);
    else
      PUSH(H5E_FILE, H5E_CANTOPENFILE, "not a regular file: name = '%s'", name);
    return nullptr;
  }
  if (int e = make_blocking(fd.fd)) {
    push_open_error(name, e, "unable to set file flags");
    return nullptr;
  }
  const std::string shown = recovery::shown_name(fd.fd, name);
  recovery::WriterLock own;
  recovery::ReadThrough view;
  if (writer) {
    std::string why, holder;
    recovery::Place at;
    int e = recovery::place_of(name, fd.fd, st, at, why);
    if (e == 0) e = hold_for_writing(at, fd.fd, st, shown, fapl, own, why, holder);
    if (e != 0) {
      push_refusal(name, e, why, holder);
      return nullptr;
    }
  } else {
    view = recovery::for_reading(name, fd.fd, shown, st, [fapl](int rw, const struct stat& now) {
      std::string holder;
      return lock_data_file(rw, now, fapl, holder, true) == 0;
    });
    // The file as the library starts reading it, for a reader that reads it
    // whole under this open and compares it with the file once it is done.
    // Its end is shown to the library as of that look (unless the file is
    // read through a journal), so that a write the look missed is one that
    // the comparison finds.
    struct stat now;
    if (::fstat(fd.fd, &now) == 0) {
      g_read_open_stamp = descriptor_stamp(fd.fd, now);
      if (!view.active) st = now;
    } else {
      g_read_open_stamp = Stamp();
    }
  }
  OrderedFile* f = new_file_object(fd.release(), st, writer);
  f->own = std::move(own);
  f->before = std::move(view.before);
  return registered(f);
}

// Holds the file that stands at the name with the writers' locks (its
// journal taken, a hot one rolled back first) until it is rewritten or
// replaced; its lock in `own`.
bool hold_old(const char* name, unsigned flags, hid_t fapl, new_file::Target& t, recovery::WriterLock& own) {
  if (flags & H5F_ACC_EXCL) {
    push_open_error(name, EEXIST);
    return false;
  }
  std::string why, holder;
  recovery::Place at;
  int e = recovery::place_in(t.dir.fd, t.base, at);
  if (e == 0) e = hold_for_writing(at, t.old.fd, t.old_st, recovery::shown_name(t.old.fd, name), fapl, own, why, holder);
  if (e == 0) e = make_blocking(t.old.fd);
  if (e != 0) {
    own.release();
    push_refusal(name, e, why, holder);
    return false;
  }
  return true;
}

// Whether the file `st` at the name is rewritten in place rather than
// replaced: an empty one (which a caller may have made to hold the name,
// and hold open to write through), or another user's, whose owner a new
// file could not get (root's can).
bool rewritten_in_place(const struct stat& st) {
  return st.st_size == 0 || (st.st_uid != ::geteuid() && ::geteuid() != 0);
}

// The object of a file rewritten in place (rewritten_in_place): the file at
// the name, shown to the library as empty, everything held until the close.
OrderedFile* in_place_object(new_file::Target& t, recovery::WriterLock own) {
  OrderedFile* f = new_file_object(t.old.release(), t.old_st, true);
  f->own = std::move(own);
  f->hold_raw = f->blank = true;
  f->eof = f->settled = f->written = 0;
  return f;
}

// The object of a new file `fd` (`st`, `made`), which gets its name at the
// close (close_new).
OrderedFile* creating_object(new_file::Target& t, new_file::NewFile& made, int fd, const struct stat& st,
                             recovery::WriterLock own) {
  made.dir = t.dir.release();
  made.name = t.base;
  made.replaced = t.old.release();
  OrderedFile* f = new_file_object(fd, st, true);
  f->creating = true;
  f->made = std::move(made);
  f->own = std::move(own);
  return f;
}

// A create (H5F_ACC_TRUNC or H5F_ACC_EXCL): the file at the name is held
// with the writers' locks, then rewritten in place, or a new file is made
// beside it and put in its place at the close (o_close).
H5FD_t* open_new(const char* name, unsigned flags, hid_t fapl) {
  new_file::Target t;
  if (int e = new_file::find_target(name, t)) {
    push_open_error(name, e);
    return nullptr;
  }
  if (t.old.fd >= 0 && !S_ISREG(t.old_st.st_mode)) {
    PUSH(H5E_FILE, H5E_CANTOPENFILE, "not a regular file: name = '%s'", name);
    return nullptr;
  }
  new_file::remove_leftovers(t.dir.fd);
  recovery::WriterLock own;  // let go, where the open fails, as it goes
  if (t.old.fd >= 0) {
    if (!hold_old(name, flags, fapl, t, own)) return nullptr;
    if (rewritten_in_place(t.old_st)) return registered(in_place_object(t, std::move(own)));
    // Replaced under the name it has in its folder: only while that name
    // still leads to it (checked again as it is replaced, new_file::publish).
    if (!vx::at_name(t.dir.fd, t.base, t.old_st)) {
      push_open_error(name, EAGAIN, "the file changed while it was opened");
      return nullptr;
    }
  }
  new_file::NewFile made;
  int fd = -1;
  struct stat st;
  if (int e = new_file::make_file(t, made, fd, st)) {
    push_open_error(name, e, "unable to create file");
    return nullptr;
  }
  return registered(creating_object(t, made, fd, st, std::move(own)));
}

H5FD_t* o_open(const char* name, unsigned flags, hid_t fapl, haddr_t maxaddr) {
  if (!name || !*name || maxaddr == 0 || maxaddr == HADDR_UNDEF || maxaddr > MAXADDR) {
    PUSH(H5E_ARGS, H5E_BADVALUE, "invalid file name or address limit");
    return nullptr;
  }
  if (g_gates == 0) {
    PUSH(H5E_FILE, H5E_CANTOPENFILE, "a file named by another file is not opened: name = '%s'", name);
    return nullptr;
  }
  if ((flags & H5F_ACC_RDWR) && (flags & (H5F_ACC_CREAT | H5F_ACC_TRUNC | H5F_ACC_EXCL))) return open_new(name, flags, fapl);
  return open_existing(name, flags, fapl);
}

bool set_size(OrderedFile* f, haddr_t size);

// What a create that could not put its file in place says after its error
// (close_written), once.
thread_local std::string g_failure_note;

// The close of a new file: written whole, given its owner, mode and access
// list, then put under its name; the file it replaces is let go with its
// locks. A failure leaves the name as it was, and removes the new file.
void close_new(OrderedFile* f) {
  new_file::NewFile& m = f->made;
  if (!f->abandoned && f->shrink_at_close && f->eoa < f->on_disk) set_size(f, f->eoa);
  if (!f->abandoned && reports_late(f->fd) && !vx::sync_data(f->fd)) write_failed(f, errno);
  if (!f->abandoned) new_file::give_owner_and_mode(m, f->fd);
  bool published = !f->abandoned && new_file::publish(m, f->fd);
  if (!f->abandoned && !published) {
    int e = errno;
    if (e == EEXIST)
      g_failure_note = "another file was put at its name while this file was written: that file was left there, "
                       "and this write was dropped";
    else if (struct stat d; e == ENOENT && ::fstat(m.dir, &d) == 0 && d.st_nlink == 0)
      g_failure_note = "its folder was removed while this file was written: this write was dropped";
    write_failed(f, e);
  }
  if (!published) new_file::remove_unpublished(m, f->fd);
  // Once it is under its name, the old file's lock goes, its journal emptied
  // (it stays, the new file's); otherwise it stays as it was.
  if (published)
    f->own.let_go();
  else
    f->own.release();
  if (m.replaced >= 0) ::close(m.replaced);
  if (m.dir >= 0) ::close(m.dir);
}

herr_t o_close(H5FD_t* file) {
  OrderedFile* f = of(file);
  if (f->creating) {
    close_new(f);
  } else {
    settle(f);
    if (f->abandoned) {
      // What a failed write changed goes back: from the journal where one was
      // committed, else only space filled past the old end (nothing on disk
      // refers to it).
      if (f->journal_active) {
        if (f->own.undo_own_write(f->fd))
          f->journal_active = false;
        else
          g_rollback_failure = errno ? errno : EIO;  // the journal stays: the next open rolls the file back
      } else {
        int r = ::ftruncate(f->fd, static_cast<off_t>(f->opened_size));
        (void)r;
      }
    } else if (f->shrink_at_close && f->eoa < f->on_disk && f->writable) {
      // The write is on file and its journal emptied: a shrink that fails
      // leaves the file whole, only longer than it needs to be.
      int r = ::ftruncate(f->fd, static_cast<off_t>(f->eoa));
      (void)r;
    }
  }
  {
    std::lock_guard<std::mutex> guard(g_open_lock);
    g_open.erase(f->fd);
  }
  // A file system may report a failed write only now (NFS, where the write
  // was not synced before its journal was emptied): the write is on file as
  // far as this process can tell, but may be incomplete.
  if (::close(f->fd) < 0 && f->writable && errno != EINTR && !f->abandoned && g_failure_after == 0)
    g_failure_after = errno;
  if (f->failed_errno) g_write_failure = f->failed_errno;
  // The file is closed: other writers of the user's may go on. A journal
  // still needed (a roll-back that failed) stays for the next open.
  if (f->journal_active)
    f->own.let_go_keeping();
  else
    f->own.let_go();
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

// A new file has no name yet: the library is not asked to look it up by
// name (its "actual name" stays the name it was given).
herr_t o_query(const H5FD_t* file, unsigned long* flags) {
  if (flags)
    *flags = H5FD_FEAT_AGGREGATE_METADATA | H5FD_FEAT_DATA_SIEVE | H5FD_FEAT_AGGREGATE_SMALLDATA |
             H5FD_FEAT_DEFAULT_VFD_COMPATIBLE |
             (file && of(file)->creating ? 0 : H5FD_FEAT_POSIX_COMPAT_HANDLE);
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
  if (f->blank)
    std::memset(p, 0, size);  // the old bytes are no part of the new file
  else if (!read_all(f, addr, p, size))
    return -1;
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
  if ((type == H5FD_MEM_DRAW && !f->hold_raw) || f->creating) {
    // After a failed write the library still writes out what it holds as
    // the file closes: raw data is dropped, metadata stays pending (never
    // settled) for what the library reads back. A new file, which nobody
    // reaches before it is whole, is written straight.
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

// The file grows to the end address at once (unless it is rewritten in
// place: then nothing reaches it before its journal); it shrinks only when closed,
// after the superblock that records the smaller end is on disk (until then
// a reader would find the file shorter than the superblock on disk says).
herr_t o_truncate(H5FD_t* file, hid_t, hbool_t) {
  OrderedFile* f = of(file);
  if (f->abandoned) return 0;
  if (f->eoa > f->on_disk && !f->hold_raw && !set_size(f, f->eoa)) return 0;
  if (!f->blank) f->shrink_at_close = f->eoa < f->on_disk;  // a file rewritten in place: once written (settle)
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

std::string take_write_failure_note() {
  std::string note;
  note.swap(g_failure_note);
  return note;
}

int take_rollback_failure() {
  int e = g_rollback_failure;
  g_rollback_failure = 0;
  return e;
}

int take_failure_after_write() {
  int e = g_failure_after;
  g_failure_after = 0;
  return e;
}

std::vector<std::string> take_notices() { return recovery::take_notices(); }

Stamp take_read_open_stamp() {
  Stamp s = g_read_open_stamp;
  g_read_open_stamp = Stamp();
  return s;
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
