/*
 * Reads, checks and writes the kernel's little-endian posix_acl_access attribute, keeping the raw
 * bytes and the decoded entries in step: every edit ends in encode() or a rebuild through of().
 * Rights applies chmod- and setfacl-like edits to a mode and list held in memory. may_access walks
 * a list's entries in tag order as the kernel judges access, with Members answering group
 * questions from the kernel or the user and group databases and caching each answer.
 * wider_than_file searches a small set of representative askers for one the journal lets write but
 * the file does not. journal_rights builds a journal's rights from its file's and falls back to
 * 0600 when that search finds anyone.
 */
#include "access_list.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <cerrno>
#include <fstream>
#include <string>

#include "support/ownership.hpp"

namespace h5 {

namespace {

constexpr char kName[] = "system.posix_acl_access";
constexpr std::uint32_t kVersion = 2;
// The header is the 4-byte version and each entry takes 8 bytes, so a three-entry list is 4 + 24 =
// 28 bytes.
constexpr std::size_t kHead = 4, kEntry = 8;

// Reads from the highest byte down, so the bytes {0x02, 0, 0, 0} give 2.
unsigned le(const unsigned char* p, int bytes) {
  unsigned v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// Appends the lowest byte first, the inverse of le().
void put_le(std::vector<unsigned char>& out, unsigned v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

}  // namespace

bool AccessList::read(int fd) {
  return read_with([fd](void* value, std::size_t size) { return ::fgetxattr(fd, kName, value, size); });
}

bool AccessList::read_path(const std::string& path) {
  return read_with([&path](void* value, std::size_t size) { return ::lgetxattr(path.c_str(), kName, value, size); });
}

// Clears all state first, so any false return leaves an empty list. Asks for the size with a null
// buffer, then reads; a read that fails with ERANGE means the attribute grew in between, and the
// pair is retried, up to 8 times. If every try fails, raw_ stays empty and the size check below
// returns false.
bool AccessList::read_with(const std::function<ssize_t(void*, std::size_t)>& get) {
  raw_.clear();
  entries_.clear();
  kept_ = true;
  for (int tries = 0; tries < 8; ++tries) {
    ssize_t n = get(nullptr, 0);
    // EOPNOTSUPP means the file system keeps no lists: kept() turns false and the read still
    // succeeds, with an empty list, as it does for ENODATA.
    if (n < 0 && errno == EOPNOTSUPP) kept_ = false;
    if (n < 0) return errno == ENODATA || errno == EOPNOTSUPP;
    if (n == 0) return false;  // an attribute that holds no list
    raw_.resize(static_cast<std::size_t>(n));
    n = get(raw_.data(), raw_.size());
    if (n > 0) {
      raw_.resize(static_cast<std::size_t>(n));
      break;
    }
    raw_.clear();
    if (n == 0 || errno != ERANGE) return false;  // ERANGE: it grew meanwhile
  }
  // Needs at least one whole entry, no trailing bytes and version 2: 28 bytes pass, since (28 - 4)
  // % 8 == 0, while 30 bytes fail.
  if (raw_.size() < kHead + kEntry || (raw_.size() - kHead) % kEntry != 0 || le(raw_.data(), 4) != kVersion) {
    raw_.clear();
    return false;
  }
  // Counts owning-group entries; an unknown tag sets the count to 2, and later entries only raise
  // it, so such a list can never reach the single owning group the check below requires.
  int owning_groups = 0;
  for (std::size_t at = kHead; at < raw_.size(); at += kEntry) {
    Entry e;
    e.tag = static_cast<std::uint16_t>(le(&raw_[at], 2));
    e.perm = static_cast<std::uint16_t>(le(&raw_[at + 2], 2));
    e.id = le(&raw_[at + 4], 4);
    switch (e.tag) {
      case kGroupObj:
        ++owning_groups;
        break;
      case kUserObj:
      case kUser:
      case kGroup:
      case kMask:
      case kOther:
        break;
      default:
        owning_groups = 2;  // not a list known here
    }
    entries_.push_back(e);
  }
  if (owning_groups != 1) {
    raw_.clear();
    entries_.clear();
    return false;
  }
  return true;
}

// Sorts by tag, then id, so entries come out in the kernel's order, which may_access relies on;
// then forces non-named ids to kNoId and permissions to three bits, and encodes so raw_ matches.
// Duplicates are kept.
AccessList AccessList::of(std::vector<Entry> entries) {
  AccessList list;
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.tag != b.tag ? a.tag < b.tag : a.id < b.id; });
  for (Entry& e : entries) {
    if (e.tag != kUser && e.tag != kGroup) e.id = kNoId;
    e.perm &= 7;
  }
  list.entries_ = std::move(entries);
  list.encode();
  return list;
}

// Mode 0754 gives an owner entry of 7, owning group 5 and others 4.
AccessList AccessList::of_mode(mode_t mode) {
  return of({{kUserObj, static_cast<std::uint16_t>((mode >> 6) & 7), kNoId},
             {kGroupObj, static_cast<std::uint16_t>((mode >> 3) & 7), kNoId},
             {kOther, static_cast<std::uint16_t>(mode & 7), kNoId}});
}

// An empty entry list gives empty bytes, which is what empty() tests, so entries_ and raw_ must
// never drift apart.
void AccessList::encode() {
  raw_.clear();
  if (entries_.empty()) return;
  put_le(raw_, kVersion, 4);
  for (const Entry& e : entries_) {
    put_le(raw_, e.tag, 2);
    put_le(raw_, e.perm, 2);
    put_le(raw_, e.id, 4);
  }
}

// With no mask the result is 7, which leaves any permission unchanged when ANDed with it.
int AccessList::mask() const {
  for (const Entry& e : entries_)
    if (e.tag == kMask) return e.perm & 7;
  return 7;
}

// Owning-group entry 7 under mask 5 gives 5.
int AccessList::group_obj() const {
  for (const Entry& e : entries_)
    if (e.tag == kGroupObj) return e.perm & mask();
  return -1;
}

bool AccessList::extended() const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [](const Entry& e) { return e.tag == kUser || e.tag == kGroup || e.tag == kMask; });
}

