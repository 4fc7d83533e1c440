/*
 * Walks the kernel's lock table through vx::holds::each_flock, either to name every process
 * holding an exclusive flock on the file, with its effective user from /proc, or only to tell
 * whether one exists.
 */
#include "lock_table.hpp"

#include <fstream>
#include <sstream>

#include "support/holds.hpp"
#include "support/ownership.hpp"

namespace h5 {

namespace {

// The effective user of process `pid` from /proc/<pid>/status; false when
// the process is gone or hidden.
bool effective_uid(long pid, uid_t& uid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string key;
    unsigned long long real = 0, effective = 0;
    // A "Uid:" line lists the real, effective, saved and file-system ids; the second number is the
    // effective one.
    if (fields >> key && key == "Uid:" && fields >> real >> effective) {
      uid = static_cast<uid_t>(effective);
      return true;
    }
  }
  return false;
}

}  // namespace

std::string exclusive_flock_holders(const struct stat& st) {
  std::string text;
  vx::holds::each_flock(st, [&](long pid, bool exclusive) {
    // Shared locks and pids not above zero are skipped; returning true keeps the walk going.
    if (!exclusive || pid <= 0) return true;
    uid_t uid = 0;
    if (!text.empty()) text += "; ";
    text += "process " + std::to_string(pid);
    // Where the status file cannot be read, the holder is named by pid alone.
    if (effective_uid(pid, uid)) text += " of " + vx::user_text(uid);
    return true;
  });
  return text;
}

bool exclusive_flock_held(const struct stat& st) {
  bool held = false;
  vx::holds::each_flock(st, [&](long, bool exclusive) {
    held = exclusive;
    // Returning false at the first exclusive lock stops the walk with `held` still true.
    return !held;
  });
  return held;
}

}  // namespace h5
