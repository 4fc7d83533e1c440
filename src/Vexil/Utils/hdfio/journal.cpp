// The rollback journal's file: its layout, commit, reading and the checks
// made before it is applied (see journal.hpp).
//
// Layout: a header of fixed size at offset 0, written last and in one
// write (so a kill leaves either the header before or the one after), then
// at kBody the saved part (for each range: address, length, old bytes) and
// right after it the pieces. The header holds the hashes of both parts: an
// active header whose parts do not hash as it says was never written whole
// (nothing is synced, so a power cut can keep the header and lose the body)
// or was changed, and is not used. A header of all zeros was never written:
// the journal of a writer killed during its commit, before the header. An
// empty journal has length 0.
//
// Journals of the first layout (magic "VXJOURN1": no birth time, no
// smallest length, and "emptied" writes that saved a whole file) are still
// read and applied; they are written in the second layout only when a
// roll-back of them begins.
#include "journal.hpp"

#include "support/fd.hpp"
#include "support/hasher.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace h5::journal {

namespace {

constexpr char kMagic1[8] = {'V', 'X', 'J', 'O', 'U', 'R', 'N', '1'};
constexpr char kMagic2[8] = {'V', 'X', 'J', 'O', 'U', 'R', 'N', '2'};
constexpr std::uint64_t kBody = 4096;
// What a roll-back copies from the journal at a time.
constexpr std::size_t kChunk = 1 << 20;

enum State : std::uint32_t { kEmpty = 0, kActive = 1, kRollingBack = 2 };
constexpr std::uint32_t kEmptied = 1, kHasBirth = 2;  // header flags

struct HeaderV1 {
  char magic[8];
  std::uint32_t state;
  std::uint32_t emptied;
  std::uint64_t dev, ino, old_len, max_len;
  std::uint64_t n_saved, saved_bytes, saved_hash;
  std::uint64_t n_pieces, pieces_hash;
  std::uint64_t header_hash;  // of everything above
};

struct Header {
  char magic[8];
  std::uint32_t state;
  std::uint32_t flags;
  std::uint64_t dev, ino;
  std::int64_t birth_sec;
  std::uint32_t birth_nsec, unused;
  std::uint64_t old_len, min_len, max_len;
  std::uint64_t n_saved, saved_bytes, saved_hash;
  std::uint64_t n_pieces, pieces_hash;
  std::uint64_t header_hash;  // of everything above
};
static_assert(sizeof(HeaderV1) == 96 && sizeof(Header) == 120, "headers are stored packed");

struct PieceOnFile {
  std::uint64_t addr;
  std::uint32_t len, was_new;
  std::uint64_t old_hash, new_hash;
};
static_assert(sizeof(PieceOnFile) == 32, "pieces are stored packed");

template <class H>
std::uint64_t header_hash(const H& h) {
  return hash(reinterpret_cast<const unsigned char*>(&h), offsetof(H, header_hash));
}

void append(std::vector<unsigned char>& out, const void* p, std::size_t n) {
  const auto* b = static_cast<const unsigned char*>(p);
  out.insert(out.end(), b, b + n);
}

std::vector<unsigned char> pieces_on_file(const std::vector<Piece>& pieces) {
  std::vector<unsigned char> out;
  out.reserve(pieces.size() * sizeof(PieceOnFile));
  for (const Piece& p : pieces) {
    PieceOnFile on{p.addr, p.len, p.was_new, p.old_hash, p.new_hash};
    append(out, &on, sizeof on);
  }
  return out;
}

bool write_header(int jfd, const Record& rec, State state, std::uint64_t pieces_hash) {
  Header h;
  std::memset(&h, 0, sizeof h);
  std::memcpy(h.magic, kMagic2, sizeof kMagic2);
  h.state = state;
  h.flags = (rec.emptied ? kEmptied : 0) | (rec.file.has_birth ? kHasBirth : 0);
  h.dev = rec.file.dev;
  h.ino = rec.file.ino;
  h.birth_sec = rec.file.birth_sec;
  h.birth_nsec = rec.file.birth_nsec;
  h.old_len = rec.old_len;
  h.min_len = rec.min_len;
  h.max_len = rec.max_len;
  h.n_saved = rec.saved.size();
  h.saved_bytes = rec.saved_bytes;
  h.saved_hash = rec.saved_hash;
  h.n_pieces = rec.pieces.size();
  h.pieces_hash = pieces_hash;
  h.header_hash = header_hash(h);
  return write_at(jfd, &h, sizeof h, 0);
}

bool all_zero(const unsigned char* p, std::size_t n) {
  return std::all_of(p, p + n, [](unsigned char c) { return c == 0; });
}

// The header at the start of `raw` (`got` bytes read), in the second
// layout (one of the first is taken over into it): 1 (active or rolling
// back), 0 (empty), -1 (damaged).
int parse_header(const unsigned char* raw, std::size_t got, Header& h) {
  if (got >= sizeof(HeaderV1) && std::memcmp(raw, kMagic1, 8) == 0) {
    HeaderV1 v1;
    std::memcpy(&v1, raw, sizeof v1);
    if (header_hash(v1) != v1.header_hash) return -1;
    std::memset(&h, 0, sizeof h);
    h.state = v1.state == kActive ? kActive : kEmpty;
    h.flags = v1.emptied ? kEmptied : 0;
    h.dev = v1.dev;
    h.ino = v1.ino;
    h.old_len = v1.old_len;
    h.min_len = v1.emptied ? 0 : v1.old_len;
    h.max_len = v1.max_len;
    h.n_saved = v1.n_saved;
    h.saved_bytes = v1.saved_bytes;
    h.saved_hash = v1.saved_hash;
    h.n_pieces = v1.n_pieces;
    h.pieces_hash = v1.pieces_hash;
  } else if (got >= sizeof(Header) && std::memcmp(raw, kMagic2, 8) == 0) {
    std::memcpy(&h, raw, sizeof h);
    if (header_hash(h) != h.header_hash) return -1;
  } else {
    return -1;
  }
  if (h.state == kEmpty) return 0;
  return h.state == kActive || h.state == kRollingBack ? 1 : -1;
}

}  // namespace

