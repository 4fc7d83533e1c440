#include "access_list.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <string>

#include "support/ownership.hpp"

namespace h5 {

namespace {

constexpr char kName[] = "system.posix_acl_access";
constexpr std::uint32_t kVersion = 2;
constexpr std::size_t kHead = 4, kEntry = 8;

unsigned le(const unsigned char* p, int bytes) {
  unsigned v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

void put_le(std::vector<unsigned char>& out, unsigned v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

}  // namespace

bool AccessList::read(int fd) {
  raw_.clear();
  entries_.clear();
  kept_ = true;
  for (int tries = 0; tries < 8; ++tries) {
    ssize_t n = ::fgetxattr(fd, kName, nullptr, 0);
    if (n < 0 && errno == EOPNOTSUPP) kept_ = false;
    if (n < 0) return errno == ENODATA || errno == EOPNOTSUPP;
    if (n == 0) return false;  // an attribute that holds no list
    raw_.resize(static_cast<std::size_t>(n));
    n = ::fgetxattr(fd, kName, raw_.data(), raw_.size());
    if (n > 0) {
      raw_.resize(static_cast<std::size_t>(n));
      break;
    }
    raw_.clear();
    if (n == 0 || errno != ERANGE) return false;  // ERANGE: it grew meanwhile
  }
  if (raw_.size() < kHead + kEntry || (raw_.size() - kHead) % kEntry != 0 || le(raw_.data(), 4) != kVersion) {
    raw_.clear();
    return false;
  }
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

AccessList AccessList::of_mode(mode_t mode) {
  return of({{kUserObj, static_cast<std::uint16_t>((mode >> 6) & 7), kNoId},
             {kGroupObj, static_cast<std::uint16_t>((mode >> 3) & 7), kNoId},
             {kOther, static_cast<std::uint16_t>(mode & 7), kNoId}});
}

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

int AccessList::mask() const {
  for (const Entry& e : entries_)
    if (e.tag == kMask) return e.perm & 7;
  return 7;
}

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

bool AccessList::remove_from(int fd) {
  return ::fremovexattr(fd, kName) == 0 || errno == ENODATA || errno == EOPNOTSUPP;
}

void Rights::chmod(mode_t mode) {
  st.st_mode = (st.st_mode & S_IFMT) | (mode & 07777);
  if (acl.empty()) return;
  const int group = static_cast<int>(mode >> 3) & 7;
  acl.set(AccessList::kUserObj, AccessList::kNoId, static_cast<int>(mode >> 6) & 7);
  acl.set(AccessList::kOther, AccessList::kNoId, static_cast<int>(mode) & 7);
  acl.set(acl.extended() ? AccessList::kMask : AccessList::kGroupObj, AccessList::kNoId, group);
}

void Rights::add_write(mode_t who) { chmod((st.st_mode & 07777) | who); }

void Rights::name_writer(std::uint16_t tag, std::uint32_t id) {
  if (acl.empty()) acl = AccessList::of_mode(st.st_mode);
  acl.set(tag, id, 6);
  acl.recompute_mask();
  st.st_mode = (st.st_mode & ~static_cast<mode_t>(070)) | static_cast<mode_t>(acl.mask() << 3);
}

void Rights::drop_list() {
  if (acl.empty()) return;
  int group = 0;
  for (const AccessList::Entry& e : acl.entries())
    if (e.tag == AccessList::kGroupObj) group = e.perm;
  st.st_mode = (st.st_mode & ~static_cast<mode_t>(070)) | static_cast<mode_t>(group << 3);
  acl = AccessList();
}

bool Members::operator()(std::uint32_t uid, std::uint32_t gid) {
  for (const auto& [key, in] : known_)
    if (key.first == uid && key.second == gid) return in;
  bool in = false;
  if (uid == ::geteuid()) {
    int n = ::getgroups(0, nullptr);
    std::vector<gid_t> groups(static_cast<std::size_t>(std::max(n, 0)));
    n = ::getgroups(static_cast<int>(groups.size()), groups.data());
    in = gid == ::getegid() || (n > 0 && std::find(groups.begin(), groups.begin() + n, gid) != groups.begin() + n);
  } else {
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

Asker Members::asker(std::uint32_t uid) {
  return Asker{uid, [this, uid](std::uint32_t gid) { return (*this)(uid, gid); }};
}

namespace {

// The first number of the kernel's file `path`, or `otherwise`.
long number_in(const char* path, long otherwise) {
  std::ifstream in(path);
  long n;
  return in >> n ? n : otherwise;
}

}  // namespace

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

bool overflow_uid(std::uint32_t uid) {
  static const long id = number_in("/proc/sys/fs/overflowuid", 65534);
  return uid == static_cast<std::uint32_t>(id) && !ids_as_they_are();
}

bool overflow_gid(std::uint32_t gid) {
  static const long id = number_in("/proc/sys/fs/overflowgid", 65534);
  return gid == static_cast<std::uint32_t>(id) && !ids_as_they_are();
}

bool may_write(const struct stat& st, const AccessList& acl, const Asker& who) {
  if (who.uid == 0 && ids_as_they_are()) return true;  // root writes any file it may open (not a namespace's root)
  // The kernel looks at a list only while the mode's group bits (its mask)
  // let something: with none, the mode alone decides.
  AccessList by_mode;
  const AccessList& list = acl.empty() || (st.st_mode & 070) == 0 ? (by_mode = AccessList::of_mode(st.st_mode)) : acl;
  const int mask = list.mask();
  auto in_group = [&](std::uint32_t gid) { return who.in_group && who.in_group(gid); };
  bool group_matched = false;
  for (const AccessList::Entry& e : list.entries()) {
    switch (e.tag) {
      case AccessList::kUserObj:
        if (who.uid != AccessList::kNoId && who.uid == st.st_uid) return (e.perm & 2) != 0;
        break;
      case AccessList::kUser:
        if (who.uid != AccessList::kNoId && who.uid == e.id) return (e.perm & mask & 2) != 0;
        break;
      case AccessList::kGroupObj:
        if (in_group(st.st_gid)) {
          group_matched = true;
          if (e.perm & mask & 2) return true;
        }
        break;
      case AccessList::kGroup:
        if (in_group(e.id)) {
          group_matched = true;
          if (e.perm & mask & 2) return true;
        }
        break;
      case AccessList::kOther:
        if (!group_matched) return (e.perm & 2) != 0;
        break;
      default:
        break;
    }
  }
  return false;
}

}  // namespace h5
