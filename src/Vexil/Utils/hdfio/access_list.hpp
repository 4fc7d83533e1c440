#pragma once
// A file's access list (ACL), as the kernel keeps it in the extended
// attribute system.posix_acl_access: a little-endian u32 version (2), then
// entries of (u16 tag, u16 permission bits, u32 id). Read, judged and
// carried over whole: a journal takes its data file's (recovery.cpp), a
// replaced file's new file the old one's (new_file.cpp).
//
// Plain C++ (no Python).
#include <cstdint>
#include <vector>

namespace h5 {

class AccessList {
 public:
  enum Tag : std::uint16_t { kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kGroup = 0x08, kMask = 0x10, kOther = 0x20 };
  struct Entry {
    std::uint16_t tag = 0, perm = 0;
    std::uint32_t id = 0;
  };

  // The list of the open file `fd`: true, and empty() where it has none (or
  // its file system keeps none); false where it cannot be read or is not a
  // well-formed list (known tags, one owning-group entry).
  bool read(int fd);
  bool empty() const { return raw_.empty(); }
  const std::vector<Entry>& entries() const { return entries_; }

  // Whether the entry of `tag` (and `id`, for a named user or group) lets
  // write, the mask applied: -1 where the list has no such entry.
  int writes(std::uint16_t tag, std::uint32_t id = 0) const;
  // The owning group's permission bits (rwx), -1 where the list is empty.
  int group_obj() const;
  // Takes every permission of the owning group away.
  void clear_group_obj();

  // Whether two lists are the same, byte for byte.
  bool operator==(const AccessList& o) const { return raw_ == o.raw_; }
  // Gives the list to the open file `fd`. False with errno.
  bool give_to(int fd) const;
  // Takes the list of the open file `fd` away: true where it has none left.
  static bool remove_from(int fd);

 private:
  std::vector<unsigned char> raw_;
  std::vector<Entry> entries_;
};

}  // namespace h5
