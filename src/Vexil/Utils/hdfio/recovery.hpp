#pragma once
// What an open of a data file does with a rollback journal it meets
// (journal.hpp): one entry for writers, one for readers, and the undo of a
// write, each rolling a file back the one way (mark the journal "rolling
// back", write the old bytes back, empty the journal), so that a roll-back
// cut short anywhere is finished by the next open.
//
// A writer's journal lies beside its data file (vx::journal_name), and
// is the writer's own lock of the file: an flock held for as long as the
// writer has the file open, so that a journal nobody holds is "hot" (its
// writer was killed) where it holds something. Whoever opens the data file
// finds it by the file's name, whatever its environment, user or device
// numbers, and beside a copy of the file as beside the file. Once made it
// stays, emptied (length 0) whenever it holds nothing to apply, so that a
// write changes no entry of the file's folder.
//
// A journal carries the data file's permissions (its group where the
// writer may give it, the file's entries under the file's mask, and a named
// entry for the file's owner where the writer is another): whoever may
// write the file may use it, and nobody else may, and a freeze of the file
// and its journal together (chmod g-w, setfacl -m m::r) and its thaw narrow
// and widen both alike. It is trusted, applied or read through, only where
// everyone who may write it may also write the data file, each judged as
// the kernel judges them (ways_out.cpp, access_list.hpp), and only a
// regular file with one name. A trusted journal left by another writer of
// the file is used in place; one of the writer's own that the writer may
// not write is given its rights again; another's that the writer may not
// write goes once it holds nothing. One that may not be trusted is never
// applied nor read through (readers judge it by its header and size
// alone); where it holds a write, writers refuse to write over the file (the
// file's killed write stays recoverable), and where it holds nothing, the
// user's own is set aside and another's refuses writers. Each refusal and
// each reader's line names the ways out that whoever reads it may take. A
// trusted journal that does not fit the file as it is now is set aside
// whole under a name that says so, with a line, and the write gets a
// journal at the journal's name.
//
// Journals that older builds kept in the user's folder of data-file locks
// (support/holds.hpp), named by device and inode, are still found there by
// the user's opens, by inode under any device number.
//
// Plain C++ (no Python).
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "journal.hpp"
#include "read_through.hpp"
#include "support/fd.hpp"

namespace h5::recovery {

// Where the journal of a data file lies: the folder that holds the file (a
// descriptor that reaches it whatever is renamed meanwhile) and the
// journal's name there.
struct Place {
  vx::Fd dir;
  std::string name;  // the journal's name in `dir`
  std::string path;  // the journal's path, for lines
};

// The place of the journal of the open file `fd` (`st`), opened as `name`:
// the folder where `name` lies, or, where `name` leads there through a link,
// the folder of the file it leads to. 0, or an error number with `why` set
// (the file is not, or no longer, under that name).
int place_of(const char* name, int fd, const struct stat& st, Place& at, std::string& why);

// The place of the journal of the file `base` in the open folder `dir`.
int place_in(int dir, const std::string& base, Place& at);

// Takes the data file's own locks on `fd` for a writer (lock_data_file):
// 0, or an error number with `holder` naming who holds it where known.
using DataLocks = std::function<int(std::string& holder)>;

// A writer's own lock of a data file: its journal, open and held (flock)
// for as long as the writer has the file open. Letting go of it (or
// dropping it) empties the journal, unless it holds a write to undo (a
// roll-back that failed), which then stays for the next open.
class WriterLock {
 public:
  WriterLock() = default;
  explicit WriterLock(int journal) : journal_(journal) {}
  // A lock whose journal, the name `name` of the folder `dir`, goes once it
  // holds nothing (one the file's owner could not write).
  WriterLock(int journal, int dir, std::string name);
  WriterLock(WriterLock&&) = default;
  WriterLock& operator=(WriterLock&& o) noexcept;
  ~WriterLock() { release(); }

  bool held() const { return journal_.fd >= 0; }
  // The journal's descriptor (journal::commit, journal::clear).
  int journal() const { return journal_.fd; }
  // Lets go; the journal is emptied where it holds nothing to undo.
  void release();
  // Lets go and empties the journal (which must hold nothing to undo).
  void let_go();
  // Lets go and leaves the journal with what it holds.
  void let_go_keeping();
  // Rolls back the write whose journal this lock holds (a write of this
  // open that failed) on the file `fd`. False with errno.
  bool undo_own_write(int fd);

 private:
  vx::Fd journal_;
  vx::Fd dir_;  // where a journal that goes once spent lies (-1: it stays)
  std::string name_;
};

// A writer of the file `fd` (`st`, taken again after the locks): takes its
// journal at `at` (the writer's own lock, `own`) and the data file's locks,
// and meets what stands there first: a hot journal is rolled back, one that
// does not fit is set aside with a line, and one that may not be trusted is
// refused where it holds a write, and else goes (the user's own) or is
// refused. 0, or an error number with `why`
// or `holder` set (EAGAIN: another writer holds the file). `shown` names
// the data file in lines.
int for_writing(const Place& at, int fd, struct stat& st, const std::string& shown, const DataLocks& lock_data,
                WriterLock& own, std::string& why, std::string& holder);

// Rolls the file `fd` back from the journal `rec` in `journal` (held whole),
// all or nothing across opens. False with errno (the journal then stays,
// marked "rolling back" where the roll-back began).
bool undo(int journal, int fd, journal::Record& rec);

// A reader of `fd` (`st`, updated where the file is rolled back), opened as
// `name`, that meets a hot journal: one the reader may write is rolled back
// where `take_locks` takes the writers' locks of a descriptor of the file
// opened for writing; otherwise the file is read as it was, through the
// journal. A writer at work is never waited for: its journal is not hot.
ReadThrough for_reading(const char* name, int fd, const std::string& shown, struct stat& st,
                        const TakeLocks& take_locks);

// Where this thread's last open of a data file was a read of the file at
// `path` (any file, where "") that passed over a journal that holds a write
// that did not finish (one not trusted): its path, else "".
std::string unapplied_write_beside(const std::string& path);

// Lines for the user about journals met by the opens of this thread (the
// caller of the open prints them), once each.
std::vector<std::string> take_notices();

// The data file as lines name it: `name`, or where a descriptor's path
// (/proc/self/fd/...) leads, read from the open file `fd`.
std::string shown_name(int fd, const char* name);

}  // namespace h5::recovery
