// The rollback journal's file: its layout, commit, reading and the checks
// made before it is applied (see journal.hpp).
//
// Layout: a header of fixed size at offset 0, written last and in one
// write (so a kill leaves either the header before or the one after), then
// at kBody the saved part (for each range: address, length, old bytes) and
// right after it the pieces. The header holds the hashes of both parts: an
// active header whose parts do not hash as it says was never synced whole
// (a power cut before the commit's sync) or was changed, and is not used.
#include "journal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>


namespace h5::journal {

namespace {

constexpr char kMagic[8] = {'V', 'X', 'J', 'O', 'U', 'R', 'N', '1'};
constexpr std::uint64_t kBody = 4096;
// An empty journal larger than this is cut back (one that held a whole file).
constexpr off_t kKeep = 1 << 20;

struct Header {
  char magic[8];
  std::uint32_t state;  // 1: active
  std::uint32_t emptied;
  std::uint64_t dev, ino, old_len, max_len;
  std::uint64_t n_saved, saved_bytes, saved_hash;
  std::uint64_t n_pieces, pieces_hash;
  std::uint64_t header_hash;  // of everything above
};

struct PieceOnFile {
  std::uint64_t addr;
  std::uint32_t len, was_new;
  std::uint64_t old_hash, new_hash;
};
static_assert(sizeof(PieceOnFile) == 32, "pieces are stored packed");

std::uint64_t header_hash(const Header& h) {
  return hash(reinterpret_cast<const unsigned char*>(&h), offsetof(Header, header_hash));
}

bool pwrite_all(int fd, const void* data, std::size_t n, std::uint64_t at) {
  const auto* p = static_cast<const unsigned char*>(data);
  while (n > 0) {
    ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(at));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (w == 0) errno = ENOSPC;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
    at += static_cast<std::uint64_t>(w);
  }
  return true;
}

bool sync(int fd) {
  while (::fdatasync(fd) != 0)
    if (errno != EINTR) return errno == EINVAL;  // a file system without syncs
  return true;
}

void append(std::vector<unsigned char>& out, const void* p, std::size_t n) {
  const auto* b = static_cast<const unsigned char*>(p);
  out.insert(out.end(), b, b + n);
}

}  // namespace

