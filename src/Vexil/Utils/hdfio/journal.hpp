#pragma once
// The rollback journal of a data file's writer (h5ordered.cpp): its record,
// its file, and the checks made before it is applied. What is done with a
// journal that is met (rolled back, read through, set aside) is the policy
// of recovery.hpp.
//
// A write changes bytes of the file in place (the superblock, object
// headers, B-tree nodes, heaps) and grows it. Before the first of those
// bytes reaches the file, the writer saves their old values, the file's old
// length and what the write will put where in the journal; then it writes
// the file; then it marks the journal empty. A write that fails is rolled
// back from the journal at once; a journal left active by a writer that was
// killed is "hot" and rolls the file back at its next open.
//
// A roll-back is itself all or nothing: before the first old byte goes back
// the journal is marked "rolling back", and a journal in that state is
// applied again in full by the next open. A roll-back cut short leaves each
// sector the write changed old or new (torn writes are torn at sector
// boundaries) and a length the write or the roll-back made, which the checks
// below admit; another program's bytes they do not.
//
// The journal of a write is kept beside its data file, in the same folder,
// under a hidden name made from the file's (vx::journal_name): whoever opens the
// data file, in whatever environment, as whichever user, finds it there. It
// is also the writer's own lock of the file (recovery.hpp).
//
// What is synced: a roll-back syncs the file it has put back before its
// journal is marked empty; on file systems that may report a failed write
// only at a sync (network file systems) a write is synced before its
// journal is marked empty. Nothing else is: against a kill of the writer
// (any signal) and a disk that refuses a write, the page cache that every
// process reads is all that counts. A power cut or a crash of the system
// may leave the file as the library's own driver would; a sync per write
// would cost more than the write itself.
//
// A journal writes the bytes it holds into a file, so it is applied only
// where the file is in a state that its write, or a roll-back of it cut
// short, can have left: a length between the smallest and the largest the
// write made, and every byte the write changed holding either its old value
// or the value the write put there (checked by hashes, piece by piece of at
// most one sector, since a write torn by a kill or a power cut is torn at
// sector boundaries). What the file holds tells it from any other file, so a
// copy of the file with its journal (cp, tar, a restore, a move to another
// disk) is rolled back as the file itself is, whatever its inode. Only
// where the pieces cannot tell one file from another (no piece covers bytes
// the file held before that were not zeros, before the write and after it:
// as when the write only added to an empty file) must the file also be the
// one it was made for: its inode and, where the file system keeps one,
// birth time. Anything else is refused.
//
// A journal's header is read and checked before anything of its body is
// read: against the journal's size, against what a write can have saved
// (within_a_writes_reach), against what a write of the file, at the length
// it has now, can leave (beyond_reach), and against holes where it claims a
// body. A writer grows the file to the largest length its write names
// before its journal is committed, and cuts it only once rolled back, and
// it cuts its write into at most one piece a sector; so a journal that
// claims lengths past twice the file's length and 64 KiB, or more than two
// pieces or saved ranges a sector, stands only beside a file that reads
// whole as it is (kReachSlack): it does not fit the file, and nothing past
// its header is read. What the rest of a journal costs an
// open is then bounded by the file's length, as a real journal's is: the
// pieces are hashed through a window before they are held, the saved part
// is hashed a chunk at a time, and the file is read once at most, piece by
// piece. For a run of 1 MB, a journal made by hand at that bound costs a
// load about 1.1 times the bytes read and the memory of the largest real
// journal of the file (5.2 MB and 1.4 MB against 4.9 MB and 1.4 MB: a
// rewrite of the whole file, killed); one past it, what the file alone
// costs. The slack adds at most 8 KiB of pieces whatever the file's length.
// A journal of an earlier version that emptied its file first costs what
// its saved part holds, the whole old file, as a real one of those did.
//
// Plain C++ (no Python).
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/copies.hpp"

