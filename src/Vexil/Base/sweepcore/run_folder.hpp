#pragma once
// A run's hold on its run folder and data file.
//
// The folder is reached from "/" (or the working folder) one folder at a
// time, each opened from the one before without following another user's
// link (support/paths.hpp), then opened once itself, without following a
// link, and checked on that descriptor; for as long as the run lasts it is held by an exclusive flock
// on a lock file named by the folder's device and inode, in the user's
// private folder of run holds and again in the folder of data-file locks
// (support/holds.hpp), so that no other user can take or fake a hold and no
// run of the user's misses it, whatever its environment.
// No other run, in this process or another, writes into a folder that a live
// run holds, and the kernel frees the lock when the process ends, however it
// ends. A new folder is held before anything is written into it. DATA.hdf5 is opened relative to that descriptor, again
// without following a link, and checked on its own descriptor; the writer
// reopens exactly that file through /proc/self/fd, so that what was checked
// is what gets written, whatever is renamed meanwhile. A folder without a
// data file gets one from the run's first write, made through the folder's
// descriptor and linked there only once it is whole (hdfio makes every new
// file so), then opened and checked the same way (adopt_data).
//
// The hold belongs to the root's current run (the root attribute
// __run_folder__): `run` frees it when the run ends; after a preparation
// alone (an optimisation series) it lasts until the root's next preparation
// or the root's end. What a failed run made is removed through the
// descriptors it was made with (drop_what_the_run_made).
#include <sys/types.h>

#include <memory>
#include <string>

#include "sweepcore.hpp"

namespace sweepcore::root {

struct RunFolder {
  int dir = -1;     // the run folder
  int parent = -1;  // the folder it was made in (a folder this run made)
  std::string name;  // its name there
  int lock = -1;    // its lock file, locked while the run holds the folder
  int fixed_lock = -1;  // its lock in the folder of data-file locks (see Holds)
  int data = -1;  // DATA.hdf5, as checked (or made); -1 until the folder has one
  py::object folder;     // the run folder as SAVE_PATH names it
  py::object data_file;  // DATA_FILE as set for this run
  bool made = false;     // this run made the folder
  bool wrote = false;    // a point of this run reached the file
  py::list copies;       // what the settings copy made: (path below the folder, device, inode)

  RunFolder() = default;
  RunFolder(const RunFolder&) = delete;
  RunFolder& operator=(const RunFolder&) = delete;
  ~RunFolder();

  // The data file as the writer opens it: "/proc/self/fd/<data>", or where
  // the folder has none yet, create_path().
  py::str data_path() const;
  // The data file as a create names it (a new file, or one that replaces
  // the file there): "/proc/self/fd/<dir>/DATA.hdf5".
  py::str create_path() const;
  // After a create through data_path(): the data file now in the folder
  // (a new one, or one that replaced the file before), opened and checked.
  void adopt_data();
};

// The latest run folder `entry` of a save path, held for policies "A" and
// "C", or nullptr when it may not be used: then `away` says why (another
// user's folder, link or file, a folder on the way where others can rename
// entries, another hold on it, ...) and the run goes to a new folder. Every
// folder on the way is opened from the one before (support/paths.hpp) and
// must keep others from renaming its entries. A folder without DATA.hdf5
// (its run was killed before its file was whole) is held with `data` -1.
// A folder or data file of the user's own that the kernel does not let them
// write (a finished run frozen with chmod -R a-w, a read-only disk) is not
// held either.
std::unique_ptr<RunFolder> hold_latest(py::handle entry, std::string& away);

// A new run folder of this run's own: `first` (the next free name for
// `save_path`) or a later free one, made with an exclusive mkdir and held at
// once; its DATA.hdf5 is made by the run's first write. The folders on the way are made
// where missing, through the descriptors of the folders above them; a link
// of another user's on the way is refused (PermissionError). `away`, where
// not empty, is told with the name of the folder the run goes to.
std::unique_ptr<RunFolder> hold_new(py::handle save_path, py::handle first, const std::string& away = "");

// The hold of the root's current run, or nullptr.
RunFolder* run_folder(py::handle self);
// Note that a point of the root's current run reached its file.
inline void note_written(py::handle self) {
  if (RunFolder* hold = run_folder(self)) hold->wrote = true;
}
// Give the root's current run `hold` (an earlier hold is freed).
RunFolder& keep_run_folder(py::handle self, std::unique_ptr<RunFolder> hold);
// Free the hold of the root's current run, if any.
void release_run_folder(py::handle self);

// The path the writer uses for the run's data file: the held descriptor when
// DATA_FILE still names the file this run chose and that file is still
// linked in a folder, else DATA_FILE itself.
py::object writer_path(py::handle self);
// Whether `used` (what writer_path gave) is the held descriptor of a data
// file that is no longer linked in any folder: a write through it that
// returned went into a file nobody can reach (its folder was removed
// meanwhile).
bool written_file_removed(py::handle self, py::handle used);

// `e`, raised by hdfio on the path `used` (the path of a held descriptor,
// see RunFolder::data_path), names the file as the user knows it, `shown`
// (DATA_FILE), wherever it named `used`: in its text, as its file name, and
// so in the exceptions it was raised from.
void name_data_file(py::error_already_set& e, py::handle used, py::handle shown);

// The call `f` of hdfio on `used`, for the data file the user knows as
// `shown`: what it raises names `shown` (name_data_file).
template <class F>
decltype(auto) on_data_file(py::handle used, py::handle shown, F&& f) {
  try {
    return f();
  } catch (py::error_already_set& e) {
    name_data_file(e, used, shown);
    throw;
  }
}

// After a failed run: what the run wrote into the folder it made (its data
// file and the settings copies as copied) is removed, and the folder with it
// when nothing else is left in it. Never raises an Exception of its own.
void drop_what_the_run_made(py::handle self);

}  // namespace sweepcore::root
