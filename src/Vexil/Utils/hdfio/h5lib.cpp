/*
 * Wraps the HDF5 C library for the rest of the module. It turns the library's error stack into
 * Error exceptions, owns identifiers through Id, opens, closes and stamps files, resolves names
 * with external links refused, and maps element types both ways. Every open uses one cached
 * file-access list: HDF5 locking on, the driver from ordered_driver() and strong close. Link,
 * group and dataset access use cached lists whose callback refuses external links. fail reads and
 * then clears the error stack, so a later failure never carries an earlier one's frames. Before
 * data is read, stored_outside, refuse_mostly_unstored and require_stored_in_full refuse datasets
 * whose data lies elsewhere or is missing.
 */
#include "h5lib.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <mutex>

#include "lock_table.hpp"

namespace h5 {

// ---- errors --------------------------------------------------------------

namespace {

struct Entry {
  hid_t min_num;
  std::string desc;
};

// Callback for H5Ewalk2 that keeps each frame's minor code and text; returning 0 continues the
// walk.
herr_t collect(unsigned, const H5E_error2_t* err, void* data) {
  static_cast<std::vector<Entry>*>(data)->push_back({err->min_num, err->desc ? err->desc : ""});
  return 0;
}

// Pulls out the errno the library writes into descriptions of failed system calls: "... errno =
// 11, error message = ..." gives 11, because atoi stops at the comma. Gives 0 when the key is
// absent.
int errno_in(const std::string& desc) {
  static const char key[] = "errno = ";
  auto at = desc.find(key);
  if (at == std::string::npos) return 0;
  return std::atoi(desc.c_str() + at + sizeof(key) - 1);
}

Error capture(const std::string& what, const std::string& path) {
  std::vector<Entry> stack;
  // A downward walk goes from the API call to the innermost frame, so stack.back() is the frame
  // closest to the failure.
  H5Ewalk2(H5E_DEFAULT, H5E_WALK_DOWNWARD, collect, &stack);
  H5Eclear2(H5E_DEFAULT);
  // A failure that pushed no frames still becomes an OS error, with no errno.
  if (stack.empty()) {
    Error e(Error::Kind::OS, 0, what, path);
    e.by_library = true;
    return e;
  }
  const Entry& inner = stack.back();
  std::string msg = what + " (" + inner.desc + ")";
  int err_no = 0;
  // The first frame that carries an errno, from the outside in, decides err_no.
  for (const Entry& e : stack)
    if ((err_no = errno_in(e.desc)) != 0) break;
  Error::Kind kind = Error::Kind::OS;
  // Minor codes set the kind only when there is no errno. With one, the kind stays OS so callers
  // can test err_no, as open_writable does for EAGAIN.
  if (err_no == 0) {
    if (inner.min_num == H5E_NOTFOUND)
      kind = Error::Kind::NotFound;
    else if (inner.min_num == H5E_EXISTS || inner.min_num == H5E_ALREADYEXISTS)
      kind = Error::Kind::Exists;
    else if (inner.min_num == H5E_BADTYPE || inner.min_num == H5E_UNSUPPORTED)
      kind = Error::Kind::BadType;
    else if (inner.min_num == H5E_BADVALUE || inner.min_num == H5E_BADRANGE)
      kind = Error::Kind::BadValue;
  }
  Error e(kind, err_no, msg, path);
  e.by_library = true;
  return e;
}

}  // namespace

void fail(const std::string& what, const std::string& path) { throw capture(what, path); }

Quiet::Quiet() {
  // HDF5's automatic printing of error stacks is off while this object lives. The old handler is
  // restored only if it could be read.
  if (H5Eget_auto2(H5E_DEFAULT, &func_, &data_) >= 0) saved_ = true;
  H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
}

Quiet::~Quiet() {
  if (saved_) H5Eset_auto2(H5E_DEFAULT, func_, data_);
}

// ---- identifiers ---------------------------------------------------------

void Id::close(const std::string& what) {
  if (id_ < 0) return;
  hid_t id = id_;
  // The Id is emptied before the closer runs, so a throwing close leaves nothing to close a second
  // time.
  id_ = H5I_INVALID_HID;
  if (closer_(id) < 0) fail(what);
}

void Id::reset() noexcept {
  // Meant for destructors: a close failure is ignored and its frames are cleared.
  if (id_ >= 0) {
    closer_(id_);
    id_ = H5I_INVALID_HID;
    H5Eclear2(H5E_DEFAULT);
  }
}

Id own_file(hid_t id, const std::string& what, const std::string& path) {
  // Each owner checks the identifier and pairs it with its matching close call.
  return Id(check(id, what, path), H5Fclose);
}
Id own_group(hid_t id, const std::string& what) { return Id(check(id, what), H5Gclose); }
Id own_dataset(hid_t id, const std::string& what) { return Id(check(id, what), H5Dclose); }
Id own_space(hid_t id) { return Id(check(id, "Unable to make dataspace"), H5Sclose); }
Id own_type(hid_t id) { return Id(check(id, "Unable to make datatype"), H5Tclose); }
Id own_plist(hid_t id) { return Id(check(id, "Unable to make property list"), H5Pclose); }
Id own_attr(hid_t id, const std::string& what) { return Id(check(id, what), H5Aclose); }

// ---- files ---------------------------------------------------------------

namespace {

// The file-access properties of every open, made once (and again should the
// library have been closed and reopened): made anew at each open they cost
// a few per cent of a write.
hid_t access_props() {
  static hid_t cached = H5I_INVALID_HID;
  static std::mutex lock;
  std::lock_guard<std::mutex> guard(lock);
  // H5Iis_valid catches a list left over from a closed library, which is then built again.
  if (cached >= 0 && H5Iis_valid(cached) > 0) return cached;
  Id fapl = own_plist(H5Pcreate(H5P_FILE_ACCESS));
  hbool_t use = 1, ignore = 0;
  // The library's ignore-when-disabled setting, from its defaults or environment, is kept while
  // locking itself is forced on.
  check(H5Pget_file_locking(fapl, &use, &ignore), "Unable to read file locking");
  check(H5Pset_file_locking(fapl, 1, ignore), "Unable to set file locking");
  check(H5Pset_driver(fapl, ordered_driver(), nullptr), "Unable to set the file driver");
  check(H5Pset_fclose_degree(fapl, H5F_CLOSE_STRONG), "Unable to set close degree");
  // A copy is cached because fapl's Id closes the original on return. Callers get the cached list
  // without a reference of their own and must not close it.
  cached = check(H5Pcopy(fapl), "Unable to copy property list");
  return cached;
}

// A file that another process holds open with the library's own flock()
// (a reader or writer of another HDF5 program) is not emptied; a writer of
// this system is refused by the driver's locks before it empties. An
// empty file (one a run has just made) has nothing to lose: whoever holds
// it, it is made into a data file.
void refuse_if_held(const std::string& path, bool ignore_when_disabled) {
  // O_NONBLOCK keeps the open from hanging on a FIFO or a device.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return;  // missing or unreadable: the library reports it
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) {
    ::close(fd);
    return;
  }
  int err = 0;
  // An exclusive flock is taken and dropped at once, before anything is truncated; EWOULDBLOCK
  // means another open holds the library's lock.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
    err = errno;
  else
    ::flock(fd, LOCK_UN);
  ::close(fd);
  if (err == EWOULDBLOCK)
    throw Error(Error::Kind::OS, err,
                "Unable to truncate file (the file is held open elsewhere; it was left unchanged)", path);
  // Errors of a file system without locks pass only when the library ignores disabled locking; any
  // other error refuses the truncation.
  if (err != 0 && !((err == ENOSYS || err == ENOLCK || err == ENOTSUP) && ignore_when_disabled))
    throw Error(Error::Kind::OS, err, std::string("Unable to lock file (") + std::strerror(err) + ")", path);
}

}  // namespace

