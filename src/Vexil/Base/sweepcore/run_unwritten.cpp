// Points that the data file would not take: kept in a file of their own,
// made on the descriptor of a folder reached through the path walker and
// named only once it is whole, and the error that ends the run.
#include "run_unwritten.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "run_folder.hpp"
#include "support/entries.hpp"
#include "support/errors.hpp"
#include "support/fd.hpp"
#include "support/hosttext.hpp"
#include "support/paths.hpp"

namespace sweepcore::root {

namespace {

// A folder where unwritten points may be kept, open, or passed over.
struct Place {
  py::object folder;  // as the user knows it, for the names told
  std::string what;   // "the working folder" and the like
  vx::Fd dir;
  mode_t mode = 0666;
  std::string passed_over;  // why it is not used, when dir is -1
};

// The folder `path` (bytes, absolute), opened through the path walker from
// "/": every folder on the way, and the folder itself, must be one where
// nobody but the user and root can rename entries (a link of anyone else
// stops the walk). -1 where it is not, with `why` naming the folder that
// broke the rule, or else `what` and `shown` (the path quoted) with the
// error.
int open_judged(const std::string& path, const std::string& what, const std::string& shown, std::string& why) {
  vx::FolderWalk walk;
  walk.judge = true;
  walk.name_of = [&](const std::string& folder, bool last) {
    return last ? what + " " + vx::quoted_bytes(folder) : "the folder " + vx::quoted_bytes(folder) + " on the way to " + what;
  };
  int fd = walk.open(path);
  if (fd < 0)
    why = !walk.why.empty() ? walk.why
                            : what + " " + shown + " (" + vx::quoted_bytes(walk.where) + ": " + std::strerror(walk.err) + ")";
  return fd;
}

// The place `folder` (a path as the host's os module gives it, absolute),
// reached by open_judged. `what` names it in the reason it is passed over.
void reach(Place& place, py::object folder, const std::string& what) {
  place.folder = folder;
  place.what = what;
  place.dir.fd = open_judged(vx::path_bytes(folder), what, vx::quoted_text(folder), place.passed_over);
}

// The path the kernel holds for the folder open as `fd` ("" where it has
// none to give): the folder's path now, wherever it was moved.
std::string kernel_path(int fd) {
  std::string path(4096, '\0');
  ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), &path[0], path.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= path.size()) return {};
  path.resize(static_cast<std::size_t>(n));
  return path;
}