void AccessList::clear_group_obj() {
  for (Entry& e : entries_)
    if (e.tag == kGroupObj) e.perm = 0;
  encode();
}

// An existing entry is changed in place, which keeps the order sorted; a new one is appended and
// the whole list is rebuilt through of() so it lands in its sorted place.
void AccessList::set(std::uint16_t tag, std::uint32_t id, int perm) {
  if (tag != kUser && tag != kGroup) id = kNoId;
  for (Entry& e : entries_)
    if (e.tag == tag && e.id == id) {
      e.perm = static_cast<std::uint16_t>(perm & 7);
      encode();
      return;
    }
  std::vector<Entry> all = entries_;
  all.push_back({tag, static_cast<std::uint16_t>(perm & 7), id});
  *this = of(std::move(all));
}

// The new mask is the union of the named and owning-group bits: owning group 4 and user:1000 6
// give mask 6. Any old mask is dropped, and a new one is added only when something is named.
void AccessList::recompute_mask() {
  int union_of = 0;
  bool named = false;
  for (const Entry& e : entries_) {
    if (e.tag == kUser || e.tag == kGroup) named = true;
    if (e.tag == kUser || e.tag == kGroup || e.tag == kGroupObj) union_of |= e.perm;
  }
  std::vector<Entry> all;
  for (const Entry& e : entries_)
    if (e.tag != kMask) all.push_back(e);
  if (named) all.push_back({kMask, static_cast<std::uint16_t>(union_of & 7), kNoId});
  *this = of(std::move(all));
}

bool AccessList::give_to(int fd) const { return ::fsetxattr(fd, kName, raw_.data(), raw_.size(), 0) == 0; }

// No list left, or a file system that keeps none, both count as success.
bool AccessList::remove_from(int fd) {
  return ::fremovexattr(fd, kName) == 0 || errno == ENODATA || errno == EOPNOTSUPP;
}