std::uint64_t hash(const unsigned char* p, std::size_t n) { return vx::hash(p, n); }

Identity identity_of(int fd, const struct stat& st) {
  Identity id;
  id.dev = static_cast<std::uint64_t>(st.st_dev);
  id.ino = static_cast<std::uint64_t>(st.st_ino);
  struct statx sx;
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME)) {
    id.has_birth = true;
    id.birth_sec = sx.stx_btime.tv_sec;
    id.birth_nsec = sx.stx_btime.tv_nsec;
  }
  return id;
}


bool commit(int jfd, Record& rec) {
  std::vector<unsigned char> body;
  for (Saved& s : rec.saved) {
    s.len = s.old.size();
    std::uint64_t head[2] = {s.addr, s.len};
    append(body, head, sizeof head);
    s.at = kBody + body.size();
    append(body, s.old.data(), s.old.size());
  }
  rec.saved_bytes = body.size();
  rec.saved_hash = hash(body.data(), body.size());
  std::vector<unsigned char> pieces = pieces_on_file(rec.pieces);
  body.insert(body.end(), pieces.begin(), pieces.end());
  if (!write_at(jfd, body.data(), body.size(), kBody)) return false;
  rec.saved_on_file = true;
  return write_header(jfd, rec, kActive, hash(pieces.data(), pieces.size()));
}

bool mark_rolling_back(int jfd, Record& rec) {
  if (rec.rolling_back) return true;
  std::vector<unsigned char> pieces = pieces_on_file(rec.pieces);
  if (!write_header(jfd, rec, kRollingBack, hash(pieces.data(), pieces.size()))) return false;
  rec.rolling_back = true;
  return true;
}

