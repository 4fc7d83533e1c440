#pragma once
// A file's access list (ACL), as the kernel keeps it in the extended
// attribute system.posix_acl_access: a little-endian u32 version (2), then
// entries of (u16 tag, u16 permission bits, u32 id), sorted by tag and id.
// Read, judged and carried over whole: a journal takes its data file's
// (recovery.cpp), a replaced file's new file the old one's (new_file.cpp).
//
// may_write() is the one judgement of "may this user write this file" that
// the journals' trust rule makes: the kernel's own, from a file's mode and
// list.
//
// Plain C++ (no Python).
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <vector>

namespace h5 {

class AccessList {
 public:
  enum Tag : std::uint16_t { kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kGroup = 0x08, kMask = 0x10, kOther = 0x20 };
  struct Entry {
    std::uint16_t tag = 0, perm = 0;
    std::uint32_t id = 0;
  };
  static constexpr std::uint32_t kNoId = 0xFFFFFFFFu;

  // The list of the open file `fd`: true, and empty() where it has none (or
  // its file system keeps none); false where it cannot be read or is not a
  // well-formed list (known tags, one owning-group entry).
  bool read(int fd);
  // The list made of `entries` (any order; sorted as the kernel wants).
  static AccessList of(std::vector<Entry> entries);
  // The list a file of mode `mode` and no list behaves as: owner, owning
  // group and others, with no mask.
  static AccessList of_mode(mode_t mode);

  bool empty() const { return raw_.empty(); }
  const std::vector<Entry>& entries() const { return entries_; }
  // The mask's bits, or 7 where the list has none.
  int mask() const;
  // What the owning group may really do: its entry's bits, masked; -1 where
  // the list is empty.
  int group_obj() const;
  // Whether the list holds more than a mode can say (named entries or a mask).
  bool extended() const;
  // Takes every permission of the owning group away.
  void clear_group_obj();

  // Whether two lists are the same, byte for byte.
  bool operator==(const AccessList& o) const { return raw_ == o.raw_; }
  // Gives the list to the open file `fd`. False with errno.
  bool give_to(int fd) const;
  // Takes the list of the open file `fd` away: true where it has none left.
  static bool remove_from(int fd);

 private:
  void encode();
  std::vector<unsigned char> raw_;
  std::vector<Entry> entries_;
};

// Who asks for access: a user and the groups they are in. `uid` kNoId is a
// user that no entry names and that owns nothing.
struct Asker {
  std::uint32_t uid = AccessList::kNoId;
  std::function<bool(std::uint32_t gid)> in_group;
};

// Whether `who` may write the file `st` whose access list is `acl` (empty:
// its mode alone, as where the mode's group bits are 0, since the kernel
// then reads no list), as the kernel judges it: root may; the owner by the
// owner's bits; a user the list names by that entry, masked; then the group
// class, the owning group and the named groups the user is in: one that
// lets write (masked) lets, and where some match but none lets, the user
// may not; others only for a user in no class.
bool may_write(const struct stat& st, const AccessList& acl, const Asker& who);

}  // namespace h5