namespace {
void (*g_notice_printer)(const std::string&) = nullptr;

// The opens' lines about journals, printed once the library is left.
struct TellNotices {
  ~TellNotices() {
    // This runs as open_file returns or throws, so notices are printed after its HDF5 calls have
    // finished, whichever way it leaves. Without a printer the lines are taken and dropped.
    for (const std::string& line : take_notices())
      if (g_notice_printer) g_notice_printer(line);
  }
};
}  // namespace

void set_notice_printer(void (*print)(const std::string& line)) { g_notice_printer = print; }

Id open_file(const std::string& path, Mode mode) {
  hid_t fapl = access_props();
  TellNotices tell;
  OpenGate gate;
  switch (mode) {
    case Mode::Read:
      return own_file(H5Fopen(path.c_str(), H5F_ACC_RDONLY, fapl), "Unable to open file", path);
    case Mode::Append: {
      hid_t f = H5Fopen(path.c_str(), H5F_ACC_RDWR, fapl);
      if (f >= 0) {
        Id file(f, H5Fclose);
        settle_below_eoa(file);
        return file;
      }
      // capture reads and clears the error stack before any other library call.
      Error e = capture("Unable to open file", path);
      // Made only where no file stands: a missing folder of locks says ENOENT too.
      struct stat st;
      // Any other error, or a path that exists (lstat does not follow symlinks, so a dangling link
      // counts), is rethrown. H5F_ACC_EXCL makes the create fail rather than overwrite a file that
      // appears meanwhile.
      if (e.err_no != ENOENT || ::lstat(path.c_str(), &st) == 0) throw e;
      return own_file(H5Fcreate(path.c_str(), H5F_ACC_EXCL, H5P_DEFAULT, fapl), "Unable to create file", path);
    }
    case Mode::Truncate: {
      hbool_t use = 1, ignore = 0;
      check(H5Pget_file_locking(fapl, &use, &ignore), "Unable to read file locking");
      // The probe runs before H5F_ACC_TRUNC empties the file.
      refuse_if_held(path, ignore);
      return own_file(H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, fapl), "Unable to create file", path);
    }
  }
  throw Error(Error::Kind::BadValue, 0, "bad file mode", path);
}