bool clear(int jfd) {
  // The header goes first: a kill before the cut leaves a journal that says
  // it holds nothing, which the next opener cuts.
  Header h;
  std::memset(&h, 0, sizeof h);
  std::memcpy(h.magic, kMagic2, sizeof kMagic2);
  h.header_hash = header_hash(h);
  if (!write_at(jfd, &h, sizeof h, 0)) return false;
  while (::ftruncate(jfd, 0) != 0)
    if (errno != EINTR) return false;
  return true;
}

int header_state(int jfd) {
  unsigned char raw[sizeof(Header)] = {};
  ssize_t got = read_at(jfd, raw, sizeof raw, 0);
  if (got < 0) return -2;
  if (all_zero(raw, static_cast<std::size_t>(got))) return 0;
  Header h;
  return parse_header(raw, static_cast<std::size_t>(got), h);
}

int read_header(int jfd, std::uint64_t file_size, Record& rec, std::string& why) {
  unsigned char raw[sizeof(Header)] = {};
  ssize_t got = read_at(jfd, raw, sizeof raw, 0);
  struct stat st;
  if (got < 0 || ::fstat(jfd, &st) != 0) {
    why = std::string("it cannot be read: ") + std::strerror(errno);
    return -2;
  }
  // Never written (its writer was killed before the header of its first
  // commit): no journal.
  if (all_zero(raw, static_cast<std::size_t>(got))) return 0;
  Header h;
  int state = parse_header(raw, static_cast<std::size_t>(got), h);
  if (state <= 0) {
    if (state < 0) why = "its header is damaged";
    return state;
  }
  rec = Record();
  rec.rolling_back = h.state == kRollingBack;
  rec.file.dev = h.dev;
  rec.file.ino = h.ino;
  rec.file.has_birth = (h.flags & kHasBirth) != 0;
  rec.file.birth_sec = h.birth_sec;
  rec.file.birth_nsec = h.birth_nsec;
  rec.old_len = h.old_len;
  rec.min_len = h.min_len;
  rec.max_len = h.max_len;
  rec.emptied = (h.flags & kEmptied) != 0;
  rec.saved_bytes = h.saved_bytes;
  rec.saved_hash = h.saved_hash;
  rec.n_saved = h.n_saved;
  rec.n_pieces = h.n_pieces;
  rec.pieces_hash = h.pieces_hash;
  rec.written_sec = st.st_mtim.tv_sec;
  rec.written_nsec = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
  std::uint64_t room = st.st_size > static_cast<off_t>(kBody) ? static_cast<std::uint64_t>(st.st_size) - kBody : 0;
  if (rec.saved_bytes > room || rec.n_pieces > (room - rec.saved_bytes) / sizeof(PieceOnFile)) {
    why = "it is shorter than its header says";
    return -1;
  }
  if (!within_a_writes_reach(rec)) {
    why = "it holds more than its write can have saved";
    return -1;
  }
  // Judged against the file before anything of the body is read: what the
  // body then costs is bounded by the file's length, whatever the header
  // claims.
  why = beyond_reach(rec, file_size);
  if (!why.empty()) return -3;
  // Its body is on the disk: a writer writes it whole, in one write. A
  // sparse file whose header claims what it does not hold is no journal.
  // The pieces are hashes, never blocks of zeros, so no file system keeps
  // them as holes; the saved part may hold zeros (of the file) and is
  // looked at only where nothing else bounds it (a write that emptied its
  // file first).
  const std::uint64_t body_end = kBody + rec.saved_bytes + rec.n_pieces * sizeof(PieceOnFile);
  const std::uint64_t from = rec.emptied ? kBody : kBody + rec.saved_bytes;
  if (body_end > from) {
    off_t hole = ::lseek(jfd, static_cast<off_t>(from), SEEK_HOLE);
    if (hole >= 0 && static_cast<std::uint64_t>(hole) < body_end) {
      why = "it claims more than it holds (a file with holes)";
      return -1;
    }
  }
  return 1;
}

