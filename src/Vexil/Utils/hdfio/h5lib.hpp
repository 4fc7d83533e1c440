#pragma once
// Thin, exact layer over the HDF5 C API: owned identifiers, the library's
// error stack turned into one C++ exception, file opening in the three modes
// the data files need, groups, member listing and element types. Nothing here
// touches Python objects.
#include <hdf5.h>
#include <sys/stat.h>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace h5 {

// A failure of the library (or of a check made here before calling it).
class Error : public std::runtime_error {
 public:
  enum class Kind { OS, NotFound, Exists, BadType, BadValue };
  Error(Kind kind, int err_no, const std::string& msg, std::string path = {})
      : std::runtime_error(msg), kind(kind), err_no(err_no), path(std::move(path)) {}
  Kind kind;
  int err_no;        // operating-system error number, 0 when none was reported
  std::string path;  // the file concerned, when there is one
  bool by_library = false;  // a call of the library failed (not a refusal made here)
};

// Read the calling thread's error stack into an Error (and clear the stack).
// `what` is the first part of the message, the library's innermost
// description follows in parentheses.
[[noreturn]] void fail(const std::string& what, const std::string& path = {});

template <typename T>
T check(T result, const std::string& what, const std::string& path = {}) {
  if (result < 0) fail(what, path);
  return result;
}

// Switch the library's automatic error printing off for the calling thread
// while alive, and put back whatever was installed before.
class Quiet {
 public:
  Quiet();
  ~Quiet();
  Quiet(const Quiet&) = delete;
  Quiet& operator=(const Quiet&) = delete;

 private:
  H5E_auto2_t func_ = nullptr;
  void* data_ = nullptr;
  bool saved_ = false;
};

// An identifier owned by its holder and closed with the matching function.
class Id {
 public:
  using Closer = herr_t (*)(hid_t);
  Id() = default;
  Id(hid_t id, Closer closer) : id_(id), closer_(closer) {}
  ~Id() { reset(); }
  Id(Id&& o) noexcept : id_(o.id_), closer_(o.closer_) { o.id_ = H5I_INVALID_HID; }
  Id& operator=(Id&& o) noexcept {
    if (this != &o) {
      reset();
      id_ = o.id_;
      closer_ = o.closer_;
      o.id_ = H5I_INVALID_HID;
    }
    return *this;
  }
  Id(const Id&) = delete;
  Id& operator=(const Id&) = delete;

  hid_t get() const { return id_; }
  operator hid_t() const { return id_; }
  bool valid() const { return id_ >= 0; }
  // Close now and report a failure (a file's close writes its metadata).
  void close(const std::string& what = "Unable to close object");
  void reset() noexcept;

 private:
  hid_t id_ = H5I_INVALID_HID;
  Closer closer_ = nullptr;
};

Id own_file(hid_t id, const std::string& what, const std::string& path);
Id own_group(hid_t id, const std::string& what);
Id own_dataset(hid_t id, const std::string& what);
Id own_space(hid_t id);
Id own_type(hid_t id);
Id own_plist(hid_t id);
Id own_attr(hid_t id, const std::string& what);

// ---- files ---------------------------------------------------------------

// The file driver that every open uses (h5ordered.cpp): POSIX I/O with the
// metadata written in a crash-safe order; files in the default format. It
// opens regular files only, without blocking, and only while an OpenGate
// lives on the calling thread: files that a file names itself (targets of
// external links, sources of virtual datasets) are never opened.
hid_t ordered_driver();

