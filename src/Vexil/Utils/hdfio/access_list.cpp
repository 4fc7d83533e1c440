#include "access_list.hpp"

#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>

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
  for (int tries = 0; tries < 8; ++tries) {
    ssize_t n = ::fgetxattr(fd, kName, nullptr, 0);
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

bool AccessList::give_to(int fd) const { return ::fsetxattr(fd, kName, raw_.data(), raw_.size(), 0) == 0; }

bool AccessList::remove_from(int fd) {
  return ::fremovexattr(fd, kName) == 0 || errno == ENODATA || errno == EOPNOTSUPP;
}

bool may_write(const struct stat& st, const AccessList& acl, const Asker& who) {
  if (who.uid == 0) return true;  // root writes any file it may open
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