// The most pieces a write can cut [from, to) into at sectors' ends. A
// writer cuts each range it writes at every sector's end; ranges that meet
// are one range, so each is a byte apart from the next at least, and two
// may share a sector (the writers of earlier versions: h5ordered.cpp's
// spans, and the first layout's ranges within a span).
static std::uint64_t most_pieces(std::uint64_t from, std::uint64_t to) {
  if (to <= from) return 0;
  const std::uint64_t len = to - from;
  const std::uint64_t ranges = len / 2 + len % 2;  // a byte each, a byte apart
  const std::uint64_t sector_ends = (to - 1) / kSector - from / kSector;
  return ranges + sector_ends;
}

bool within_a_writes_reach(const Record& rec) {
  // A write saves only bytes the file held, in ranges that do not overlap,
  // each at least a byte long after a head of 16 bytes. It leaves the file
  // no shorter than it was (but for a write that emptied it first), and its
  // pieces cover the saved ranges and what the write puts past the old end.
  // Checked before anything is hashed: a journal's size is no bound (a
  // sparse file may claim terabytes).
  if (rec.saved_bytes / 16 < rec.n_saved) return false;
  const std::uint64_t saved_data = rec.saved_bytes - 16 * rec.n_saved;
  if (saved_data < rec.n_saved || saved_data > rec.old_len) return false;
  if (!rec.emptied && rec.min_len != rec.old_len) return false;
  const std::uint64_t top = std::max(rec.max_len, rec.old_len);
  // The saved ranges' pieces: a piece per sector, and one more at each end.
  const std::uint64_t below = saved_data / kSector + 2 * rec.n_saved;
  // A write that emptied its file first puts all of its bytes where nothing
  // is any more.
  const std::uint64_t above = most_pieces(rec.emptied ? 0 : rec.old_len, top);
  // And one more where a range that crosses the old end is cut there.
  return rec.n_pieces <= below + above + 1;
}

namespace {

// Sectors of `n` bytes.
std::uint64_t sectors(std::uint64_t n) { return n / kSector + (n % kSector != 0); }

// 2 * n + kReachSlack, or the largest number where that does not fit.
std::uint64_t twice_and_slack(std::uint64_t n) {
  const std::uint64_t most = ~std::uint64_t(0);
  return n > (most - kReachSlack) / 2 ? most : 2 * n + kReachSlack;
}

}  // namespace

std::string beyond_reach(const Record& rec, std::uint64_t file_size) {
  // A write that emptied its file first (an earlier version's) saved the
  // whole file it emptied: its old length is what its saved part holds,
  // and the file may be anything from empty to the longer of the two.
  // Otherwise a file that the write or a roll-back of it left is no shorter
  // than the old length (length_misfit, checked before the body is read),
  // and the file's length is the base.
  const std::uint64_t saved_data = rec.saved_bytes - 16 * rec.n_saved;  // within_a_writes_reach checked it
  const std::uint64_t base = rec.emptied ? std::max(file_size, saved_data) : file_size;
  const std::uint64_t top = std::max(rec.max_len, rec.old_len);
  const std::string claims = "it claims more than a write of this file can leave (";
  const std::string of_file = " bytes long)";
  if (top > twice_and_slack(base))
    return claims + "a length of " + std::to_string(top) + " bytes; the file is " + std::to_string(file_size) + of_file;
  if (rec.n_pieces > 2 * sectors(top) + 2)
    return claims + std::to_string(rec.n_pieces) + " pieces in " + std::to_string(top) +
           " bytes, more than two a sector; the file is " + std::to_string(file_size) + of_file;
  if (rec.n_saved > 2 * sectors(rec.old_len) + 2)
    return claims + std::to_string(rec.n_saved) + " saved ranges in " + std::to_string(rec.old_len) +
           " bytes, more than two a sector; the file is " + std::to_string(file_size) + of_file;
  return {};
}