ssize_t read_at(int fd, void* data, std::size_t n, std::uint64_t at) {
  auto* p = static_cast<unsigned char*>(data);
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, p + got, n - got, static_cast<off_t>(at + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

std::uint64_t hash(const unsigned char* p, std::size_t n) {
  std::uint64_t h = 0x9E3779B97F4A7C15ull ^ (n * 0xC2B2AE3D27D4EB4Full);
  auto mix = [&](std::uint64_t w) {
    h = (h ^ w) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 29;
  };
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    mix(w);
  }
  std::uint64_t tail = 0;
  std::memcpy(&tail, p + i, n - i);
  mix(tail ^ (static_cast<std::uint64_t>(n - i) << 56));
  h *= 0xC4CEB9FE1A85EC53ull;
  return h ^ (h >> 31);
}

bool private_to_user(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0 &&
         st.st_nlink == 1;
}

bool commit(int jfd, Record& rec) {
  std::vector<unsigned char> body;
  if (!rec.saved_on_file) {
    for (const Saved& s : rec.saved) {
      std::uint64_t head[2] = {s.addr, s.old.size()};
      append(body, head, sizeof head);
      append(body, s.old.data(), s.old.size());
    }
    rec.saved_bytes = body.size();
    rec.saved_hash = hash(body.data(), body.size());
    rec.saved_count = rec.saved.size();
  }
  std::size_t pieces_at = body.size();
  for (const Piece& p : rec.pieces) {
    PieceOnFile on{p.addr, p.len, p.was_new, p.old_hash, p.new_hash};
    append(body, &on, sizeof on);
  }
  std::uint64_t where = kBody + (rec.saved_on_file ? rec.saved_bytes : 0);
  if (!pwrite_all(jfd, body.data(), body.size(), where)) return false;
  rec.saved_on_file = true;

  Header h;
  std::memset(&h, 0, sizeof h);
  std::memcpy(h.magic, kMagic, sizeof kMagic);
  h.state = 1;
  h.emptied = rec.emptied;
  h.dev = rec.dev;
  h.ino = rec.ino;
  h.old_len = rec.old_len;
  h.max_len = rec.max_len;
  h.n_saved = rec.saved_count;
  h.saved_bytes = rec.saved_bytes;
  h.saved_hash = rec.saved_hash;
  h.n_pieces = rec.pieces.size();
  h.pieces_hash = hash(body.data() + pieces_at, body.size() - pieces_at);
  h.header_hash = header_hash(h);
  return pwrite_all(jfd, &h, sizeof h, 0);
}

bool clear(int jfd) {
  Header h;
  std::memset(&h, 0, sizeof h);
  std::memcpy(h.magic, kMagic, sizeof kMagic);
  h.header_hash = header_hash(h);
  if (!pwrite_all(jfd, &h, sizeof h, 0)) return false;
  struct stat st;
  if (::fstat(jfd, &st) == 0 && st.st_size > kKeep && ::ftruncate(jfd, static_cast<off_t>(kBody)) != 0) return false;
  return true;
}

int read(int jfd, Record& rec, std::string& why) {
  Header h;
  ssize_t got = read_at(jfd, &h, sizeof h, 0);
  if (got < 0) {
    why = std::string("it cannot be read: ") + std::strerror(errno);
    return -1;
  }
  if (got < static_cast<ssize_t>(sizeof h) || std::memcmp(h.magic, kMagic, sizeof kMagic) != 0 ||
      header_hash(h) != h.header_hash) {
    if (got == 0) return 0;  // made and never written
    why = "its header is damaged";
    return -1;
  }
  if (h.state != 1) return 0;
  struct stat st;
  if (::fstat(jfd, &st) != 0) {
    why = std::string("it cannot be read: ") + std::strerror(errno);
    return -1;
  }
  std::uint64_t room = st.st_size > static_cast<off_t>(kBody) ? static_cast<std::uint64_t>(st.st_size) - kBody : 0;
  if (h.saved_bytes > room || h.n_pieces > (room - h.saved_bytes) / sizeof(PieceOnFile)) {
    why = "it is shorter than its header says";
    return -1;
  }
  std::vector<unsigned char> body(h.saved_bytes + h.n_pieces * sizeof(PieceOnFile));
  if (read_at(jfd, body.data(), body.size(), kBody) != static_cast<ssize_t>(body.size())) {
    why = "it cannot be read whole";
    return -1;
  }
  if (hash(body.data(), h.saved_bytes) != h.saved_hash ||
      hash(body.data() + h.saved_bytes, body.size() - h.saved_bytes) != h.pieces_hash) {
    why = "it does not hold what its header says (it was never written whole)";
    return -1;
  }
  rec = Record();
  rec.dev = h.dev;
  rec.ino = h.ino;
  rec.old_len = h.old_len;
  rec.max_len = h.max_len;
  rec.emptied = h.emptied != 0;
  std::uint64_t at = 0;
  for (std::uint64_t i = 0; i < h.n_saved; ++i) {
    std::uint64_t head[2];
    if (h.saved_bytes - at < sizeof head) {
      why = "its saved ranges are damaged";
      return -1;
    }
    std::memcpy(head, body.data() + at, sizeof head);
    at += sizeof head;
    if (head[1] > h.saved_bytes - at) {
      why = "its saved ranges are damaged";
      return -1;
    }
    Saved s;
    s.addr = head[0];
    s.old.assign(body.begin() + static_cast<std::ptrdiff_t>(at), body.begin() + static_cast<std::ptrdiff_t>(at + head[1]));
    at += head[1];
    rec.saved.push_back(std::move(s));
  }
  for (std::uint64_t i = 0; i < h.n_pieces; ++i) {
    PieceOnFile on;
    std::memcpy(&on, body.data() + h.saved_bytes + i * sizeof on, sizeof on);
    rec.pieces.push_back({on.addr, on.len, on.was_new, on.old_hash, on.new_hash});
  }
  rec.saved_bytes = h.saved_bytes;
  rec.saved_hash = h.saved_hash;
  rec.saved_count = h.n_saved;
  rec.saved_on_file = true;
  return 1;
}

std::string mismatch(int fd, const struct stat& st, const Record& rec) {
  if (rec.dev != static_cast<std::uint64_t>(st.st_dev) || rec.ino != static_cast<std::uint64_t>(st.st_ino))
    return "it was made for another file";
  std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  for (const Saved& s : rec.saved)
    if (s.addr > rec.old_len || s.old.size() > rec.old_len - s.addr)
      return "its saved bytes lie past the end the file had";
  // An emptied file grows only by the write's own bytes, which the write
  // holds back until its journal names them.
  bool fits = rec.emptied ? size <= rec.max_len : size >= rec.old_len && size <= std::max(rec.max_len, rec.old_len);
  if (!fits)
    return "the file's length (" + std::to_string(size) + " bytes) is not one its write can have left";
  std::vector<unsigned char> buf;
  for (const Piece& p : rec.pieces) {
    if (p.len == 0 || p.len > kSector) return "its pieces are damaged";
    buf.assign(p.len, 0);
    ssize_t got = read_at(fd, buf.data(), p.len, p.addr);
    if (got < 0) return std::string("the file cannot be read: ") + std::strerror(errno);
    // Space past the old end holds zeros until the write puts its bytes there.
    bool as_before = p.was_new ? std::all_of(buf.begin(), buf.begin() + got, [](unsigned char c) { return c == 0; })
                               : got == static_cast<ssize_t>(p.len) && hash(buf.data(), p.len) == p.old_hash;
    bool as_written = got == static_cast<ssize_t>(p.len) && hash(buf.data(), p.len) == p.new_hash;
    if (!as_before && !as_written)
      return "the file holds bytes at " + std::to_string(p.addr) +
             " that neither it held nor its write put there (it was replaced or changed since)";
  }
  return {};
}

bool roll_back(int fd, const Record& rec) {
  for (const Saved& s : rec.saved)
    if (!pwrite_all(fd, s.old.data(), s.old.size(), s.addr)) return false;
  while (::ftruncate(fd, static_cast<off_t>(rec.old_len)) != 0)
    if (errno != EINTR) return false;
  return sync(fd);
}

}  // namespace h5::journal
