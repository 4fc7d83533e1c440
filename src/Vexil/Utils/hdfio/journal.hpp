#pragma once
// The rollback journal of a data file's writer (h5ordered.cpp).
//
// A write changes bytes of the file in place (the superblock, object
// headers, B-tree nodes, heaps) and grows it. Before the first of those
// bytes reaches the file, the writer saves their old values, the file's old
// length and what the write will put where in the journal; then it writes
// the file; then it marks the journal empty. A
// write that fails is rolled back from the journal at once; a journal left
// active by a writer that was killed is "hot" and rolls the file back at its
// next open.
//
// The journal of a write is kept in the writer's lock file of the data file,
// in the user's private folder of run holds (support/holds.hpp), named by
// the file's device and inode: a writer makes that file and removes it in
// any case, so the journal costs a write makes are a few small writes.
// While the lock is held, the journal is a writer's at work; one left by a
// writer that was killed stays with the lock file for the next holder.
//
// Nothing is synced to the disk: against a kill of the writer (any signal)
// and a disk that refuses a write, the page cache that every process reads
// is all that counts. A power cut or a crash of the system may leave the
// file as the library's own driver would; a sync per write would cost more
// than the write itself.
//
// A journal writes the bytes it holds into a file, so it is applied only to
// the file it was made for and only where the file is in a state that its
// own write can have left: the same device and inode, a length between the
// old one and the largest the write made, and every byte the write changed
// holding either its old value or the value the write put there (checked by
// hashes, piece by piece of at most one sector, since a write torn by a kill
// or a power cut is torn at sector boundaries). Anything else is refused.
//
// Plain C++ (no Python).
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace h5::journal {

// Old bytes the write replaces, at `addr` of the file.
struct Saved {
  std::uint64_t addr = 0;
  std::vector<unsigned char> old;
};

// A piece of the file the write changes: the hash of what it held (or
// `was_new`: space past the old end, which held nothing or zeros) and of
// what the write puts there.
struct Piece {
  std::uint64_t addr = 0;
  std::uint32_t len = 0;
  std::uint32_t was_new = 0;
  std::uint64_t old_hash = 0;
  std::uint64_t new_hash = 0;
};

// What an active journal holds.
struct Record {
  std::uint64_t dev = 0, ino = 0;
  std::uint64_t old_len = 0;  // the file's length before the write
  std::uint64_t max_len = 0;  // the largest length the write leaves on the way
  bool emptied = false;       // the write emptied the file: `saved` holds all of it
  std::vector<Saved> saved;
  std::vector<Piece> pieces;
  // Where the saved part ends in the journal and its hash, once written.
  // `saved` may be dropped from memory then (saved_count stays).
  std::uint64_t saved_bytes = 0, saved_hash = 0, saved_count = 0;
  bool saved_on_file = false;
};

constexpr std::uint32_t kSector = 512;

std::uint64_t hash(const unsigned char* p, std::size_t n);

// Reads up to `n` bytes of `fd` at `at`: the count read (short only at the
// end of the file), or -1 with errno.
ssize_t read_at(int fd, void* data, std::size_t n, std::uint64_t at);

// Whether the journal's file `fd` is a regular file of the user's own, with
// one name, that nobody else may read or write.
bool private_to_user(int fd);

// Writes `rec` as the active journal (its saved part only where not on file
// yet). False with errno.
bool commit(int jfd, Record& rec);

// Marks the journal empty; a large one is cut back. False with errno.
bool clear(int jfd);

// 1: the journal is active and `rec` holds it; 0: it is empty; -1: it is
// active but damaged (`why` says how).
int read(int jfd, Record& rec, std::string& why);

// Why the file `fd` (`st` as fstat tells it now) is not one that `rec`
// may be applied to, or "" when it is.
std::string mismatch(int fd, const struct stat& st, const Record& rec);

// Writes the old bytes back, cuts the file to its old length and syncs it.
// False with errno.
bool roll_back(int fd, const Record& rec);

}  // namespace h5::journal