std::uint64_t claimed_end(int jfd) {
  struct stat st;
  if (::fstat(jfd, &st) != 0) return 0;
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  unsigned char raw[sizeof(Header)] = {};
  ssize_t got = read_at(jfd, raw, sizeof raw, 0);
  Header h;
  if (got <= 0 || parse_header(raw, static_cast<std::size_t>(got), h) != 1) return size;
  if (h.saved_bytes > size || h.n_pieces > size / sizeof(PieceOnFile)) return size;
  return std::min(size, kBody + h.saved_bytes + h.n_pieces * sizeof(PieceOnFile));
}

// Reads `n` bytes of the journal's body at `at`: false with `why` set, and
// errno where the journal cannot be read (0 where it is shorter than its
// header says).
static bool read_part(int jfd, void* data, std::size_t n, std::uint64_t at, std::string& why) {
  ssize_t got = read_at(jfd, data, n, at);
  if (got == static_cast<ssize_t>(n)) return true;
  if (got < 0) {
    why = std::string("it cannot be read: ") + std::strerror(errno);
  } else {
    why = "it cannot be read whole";
    errno = 0;
  }
  return false;
}

bool read_body(int jfd, Record& rec, std::string& why) {
  // The saved part is hashed as it is read, a part at a time: it may be as
  // large as a file (a journal of the first layout that emptied one).
  vx::Hasher saved_hash(rec.saved_bytes);
  std::vector<unsigned char> buf(static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, rec.saved_bytes)));
  for (std::uint64_t at = 0; at < rec.saved_bytes;) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), rec.saved_bytes - at));
    if (!read_part(jfd, buf.data(), n, kBody + at, why)) return false;
    saved_hash.update(buf.data(), n);
    at += n;
  }
  if (saved_hash.done() != rec.saved_hash) {
    why = "it does not hold what its header says (it was never written whole)";
    errno = 0;
    return false;
  }
  // The pieces: hashed first through a window, and held (read again) only
  // once they hash as the header says. A journal never written whole, or
  // changed since, costs the window; a whole one what its header claims,
  // which beyond_reach bounds by the file's length.
  const std::uint64_t pieces_at = kBody + rec.saved_bytes;
  const std::uint64_t pieces_bytes = rec.n_pieces * sizeof(PieceOnFile);
  vx::Hasher pieces_hash(pieces_bytes);
  buf.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, pieces_bytes)));
  for (std::uint64_t at = 0; at < pieces_bytes;) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), pieces_bytes - at));
    if (!read_part(jfd, buf.data(), n, pieces_at + at, why)) return false;
    pieces_hash.update(buf.data(), n);
    at += n;
  }
  buf = std::vector<unsigned char>();
  if (pieces_hash.done() != rec.pieces_hash) {
    why = "it does not hold what its header says (it was never written whole)";
    errno = 0;
    return false;
  }
  std::vector<Piece> pieces;
  pieces.reserve(static_cast<std::size_t>(rec.n_pieces));
  constexpr std::uint64_t kPerChunk = kChunk / sizeof(PieceOnFile);
  std::vector<PieceOnFile> chunk;
  for (std::uint64_t done = 0; done < rec.n_pieces;) {
    const std::uint64_t n = std::min(kPerChunk, rec.n_pieces - done);
    chunk.resize(static_cast<std::size_t>(n));
    const std::size_t bytes = static_cast<std::size_t>(n) * sizeof(PieceOnFile);
    if (!read_part(jfd, chunk.data(), bytes, pieces_at + done * sizeof(PieceOnFile), why)) return false;
    for (const PieceOnFile& on : chunk) pieces.push_back({on.addr, on.len, on.was_new, on.old_hash, on.new_hash});
    done += n;
  }
  rec.saved.clear();
  rec.pieces.clear();
  std::uint64_t at = 0;
  for (std::uint64_t i = 0; i < rec.n_saved; ++i) {
    std::uint64_t head[2];
    if (rec.saved_bytes - at < sizeof head || read_at(jfd, head, sizeof head, kBody + at) != sizeof head ||
        head[1] > rec.saved_bytes - at - sizeof head) {
      why = "its saved ranges are damaged";
      errno = 0;
      return false;
    }
    at += sizeof head;
    Saved s;
    s.addr = head[0];
    s.len = head[1];
    s.at = kBody + at;
    at += head[1];
    rec.saved.push_back(std::move(s));
  }
  if (at != rec.saved_bytes) {
    why = "its saved ranges are damaged";
    errno = 0;
    return false;
  }
  rec.pieces = std::move(pieces);
  rec.saved_on_file = true;
  return true;
}