// Lets the driver open files on the calling thread while alive (open_file).
class OpenGate {
 public:
  OpenGate();
  ~OpenGate();
  OpenGate(const OpenGate&) = delete;
  OpenGate& operator=(const OpenGate&) = delete;
};
// Once the library has read the superblock: bytes past its end address are
// left-overs (of a writer that was killed), not space referenced from disk.
void settle_below_eoa(hid_t file);
// After a write to `file` failed: nothing more reaches the disk, and the
// file closes as it was before this open, whatever the library still holds
// (see abandon_on_failure). A file open for reading is left alone.
void abandon_writes(hid_t file);
// The error number of a write that failed in the file closed last on the
// calling thread (0 when none did), once; see close_written.
int take_write_failure();
// What a create that failed to put its new file in place (another file was
// put at the name meanwhile) says of the name, once ("" for other failures).
std::string take_write_failure_note();
// The error number of a roll-back of that write that failed too (the file's
// journal then stays, and its next open rolls it back), once.
int take_rollback_failure();
// The error of the close of a written file that failed after its write was
// on file and its journal emptied (a file system that reports a failed write
// only then, where the write could not be synced first: the file may hold
// it incomplete), once; 0 when none did.
int take_failure_after_write();
// Lines for the user about rollback journals that the opens on the calling
// thread met (a file rolled back, a journal not applied), once.
std::vector<std::string> take_notices();
// Where open_file sends those lines (the module prints them on sys.stderr).
void set_notice_printer(void (*print)(const std::string& line));


enum class Mode {
  Read,      // read only, the file must exist
  Append,    // read and write, created when missing
  Truncate,  // created, or emptied when it exists and no one holds it
};

// Open `path` (bytes in the file-system encoding); closing the file closes
// every object still open in it. Readers take no lock; a writer (Append,
// Truncate) holds the writer's locks on the file while it is open (see
// h5ordered.cpp), and a file that another writer holds is refused with
// EAGAIN (BlockingIOError).
Id open_file(const std::string& path, Mode mode);

// `body`, which writes into `file`; should it fail, the file's writes are
// abandoned before the failure goes on, so that the file stays as it was
// when it was opened and every identifier in it still closes (closing it
// writes nothing).
//
// A write that fails in the file itself (a full disk) is not reported by the
// library's calls: from then on nothing reaches the disk, and close_written
// reports it once the file has closed.
//
// The roll-back puts back what the write changed in place (from its
// journal), cuts the file back to its old end and drops the metadata not
// yet written; raw data goes to the disk at once, outside the journal. So
// a body frees nothing (deletes no dataset) before everything it allocates
// is written:
// the library hands out space freed in the same open at once, and raw data
// put there would overwrite values that the metadata on disk still points
// to, beyond the reach of the roll-back (and of a kill). What a body
// replaces goes under a name of its own first; old objects move aside and
// are deleted last (see vol_write). Attributes are metadata, and the
// library never deletes the variable-length data of one in place.
template <typename F>
void abandon_on_failure(hid_t file, F&& body) {
  try {
    body();
  } catch (...) {
    abandon_writes(file);
    throw;
  }
}

// Close `file`, open for writing as `path`; a write that failed in it raises
// an OS error with its error number (the file then rolled back to what it
// held when it was opened, see abandon_on_failure).
void close_written(Id& file, const std::string& path);

// What a reader can tell of writers at work on a file, taken before and
// after a read: a read that failed or looks torn while the file changed or a
// writer held it met a write in progress.
struct Stamp {
  bool regular = false;  // a regular file could be looked at
  dev_t dev = 0;
  ino_t ino = 0;
  long long size = 0, mtime_ns = 0, ctime_ns = 0;
  bool writer = false;  // a writer holds the file (our write lock, or HDF5's own held whole)
  bool same_file_state(const Stamp& o) const {
    return regular == o.regular && dev == o.dev && ino == o.ino && size == o.size && mtime_ns == o.mtime_ns &&
           ctime_ns == o.ctime_ns;
  }
};
// Never blocks (a FIFO at the name is not waited for) and takes no lock.
// With `hdf5_writers`, a writer on the HDF5 library (h5py open for writing)
// counts too: the kernel's lock table is read, which costs as much as a
// small read where it is long, so only a read that went wrong asks.
Stamp file_stamp(const std::string& path, bool hdf5_writers = false);
// The stamp of the file `st` (its fstat, or the stat of a name) whose writer
// is asked on the open descriptor `fd` of it.
Stamp descriptor_stamp(int fd, const struct stat& st);
// The stamp that the last open for reading on the calling thread took of its
// file (once it had met the file's journal, before the library read
// anything), once; an empty Stamp where no such open was made since.
Stamp take_read_open_stamp();
// The stamp of the file open for reading as `file`, by the name `path` it
// was opened as, taken without opening it again (file_stamp otherwise): a
// file put at the name since is another file. Its writer is asked on the
// open descriptor; `hdf5_writers` as for file_stamp.
Stamp stamp_now(hid_t file, const std::string& path, bool hdf5_writers = false);

