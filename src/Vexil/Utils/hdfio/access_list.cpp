#include "access_list.hpp"

#include <sys/xattr.h>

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

int AccessList::writes(std::uint16_t tag, std::uint32_t id) const {
  int mask = 2, found = -1;
  for (const Entry& e : entries_) {
    if (e.tag == kMask) mask = e.perm & 2;
    if (e.tag == tag && (tag != kUser && tag != kGroup ? true : e.id == id)) found = e.perm & 2;
  }
  return found < 0 ? -1 : (found & mask) != 0;
}

int AccessList::group_obj() const {
  for (const Entry& e : entries_)
    if (e.tag == kGroupObj) return e.perm & 7;
  return -1;
}

void AccessList::clear_group_obj() {
  for (std::size_t i = 0; i < entries_.size(); ++i)
    if (entries_[i].tag == kGroupObj) {
      entries_[i].perm = 0;
      raw_[kHead + i * kEntry + 2] = raw_[kHead + i * kEntry + 3] = 0;
    }
}

bool AccessList::give_to(int fd) const { return ::fsetxattr(fd, kName, raw_.data(), raw_.size(), 0) == 0; }

bool AccessList::remove_from(int fd) {
  return ::fremovexattr(fd, kName) == 0 || errno == ENODATA || errno == EOPNOTSUPP;
}

}  // namespace h5
