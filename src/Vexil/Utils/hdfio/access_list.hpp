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
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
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
  // The same, of the file at `path` itself (a link is not followed): for a
  // file that cannot be opened.
  bool read_path(const std::string& path);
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
  bool read_with(const std::function<ssize_t(void*, std::size_t)>& get);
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

// An asker `uid` in the groups `in` and no other.
Asker in_groups(std::uint32_t uid, std::vector<std::uint32_t> in);

// Whether `who` may write the file `st` whose access list is `acl` (empty:
// its mode alone, as where the mode's group bits are 0, since the kernel
// then reads no list), as the kernel judges it: root may; the owner by the
// owner's bits; a user the list names by that entry, masked; then the group
// class, the owning group and the named groups the user is in: one that
// lets write (masked) lets, and where some match but none lets, the user
// may not; others only for a user in no class.
bool may_write(const struct stat& st, const AccessList& acl, const Asker& who);
// The same judgement of reading, and of the permission bit `bit` (2 write,
// 4 read).
bool may_read(const struct stat& st, const AccessList& acl, const Asker& who);
bool may_access(const struct stat& st, const AccessList& acl, const Asker& who, int bit);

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

// Who may write one file but not another (the trust rule's question of a
// journal and its data file), as found: `found` false where nobody may. The
// user `uid` (kNoId: anyone) in the groups `groups` (none: in no group, or,
// with `by_databases`, in the groups the databases give the user).
struct Wider {
  bool found = false;
  std::uint32_t uid = AccessList::kNoId;
  std::vector<std::uint32_t> groups;
  bool by_databases = false;
};

// Whether `who` may write the data file `file` (`listed`: its list could be
// read): its owner, who may change its mode whatever it is, root, and whom
// the kernel lets write it.
bool file_may_write(const Rights& file, bool listed, const Asker& who);

// Who may write `journal` but not `file`, each judged as the kernel judges
// them: the journal's owner (but where it is `viewer`, whose own journal it
// is) in the groups the databases give, every other user either list names
// and anyone else in no group, in one or in two of the groups that own the
// two files or that either list names. A list that cannot be seen (a file
// system that keeps none, or a network file system's client that shows
// none) is no list: the mode says it all. This is the one answer to "whom
// may a journal let write": the trust rule asks it of a journal met, and a
// writer of what it gives its own (journal_rights).
Wider wider_than_file(const Rights& journal, const Rights& file, bool file_listed, Members& members,
                      std::uint32_t viewer);

// The rights a writer gives the journal of the data file `file` (its mode,
// and its list where one is seen), the journal's owner being `owner` and its
// group `gid`: with `lists` (the journal's file system keeps lists), the
// file's entries with the file's mask kept beside them (so that a freeze and
// a thaw of the mask, chmod g-w and g+w or setfacl -m m::, move both alike),
// the owning group's right carried by a named entry where the journal's
// group is another (whose members then get none), and the file's owner named
// with read and write where it is not the journal's; without, the file's
// mode, the group's bits only where the group is the file's. Whatever it
// gives lets nobody write whom wider_than_file finds: where it would, the
// journal is its owner's alone (0600).
Rights journal_rights(const Rights& file, std::uint32_t owner, std::uint32_t gid, bool lists, Members& members);

// The mode, as lines show it ("0664").
std::string mode_text(mode_t mode);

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