// Keeps the file-type bits. With a list, the owner and other entries follow the mode, and the
// group bits go to the mask when the list is extended, else to the owning-group entry: chmod 0640
// on a masked list sets the mask to 4 and leaves the owning group's entry alone.
void Rights::chmod(mode_t mode) {
  st.st_mode = (st.st_mode & S_IFMT) | (mode & 07777);
  if (acl.empty()) return;
  const int group = static_cast<int>(mode >> 3) & 7;
  acl.set(AccessList::kUserObj, AccessList::kNoId, static_cast<int>(mode >> 6) & 7);
  acl.set(AccessList::kOther, AccessList::kNoId, static_cast<int>(mode) & 7);
  acl.set(acl.extended() ? AccessList::kMask : AccessList::kGroupObj, AccessList::kNoId, group);
}

// ORs `who` into the current permission bits and reapplies them through chmod, so a list follows
// too.
void Rights::add_write(mode_t who) { chmod((st.st_mode & 07777) | who); }

// With no list, one is made from the mode first. After the mask is recomputed, the mode's group
// bits are set to it, since with a list the group bits show the mask.
void Rights::name_writer(std::uint16_t tag, std::uint32_t id) {
  if (acl.empty()) acl = AccessList::of_mode(st.st_mode);
  acl.set(tag, id, 6);
  acl.recompute_mask();
  st.st_mode = (st.st_mode & ~static_cast<mode_t>(070)) | static_cast<mode_t>(acl.mask() << 3);
}

// The mode's group bits take the owning-group entry's own bits, unmasked, and the list becomes
// empty.
void Rights::drop_list() {
  if (acl.empty()) return;
  int group = 0;
  for (const AccessList::Entry& e : acl.entries())
    if (e.tag == AccessList::kGroupObj) group = e.perm;
  st.st_mode = (st.st_mode & ~static_cast<mode_t>(070)) | static_cast<mode_t>(group << 3);
  acl = AccessList();
}

// The cache is searched linearly by (uid, gid); both yes and no answers are stored, so each pair
// is worked out once.
bool Members::operator()(std::uint32_t uid, std::uint32_t gid) {
  for (const auto& [key, in] : known_)
    if (key.first == uid && key.second == gid) return in;
  bool in = false;
  // For the effective user: its effective gid or the kernel's supplementary groups. getgroups is
  // called once for the count and once to fill, and only the first n entries returned are
  // searched.
  if (uid == ::geteuid()) {
    int n = ::getgroups(0, nullptr);
    std::vector<gid_t> groups(static_cast<std::size_t>(std::max(n, 0)));
    n = ::getgroups(static_cast<int>(groups.size()), groups.data());
    in = gid == ::getegid() || (n > 0 && std::find(groups.begin(), groups.begin() + n, gid) != groups.begin() + n);
  } else {
    // For other users: the passwd record's primary group, else the group's member list searched by
    // login name. A user or group that cannot be found leaves the answer false.
    std::vector<char> buf, gbuf;
    struct passwd pw, *user = nullptr;
    struct group gr, *found = nullptr;
    if (vx::find_user(uid, pw, buf, user) == 0 && user) {
      in = user->pw_gid == gid;
      const std::string login = user->pw_name;
      if (!in && vx::find_group(gid, gr, gbuf, found) == 0 && found)
        for (char** m = found->gr_mem; m && *m && !in; ++m) in = login == *m;
    }
  }
  known_.push_back({{uid, gid}, in});
  return in;
}

// The asker keeps a pointer to this Members, so it must not outlive it.
Asker Members::asker(std::uint32_t uid) {
  return Asker{uid, [this, uid](std::uint32_t gid) { return (*this)(uid, gid); }};
}

namespace {

// The first number of the kernel's file `path`, or `otherwise`.
long number_in(const char* path, long otherwise) {
  // Reads one integer from the file; a missing or unreadable file gives `otherwise`.
  std::ifstream in(path);
  long n;
  return in >> n ? n : otherwise;
}

}  // namespace

// Worked out once per process. Only the first line of uid_map is read: "0 0 4294967295" means no
// mapping, and an unreadable file is taken the same way.
bool ids_as_they_are() {
  // Outside any user namespace, the map is the whole range, one to one.
  static const bool whole = [] {
    std::ifstream in("/proc/self/uid_map");
    long inside = -1, outside = -1, count = -1;
    if (!(in >> inside >> outside >> count)) return true;  // no namespaces in this kernel
    return inside == 0 && outside == 0 && count == 4294967295L;
  }();
  return whole;
}

