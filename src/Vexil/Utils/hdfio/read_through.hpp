#pragma once
// What a reader of a data file whose write was killed, and that it may not
// roll back, reads through the journal; and how it takes the writers' locks
// where it may roll the file back itself.
//
// Plain C++ (no Python).
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "journal.hpp"

namespace h5::recovery {

// What a reader reads of a file whose write was killed and that it may not
// roll back: the old bytes over what the file holds now, and its old length.
struct ReadThrough {
  std::vector<journal::Saved> before;
  bool active = false;
  std::uint64_t old_len = 0;
};

// Takes the writers' locks of the data file open for writing as `rw`
// (`now`): true where they are held.
using TakeLocks = std::function<bool(int rw, const struct stat& now)>;

}  // namespace h5::recovery