// ---- access within the file ----------------------------------------------

// Access properties for links, groups and datasets under which the library
// never traverses an external link (the traversal fails instead).
hid_t local_links();
hid_t local_groups();
hid_t local_datasets();

// ---- groups and members --------------------------------------------------

enum class Kind { None, Group, Dataset, Other, Blocked };

// What `name` (a path relative to `loc`, parts split at "/") names: nothing,
// a group, a dataset, another object, or Blocked when one of the leading
// parts is not a group. External and user-defined links are other objects,
// never followed.
Kind find(hid_t loc, const std::string& name);

// Link creation properties: missing groups on the way are created, and a
// name that is not plain ASCII is marked as UTF-8.
Id link_props(const std::string& name);

Id open_group(hid_t loc, const std::string& name);
Id create_group(hid_t loc, const std::string& name);
// Open the group, or create it (with missing groups on the way).
Id require_group(hid_t loc, const std::string& name);
// Open a dataset whose data the file holds itself: one with external storage
// or a virtual dataset is refused (BadType, naming it) before anything reads.
Id open_dataset(hid_t loc, const std::string& name);
// The dataset `name` names, opened as open_dataset does but found by one
// look-up; an invalid Id when `name` names no dataset (nothing, a group, a
// link that is not followed), for find() to tell what it names.
Id open_dataset_if_there(hid_t loc, const std::string& name);
// Open a dataset wherever its data lie, for its description only: never read
// it, and never ask a dataset kept outside for its shape.
Id open_dataset_header(hid_t loc, const std::string& name);
// "" for a dataset whose data lie in the file, else what holds them instead.
std::string stored_outside(hid_t dset);
// The dataset's path in its file, for messages.
std::string dataset_path(hid_t dset);
bool has_link(hid_t loc, const std::string& name);

struct Member {
  std::string name;
  Kind kind;
};
// The members of a group in the library's name order (byte-wise ascending).
// External and user-defined links are listed as Other and never followed.
std::vector<Member> members(hid_t group);

// ---- element types -------------------------------------------------------

struct Elem {
  enum Kind { Bool, Int, UInt, Float, Complex, Str, VStr } kind;
  std::size_t size;  // bytes of one element (for VStr: of the pointer)
  bool utf8 = false;
};

// The HDF5 type that stores `e` in the file and in memory (native order).
Id make_type(const Elem& e);
// The element that a stored type reads into; BadType for anything else.
Elem describe(hid_t type);

// Read a whole chunked dataset chunk by chunk straight into `buf` (row-major,
// `dims` its shape), when the chunks can be copied as stored: no filters, the
// stored type equal to `mem_type`, and chunks spanning whole rows. Returns
// false, with nothing promised about `buf`, when that does not apply; the
// caller then reads through the library's general path.
bool read_chunks_as_stored(hid_t dset, hid_t mem_type, const std::vector<hsize_t>& dims, void* buf);

// Refuse (BadValue, naming the dataset) a chunked dataset whose extent spans
// far more chunks than it stores: no writer leaves that many holes, and
// reading it would fill them all.
void refuse_mostly_unstored(hid_t dset);
// Refuse (BadValue, naming the dataset) one that the file does not store in
// full: fewer bytes than its extent declares, or chunks missing.
void require_stored_in_full(hid_t dset);

// Shape of a dataset's or attribute's dataspace (empty: scalar).
std::vector<hsize_t> extent(hid_t space);

}  // namespace h5
