#pragma once
// What the units of the recovery policy share (recovery.cpp, the journals
// of a data file's own name; old_journals.cpp, those older builds kept in
// the folder of data-file locks): the one judgement of a journal met at a
// name, and the lines told about journals.
//
// Plain C++ (no Python).
#include <sys/stat.h>

#include <functional>
#include <string>

#include "access_list.hpp"
#include "journal.hpp"
#include "read_through.hpp"
#include "support/entries.hpp"
#include "support/fd.hpp"

namespace h5::recovery {

// The data file and a journal beside it, as the trust rule sees them (and
// as a command named to a user would leave them).
struct Sides {
  Rights file, journal;
  bool file_listed = true;       // the file's list could be read
  bool journal_listed = true;    // the journal's list could be read
  std::string file_path, journal_path;
  struct stat folder {};         // the folder that holds both
  AccessList folder_acl;         // its list (empty: its mode alone)
  bool journal_gone = false;     // a way out removed the journal, or renamed it aside
};

// Why a journal may not be trusted (kind none: it may).
struct Distrust {
  enum Kind { none, not_regular, links, foreign_id, list_unreadable, too_many, wider } kind = none;
  std::string why;
  // wider: one who may write the journal but not the file: the user `uid`
  // (kNoId: anyone) in the groups `groups` (none: in no group, or, with
  // `by_databases`, in the groups the databases give the user).
  std::uint32_t uid = AccessList::kNoId;
  std::vector<std::uint32_t> groups;
  bool by_databases = false;
};

// The trust rule, as the user `viewer` applies it (trust_rule.cpp). A
// journal is trusted, applied or read through, only where everyone who may
// write it may write the data file too (wider_than_file, the same judgement
// that a writer makes of the rights it gives its own), and it is a regular
// file with one name, of an owner and group known here, whose list can be
// read and is no longer than a writer's.
Distrust distrust(const Sides& s, Members& members, std::uint32_t viewer);

// What is said beside a journal that is not applied, by the one reading
// (ways_out.cpp): the ways out, each a command to copy for whoever may run
// it and an open of the file by whoever then rolls it back, named only where
// the two files' rights once it ran let that one do so (and every other
// writer of the file use the journal afterwards). `holds_write`: it holds a
// write that did not finish.
std::string ways_out(const Sides& s, const Distrust& d, bool holds_write, Members& members);

// The ways out for a writer that may write the file but may not write (or
// read) its journal (one narrowed with its folder, or made by an earlier
// version): given the file's rights again, or, where it holds nothing,
// removed.
std::string ways_to_use(const Sides& s, Members& members, bool holds_nothing);

// The ways out for a writer that cannot set aside a journal that does not
// fit the file: it renamed aside by whoever the folder lets.
std::string ways_to_set_aside(const Sides& s, Members& members);

// A path quoted for a shell: a command that names it can be copied.
std::string shell_quoted(const std::string& path);

// A user's login and a group's name as the databases give them, else the id.
std::string login_of(std::uint32_t uid);
std::string group_name(std::uint32_t gid);

// A line for the user (take_notices); with `once`, once per process.
void tell(const std::string& line, bool once = false);
std::string rolled_back_line(const std::string& shown);
std::string not_applied_line(const std::string& journal, const std::string& shown, const std::string& reason,
                             const std::string& kept);
std::string passed_over_line(const std::string& journal, const std::string& shown, const std::string& reason);
using vx::path_of;

// What a journal met at its name is.
enum class Verdict {
  absent,        // nothing stands there
  changed,       // what stood there went or changed while it was judged: look again
  at_work,       // a writer holds it
  empty,         // it holds nothing to apply
  hot,           // a killed write's, trusted, and it fits the file: to roll back
  does_not_fit,  // trusted, but the file is not in a state its write can have left
  not_trusted,   // someone who may not write the file may have written it
  damaged,       // trusted, but its header or body is not one a writer wrote (`reason`)
  unreadable,    // it cannot be read, held or judged (`err`, and `reason` where known)
};

// A journal as judge() met it.
struct Journal {
  Verdict verdict = Verdict::absent;
  vx::Fd fd;               // open (and held, but where not trusted)
  bool writable = false;   // open for writing, and held whole
  bool idle_known = false; // held by an flock: no writer is at work on it
  int err = 0;             // absent (a writer could not make it), unreadable: why
  struct stat st {};       // the journal, or what stands at its name
  journal::Record rec;     // hot, does_not_fit: what it holds (its header alone where that claims too much)
  std::string reason;      // not_trusted, does_not_fit, damaged, unreadable: why
  bool holds_something = false;  // not_trusted: its header is not an empty one's
  Sides sides;             // the journal and the file, as judged
  Distrust distrust;       // not_trusted: why, as the ways out need it
};

// How a journal is met.
struct Meeting {
  bool create = false;      // a writer's: made where absent
  bool by_device = false;   // found by the device and inode it is named after (older builds)
  bool count_empty = true;  // a journal of length 0 is opened and held too (writers)
  // The data file's locks, taken once the journal is held and before it is
  // read (writers): 0 or an error number.
  std::function<int()> lock_data;
};

// Judges what stands at the name `name` of the folder `dir` as the journal
// of the data file `fd` (`st`, taken again after `how.lock_data`).
Journal judge(int dir, const std::string& name, int fd, struct stat& st, const Meeting& how);

// A journal set aside: the name it got, and whether it was copied there
// (and emptied in place) rather than renamed.
struct SetAside {
  std::string name;
  bool copied = false;
};

// Sets the journal `name` of the folder `dir` (open as `jfd`, held whole)
// aside, as "<name>.unmatched" (or "-2", "-3" … after it, where that is
// taken): renamed, or, where the folder lets nobody but its owner rename it
// (a sticky folder) and `may_copy`, copied there whole and emptied in place.
// An empty name with errno where it can be neither.
SetAside set_aside(int dir, const std::string& name, int jfd, bool may_copy);

// What a reader does with the hot journal `j` of the file `fd`: rolls the
// file back where it holds the journal whole and takes the writers' locks;
// else reads through it. True when the file was rolled back.
bool reader_meets_hot(Journal& j, bool by_device, int fd, const std::string& shown, const std::string& path,
                      struct stat& st, const TakeLocks& take_locks, ReadThrough& view);

// The journals older builds left for the file `fd` in the user's folder of
// data-file locks, met by a writer (0, or an error number with `why` set)
// and by a reader.
int old_journals_for_writing(int fd, struct stat& st, const std::string& shown, std::string& why);
void old_journals_for_reading(int fd, const std::string& shown, struct stat& st, const TakeLocks& take_locks,
                              ReadThrough& view);

}  // namespace h5::recovery
