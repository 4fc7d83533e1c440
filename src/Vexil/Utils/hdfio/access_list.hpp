#pragma once
// A file's access list (ACL), as the kernel keeps it in the extended
// attribute system.posix_acl_access: a little-endian u32 version (2), then
// entries of (u16 tag, u16 permission bits, u32 id), sorted by tag and id.
// Read, judged and carried over: a journal takes its data file's entries
// (recovery.cpp), a set-aside copy its journal's, a replaced file's new file
// the old one's (new_file.cpp).
//
// may_write() is the one judgement of "may this user write this file" that
// the journals' trust rule makes: the kernel's own, from a file's mode and
// list. Members says who is in which group; the edits below are what chmod,
// chgrp and setfacl do to a file's mode and list, so that a command can be
// judged before it is named to a user.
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
  // its file system keeps none: kept() false); false where it cannot be read
  // or is not a well-formed list (known tags, one owning-group entry).
  bool read(int fd);
  // Whether the file system of the file last read keeps access lists.
  bool kept() const { return kept_; }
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
  // The entry of `tag` (and `id`, for named entries) given `perm`, added
  // where there is none.
  void set(std::uint16_t tag, std::uint32_t id, int perm);
  // The mask set to what the owning group and the named entries let, as
  // setfacl -m sets it (none where nothing is named).
  void recompute_mask();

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
  bool kept_ = true;
};

// A file's mode and list together, as a command would change them: what
// `chmod`, `chgrp` and `setfacl` do, applied to a copy (no file changes).
struct Rights {
  struct stat st {};
  AccessList acl;  // empty: the mode alone
  // chmod with the permission bits `mode`: the group bits are the mask
  // where the list has one.
  void chmod(mode_t mode);
  // chmod g+w (or o+w: `who` 020 or 002).
  void add_write(mode_t who);
  // setfacl -m u:<id>:rw (kUser) or g:<id>:rw (kGroup); the mask recomputed.
  void name_writer(std::uint16_t tag, std::uint32_t id);
  // setfacl -b: the list goes, the mode keeps the owning group's bits.
  void drop_list();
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

// Who is in which group, as the user and group databases tell it (a user
// they do not know is in no group), each asked once. The user this process
// runs as is in the groups the kernel gave it.
class Members {
 public:
  bool operator()(std::uint32_t uid, std::uint32_t gid);
  // An asker `uid` in the groups these tell.
  Asker asker(std::uint32_t uid);

 private:
  std::vector<std::pair<std::pair<std::uint32_t, std::uint32_t>, bool>> known_;
};

// Whether user ids are seen here as they are (no user namespace maps them):
// only then is uid 0 a root that may write any file.
bool ids_as_they_are();

// Whether this process may do what root may to any file: it runs as root
// with the full range of user ids (not root of a user namespace only).
bool full_root();

// The id that unmapped owners and groups show as in a user namespace (the
// kernel's overflow ids): a file that shows it has an owner that cannot be
// told here.
bool overflow_uid(std::uint32_t uid);
bool overflow_gid(std::uint32_t gid);

}  // namespace h5