void close_written(Id& file, const std::string& path) {
  // The results of these four calls before the close are dropped; only those read after file.close
  // count.
  take_write_failure();
  take_write_failure_note();
  take_rollback_failure();
  take_failure_after_write();
  file.close("Unable to close file");
  auto failed = [&](int e, const std::string& left) {
    throw Error(Error::Kind::OS, e,
                std::string("Unable to write file (file write failed: errno = ") + std::to_string(e) +
                    ", error message = '" + std::strerror(e) + "'; " + left + ")",
                path);
  };
  if (int e = take_write_failure()) {
    int back = take_rollback_failure();
    std::string note = take_write_failure_note();
    // A note, when there is one, describes the failure; otherwise the message tells whether
    // rolling the file back worked.
    if (!note.empty()) failed(e, note);
    failed(e, back == 0 ? "the file was left as it was before this write"
                        : std::string("rolling the file back failed too (") + std::strerror(back) +
                              "): its next open rolls it back to what it held before this write");
  }
  if (int e = take_failure_after_write())
    failed(e, "the file system reported it as the file was closed, after this write was on file: what the file "
              "holds of this write may be incomplete");
}

Stamp descriptor_stamp(int fd, const struct stat& st) {
  Stamp s;
  // A non-regular file gets a default Stamp with regular false and no identity.
  if (!S_ISREG(st.st_mode)) return s;
  s.regular = true;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = st.st_size;
  // Times are in nanoseconds: 2 s and 5 ns give 2000000005.
  s.mtime_ns = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
  s.ctime_ns = st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec;
  // Asking for a read lock shows write locks only: those of our writers.
  struct flock lk;
  std::memset(&lk, 0, sizeof lk);
  lk.l_type = F_RDLCK;
  lk.l_whence = SEEK_SET;
  // A lock held through fd's own open file description does not conflict, so only write locks held
  // through other descriptions set writer.
  s.writer = ::fcntl(fd, F_OFD_GETLK, &lk) == 0 && lk.l_type != F_UNLCK;
  return s;
}

Stamp file_stamp(const std::string& path, bool hdf5_writers) {
  Stamp s;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  // A file that cannot be opened gives a default Stamp.
  if (fd < 0) return s;
  struct stat st;
  if (::fstat(fd, &st) == 0) s = descriptor_stamp(fd, st);
  // A writer on the HDF5 library holds HDF5's lock (an exclusive flock)
  // for as long as it has the file open, which the kernel's lock table
  // shows without anything being locked. Whoever holds that lock counts
  // as a writer, as it does for the writers.
  if (s.regular && !s.writer && hdf5_writers) s.writer = exclusive_flock_held(st);
  ::close(fd);
  return s;
}

Stamp stamp_now(hid_t file, const std::string& path, bool hdf5_writers) {
  void* handle = nullptr;
  // The open file's own descriptor is used when the driver exposes one, so the file's own write
  // lock is never taken for another writer. Otherwise the file is reopened by path.
  if (H5Fget_vfd_handle(file, H5P_DEFAULT, &handle) < 0 || !handle) {
    H5Eclear2(H5E_DEFAULT);
    return file_stamp(path, hdf5_writers);
  }
  struct stat st;
  // The identity comes from the path, not the descriptor, and a failing stat gives a default
  // Stamp.
  if (::stat(path.c_str(), &st) != 0) return Stamp();
  Stamp s = descriptor_stamp(*static_cast<int*>(handle), st);
  if (s.regular && !s.writer && hdf5_writers) s.writer = exclusive_flock_held(st);
  return s;
}