bool same_folder(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The run folder that this run holds open as `held`, named `folder`, judged
// where it is now (it may have been moved anywhere since the run began): its
// path, as the kernel holds it for the descriptor, is walked as any other
// place's is, and must lead to the held folder. A folder that no path leads
// to (on a file system unmounted meanwhile, where the kernel's path is one
// within that file system) cannot be judged, and is passed over. A folder
// that was removed stays as it is: nothing can be made in it, and its try
// says so.
void reach_held(Place& place, py::object folder, int held) {
  place.folder = folder;
  place.what = "the run folder";
  const std::string named = place.what + " " + vx::quoted_text(folder);
  struct stat st, there;
  if (::fstat(held, &st) != 0 || st.st_nlink == 0) {
    place.dir.fd = ::fcntl(held, F_DUPFD_CLOEXEC, 0);
    if (place.dir.fd < 0) place.passed_over = named + ": " + std::strerror(errno);
    return;
  }
  std::string now = kernel_path(held);
  if (now.empty() || now[0] != '/' || ::stat(now.c_str(), &there) != 0 || !same_folder(st, there)) {
    place.passed_over = named + " was moved or unmounted meanwhile, and no path leads to it";
    return;
  }
  place.dir.fd = open_judged(now, place.what, vx::quoted_bytes(now), place.passed_over);
  if (place.dir.fd >= 0 && !(::fstat(place.dir.fd, &there) == 0 && same_folder(st, there))) {
    ::close(place.dir.release());  // moved again meanwhile
    place.passed_over = place.what + " " + vx::quoted_bytes(now) + " is no longer the folder this run holds";
  }
  bool moved = !(::stat(vx::path_bytes(folder).c_str(), &there) == 0 && same_folder(st, there));
  if (place.dir.fd < 0 && moved) place.passed_over += ": " + named + " was moved to " + vx::quoted_bytes(now) + " meanwhile";
}

// The places, in the order they are tried: beside the data file in the run
// folder (which this run holds: through its descriptor, judged by the path
// it has now; reached like the others when DATA_FILE no longer names the
// run's file); where that cannot be made or written (the folder removed, a
// full disk), the working folder; then the temporary folder (the file
// readable by the user alone there).
// Each is reached when its turn comes, so that a place is judged as it is
// when it is used, and only the places tried so far are ever told.
class Places {
 public:
  explicit Places(py::handle self) : self_(self) {}

  // The place `i` in the order above, reached when first asked for; nullptr
  // past the last (there is no working folder where it was removed).
  Place* at(std::size_t i) {
    while (reached.size() <= i && turn_ < 3) reach_next(turn_++);
    return i < reached.size() ? &reached[i] : nullptr;
  }

  std::deque<Place> reached;  // in the order tried

 private:
  void reach_next(int turn) {
    py::module_ os = py::module_::import("os");
    py::object path = os.attr("path");
    if (turn == 0) {
      py::object data_file = self_.attr("DATA_FILE");
      RunFolder* hold = run_folder(self_);
      Place& run = reached.emplace_back();
      if (hold && hold->dir >= 0 && data_file.equal(hold->data_file)) {
        reach_held(run, path.attr("dirname")(data_file), hold->dir);
      } else {
        reach(run, path.attr("abspath")(path.attr("dirname")(data_file)), "the folder of the data file");
      }
    } else if (turn == 1) {
      py::object cwd;
      try {
        cwd = os.attr("getcwd")();
      } catch (py::error_already_set& e) {  // no working folder (it was removed)
        if (!e.matches(PyExc_Exception)) throw;
        return;
      }
      reach(reached.emplace_back(), cwd, "the working folder");
    } else {
      Place& temp = reached.emplace_back();
      temp.mode = 0600;
      reach(temp, path.attr("abspath")(py::module_::import("tempfile").attr("gettempdir")()), "the temporary folder");
    }
  }

  py::handle self_;
  int turn_ = 0;
};

// Where the folder of `place` is now, as a path of the kind its name is
// (str or bytes): its name as the user gave it while that still leads to
// the folder; else the path the kernel holds for its descriptor, where that
// leads to it; else None (it was removed, or moved out of this process's
// sight).
py::object folder_now(const Place& place) {
  struct stat held, there;
  if (::fstat(place.dir.fd, &held) != 0) return py::none();
  auto leads_to_it = [&](const std::string& path) {
    return ::stat(path.c_str(), &there) == 0 && there.st_dev == held.st_dev && there.st_ino == held.st_ino;
  };
  if (leads_to_it(vx::path_bytes(place.folder))) return place.folder;
  std::string path = kernel_path(place.dir.fd);
  if (path.empty() || path[0] != '/' || !leads_to_it(path)) return py::none();
  py::bytes raw(path);
  return py::isinstance<py::bytes>(place.folder) ? py::object(raw) : py::module_::import("os").attr("fsdecode")(raw);
}

// The file `base` kept in `place`, named for the error: its path as the
// folder is now, and, where the folder was moved since it was named, where
// from ("...: the run folder '/lab/run' was moved to '/lab/run-old'
// meanwhile" follows the reader's note).
std::pair<std::string, std::string> kept_where(const Place& place, py::object base) {
  py::object join = py::module_::import("os").attr("path").attr("join");
  py::object now = folder_now(place);
  if (now.is(place.folder)) return {vx::quoted_text(join(place.folder, base)), ""};
  if (now.is_none())
    return {vx::quoted_text(base) + " in " + place.what + " once at " + vx::quoted_text(place.folder),
            ": that folder was moved or removed meanwhile, and where it is now cannot be told"};
  return {vx::quoted_text(join(now, base)), ": " + place.what + " " + vx::quoted_text(place.folder) + " was moved to " +
                                                 vx::quoted_text(now) + " meanwhile"};
}

// How one try failed: the errno where there is one (0 else) and the text.
struct Failure {
  int err = 0;
  std::string why;
};

// The most names "<stem>_UNWRITTEN_<key>_<n><ending>" tried in a folder.
constexpr int kMostNumbers = 1000;

// A name for a file being made in a place's folder, hidden and most likely
// not taken: ".UNWRITTEN_<16 hex digits><ending>.part".
std::string hidden_name(const char* ending) {
  unsigned long long r = 0;
  if (::getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r))
    r = static_cast<unsigned long long>(::getpid()) * 0x9E3779B97F4A7C15ull ^ reinterpret_cast<std::uintptr_t>(&r);
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", r);
  return std::string(".UNWRITTEN_") + hex + ending + ".part";
}

