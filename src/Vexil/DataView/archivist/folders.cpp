// Folder scans of the run-folder list: sub-folders newest first and the test
// for a run's data file. Plain system calls, no Python objects.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include "archivist.hpp"

namespace archivist {

namespace {

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

std::unique_ptr<DIR, DirCloser> open_dir(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (!d) throw std::system_error(errno, std::generic_category(), dir);
  return std::unique_ptr<DIR, DirCloser>(d);
}

// Every entry but "." and "..", in the order the system lists them.
std::vector<std::string> entries(const std::string& dir) {
  auto d = open_dir(dir);
  std::vector<std::string> out;
  errno = 0;
  while (dirent* e = readdir(d.get())) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) out.emplace_back(e->d_name);
    errno = 0;
  }
  if (errno) throw std::system_error(errno, std::generic_category(), dir);
  return out;
}

std::string joined(const std::string& dir, const std::string& name) {
  return (!dir.empty() && dir.back() == '/') ? dir + name : dir + "/" + name;
}

}  // namespace

std::vector<std::string> sub_folders_newest_first(const std::string& dir) {
  struct Entry {
    std::string name;
    double mtime;
    bool is_dir;
  };
  std::vector<Entry> all;
  for (std::string& name : entries(dir)) {
    struct stat st;
    // A dangling link (or an entry removed meanwhile) has no status: skipped.
    if (stat(joined(dir, name).c_str(), &st) != 0) continue;
    double t = double(st.st_mtim.tv_sec) + double(st.st_mtim.tv_nsec) * 1e-9;
    all.push_back({std::move(name), t, S_ISDIR(st.st_mode)});
  }
  // Ascending and stable, then reversed: equal times come in the reverse of
  // the listing's order.
  std::stable_sort(all.begin(), all.end(), [](const Entry& a, const Entry& b) { return a.mtime < b.mtime; });
  std::vector<std::string> out;
  for (auto it = all.rbegin(); it != all.rend(); ++it)
    if (it->is_dir) out.push_back(it->name);
  return out;
}

bool holds_data_file(const std::string& dir) {
  for (const std::string& name : entries(dir)) {
    if (name != "DATA.hdf5") continue;
    struct stat st;
    if (stat(joined(dir, name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) return true;
  }
  return false;
}

}  // namespace archivist