bool full_root() { return ::geteuid() == 0 && ids_as_they_are(); }

// The overflow id, 65534 when the kernel file cannot be read, counts only inside a user namespace.
bool overflow_uid(std::uint32_t uid) {
  static const long id = number_in("/proc/sys/fs/overflowuid", 65534);
  return uid == static_cast<std::uint32_t>(id) && !ids_as_they_are();
}

bool overflow_gid(std::uint32_t gid) {
  static const long id = number_in("/proc/sys/fs/overflowgid", 65534);
  return gid == static_cast<std::uint32_t>(id) && !ids_as_they_are();
}

bool may_write(const struct stat& st, const AccessList& acl, const Asker& who) { return may_access(st, acl, who, 2); }

bool may_read(const struct stat& st, const AccessList& acl, const Asker& who) { return may_access(st, acl, who, 4); }

// `bit` is 2 for write and 4 for read. The checks follow the order of the sorted entries: owner
// (unmasked), a named user (masked), then the owning group and named groups, then others.
bool may_access(const struct stat& st, const AccessList& acl, const Asker& who, int bit) {
  if (who.uid == 0 && ids_as_they_are()) return true;  // root reads and writes any file it may open (not a namespace's root)
  // The kernel looks at a list only while the mode's group bits (its mask)
  // let something: with none, the mode alone decides.
  AccessList by_mode;
  // by_mode holds the list made from the mode, so the reference stays valid; a mode with group
  // bits 0 makes the list ignored.
  const AccessList& list = acl.empty() || (st.st_mode & 070) == 0 ? (by_mode = AccessList::of_mode(st.st_mode)) : acl;
  const int mask = list.mask();
  // An asker with no group function is in no group.
  auto in_group = [&](std::uint32_t gid) { return who.in_group && who.in_group(gid); };
  bool group_matched = false;
  for (const AccessList::Entry& e : list.entries()) {
    switch (e.tag) {
      case AccessList::kUserObj:
        if (who.uid != AccessList::kNoId && who.uid == st.st_uid) return (e.perm & bit) != 0;
        break;
      case AccessList::kUser:
        if (who.uid != AccessList::kNoId && who.uid == e.id) return (e.perm & mask & bit) != 0;
        break;
      case AccessList::kGroupObj:
        if (in_group(st.st_gid)) {
          group_matched = true;
          if (e.perm & mask & bit) return true;
        }
        break;
      case AccessList::kGroup:
        if (in_group(e.id)) {
          group_matched = true;
          if (e.perm & mask & bit) return true;
        }
        break;
      case AccessList::kOther:
        // Others decide only when no group matched; when some group matched and none let, the loop
        // ends and access is refused.
        if (!group_matched) return (e.perm & bit) != 0;
        break;
      default:
        break;
    }
  }
  return false;
}

