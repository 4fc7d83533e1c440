// The trust rule of journals: whether a journal met beside a data file may
// be applied or read through, and if not, why (for the line that says so,
// and for the ways out, which are judged by this same rule).
#include <grp.h>
#include <pwd.h>

#include <algorithm>

#include "recovery_judge.hpp"
#include "support/ownership.hpp"

namespace h5::recovery {

namespace {

// A journal list with more entries than this is no writer's (a writer
// gives a journal the file's entries, its owner and its group besides),
// and each entry costs the judgement below.
constexpr std::size_t kMostEntries = 256, kAboveTheFiles = 32;

std::string who_text(const Distrust& d) {
  std::string groups;
  for (std::size_t i = 0; i < d.groups.size(); ++i) groups += (i ? " and " : "") + group_name(d.groups[i]);
  if (d.uid != AccessList::kNoId)
    return vx::user_text(d.uid) + (d.groups.empty() || d.by_databases ? "" : " (in group " + groups + ")");
  if (d.groups.empty()) return "others";
  return (d.groups.size() == 1 ? "members of group " : "members of groups ") + groups;
}

}  // namespace

std::string login_of(std::uint32_t uid) {
  std::vector<char> buf;
  struct passwd pw, *found = nullptr;
  if (vx::find_user(uid, pw, buf, found) == 0 && found && found->pw_name) return found->pw_name;
  return std::to_string(uid);
}

std::string group_name(std::uint32_t gid) {
  std::vector<char> buf;
  struct group gr, *found = nullptr;
  if (vx::find_group(gid, gr, buf, found) == 0 && found && found->gr_name) return found->gr_name;
  return std::to_string(gid);
}

Distrust distrust(const Sides& s, Members& members, std::uint32_t viewer) {
  Distrust d;
  const struct stat& j = s.journal.st;
  auto untrusted = [&](Distrust::Kind kind, std::string why) {
    d.kind = kind;
    d.why = std::move(why);
    return d;
  };
  if (!S_ISREG(j.st_mode)) return untrusted(Distrust::not_regular, "it is not a regular file");
  if (j.st_nlink != 1) return untrusted(Distrust::links, "it has other names (hard links)");
  if (overflow_uid(j.st_uid) || overflow_gid(j.st_gid))
    return untrusted(Distrust::foreign_id, "its owner or group is not known inside this user namespace");
  if (!s.journal_listed) return untrusted(Distrust::list_unreadable, "its access list cannot be read");
  if (s.journal.acl.entries().size() > std::max(kMostEntries, s.file.acl.entries().size() + kAboveTheFiles))
    return untrusted(Distrust::too_many, "its access list names more users and groups than any writer gives it");
  // Everyone who may write it may write the file too (where no list can be
  // seen, by the modes: wider_than_file).
  const Wider w = wider_than_file(s.journal, s.file, s.file_listed, members, viewer);
  if (!w.found) return d;
  d.uid = w.uid;
  d.groups = w.groups;
  d.by_databases = w.by_databases;
  return untrusted(Distrust::wider, d.uid == j.st_uid && d.by_databases
                                        ? "it belongs to " + vx::user_text(d.uid) + ", who may not write the file"
                                        : who_text(d) + " may write it (mode " + mode_text(j.st_mode) +
                                              (s.journal.acl.extended() ? ", and its access list" : "") +
                                              "), but not the file");
}

}  // namespace h5::recovery