// One try: the points written by `write` into a new file
// "<name_stem>_UNWRITTEN_<key>[_n]<ending>" in the place's folder. The file
// is made whole under a hidden name first (an exclusive create on the
// folder's descriptor that follows no link, with the place's mode), written
// through that descriptor's path, and only then given its name, the first
// of those names that is free: a process that ends meanwhile leaves no file
// under such a name. The path it is told by goes into `target`, its name in
// the folder into `base`. `write` gets the hidden file's path through the
// folder's descriptor.
// True when they are kept (and leave CHUNK); else `failed` says why, and no
// file of the try is left behind.
template <typename Write>
bool keep_in(py::handle self, Place& place, py::object name_stem, py::object key, const char* ending,
             py::object& target, py::object& base, Failure& failed, Write&& write) {
  py::object join = py::module_::import("os").attr("path").attr("join");
  auto name_of = [&](int n) {
    base = name_stem + py::str("_UNWRITTEN_") + key + py::str(n ? "_" + std::to_string(n) : std::string()) +
           py::str(ending);
    target = join(place.folder, base);
    return vx::path_bytes(base);
  };
  // Told by the first name free now: a failure names it.
  int n = 0;
  std::string name = name_of(n);
  struct stat st;
  while (n < kMostNumbers && ::fstatat(place.dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) name = name_of(++n);
  struct Hidden {
    int dir;
    std::string name;
    vx::Fd file;
    bool named = false;
    ~Hidden() {  // a failed file goes: a name made on purpose for it, in a folder only the user may change
      if (file.fd >= 0 && !named) ::unlinkat(dir, name.c_str(), 0);
      // The rollback journal hdfio kept beside it while writing it in place
      // goes too, where it holds nothing: no file bears the hidden name any
      // more.
      if (file.fd >= 0) vx::remove_spent_journal(dir, name);
    }
  } made{place.dir.fd, {}, vx::Fd()};
  const int flags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
  for (int tries = 0; made.file.fd < 0 && tries < 100; ++tries) {
    made.name = hidden_name(ending);
    made.file.fd = ::openat(place.dir.fd, made.name.c_str(), flags, place.mode);
    if (made.file.fd < 0 && errno != EEXIST) break;
  }
  if (made.file.fd < 0) {
    failed = {errno, std::strerror(errno)};
    return false;
  }
  py::str used("/proc/self/fd/" + std::to_string(place.dir.fd) + "/" + made.name);
  try {
    on_data_file(used, target, [&] { write(used); });
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    py::object err = py::getattr(e.value(), "errno", py::none());
    failed = {PyLong_Check(err.ptr()) ? static_cast<int>(PyLong_AsLong(err.ptr())) : 0, vx::text_of(e.value())};
    return false;
  }
  // On the disk before it has its name (a file system that reports a failed
  // write only at a sync says so here).
  if (!vx::sync_data(made.file.fd)) {
    failed = {errno, std::strerror(errno)};
    return false;
  }
  while (!vx::rename_if_free(place.dir.fd, made.name, name)) {
    if (errno != EEXIST || n >= kMostNumbers) {
      failed = {errno, std::strerror(errno)};
      return false;
    }
    name = name_of(++n);
  }
  made.named = true;
  self.attr("CHUNK") = global("empl")(self.attr("lcm"));
  return true;
}

// The run's points as the run's log group of a new data file.
void as_data_file(py::handle self, py::object key, py::str used) {
  py::object hdfio = global("hdfio");
  hdfio.attr("create_basic")(used);
  hdfio.attr("data_write")(used, self.attr("CHUNK"), self.attr("CHANNEL_NAMES"), key);
}

// The run's points as a NumPy archive, an array per channel, each member
// written here, so that no channel name can clash with a parameter of
// numpy.savez. numpy.load(...)[key] reads the member named `key` where there
// is one, else the member `key` + ".npy". So a channel's member is named as
// savez names a keyword's, the name with ".npy" added, unless that name is
// another channel's: there it is the bare name. Every channel then finds
// its own: a bare member is its own channel's name, and a name with ".npy"
// added is never a channel's name (that channel's member would be bare).
void as_arrays(py::handle self, py::str used) {
  py::module_ np = py::module_::import("numpy");
  py::object write_array = np.attr("lib").attr("format").attr("write_array");
  py::list names = self.attr("CHANNEL_NAMES"), chunk = self.attr("CHUNK");
  py::set channels;
  for (py::handle name : names) channels.add(py::str(name));
  py::object archive = py::module_::import("zipfile").attr("ZipFile")(used, "w");
  try {
    for (std::size_t i = 0; i < names.size(); ++i) {
      py::object array = np.attr("asarray")(chunk[i]);
      py::object savez_name = py::str(names[i]) + py::str(".npy");
      py::object member = archive.attr("open")(channels.contains(savez_name) ? py::str(names[i]) : savez_name, "w",
                                               py::arg("force_zip64") = true);
      try {
        write_array(member, array, py::arg("allow_pickle") = true);
      } catch (py::error_already_set&) {
        member.attr("close")();
        throw;
      }
      member.attr("close")();
    }
  } catch (py::error_already_set&) {
    archive.attr("close")();
    throw;
  }
  archive.attr("close")();
}

// Points that the data file would not take go, as the run's log group, into
// a new data file in the first place that takes them; where no data file
// can be written at all (the folder of run holds cannot be used), the same
// places get a NumPy archive. Returns the end of the message: where they are
// kept and which places failed before, or every place tried. A failure with
// the data file's own errno is told as such, not again in full; the places
// that failed alike are told together.
std::string keep_unwritten(py::handle self, py::handle refusal) {
  py::module_ os = py::module_::import("os");
  py::object key = self.attr("LOG_KEY");
  py::object name_stem =
      os.attr("path").attr("basename")(os.attr("path").attr("splitext")(self.attr("DATA_FILE"))[py::int_(0)]);
  Places places(self);
  py::object refusal_errno = py::getattr(refusal, "errno", py::none());
  int cause = PyLong_Check(refusal_errno.ptr()) ? static_cast<int>(PyLong_AsLong(refusal_errno.ptr())) : 0;
  // The failed tries: each reason once, with the files that failed for it.
  struct Alike {
    std::string why;
    std::string files;
  };
  std::vector<Alike> failures;
  auto told = [&] {
    std::string text;
    for (const Alike& a : failures)
      text += (text.empty() ? "" : "; ") + a.files + (a.why.empty() ? " failed the same way" : " failed: " + a.why);
    for (const Place& place : places.reached)
      if (place.dir.fd < 0) text += (text.empty() ? "passed over: " : "; passed over: ") + place.passed_over;
    return text;
  };
  for (const char* ending : {".hdf5", ".npz"})
    for (std::size_t i = 0; Place* at = places.at(i); ++i) {
      Place& place = *at;
      if (place.dir.fd < 0) continue;
      py::object target, base;
      Failure failed;
      bool hdf5 = ending[1] == 'h';
      bool kept = hdf5 ? keep_in(self, place, name_stem, key, ending, target, base, failed,
                                 [&](py::str used) { as_data_file(self, key, used); })
                       : keep_in(self, place, name_stem, key, ending, target, base, failed,
                                 [&](py::str used) { as_arrays(self, used); });
      if (kept) {
        std::string before = told();
        auto [file, moved] = kept_where(place, base);
        return "; they are kept in " + file +
               (hdf5 ? " (hdfio.load_data(that file, '" + vx::text_of(key) + "') reads them)"
                     : std::string(" (numpy.load(that file) reads them, an array per channel)")) +
               moved + (before.empty() ? "" : "; before that, " + before);
      }
      std::string why = failed.err != 0 && failed.err == cause ? "" : failed.why;
      auto alike = std::find_if(failures.begin(), failures.end(), [&](const Alike& a) { return a.why == why; });
      if (alike == failures.end())
        failures.push_back({why, vx::quoted_text(target)});
      else
        alike->files += ", " + vx::quoted_text(target);
    }
  return "; keeping them failed too: " + told() + "; they are still in the root's CHUNK";
}

}  // namespace

py::object points_not_written(py::handle self, Written how, py::object refusal, double waited, Py_ssize_t lost) {
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f", waited);
  std::string what = std::to_string(lost) + (lost == 1 ? " complete point was" : " complete points were") +
                     " not written: the data file " + vx::quoted_text(self.attr("DATA_FILE")) + " ";
  if (how == Written::Failed)
    what += "could not be written (" + vx::text_of(refusal) + ")";
  else
    what += std::string(how == Written::Busy ? "stayed busy" : "was missing") + " for " + seconds + " s";
  if (lost > 0) {
    what += keep_unwritten(self, how == Written::Failed ? refusal : py::none());
    // The points set aside (or left in CHUNK) belong to this run's data
    // file: its sweep values and channel names, and the settings copies
    // beside it, stay even though the run failed.
    note_written(self);
  }
  py::object type = how == Written::Failed ? py::type::of(refusal)
                    : py::reinterpret_borrow<py::object>(how == Written::Busy ? PyExc_BlockingIOError
                                                                              : PyExc_FileExistsError);
  return vx::error_like(type, what, refusal);
}

}  // namespace sweepcore::root