int read(int jfd, std::uint64_t file_size, Record& rec, std::string& why) {
  int state = read_header(jfd, file_size, rec, why);
  if (state == 1 && !read_body(jfd, rec, why)) return -1;
  return state;
}

bool load_saved(int jfd, Record& rec) {
  for (Saved& s : rec.saved) {
    if (s.old.size() == s.len) continue;
    s.old.resize(static_cast<std::size_t>(s.len));
    ssize_t got = read_at(jfd, s.old.data(), s.old.size(), s.at);
    if (got != static_cast<ssize_t>(s.old.size())) {
      if (got >= 0) errno = EIO;
      return false;
    }
  }
  return true;
}

std::string other_file(int fd, const struct stat& st, const Record& rec, bool by_device) {
  if (rec.file.ino != static_cast<std::uint64_t>(st.st_ino)) return "it was made for another file";
  // An inode number is used again once its file is gone: a birth time tells
  // the two apart; a journal that names none belongs to no file born after it.
  Identity now = identity_of(fd, st);
  if (rec.file.has_birth && now.has_birth) {
    if (now.birth_sec != rec.file.birth_sec || now.birth_nsec != rec.file.birth_nsec)
      return "it was made for another file (one that had the same inode number)";
    return {};
  }
  if (!rec.file.has_birth && now.has_birth &&
      (now.birth_sec > rec.written_sec || (now.birth_sec == rec.written_sec && now.birth_nsec > rec.written_nsec)))
    return "it was made for another file (one that had the same inode number; this one is younger than it)";
  if (by_device && rec.file.dev != static_cast<std::uint64_t>(st.st_dev)) return "it was made for another file";
  return {};
}

std::string length_misfit(std::uint64_t size, const Record& rec) {
  // A roll-back cut short leaves no other lengths than the write could: it
  // writes old bytes over new ones and cuts to the old length. An emptied
  // file grows only by the write's own bytes, which the write holds back
  // until its journal names them, or by its old bytes put back.
  bool fits = rec.emptied ? size <= std::max(rec.max_len, rec.old_len)
                          : size >= std::min(rec.min_len, rec.old_len) && size <= std::max(rec.max_len, rec.old_len);
  if (fits) return {};
  return "the file's length (" + std::to_string(size) + " bytes) is not one its write can have left";
}

bool content_tells(const Record& rec) {
  static const unsigned char zeros[kSector] = {};
  for (const Piece& p : rec.pieces) {
    if (p.was_new || p.len == 0 || p.len > kSector) continue;
    const std::uint64_t blank = hash(zeros, p.len);
    if (p.old_hash != blank && p.new_hash != blank) return true;
  }
  return false;
}