// ---- access within the file ----------------------------------------------

namespace {

herr_t refuse_external(const char*, const char*, const char*, const char*, unsigned*, hid_t, void*) {
  // A negative return from the external-link callback makes every external traversal fail.
  return -1;
}

// One property list of `cls` with external links refused, made once (and
// again should the library have been closed and reopened).
hid_t local_access(hid_t cls, hid_t& cached, std::mutex& lock) {
  std::lock_guard<std::mutex> guard(lock);
  if (cached >= 0 && H5Iis_valid(cached) > 0) return cached;
  hid_t p = check(H5Pcreate(cls), "Unable to make property list");
  // The new list is closed before failing.
  if (H5Pset_elink_cb(p, refuse_external, nullptr) < 0) {
    H5Pclose(p);
    fail("Unable to set link access properties");
  }
  cached = p;
  return p;
}

}  // namespace

// Each of the three lists has its own cache and mutex.
hid_t local_links() {
  static hid_t id = H5I_INVALID_HID;
  static std::mutex lock;
  return local_access(H5P_LINK_ACCESS, id, lock);
}

hid_t local_groups() {
  static hid_t id = H5I_INVALID_HID;
  static std::mutex lock;
  return local_access(H5P_GROUP_ACCESS, id, lock);
}

hid_t local_datasets() {
  static hid_t id = H5I_INVALID_HID;
  static std::mutex lock;
  return local_access(H5P_DATASET_ACCESS, id, lock);
}

// ---- groups and members --------------------------------------------------