// Shows only the permission bits as four octal digits, e.g. 0100664 gives "0664".
std::string mode_text(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// The owner may always write, since it can change the mode; without a readable list (`listed`
// false) nobody else but full root may.
bool file_may_write(const Rights& file, bool listed, const Asker& who) {
  if (who.uid != AccessList::kNoId && who.uid == file.st.st_uid) return true;
  if (who.uid == 0 && ids_as_they_are()) return true;
  return listed && may_write(file.st, file.acl, who);
}

Asker in_groups(std::uint32_t uid, std::vector<std::uint32_t> in) {
  return Asker{uid, [in = std::move(in)](std::uint32_t gid) { return std::find(in.begin(), in.end(), gid) != in.end(); }};
}

// Returns the first asker found. The owner is tried with database groups, then each other user
// named by either list, then anyone (kNoId), each in every candidate group set.
Wider wider_than_file(const Rights& journal, const Rights& file, bool file_listed, Members& members,
                      std::uint32_t viewer) {
  const struct stat& j = journal.st;
  const AccessList& jacl = journal.acl;
  Wider found;
  auto wider = [&](std::uint32_t uid, std::vector<std::uint32_t> in, bool by_databases) {
    found.found = true;
    found.uid = uid;
    found.groups = std::move(in);
    found.by_databases = by_databases;
    return found;
  };
  auto file_lets = [&](const Asker& who) { return file_may_write(file, file_listed, who); };
  // Candidate groups start with both owning groups and add every group named in either list.
  std::set<std::uint32_t> users, groups{j.st_gid, file.st.st_gid};
  for (const AccessList* list : {&jacl, &file.acl})
    for (const AccessList::Entry& e : list->entries()) {
      if (e.tag == AccessList::kUser) users.insert(e.id);
      if (e.tag == AccessList::kGroup) groups.insert(e.id);
    }
  // Its owner, in the groups the databases give (the kernel's, for the user
  // this process runs as, whose own journal it is).
  if (j.st_uid != viewer) {
    Asker owner = members.asker(j.st_uid);
    if (may_write(j, jacl, owner) && !file_lets(owner)) return wider(j.st_uid, {}, true);
  }
  // A user in two groups differs from one in either only where the second
  // matches an entry of the file's that does not let write (which takes
  // the user out of the file's others): one such group, and one the
  // journal's list names not at all, stand for all of them.
  const AccessList journal_entries = jacl.empty() ? AccessList::of_mode(j.st_mode) : jacl;
  std::vector<std::uint32_t> holding_back;
  for (std::uint32_t gid : groups) {
    // Skips a group whose members may write the file, or one that cannot matter because a
    // groupless user is already refused; what is left are groups whose membership alone takes
    // write away.
    if (file_lets(in_groups(AccessList::kNoId, {gid})) || !file_lets(in_groups(AccessList::kNoId, {}))) continue;
    bool in_journal = false;
    for (const AccessList::Entry& e : journal_entries.entries())
      in_journal = in_journal || (e.tag == AccessList::kGroup && e.id == gid) ||
                   (e.tag == AccessList::kGroupObj && gid == j.st_gid);
    // Keeps at most two such groups: the first met, and a second only if the journal's list does
    // not name it.
    if (holding_back.empty() || (!in_journal && holding_back.size() < 2)) holding_back.push_back(gid);
  }
  // Candidate sets: no group, each single group, and each group paired with a held-back group.
  std::vector<std::vector<std::uint32_t>> classes{{}};
  for (std::uint32_t gid : groups) {
    classes.push_back({gid});
    for (std::uint32_t other : holding_back)
      if (other != gid) classes.push_back({gid, other});
  }
  // Every other user the lists name, and anyone, in each of these: a
  // session may hold a group the databases do not list (newgrp, a group
  // left since it began).
  users.erase(j.st_uid);
  // The journal's owner was already tried; kNoId stands for anyone no entry names.
  users.insert(AccessList::kNoId);
  for (std::uint32_t uid : users)
    for (const auto& in : classes) {
      Asker who = in_groups(uid, in);
      if (may_write(j, jacl, who) && !file_lets(who)) return wider(uid, in, false);
    }
  return found;
}

namespace {

// The journal's list (journal_rights, with lists).
AccessList journal_list(const struct stat& data, const AccessList& file, std::uint32_t owner, std::uint32_t gid) {
  // When the journal's owner differs from the file's, the file's owner gets a named read-write
  // entry, and the journal's owner loses any named entry, since the owner entry covers it.
  const bool names_owner = owner != data.st_uid;
  bool has_mask = false;
  std::map<std::uint32_t, int> users, groups;
  int group_obj = 0, other = 0;
  for (const AccessList::Entry& e : file.entries()) {
    // Execute bits are dropped from every carried right.
    const int perm = e.perm & 6;
    switch (e.tag) {
      case AccessList::kUser:
        users[e.id] |= perm;
        break;
      case AccessList::kGroup:
        groups[e.id] |= perm;
        break;
      case AccessList::kGroupObj:
        group_obj = perm;
        break;
      case AccessList::kOther:
        other = perm;
        break;
      case AccessList::kMask:
        has_mask = true;
        break;
      default:
        break;
    }
  }
  if (names_owner) users[data.st_uid] = 6;
  users.erase(owner);
  // With another group, the owning group's right moves to a named entry for the file's group and
  // the journal's owning group gets none: a file owned by group 100 with owning-group right 6
  // gives g:100:6 and owning group 0.
  if (gid != data.st_gid) {
    groups[data.st_gid] |= group_obj;  // named even with no right: its members are not the journal's others
    group_obj = 0;
  }
  std::vector<AccessList::Entry> entries{{AccessList::kUserObj, 6, AccessList::kNoId},
                                         {AccessList::kGroupObj, static_cast<std::uint16_t>(group_obj), AccessList::kNoId},
                                         {AccessList::kOther, static_cast<std::uint16_t>(other), AccessList::kNoId}};
  int union_of = group_obj;
  for (const auto& [id, perm] : users) {
    entries.push_back({AccessList::kUser, static_cast<std::uint16_t>(perm), id});
    union_of |= perm;
  }
  for (const auto& [id, perm] : groups) {
    entries.push_back({AccessList::kGroup, static_cast<std::uint16_t>(perm), id});
    union_of |= perm;
  }
  // The file's mask, wherever it has one (even naming nobody): a later
  // change of the mask moves both alike. Else the mask setfacl would give.
  if (has_mask)
    entries.push_back({AccessList::kMask, static_cast<std::uint16_t>(file.mask() & 6), AccessList::kNoId});
  else if (!users.empty() || !groups.empty())
    entries.push_back({AccessList::kMask, static_cast<std::uint16_t>(union_of), AccessList::kNoId});
  return AccessList::of(std::move(entries));
}

// The mode a list gives a file: its owner's, its mask's (else its owning
// group's) and others' bits.
mode_t mode_of(const AccessList& list) {
  int user = 0, group = 0, other = 0;
  for (const AccessList::Entry& e : list.entries()) {
    if (e.tag == AccessList::kUserObj) user = e.perm;
    if (e.tag == AccessList::kGroupObj) group = e.perm;
    if (e.tag == AccessList::kOther) other = e.perm;
  }
  for (const AccessList::Entry& e : list.entries())
    if (e.tag == AccessList::kMask) group = e.perm;
  return static_cast<mode_t>(user << 6 | group << 3 | other);
}

}  // namespace

// The starting list is the file's, or the one its mode implies, so it is never empty.
Rights journal_rights(const Rights& file, std::uint32_t owner, std::uint32_t gid, bool lists, Members& members) {
  const AccessList entries = file.acl.empty() ? AccessList::of_mode(file.st.st_mode) : file.acl;
  Rights r;
  r.st.st_mode = S_IFREG | 0600;
  r.st.st_uid = owner;
  r.st.st_gid = gid;
  r.st.st_nlink = 1;
  const AccessList list = journal_list(file.st, entries, owner, gid);
  // A list is given only where the journal keeps lists and the built list says more than a mode
  // can; the mode then mirrors the list.
  if (lists && list.extended()) {
    r.acl = list;
    r.st.st_mode = S_IFREG | mode_of(list);
  } else {
    // The mode says it all: the group's bits only where its group is the
    // file's; where it is another, the file's group's members are the
    // journal's others, who get no more than they may do.
    const bool same_group = gid == file.st.st_gid;
    // Same group: group bits are the owning group's real right, and others keep the file's other
    // bits. Another group: group 0, and others also limited by the file's group right, e.g. file
    // 0664 gives 0604.
    const int group = same_group ? entries.group_obj() & 6 : 0;
    const int other = static_cast<int>(file.st.st_mode & 006) & (same_group ? 6 : entries.group_obj());
    r.st.st_mode = S_IFREG | 0600 | static_cast<mode_t>(group << 3) | static_cast<mode_t>(other);
  }
  // Never wider than the file: the trust rule's own question, of the
  // writer's own journal.
  if (wider_than_file(r, file, true, members, owner).found) {
    r.acl = AccessList();
    r.st.st_mode = S_IFREG | 0600;
  }
  return r;
}

}  // namespace h5