std::string mismatch(int jfd, int fd, const struct stat& st, const Record& rec, bool by_device) {
  // The saved ranges lie in address order, apart from each other, as a
  // writer takes them: a piece finds the one that holds it in one walk.
  std::uint64_t saved_end = 0;
  for (const Saved& s : rec.saved) {
    if (s.addr > rec.old_len || s.len > rec.old_len - s.addr) return "its saved bytes lie past the end the file had";
    if (s.addr < saved_end) return "its saved ranges are damaged";
    saved_end = s.addr + s.len;
  }
  // The pieces lie as a writer cuts them: in address order, apart from
  // each other, each within one sector and below the largest length the
  // write left. So the file is read once at most, whatever the journal
  // claims, and past its end not at all.
  const std::uint64_t top = std::max(rec.max_len, rec.old_len);
  std::uint64_t end = 0;
  for (const Piece& p : rec.pieces) {
    if (p.len == 0 || p.len > kSector || p.addr < end || p.addr > top || p.len > top - p.addr ||
        p.addr / kSector != (p.addr + p.len - 1) / kSector)
      return "its pieces are damaged";
    end = p.addr + p.len;
  }
  std::string misfit = length_misfit(static_cast<std::uint64_t>(st.st_size), rec);
  if (!misfit.empty()) return misfit;
  // Where no piece tells this file from another (nothing the file held was
  // changed, as when a write filled an empty file), a file that got the
  // same inode, or any file of the same length, would fit: only the file
  // it was made for is.
  if (!content_tells(rec)) {
    std::string other = other_file(fd, st, rec, by_device);
    if (!other.empty()) return other;
  }
  Identity now = identity_of(fd, st);
  std::vector<unsigned char> buf, saved;
  bool some_written = false;
  auto holder = rec.saved.begin();  // of the pieces met so far, the first saved range past them
  for (const Piece& p : rec.pieces) {
    buf.assign(p.len, 0);
    ssize_t got = read_at(fd, buf.data(), p.len, p.addr);
    if (got < 0) return std::string("the file cannot be read: ") + std::strerror(errno);
    // Space past the old end holds zeros until the write puts its bytes there.
    bool as_before = p.was_new ? all_zero(buf.data(), static_cast<std::size_t>(got))
                               : got == static_cast<ssize_t>(p.len) && hash(buf.data(), p.len) == p.old_hash;
    bool as_written = got == static_cast<ssize_t>(p.len) && hash(buf.data(), p.len) == p.new_hash;
    // A roll-back puts the saved old bytes back: a piece that holds them is
    // a state a roll-back cut short leaves (the pieces of a write that
    // emptied its file first name no old bytes of their own).
    if (!as_before && !as_written && got == static_cast<ssize_t>(p.len)) {
      while (holder != rec.saved.end() && holder->addr + holder->len <= p.addr) ++holder;
      const Saved* s = holder != rec.saved.end() ? &*holder : nullptr;
      if (s && p.addr >= s->addr && p.addr + p.len <= s->addr + s->len) {
        const std::uint64_t off = p.addr - s->addr;
        if (s->old.size() == s->len) {
          as_before = std::memcmp(s->old.data() + off, buf.data(), p.len) == 0;
        } else {
          saved.assign(p.len, 0);
          as_before = read_at(jfd, saved.data(), p.len, s->at + off) == static_cast<ssize_t>(p.len) && saved == buf;
        }
      }
    }
    if (!as_before && !as_written)
      return "the file holds bytes at " + std::to_string(p.addr) +
             " that neither it held nor its write put there (it was replaced or changed since)";
    some_written = some_written || (as_written && !as_before);
  }
  // An emptied file's journal that nothing ties to the file (no birth time
  // anywhere, none of its write's bytes on file) would fit any empty file
  // that got the same inode number.
  if (rec.emptied && !rec.file.has_birth && !now.has_birth && !some_written)
    return "nothing tells that the file is the one it was made for (the file system keeps no birth times)";
  return {};
}

bool roll_back(int jfd, int fd, const Record& rec) {
  std::vector<unsigned char> buf;
  for (const Saved& s : rec.saved) {
    if (s.old.size() == s.len) {
      if (!write_at(fd, s.old.data(), s.old.size(), s.addr)) return false;
      continue;
    }
    if (buf.empty()) buf.resize(kChunk);
    for (std::uint64_t done = 0; done < s.len;) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), s.len - done));
      ssize_t got = read_at(jfd, buf.data(), n, s.at + done);
      if (got != static_cast<ssize_t>(n)) {
        if (got >= 0) errno = EIO;
        return false;
      }
      if (!write_at(fd, buf.data(), n, s.addr + done)) return false;
      done += n;
    }
  }
  while (::ftruncate(fd, static_cast<off_t>(rec.old_len)) != 0)
    if (errno != EINTR) return false;
  return vx::sync_data(fd);
}

}  // namespace h5::journal