namespace {

// Only hard and soft links resolve inside the file.
bool followed(H5L_type_t type) { return type == H5L_TYPE_HARD || type == H5L_TYPE_SOFT; }

Kind kind_at(hid_t loc, const char* name) {
  H5O_info_t info;
  if (H5Oget_info_by_name2(loc, name, &info, H5O_INFO_BASIC, local_links()) < 0) {
    H5Eclear2(H5E_DEFAULT);  // a dangling soft link, for instance
    return Kind::Other;
  }
  if (info.type == H5O_TYPE_GROUP) return Kind::Group;
  if (info.type == H5O_TYPE_DATASET) return Kind::Dataset;
  return Kind::Other;
}

bool plain_ascii(const std::string& s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

}  // namespace

// The path is walked one prefix at a time: "a/b/c" checks "a", then "a/b", then "a/b/c". Each
// H5Lexists call then has existing groups above it. The result is None for a missing prefix,
// Blocked when a non-final prefix is not a group, and otherwise the kind at the full name.
Kind find(hid_t loc, const std::string& name) {
  std::size_t from = 0;
  while (true) {
    std::size_t slash = name.find('/', from);
    std::string prefix = name.substr(0, slash);
    htri_t there = H5Lexists(loc, prefix.c_str(), local_links());
    if (there < 0) fail("Unable to look up \"" + prefix + "\"");
    if (!there) return Kind::None;
    H5L_info_t link;
    if (H5Lget_info(loc, prefix.c_str(), &link, local_links()) < 0) fail("Unable to look up \"" + prefix + "\"");
    // External and user-defined links count as Other and are never opened.
    Kind k = followed(link.type) ? kind_at(loc, prefix.c_str()) : Kind::Other;
    if (slash == std::string::npos) return k;
    if (k != Kind::Group) return Kind::Blocked;
    from = slash + 1;
  }
}

bool has_link(hid_t loc, const std::string& name) {
  htri_t there = H5Lexists(loc, name.c_str(), local_links());
  if (there < 0) fail("Unable to look up \"" + name + "\"");
  return there > 0;
}

Id link_props(const std::string& name) {
  Id lcpl = own_plist(H5Pcreate(H5P_LINK_CREATE));
  check(H5Pset_create_intermediate_group(lcpl, 1), "Unable to set link properties");
  // Names made only of ASCII keep the default encoding; any byte of 0x80 or above marks the link
  // UTF-8.
  if (!plain_ascii(name)) check(H5Pset_char_encoding(lcpl, H5T_CSET_UTF8), "Unable to set link properties");
  return lcpl;
}

Id open_group(hid_t loc, const std::string& name) {
  return own_group(H5Gopen2(loc, name.c_str(), local_groups()), "Unable to open group \"" + name + "\"");
}

Id create_group(hid_t loc, const std::string& name) {
  Id lcpl = link_props(name);
  return own_group(H5Gcreate2(loc, name.c_str(), lcpl, H5P_DEFAULT, H5P_DEFAULT),
                   "Unable to create group \"" + name + "\"");
}

Id require_group(hid_t loc, const std::string& name) {
  // Anything other than None is opened as a group, so a dataset or a path through a non-group
  // fails in open_group with its error.
  if (find(loc, name) == Kind::None) return create_group(loc, name);
  return open_group(loc, name);
}

Id open_dataset_header(hid_t loc, const std::string& name) {
  return own_dataset(H5Dopen2(loc, name.c_str(), local_datasets()), "Unable to open dataset \"" + name + "\"");
}

std::string dataset_path(hid_t dset) {
  // The first call returns the length without its NUL, the buffer leaves room for it, and the
  // resize drops it. An anonymous or failing lookup gives "?".
  ssize_t n = H5Iget_name(dset, nullptr, 0);
  if (n <= 0) {
    H5Eclear2(H5E_DEFAULT);
    return "?";
  }
  std::string out(static_cast<std::size_t>(n) + 1, '\0');
  H5Iget_name(dset, &out[0], out.size());
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string stored_outside(hid_t dset) {
  Id dcpl = own_plist(H5Dget_create_plist(dset));
  H5D_layout_t layout = H5Pget_layout(dcpl);
  if (layout < 0) fail("Unable to read dataset layout");
  if (layout == H5D_VIRTUAL) return "virtual dataset";
  if (check(H5Pget_external_count(dcpl), "Unable to read dataset layout") > 0) return "external storage";
  return "";
}

namespace {
void refuse_outside(hid_t ds) {
  std::string outside = stored_outside(ds);
  if (!outside.empty())
    throw Error(Error::Kind::BadType, 0,
                "the dataset \"" + dataset_path(ds) + "\" keeps its data outside the file (" + outside +
                    "); it is not read");
}
}  // namespace

Id open_dataset_if_there(hid_t loc, const std::string& name) {
  // H5Oopen lets a missing name or a non-dataset give an empty Id instead of an error.
  hid_t o = H5Oopen(loc, name.c_str(), local_links());
  if (o < 0) {
    H5Eclear2(H5E_DEFAULT);
    return Id();
  }
  if (H5Iget_type(o) != H5I_DATASET) {
    H5Oclose(o);
    return Id();
  }
  Id ds(o, H5Dclose);
  refuse_outside(ds);
  return ds;
}

Id open_dataset(hid_t loc, const std::string& name) {
  Id ds = open_dataset_header(loc, name);
  std::string outside = stored_outside(ds);
  if (!outside.empty())
    throw Error(Error::Kind::BadType, 0,
                "the dataset \"" + dataset_path(ds) + "\" keeps its data outside the file (" + outside +
                    "); it is not read");
  return ds;
}

namespace {
herr_t add_name(hid_t, const char* name, const H5L_info_t* info, void* data) {
  // External and user-defined links are never followed (Kind::Other).
  static_cast<std::vector<Member>*>(data)->push_back({name, followed(info->type) ? Kind::None : Kind::Other});
  return 0;
}
}  // namespace

std::vector<Member> members(hid_t group) {
  std::vector<Member> out;
  check(H5Literate(group, H5_INDEX_NAME, H5_ITER_INC, nullptr, add_name, &out), "Unable to list group members");
  for (Member& m : out)
    if (m.kind == Kind::None) m.kind = kind_at(group, m.name.c_str());
  return out;
}

// ---- element types -------------------------------------------------------

namespace {

hid_t native_int(std::size_t size, bool is_signed) {
  switch (size) {
    case 1: return is_signed ? H5T_NATIVE_INT8 : H5T_NATIVE_UINT8;
    case 2: return is_signed ? H5T_NATIVE_INT16 : H5T_NATIVE_UINT16;
    case 4: return is_signed ? H5T_NATIVE_INT32 : H5T_NATIVE_UINT32;
    case 8: return is_signed ? H5T_NATIVE_INT64 : H5T_NATIVE_UINT64;
  }
  throw Error(Error::Kind::BadType, 0, "no integer type of " + std::to_string(size) + " bytes");
}

Id float_type(std::size_t size) {
  if (size == 2) {  // IEEE half precision
    Id t = own_type(H5Tcopy(H5T_IEEE_F32LE));
    // Sign at bit 15, a 5-bit exponent at bit 10 with bias 15 and a 10-bit mantissa: the IEEE
    // binary16 layout.
    check(H5Tset_fields(t, 15, 10, 5, 0, 10), "Unable to make half-precision type");
    check(H5Tset_size(t, 2), "Unable to make half-precision type");
    check(H5Tset_ebias(t, 15), "Unable to make half-precision type");
    return t;
  }
  if (size == 4) return own_type(H5Tcopy(H5T_NATIVE_FLOAT));
  if (size == 8) return own_type(H5Tcopy(H5T_NATIVE_DOUBLE));
  if (size == sizeof(long double)) return own_type(H5Tcopy(H5T_NATIVE_LDOUBLE));
  throw Error(Error::Kind::BadType, 0, "no floating-point type of " + std::to_string(size) + " bytes");
}

}  // namespace

Id make_type(const Elem& e) {
  switch (e.kind) {
    case Elem::Bool: {
      // The one-byte enum FALSE = 0, TRUE = 1 is what is_truth_enum recognises on reading.
      Id t = own_type(H5Tenum_create(H5T_NATIVE_INT8));
      std::int8_t no = 0, yes = 1;
      check(H5Tenum_insert(t, "FALSE", &no), "Unable to make truth-value type");
      check(H5Tenum_insert(t, "TRUE", &yes), "Unable to make truth-value type");
      return t;
    }
    case Elem::Int:
    case Elem::UInt:
      return own_type(H5Tcopy(native_int(e.size, e.kind == Elem::Int)));
    case Elem::Float:
      return float_type(e.size);
    case Elem::Complex: {
      Id part = float_type(e.size / 2);
      // Size 16 gives two 8-byte doubles, "r" at offset 0 and "i" at offset 8.
      Id t = own_type(H5Tcreate(H5T_COMPOUND, e.size));
      check(H5Tinsert(t, "r", 0, part), "Unable to make complex type");
      check(H5Tinsert(t, "i", e.size / 2, part), "Unable to make complex type");
      return t;
    }
    case Elem::Str: {
      Id t = own_type(H5Tcopy(H5T_C_S1));
      check(H5Tset_size(t, e.size), "Unable to make string type");
      check(H5Tset_strpad(t, H5T_STR_NULLPAD), "Unable to make string type");
      check(H5Tset_cset(t, e.utf8 ? H5T_CSET_UTF8 : H5T_CSET_ASCII), "Unable to make string type");
      return t;
    }
    case Elem::VStr: {
      Id t = own_type(H5Tcopy(H5T_C_S1));
      check(H5Tset_size(t, H5T_VARIABLE), "Unable to make string type");
      check(H5Tset_cset(t, e.utf8 ? H5T_CSET_UTF8 : H5T_CSET_ASCII), "Unable to make string type");
      return t;
    }
  }
  throw Error(Error::Kind::BadType, 0, "unknown element kind");
}

namespace {

bool is_truth_enum(hid_t type) {
  if (H5Tget_nmembers(type) != 2) return false;
  Id base = own_type(H5Tget_super(type));
  std::size_t bsize = H5Tget_size(base);
  if (bsize > 8) return false;
  bool is_signed = H5Tget_sign(base) == H5T_SGN_2;
  for (unsigned i = 0; i < 2; ++i) {
    char* name = H5Tget_member_name(type, i);
    if (!name) fail("Unable to read enumeration member");
    std::string n(name);
    H5free_memory(name);
    unsigned char raw[8] = {0};
    check(H5Tget_member_value(type, i, raw), "Unable to read enumeration member");
    std::int64_t v = 0;
    // v is preset to all ones when the top byte's sign bit is set, and memcpy then fills the low
    // bytes. A one-byte 0xFF stays -1, while 0x01 gives 1.
    if (is_signed && (raw[bsize - 1] & 0x80)) v = -1;
    std::memcpy(&v, raw, bsize);  // little-endian host
    if (!((n == "FALSE" && v == 0) || (n == "TRUE" && v == 1))) return false;
  }
  return true;
}

}  // namespace

Elem describe(hid_t type) {
  H5T_class_t cls = H5Tget_class(type);
  std::size_t size = H5Tget_size(type);
  switch (cls) {
    case H5T_INTEGER:
      if (size == 1 || size == 2 || size == 4 || size == 8)
        return {H5Tget_sign(type) == H5T_SGN_NONE ? Elem::UInt : Elem::Int, size};
      break;
    case H5T_FLOAT:
      if (size == 2 || size == 4 || size == 8 || size == sizeof(long double)) return {Elem::Float, size};
      break;
    case H5T_STRING: {
      bool utf8 = H5Tget_cset(type) == H5T_CSET_UTF8;
      htri_t var = H5Tis_variable_str(type);
      if (var < 0) fail("Unable to read string type");
      // The size is that of a pointer, matching the char* cells that read_all hands to the read.
      if (var) return {Elem::VStr, sizeof(char*), utf8};
      return {Elem::Str, size, utf8};
    }
    case H5T_ENUM: {
      // Any other enum is read as its base integer type.
      if (is_truth_enum(type)) return {Elem::Bool, 1};
      Id base = own_type(H5Tget_super(type));
      return describe(base);
    }
    case H5T_COMPOUND: {
      if (H5Tget_nmembers(type) != 2) break;
      std::string names[2];
      bool floats = true;
      for (unsigned i = 0; i < 2; ++i) {
        char* n = H5Tget_member_name(type, i);
        if (!n) fail("Unable to read compound member");
        names[i] = n;
        H5free_memory(n);
        floats = floats && H5Tget_member_class(type, i) == H5T_FLOAT;
      }
      if (!floats || names[0] != "r" || names[1] != "i") break;
      Id part = own_type(H5Tget_member_type(type, 0));
      Id part2 = own_type(H5Tget_member_type(type, 1));
      std::size_t ps = H5Tget_size(part);
      // Both parts must be the same float size, so 2*ps gives "c8", "c16" or the long double
      // complex.
      if (ps != H5Tget_size(part2) || !(ps == 4 || ps == 8 || ps == sizeof(long double))) break;
      return {Elem::Complex, 2 * ps};
    }
    default:
      break;
  }
  throw Error(Error::Kind::BadType, 0, "unsupported element type (HDF5 class " + std::to_string(int(cls)) + ", " +
                                           std::to_string(size) + " bytes)");
}

// Raw chunk bytes are copied only when nothing can differ from a general read: chunked,
// unfiltered, each chunk spanning all dimensions after the first, equal types, and every chunk
// stored at full size. Any mismatch gives false, and read_dataset's H5Dread then overwrites the
// whole buffer.
bool read_chunks_as_stored(hid_t dset, hid_t mem_type, const std::vector<hsize_t>& dims, void* buf) {
  if (dims.empty() || dims[0] == 0) return false;
  Id dcpl = own_plist(H5Dget_create_plist(dset));
  if (H5Pget_layout(dcpl) != H5D_CHUNKED || H5Pget_nfilters(dcpl) != 0) return false;
  std::vector<hsize_t> chunk(dims.size());
  if (H5Pget_chunk(dcpl, static_cast<int>(chunk.size()), chunk.data()) != static_cast<int>(dims.size())) {
    H5Eclear2(H5E_DEFAULT);
    return false;
  }
  for (std::size_t i = 1; i < dims.size(); ++i)
    if (chunk[i] != dims[i]) return false;
  Id stored = own_type(H5Dget_type(dset));
  if (H5Tget_class(stored) == H5T_VLEN || H5Tis_variable_str(stored) > 0 || H5Tequal(stored, mem_type) <= 0) {
    H5Eclear2(H5E_DEFAULT);
    return false;
  }
  std::size_t row = H5Tget_size(mem_type);
  // float64 with dims {100, 3} gives a 24-byte row.
  for (std::size_t i = 1; i < dims.size(); ++i) row *= dims[i];
  std::vector<char> last;
  std::vector<hsize_t> offset(dims.size(), 0);
  char* out = static_cast<char*>(buf);
  for (hsize_t r = 0; r < dims[0]; r += chunk[0]) {
    offset[0] = r;
    uint32_t filters = 0;
    // With 10 rows in chunks of 4, chunks start at 0, 4 and 8, and the last one holds 2 rows.
    hsize_t rows = std::min(chunk[0], dims[0] - r);
    hsize_t stored_bytes = 0;
    // An unfiltered chunk is stored at its full size even at the end, so any other size means it
    // is missing or different.
    if (H5Dget_chunk_storage_size(dset, offset.data(), &stored_bytes) < 0 || stored_bytes != chunk[0] * row) {
      H5Eclear2(H5E_DEFAULT);  // a chunk never written (fill value) or of another size
      return false;
    }
    char* target = out + r * row;
    // The last chunk is read into scratch and only its rows are copied, so nothing past the end of
    // buf is written.
    if (rows < chunk[0]) {  // the last chunk reaches past the end
      last.resize(chunk[0] * row);
      target = last.data();
    }
    if (H5Dread_chunk(dset, H5P_DEFAULT, offset.data(), &filters, target) < 0) {
      H5Eclear2(H5E_DEFAULT);
      return false;
    }
    if (target == last.data()) std::memcpy(out + r * row, last.data(), rows * row);
  }
  return true;
}

namespace {

constexpr hsize_t MAX_UNSTORED_CHUNKS = hsize_t(1) << 16;
constexpr hsize_t HUGE_COUNT = ~hsize_t(0);

// a * b, or HUGE_COUNT when that does not fit.
hsize_t times(hsize_t a, hsize_t b) {
  hsize_t r;
  // Overflow saturates to HUGE_COUNT instead of wrapping.
  return __builtin_mul_overflow(a, b, &r) ? HUGE_COUNT : r;
}

struct Chunking {
  bool chunked = false;
  hsize_t spanned = 0;  // chunks the extent spans
};

Chunking chunking(hid_t dset, hid_t dcpl) {
  Chunking c;
  if (H5Pget_layout(dcpl) != H5D_CHUNKED) return c;
  Id space = own_space(H5Dget_space(dset));
  std::vector<hsize_t> dims = extent(space);
  std::vector<hsize_t> chunk(dims.size() + 1, 0);
  int rank = check(H5Pget_chunk(dcpl, static_cast<int>(chunk.size()), chunk.data()), "Unable to read chunk shape");
  if (rank != static_cast<int>(dims.size())) fail("Unable to read chunk shape");
  c.chunked = true;
  c.spanned = 1;
  for (std::size_t i = 0; i < dims.size(); ++i) {
    if (chunk[i] == 0)
      throw Error(Error::Kind::BadValue, 0, "the dataset \"" + dataset_path(dset) + "\" has empty chunks");
    // Ceiling division: 10 rows in chunks of 4 span 3 chunks.
    c.spanned = times(c.spanned, dims[i] / chunk[i] + (dims[i] % chunk[i] != 0));
  }
  return c;
}

hsize_t stored_chunks(hid_t dset) {
  hsize_t n = 0;
  Id space = own_space(H5Dget_space(dset));
  check(H5Dget_num_chunks(dset, space, &n), "Unable to count the stored chunks");
  return n;
}

}  // namespace

void refuse_mostly_unstored(hid_t dset) {
  Id dcpl = own_plist(H5Dget_create_plist(dset));
  Chunking c = chunking(dset, dcpl);
  // Datasets spanning at most 65536 chunks are not counted.
  if (!c.chunked || c.spanned <= MAX_UNSTORED_CHUNKS) return;
  hsize_t stored = stored_chunks(dset);
  // More than 65536 absent chunks are refused: 100000 spanned with 30000 stored leaves 70000
  // missing.
  if (stored < c.spanned && c.spanned - stored > MAX_UNSTORED_CHUNKS)
    throw Error(Error::Kind::BadValue, 0,
                "the dataset \"" + dataset_path(dset) + "\" spans " +
                    (c.spanned == HUGE_COUNT ? std::string("more than 2**64") : std::to_string(c.spanned)) +
                    " chunks but stores " + std::to_string(stored) + " of them; it is not read");
}

void require_stored_in_full(hid_t dset) {
  Id space = own_space(H5Dget_space(dset));
  hssize_t points = H5Sget_simple_extent_npoints(space);
  if (points < 0) fail("Unable to read dataspace");
  Id type = own_type(H5Dget_type(dset));
  hsize_t declared = times(static_cast<hsize_t>(points), H5Tget_size(type));
  // Datasets with no entries or zero-size items need no storage and pass.
  if (declared == 0) return;
  Id dcpl = own_plist(H5Dget_create_plist(dset));
  Chunking c = chunking(dset, dcpl);
  std::string shortfall;
  if (c.chunked) {
    hsize_t stored = stored_chunks(dset);
    if (stored < c.spanned)
      shortfall = "stores " + std::to_string(stored) + " of its " + std::to_string(c.spanned) + " chunks";
  } else {
    hsize_t stored = H5Dget_storage_size(dset);  // 0 when never written
    H5Eclear2(H5E_DEFAULT);
    if (stored < declared) shortfall = "stores " + std::to_string(stored) + " bytes";
  }
  if (!shortfall.empty())
    throw Error(Error::Kind::BadValue, 0,
                "the dataset \"" + dataset_path(dset) + "\" declares " + std::to_string(points) + " entries (" +
                    (declared == HUGE_COUNT ? std::string("more than 2**64") : std::to_string(declared)) +
                    " bytes) but " + shortfall + "; it is not read");
}

std::vector<hsize_t> extent(hid_t space) {
  int n = check(H5Sget_simple_extent_ndims(space), "Unable to read dataspace");
  // Scalar and null spaces give an empty vector.
  std::vector<hsize_t> dims(static_cast<std::size_t>(n));
  if (n > 0) check(H5Sget_simple_extent_dims(space, dims.data(), nullptr), "Unable to read dataspace");
  return dims;
}

}  // namespace h5
