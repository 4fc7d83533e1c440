// Wave blocks in POSIX shared memory: opening, validating, copying under the
// sequence counter, writing and removing.
#include "shmblock.hpp"

#include "support/fd.hpp"
#include "support/ownership.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>

namespace hollo {

namespace {

constexpr std::size_t kOffVersion = 8, kOffHeaderSize = 12, kOffLength = 16, kOffSeq = 24;
constexpr std::size_t kMaxPoints = (std::numeric_limits<std::size_t>::max() - kHeaderSize) / kBytesPerPoint;

using Clock = std::chrono::steady_clock;

bool key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '-';
}

template <class T>
T load_field(const unsigned char* base, std::size_t off) {
  T v;
  std::memcpy(&v, base + off, sizeof v);
  return v;
}

template <class T>
void store_field(unsigned char* base, std::size_t off, T v) {
  std::memcpy(base + off, &v, sizeof v);
}

std::uint64_t* seq_of(const unsigned char* base) {
  return reinterpret_cast<std::uint64_t*>(const_cast<unsigned char*>(base) + kOffSeq);
}

[[noreturn]] void sys_fail(const std::string& what, const std::string& key) {
  int err = errno;
  throw SysError(what + " of shared-memory block '" + key + "': " + std::strerror(err), err);
}

// A short pause while another process finishes a write.
void pause_briefly(int round) {
  if (round < 64) {
    sched_yield();
    return;
  }
  timespec ts{0, 50 * 1000};
  nanosleep(&ts, nullptr);
}

using vx::Fd;

// Why the block described by `st` is not the effective user's alone, or ""
// when it is. Anyone can create names in /dev/shm: a block made by another
// user, or one that others may open, could be read or truncated under us.
std::string not_own_block(const struct stat& st, const std::string& key) {
  return vx::not_yours_alone(st, "shared-memory block '" + key + "'", 077);
}

// The folder the blocks' files lie in on Linux; their names there are the
// names shm_open takes ("/...") without the leading slash.
int open_shm_folder() { return ::open("/dev/shm", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

// What lies at `name` (as shm_open takes it, "/..."), described without
// following a link; false when it cannot be described.
bool stat_unopened(const std::string& name, struct stat* st) {
  Fd dir(open_shm_folder());
  return dir.fd >= 0 && ::fstatat(dir.fd, name.c_str() + 1, st, AT_SYMLINK_NOFOLLOW) == 0;
}

// After shm_open of `name` failed with EACCES: why, when the block belongs to
// another user ("" otherwise).
std::string not_own_unopened(const std::string& name, const std::string& key) {
  struct stat st;
  if (!stat_unopened(name, &st) || st.st_uid == geteuid()) return {};
  return not_own_block(st, key);
}

// After shm_open of `name` without following a link failed with ELOOP: why
// the link there is not used, naming its owner ("" when no link is there
// any more). A link is never followed: another user's could lead to any
// block or file of the user's own.
std::string link_unopened(const std::string& name, const std::string& key) {
  struct stat st;
  if (!stat_unopened(name, &st) || !S_ISLNK(st.st_mode)) return {};
  std::string why = vx::not_yours(st, "shared-memory block '" + key + "'");
  if (!why.empty()) return why;
  return "shared-memory block '" + key + "' of " + vx::user_text(st.st_uid) + " is a link, not a regular file";
}

// Whether a mapped block carries a header of this format whose length fits
// in `size` bytes; its length in *n.
bool valid_header(const unsigned char* base, std::size_t size, std::size_t* n) {
  if (size < kHeaderSize) return false;
  if (std::memcmp(base, kMagic, sizeof kMagic) != 0) return false;
  std::atomic_thread_fence(std::memory_order_acquire);  // the fields were written before the magic
  if (load_field<std::uint32_t>(base, kOffVersion) != kVersion) return false;
  if (load_field<std::uint32_t>(base, kOffHeaderSize) != kHeaderSize) return false;
  std::uint64_t len = load_field<std::uint64_t>(base, kOffLength);
  if (len > (size - kHeaderSize) / kBytesPerPoint) return false;
  *n = static_cast<std::size_t>(len);
  return true;
}

// A block still being made by a writer: too short for its header, or its
// magic not yet written.
bool being_made(const unsigned char* base, std::size_t size) {
  if (size < kHeaderSize) return true;
  static const char zeros[sizeof kMagic] = {};
  return std::memcmp(base, zeros, sizeof zeros) == 0;
}

}  // namespace

void check_key(const std::string& key) {
  bool ok = !key.empty() && key.size() <= 200;
  for (char c : key) ok = ok && key_char(c);
  if (!ok) throw BadKey("invalid shared-memory key");
}

std::string shm_name(const std::string& key) {
  check_key(key);
  return "/hollo_nb." + key;
}

ReadMapping::ReadMapping(const std::string& key) : key_(key) {
  const std::string name = shm_name(key);
  const auto deadline = Clock::now() + std::chrono::duration<double>(kReadWaitSeconds);
  for (int round = 0;; ++round) {
    Fd f;
    // Anyone can create names in /dev/shm: the name is opened without
    // following a link and without waiting (a FIFO planted there would
    // otherwise hold the open for ever), and what was opened is checked on
    // the descriptor before it is mapped.
    f.fd = shm_open(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW, 0);
    if (f.fd < 0) {
      int err = errno;
      if (err == ENOENT) throw NoBlock("no shared-memory block with key '" + key + "'");
      if (err == EACCES || err == ELOOP) {
        std::string why = err == EACCES ? not_own_unopened(name, key) : link_unopened(name, key);
        if (!why.empty()) throw BadBlock(why + ": not read");
        errno = err;
      }
      sys_fail("opening", key);
    }
    struct stat st;
    if (fstat(f.fd, &st) != 0) sys_fail("reading the size", key);
    std::string why = not_own_block(st, key);
    if (why.empty() && !S_ISREG(st.st_mode))
      why = "shared-memory block '" + key + "' of " + vx::user_text(st.st_uid) + " is not a regular file";
    if (!why.empty()) throw BadBlock(why + ": not read");
    auto size = static_cast<std::size_t>(st.st_size);
    void* p = size ? mmap(nullptr, size, PROT_READ, MAP_SHARED, f.fd, 0) : nullptr;
    if (p == MAP_FAILED) sys_fail("mapping", key);
    auto* base = static_cast<const unsigned char*>(p);
    std::size_t n = 0;
    if (base && valid_header(base, size, &n)) {
      base_ = base;
      size_ = size;
      length_ = n;
      return;
    }
    bool young = !base || being_made(base, size);
    if (p) munmap(p, size);
    if (!young || Clock::now() > deadline)
      throw BadBlock("shared-memory block '" + key + "' is not a complete wave block");
    pause_briefly(round);
  }
}

ReadMapping::~ReadMapping() { close(); }

void ReadMapping::close() {
  if (base_) munmap(const_cast<unsigned char*>(base_), size_);
  base_ = nullptr;
}

void ReadMapping::copy(std::size_t n, double* x, std::complex<double>* w, std::complex<double>* s) const {
  if (!base_) throw BadBlock("shared-memory block '" + key_ + "' is closed");
  if (n > length_) throw BadBlock("more points asked than block '" + key_ + "' holds");
  const unsigned char* xs = base_ + kHeaderSize;
  const unsigned char* ws = xs + length_ * sizeof(double);
  const unsigned char* ss = ws + length_ * sizeof(std::complex<double>);
  const std::uint64_t* seq = seq_of(base_);
  const auto deadline = Clock::now() + std::chrono::duration<double>(kReadWaitSeconds);
  for (int round = 0;; ++round) {
    std::uint64_t before = __atomic_load_n(seq, __ATOMIC_ACQUIRE);
    if ((before & 1) == 0) {
      std::memcpy(x, xs, n * sizeof(double));
      std::memcpy(w, ws, n * sizeof(std::complex<double>));
      std::memcpy(s, ss, n * sizeof(std::complex<double>));
      std::atomic_thread_fence(std::memory_order_acquire);
      if (__atomic_load_n(seq, __ATOMIC_RELAXED) == before) return;
    }
    if (Clock::now() > deadline)
      throw Busy("shared-memory block '" + key_ + "' was being written throughout the read");
    pause_briefly(round);
  }
}

namespace {

// Fills a mapped block of n points under its sequence counter.
void fill(unsigned char* base, std::size_t n, const double* x, const std::complex<double>* w,
          const std::complex<double>* s) {
  std::uint64_t* seq = seq_of(base);
  std::uint64_t start = __atomic_load_n(seq, __ATOMIC_RELAXED) | 1;  // odd: a write is under way
  __atomic_store_n(seq, start, __ATOMIC_RELAXED);
  std::atomic_thread_fence(std::memory_order_release);
  unsigned char* xs = base + kHeaderSize;
  unsigned char* ws = xs + n * sizeof(double);
  unsigned char* ss = ws + n * sizeof(std::complex<double>);
  if (n) {
    std::memcpy(xs, x, n * sizeof(double));
    std::memcpy(ws, w, n * sizeof(std::complex<double>));
    std::memcpy(ss, s, n * sizeof(std::complex<double>));
  }
  __atomic_store_n(seq, start + 1, __ATOMIC_RELEASE);
}

// A writer leaves a block that is not the user's alone as it is.
void check_own(const struct stat& st, const std::string& key) {
  std::string why = not_own_block(st, key);
  if (!why.empty()) throw Foreign(why + ": nothing written");
}

// Writes in place into an existing block of the same length; false when the
// block is not of this format or of another length.
bool write_in_place(int fd, const struct stat& st, const std::string& key, std::size_t n, const double* x,
                    const std::complex<double>* w, const std::complex<double>* s) {
  auto size = static_cast<std::size_t>(st.st_size);
  if (size < kHeaderSize) return false;
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) sys_fail("mapping", key);
  auto* base = static_cast<unsigned char*>(p);
  std::size_t len = 0;
  bool same = valid_header(base, size, &len) && len == n;
  if (same) fill(base, n, x, w, s);
  munmap(p, size);
  return same;
}

}  // namespace

void write_block(const std::string& key, std::size_t n, const double* x, const std::complex<double>* w,
                 const std::complex<double>* s) {
  const std::string name = shm_name(key);
  if (n > kMaxPoints) throw BadBlock("too many points for one shared-memory block");
  const std::size_t size = kHeaderSize + n * kBytesPerPoint;
  for (int attempt = 0; attempt < 100; ++attempt) {
    {
      Fd f;
      f.fd = shm_open(name.c_str(), O_RDWR | O_NOFOLLOW, 0);
      if (f.fd >= 0) {
        struct stat st;
        if (fstat(f.fd, &st) != 0) sys_fail("reading the size", key);
        check_own(st, key);
        if (write_in_place(f.fd, st, key, n, x, w, s)) return;
        // Another length or format: readers keep the old block as they
        // mapped it, new readers find the new one.
        if (shm_unlink(name.c_str()) != 0 && errno != ENOENT) sys_fail("removing", key);
      } else if (errno == EACCES || errno == ELOOP) {
        int err = errno;
        std::string why = err == EACCES ? not_own_unopened(name, key) : link_unopened(name, key);
        if (!why.empty()) throw Foreign(why + ": nothing written");
        errno = err;
        sys_fail("opening", key);
      } else if (errno != ENOENT) {
        sys_fail("opening", key);
      }
    }
    Fd f;
    f.fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (f.fd < 0) {
      if (errno == EEXIST) continue;  // made meanwhile by another writer
      sys_fail("creating", key);
    }
    {
      struct stat st;
      if (fstat(f.fd, &st) != 0) sys_fail("reading the size", key);
      check_own(st, key);
    }
    if (ftruncate(f.fd, static_cast<off_t>(size)) != 0) {
      int err = errno;
      shm_unlink(name.c_str());
      errno = err;
      sys_fail("sizing", key);
    }
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, f.fd, 0);
    if (p == MAP_FAILED) {
      int err = errno;
      shm_unlink(name.c_str());
      errno = err;
      sys_fail("mapping", key);
    }
    auto* base = static_cast<unsigned char*>(p);
    // The counter is odd before the magic appears, so a reader that sees
    // the header waits for the data.
    __atomic_store_n(seq_of(base), std::uint64_t{1}, __ATOMIC_RELAXED);
    store_field<std::uint32_t>(base, kOffVersion, kVersion);
    store_field<std::uint32_t>(base, kOffHeaderSize, static_cast<std::uint32_t>(kHeaderSize));
    store_field<std::uint64_t>(base, kOffLength, n);
    std::atomic_thread_fence(std::memory_order_release);
    std::memcpy(base, kMagic, sizeof kMagic);
    fill(base, n, x, w, s);
    munmap(p, size);
    return;
  }
  throw Busy("shared-memory block '" + key + "' kept being replaced by another writer");
}

void remove_block(const std::string& key) {
  const std::string name = shm_name(key);
  // Removed only when what lies at the name is the user's own, and through
  // the folder descriptor it was checked on: /dev/shm is sticky, so a name
  // of the user's stays theirs until they remove it, and another user's
  // name is left alone (root could remove it all the same).
  Fd dir(open_shm_folder());
  if (dir.fd < 0) sys_fail("removing", key);
  struct stat st;
  if (::fstatat(dir.fd, name.c_str() + 1, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) throw NoBlock("no shared-memory block with key '" + key + "'");
    sys_fail("removing", key);
  }
  std::string why = vx::not_yours(st, "shared-memory block '" + key + "'");
  if (!why.empty()) throw Foreign(why + ": not removed");
  if (::unlinkat(dir.fd, name.c_str() + 1, 0) != 0) {
    if (errno == ENOENT) throw NoBlock("no shared-memory block with key '" + key + "'");
    sys_fail("removing", key);
  }
}

}  // namespace hollo
