#pragma once
// The Python face of the data-file module over the HDF5 layer of h5lib.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "h5lib.hpp"
#include "support/write_waits.hpp"

namespace hdfio {
namespace py = pybind11;

void register_layout(py::module_& m);  // start-up, constants, type table, error translation
void register_files(py::module_& m);   // run folders, log keys, file creation, append test
void register_writer(py::module_& m);  // element types, sweep values, chunked appends
void register_attrs(py::module_& m);   // root attributes and the tree listing
void register_reader(py::module_& m);  // loaders and grid reshaping

// ---- shared helpers (convert.cpp) ----------------------------------------

// The module itself and numpy, for look-ups by name at each use.
void set_self(py::module_ m);
py::module_& self();
py::module_& np();

// TypeError unless `v` is exactly of type `t` (no subclass).
void require_exact(py::handle v, PyTypeObject* t, const char* func, const char* arg);
// TypeError unless `v` is a file path as the host's os module gives it: str
// (surrogate escapes allowed) or bytes.
void require_path(py::handle v, const char* func, const char* arg);
// A file path as text for messages: bytes decoded as os.fsdecode does, so the
// name keeps every byte (as a surrogate escape) and never fails to convert.
py::str path_text(py::handle fn);
// A file path as the bytes the operating system sees.
std::string fs_path(py::handle fn);
// A group or dataset name as the library stores it (UTF-8), and back.
std::string link_name(py::handle name, const char* func);
py::str member_name(const std::string& raw);

// Element types: numpy dtype <-> stored element.
py::dtype dtype_of(const h5::Elem& e);
h5::Elem elem_of(py::handle dtype, const std::string& what);

// Faults in the pages of a large buffer that was just allocated, on a second
// thread, while the caller fills it from the front: the kernel clears each
// new page on its first touch, and that clearing costs about as much as the
// fill itself. The first eighth is left to the caller, who starts there at
// once. Page contents are never written, so the two threads may meet on a
// page. Small buffers, a thread that cannot start and a kernel without the
// call are left alone. On destruction the thread stops where it is and is
// joined, so the buffer must outlive the object: declare it after the array.
class PrefaultAhead {
 public:
  PrefaultAhead(void* buf, std::size_t bytes);
  ~PrefaultAhead();
  PrefaultAhead(const PrefaultAhead&) = delete;
  PrefaultAhead& operator=(const PrefaultAhead&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread worker_;
};

// Whole dataset / attribute read into numpy (attributes of one element come
// back as scalars, variable-length text attributes as str).
py::array read_dataset(hid_t dset);
py::object read_attribute(hid_t attr);
// A name dataset as byte strings without their trailing NUL bytes; one not
// stored in full is refused (ValueError) before anything is read.
std::vector<std::string> read_names(hid_t file, const char* dataset);

// ---- files that a run may be writing --------------------------------------

// The Python exception that the library failure `e` reaches Python as (the
// module's translation of h5::Error), not raised.
py::object error_object(const h5::Error& e);

// Open for writing (Append or Truncate). Writers hold a file's lock for the
// milliseconds of one write, so one that finds it taken waits up to
// write_waits::one_write_seconds (without the GIL) before the refusal
// (BlockingIOError) reaches its caller.
h5::Id open_writable(const std::string& path, h5::Mode mode);

// Readers take no lock, so a read can meet a write in progress: a failure of
// the library, or (`torn` set by the attempt) datasets that a write reached
// between two of them. Such a read is tried again for up to
// READ_RETRY_SECONDS; a failure of a file that no writer touched meanwhile is
// raised at once. A read that still meets writes once its retries are spent
// raises BlockingIOError (EAGAIN), as a busy writer's file does, raised from
// its last try's own error: a busy file is told from a damaged one by its
// type. A refusal made here (a dataset kept outside the file, say) is what
// the file holds, not a write in progress: it is raised at once.
constexpr double READ_RETRY_SECONDS = 2.0;
constexpr int READ_RETRY_MS = 20;
// How the message of a read that met writes for all of its retries ends.
constexpr const char* BEING_WRITTEN = "the file was being written while it was read";
// What a try that read the datasets of a write half done met.
constexpr const char* TORN = "the datasets read hold different numbers of points";

// The tries of one read of a file that a run may be writing: the file's stamp
// before each try, and whether a try that went wrong met a write.
class LiveTries {
 public:
  explicit LiveTries(std::string path) : path_(std::move(path)) {}
  // Before each try.
  void start() {
    ++tries_;
    before_ = h5::file_stamp(path_);
  }
  // Before a try that reads everything under one open, which takes the
  // file's stamp itself (opened): no open of its own.
  void start_opening() {
    ++tries_;
    h5::take_read_open_stamp();  // one an earlier open left
    before_ = h5::Stamp();
  }
  // Once the try's open succeeded or failed: the stamp it took (none where
  // it failed before the file was open).
  void opened() { before_ = h5::take_read_open_stamp(); }
  // After a try that read everything under its open, with the file's stamp
  // once the last read was made (h5::stamp_now): whether what was read need
  // not be one state of the file, so that it is read again. So it is where
  // the file changed in between, or could not be looked at. Where a writer
  // held it at either end, a write may have changed it within the
  // granularity of the file's times: the read stands only once the file has
  // stayed as it is across a pause and a second read (a writer's changes
  // come milliseconds apart), and never where its channels hold different
  // numbers of points (`torn`).
  bool changed(const h5::Stamp& now, bool torn) {
    clock();
    if (!before_.regular || !before_.same_file_state(now)) {
      held_.regular = false;
      unsettled_ = "the file changed while it was read";
      return true;
    }
    if (!before_.writer && !now.writer) return false;
    unsettled_ = torn ? TORN : "a writer held the file while it was read";
    if (torn) return true;
    bool stayed = held_.regular && held_.same_file_state(now);
    held_ = now;
    return !stayed;
  }
  // After a try that went wrong. A writer on the HDF5 library keeps the file
  // for its whole session: the look after the read finds it (one that let go
  // since changed the file). The look is `after` where the try took it
  // (h5::stamp_now, counting those writers, as its read failed).
  bool met_a_write() { return met_a_write(h5::file_stamp(path_, true)); }
  bool met_a_write(const h5::Stamp& after) {
    clock();
    held_.regular = false;
    return before_.writer || after.writer || !before_.same_file_state(after);
  }
  // Whether the retries are spent (as of the last met_a_write or changed):
  // then the read gives up.
  bool out_of_time() const { return waited_ >= READ_RETRY_SECONDS; }
  std::string note() const {
    char text[160];
    std::snprintf(text, sizeof text, "; %s (%d tries in %.1f s)", BEING_WRITTEN, tries_, waited_);
    return text;
  }
  // Raise the error of a read whose retries are spent: BlockingIOError
  // (EAGAIN) "Unable to read file" ending with note(), on the file, raised
  // from `cause`, the last try's own error.
  [[noreturn]] void give_up(py::handle cause) const;
  [[noreturn]] void give_up(const h5::Error& last) const { give_up(error_object(last)); }
  // ... after a last try that raised nothing but was not one state of the
  // file (changed returned true): from an error that says why, the datasets
  // of a half-done write (`torn`) where it read them.
  [[noreturn]] void give_up_unsettled(bool torn) const {
    if (torn) give_up(h5::Error(h5::Error::Kind::BadValue, 0, TORN, path_));
    give_up(h5::Error(h5::Error::Kind::OS, EAGAIN, unsettled_, path_));
  }
  // The wait before the next try, without the GIL.
  static void pause() {
    py::gil_scoped_release release;
    std::this_thread::sleep_for(std::chrono::milliseconds(READ_RETRY_MS));
  }

 private:
  void clock() { waited_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count(); }

  std::string path_;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  h5::Stamp before_;
  h5::Stamp held_;  // the file as the last read that a writer held saw it (changed)
  std::string unsettled_ = "the file changed while it was read";  // why changed() last said so
  int tries_ = 0;
  double waited_ = 0;
};

template <typename F>
auto read_live(const std::string& path, F&& attempt) -> decltype(attempt(std::declval<bool&>())) {
  LiveTries live(path);
  for (;;) {
    live.start();
    bool torn = false;
    try {
      auto result = attempt(torn);
      if (!torn || !live.met_a_write()) return result;
    } catch (const h5::Error& e) {
      if (!e.by_library || !live.met_a_write()) throw;
      if (live.out_of_time()) live.give_up(e);
    }
    if (torn && live.out_of_time()) live.give_up_unsettled(true);
    LiveTries::pause();
  }
}

// Tuple text of a shape, as the host prints it: (20,) or (20, 512).
std::string shape_text(const std::vector<Py_ssize_t>& shape);

}  // namespace hdfio