namespace h5::journal {

// Old bytes the write replaces, at `addr` of the file: in `old`, or (a
// record read back from its file) `len` bytes at offset `at` of the journal.
struct Saved {
  std::uint64_t addr = 0;
  std::uint64_t len = 0;
  std::uint64_t at = 0;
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

// What tells one file from another: its device and inode, and its birth
// time where the file system keeps one (an inode number is used again once
// its file is removed; a birth time is not).
struct Identity {
  std::uint64_t dev = 0, ino = 0;
  bool has_birth = false;
  std::int64_t birth_sec = 0;
  std::uint32_t birth_nsec = 0;
};

// The identity of the open file `fd`.
Identity identity_of(int fd, const struct stat& st);

// What an active journal holds.
struct Record {
  Identity file;
  std::uint64_t old_len = 0;  // the file's length before the write
  std::uint64_t min_len = 0;  // the smallest length the write leaves on the way
  std::uint64_t max_len = 0;  // the largest length the write leaves on the way
  bool emptied = false;       // a write of an older version that emptied the file first
  bool rolling_back = false;  // a roll-back of it had begun
  std::vector<Saved> saved;
  std::vector<Piece> pieces;
  // The journal file's last change, as read (for journals that name no
  // birth time: a file born after it is not the journal's).
  std::int64_t written_sec = 0;
  std::uint32_t written_nsec = 0;
  // The saved part as it lies in the journal, once written or read.
  std::uint64_t saved_bytes = 0, saved_hash = 0;
  bool saved_on_file = false;
  // What the header says of the body (read_header), for read_body.
  std::uint64_t n_saved = 0, n_pieces = 0, pieces_hash = 0;
};

constexpr std::uint32_t kSector = 512;

// What a journal's lengths may claim past twice the length of the file it is
// met beside. Wherever a write can have left the file torn, its journal
// names no length past the file's, in this version and the earlier ones
// alike: every writer reaches the largest length it names before it writes
// a byte the file held (this one before its journal is committed, earlier
// ones before their first write in place), and cuts the file back only once
// every old byte is back. A journal that names more than that is met only
// where the file reads whole as it is: its write never reached the old
// bytes (an earlier version killed before it grew the file; this one killed
// between the commit and the growth of an empty file), or its roll-back was
// cut short after its cut. Such a journal is set aside rather than applied,
// and nothing is lost; the slack keeps the common ones of them (a write of
// some metadata past the end of a small file) out of the way.
constexpr std::uint64_t kReachSlack = std::uint64_t(64) << 10;

std::uint64_t hash(const unsigned char* p, std::size_t n);

// Whole reads and writes at an offset (support/copies.hpp).
using vx::read_at;
using vx::write_at;


// Writes `rec` as the active journal (its saved part only where not on file
// yet). False with errno.
bool commit(int jfd, Record& rec);

// Marks the active journal `rec` (as read) "rolling back". False with errno.
bool mark_rolling_back(int jfd, Record& rec);

// Marks the journal empty, then cuts it to length 0. False with errno.
bool clear(int jfd);

// The journal's state by its header alone (nothing else is checked): 1
// active or rolling back, 0 empty or never written, -1 a damaged header, -2
// it cannot be read.
int header_state(int jfd);

// The journal's header, checked against the journal's size, against what a
// write can have saved and against what a write of the data file, now
// `file_size` bytes long, can leave (nothing of the body is read): 1, the
// journal is active and `rec` holds what the header says; 0: it is empty,
// or was never written whole by a writer that made it (its header never
// written); -1: it is damaged (`why` says how); -2: it cannot be read (errno
// says why); -3: it claims more than a write of the file can leave, so it
// does not fit the file as it is (`why` says what; `rec` holds the header).
int read_header(int jfd, std::uint64_t file_size, Record& rec, std::string& why);

// Whether the header of `rec` claims no more than a write can make: saved
// ranges apart from each other within the old length, a byte long at
// least; a length no shorter than the old one (but for a write that
// emptied its file); no more pieces than a writer cuts the saved ranges
// and the new length into.
bool within_a_writes_reach(const Record& rec);

// Why the header of `rec` (within_a_writes_reach) claims more than a write
// of a file now `file_size` bytes long can leave, or "" where it does not:
// a length past twice the file's (or, for a write that emptied its file
// first, twice the old file it saved) and kReachSlack; more pieces than two
// a sector of that length; more saved ranges than two a sector of the old
// length. This version's writer cuts one piece a sector and takes saved
// ranges a sector apart at least; an earlier version's could put two in one
// sector.
std::string beyond_reach(const Record& rec, std::uint64_t file_size);

// The end of what the journal `jfd` can hold by its header: its header and
// body as the header claims them (at most its size), or its size where the
// header cannot be read.
std::uint64_t claimed_end(int jfd);

// The body of `rec`, whose header read_header read: its hashes checked and
// its saved ranges and pieces read into `rec` (the saved bytes left in the
// journal, see load_saved). The pieces are held only once their hash is
// checked. False with `why` set, and errno where it cannot
// be read (0 where it is damaged).
bool read_body(int jfd, Record& rec, std::string& why);

// read_header, then read_body.
int read(int jfd, std::uint64_t file_size, Record& rec, std::string& why);

// Reads the saved bytes of `rec` (as read from `jfd`) into memory.
bool load_saved(int jfd, Record& rec);

// Why a file of `size` bytes cannot be one the write of `rec` or a roll-back
// of it left, or "" where it can.
std::string length_misfit(std::uint64_t size, const Record& rec);

// Whether the pieces of `rec` tell the file it was made for from any other:
// some piece covers bytes the file held before, and neither those bytes nor
// what the write put there were all zeros.
bool content_tells(const Record& rec);

// Why `rec` was made for another file than `fd` (`st`), or "" when it was
// made for it: its inode, and its birth time where both name one; the
// device number only where `by_device` (a journal found by the numbers it
// is named after) and no birth time tells the two apart.
std::string other_file(int fd, const struct stat& st, const Record& rec, bool by_device);

// Why `rec` (read from the journal `jfd`) may not be applied to the file
// `fd` (`st` as fstat tells it now), or "" when it may: its pieces' places
// (as a writer cuts them), the file's length, other_file where the pieces
// cannot tell, then the file's bytes.
std::string mismatch(int jfd, int fd, const struct stat& st, const Record& rec, bool by_device = false);

// Writes the old bytes back (from memory, or from the journal `jfd`), cuts
// the file to its old length and syncs it. False with errno.
bool roll_back(int jfd, int fd, const Record& rec);

}  // namespace h5::journal
