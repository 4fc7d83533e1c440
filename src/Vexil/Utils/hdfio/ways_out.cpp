// The trust rule of journals (distrust) and what a user is told beside a
// journal that is not applied (ways_out, ways_to_use): every way named is a
// command judged first on a copy of the two files' rights (access_list.hpp
// Rights), named only to whoever may run it, and kept only where, once run,
// the journal is trusted (or usable) at the next open.
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>

#include "recovery_judge.hpp"
#include "support/ownership.hpp"

namespace h5::recovery {

namespace {

// A journal list with more entries than this is no writer's (a writer
// gives a journal the file's entries, its owner and its group besides),
// and each entry costs the judgement below.
constexpr std::size_t kMostEntries = 256, kAboveTheFiles = 32;

std::string mode_text(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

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

// Whether `who` may write the data file: its owner, who may change its mode
// whatever it is, root, and whom the kernel lets write it.
bool file_may_write(const Sides& s, const Asker& who) {
  if (who.uid == s.file.st.st_uid) return true;
  if (who.uid == 0 && ids_as_they_are()) return true;
  return s.file_listed && may_write(s.file.st, s.file.acl, who);
}

Asker in_groups(std::uint32_t uid, const std::vector<std::uint32_t>& in) {
  return Asker{uid, [in](std::uint32_t gid) { return std::find(in.begin(), in.end(), gid) != in.end(); }};
}

std::string who_text(const Distrust& d) {
  std::string groups;
  for (std::size_t i = 0; i < d.groups.size(); ++i) groups += (i ? " and " : "") + group_name(d.groups[i]);
  if (d.uid != AccessList::kNoId)
    return vx::user_text(d.uid) + (d.groups.empty() || d.by_databases ? "" : " (in group " + groups + ")");
  if (d.groups.empty()) return "others";
  return (d.groups.size() == 1 ? "members of group " : "members of groups ") + groups;
}

}  // namespace

std::string shell_quoted(const std::string& path) {
  std::string out = "'";
  for (char c : path) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

Distrust distrust(const Sides& s, Members& members, std::uint32_t viewer) {
  Distrust d;
  const struct stat& j = s.journal.st;
  const AccessList& jacl = s.journal.acl;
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
  // A network file system that shows no list may keep one that the server
  // applies: only a journal of the user's own or of the file's owner that
  // its mode keeps to its owner is trusted there.
  if (s.journal_list_hidden && ((j.st_mode & 077) != 0 || (j.st_uid != viewer && j.st_uid != s.file.st.st_uid)))
    return untrusted(Distrust::list_hidden,
                     "its file system shows no access list, so whom it lets write it cannot be told (mode " +
                         mode_text(j.st_mode) + ")");
  if (jacl.entries().size() > std::max(kMostEntries, s.file.acl.entries().size() + kAboveTheFiles))
    return untrusted(Distrust::too_many, "its access list names more users and groups than any writer gives it");
  std::set<std::uint32_t> users, groups{j.st_gid, s.file.st.st_gid};
  for (const AccessList* list : {&jacl, &s.file.acl})
    for (const AccessList::Entry& e : list->entries()) {
      if (e.tag == AccessList::kUser) users.insert(e.id);
      if (e.tag == AccessList::kGroup) groups.insert(e.id);
    }
  auto wider = [&](std::uint32_t uid, std::vector<std::uint32_t> in, bool by_databases) {
    d.uid = uid;
    d.groups = std::move(in);
    d.by_databases = by_databases;
    std::string why = d.uid == j.st_uid && by_databases
                          ? "it belongs to " + vx::user_text(uid) + ", who may not write the file"
                          : who_text(d) + " may write it (mode " + mode_text(j.st_mode) +
                                (jacl.extended() ? ", and its access list" : "") + "), but not the file";
    return untrusted(Distrust::wider, why);
  };
  // Its owner, in the groups the databases give (the kernel's, for the user
  // this process runs as, whose own journal it is).
  if (j.st_uid != viewer) {
    Asker owner = members.asker(j.st_uid);
    if (may_write(j, jacl, owner) && !file_may_write(s, owner)) return wider(j.st_uid, {}, true);
  }
  // A user in two groups differs from one in either only where the second
  // matches an entry of the file's that does not let write (which takes
  // the user out of the file's others): one such group, and one the
  // journal's list names not at all, stand for all of them.
  const AccessList journal_entries = jacl.empty() ? AccessList::of_mode(j.st_mode) : jacl;
  std::vector<std::uint32_t> holding_back;
  for (std::uint32_t gid : groups) {
    if (file_may_write(s, in_groups(AccessList::kNoId, {gid})) || !file_may_write(s, in_groups(AccessList::kNoId, {})))
      continue;
    bool in_journal = false;
    for (const AccessList::Entry& e : journal_entries.entries())
      in_journal = in_journal || (e.tag == AccessList::kGroup && e.id == gid) ||
                   (e.tag == AccessList::kGroupObj && gid == j.st_gid);
    if (holding_back.empty() || (!in_journal && holding_back.size() < 2)) holding_back.push_back(gid);
  }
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
  users.insert(AccessList::kNoId);
  for (std::uint32_t uid : users)
    for (const auto& in : classes) {
      Asker who = in_groups(uid, in);
      if (may_write(j, jacl, who) && !file_may_write(s, who)) return wider(uid, in, false);
    }
  return d;
}

namespace {

// Whether `uid` may open the file for writing as it stands in `s` (the
// kernel's judgement: its owner by the owner's bits): whoever opens the file
// once a way is taken rolls it back only where they may write it.
bool may_open_for_writing(const Sides& s, std::uint32_t uid, Members& members) {
  if (uid == 0 && ids_as_they_are()) return true;
  return s.file_listed && may_write(s.file.st, s.file.acl, members.asker(uid));
}

// The way's last step where `actor`, who opens the file once it is taken,
// may not write it: its owner gives themselves the write bit (chmod u+w);
// anyone else has no way. Whether `actor` may then write it.
bool let_actor_open(Sides& after, std::uint32_t actor, Members& members, std::vector<std::string>& commands) {
  if (may_open_for_writing(after, actor, members)) return true;
  if (actor != after.file.st.st_uid) return false;
  after.file.add_write(0200);
  commands.push_back("chmod u+w " + shell_quoted(after.file_path));
  return may_open_for_writing(after, actor, members);
}

// One way out: what `actor` runs (root: 0), and how it is named.
struct Way {
  std::uint32_t actor;
  std::string role;  // "the file's owner", … (for whom the reader asks)
  std::vector<std::string> commands;
};

// The journal given no more rights than its owner's: by its owner or root,
// and by root given to the file's owner first where its owner may not
// write the file. Named where the journal is trusted then.
void narrow_journal(const Sides& s, const Distrust& d, Members& members, std::vector<Way>& ways) {
  const std::string q = shell_quoted(s.journal_path);
  Sides after = s;
  std::vector<std::string> commands;
  if (d.kind == Distrust::too_many) {
    after.journal.drop_list();
    commands.push_back("setfacl -b " + q);
  }
  after.journal.chmod(0600);
  commands.push_back("chmod 600 " + q);
  if (d.kind == Distrust::links) {
    // A copy under the journal's name: one name, the copier's.
    after.journal.st.st_nlink = 1;
    const std::string copy = shell_quoted(s.journal_path + ".copy");
    commands.insert(commands.begin(), {"cp -p " + q + " " + copy, "mv -f " + copy + " " + q});
  }
  const std::uint32_t owner = s.journal.st.st_uid;
  if (distrust(after, members, owner).kind == Distrust::none) {
    // Its owner takes it only where they may then roll the file back.
    std::vector<std::string> theirs = commands;
    Sides opened = after;
    if (let_actor_open(opened, owner, members, theirs)) ways.push_back({owner, "the journal's owner", theirs});
  }
  if (owner == 0) return;
  // Root, who opens it next, trusts it only where its owner may write the
  // file: else root gives it to the file's owner first.
  if (distrust(after, members, 0).kind != Distrust::none) {
    after.journal.st.st_uid = s.file.st.st_uid;
    if (d.kind == Distrust::links || distrust(after, members, 0).kind != Distrust::none) return;
    commands.insert(commands.begin(), "chown " + login_of(s.file.st.st_uid) + " " + q);
  }
  ways.push_back({0, "", commands});
}

// The file given back the rights that let each who may write the journal
// write the file (the group's write, its old group, a named entry), by its
// owner or root. Named where the journal is trusted then.
void widen_file(const Sides& s, const Distrust& first, Members& members, std::uint32_t actor, std::vector<Way>& ways) {
  const std::string q = shell_quoted(s.file_path);
  Sides now = s;
  Distrust d = first;
  std::vector<std::string> commands;
  for (int step = 0; step < 32 && d.kind == Distrust::wider; ++step) {
    Asker who = d.by_databases ? members.asker(d.uid) : in_groups(d.uid, d.groups);
    // Each candidate, in the order a narrowing is most likely undone.
    std::vector<std::pair<std::string, std::function<void(Rights&)>>> candidates;
    candidates.push_back({"chmod g+w " + q, [](Rights& r) { r.add_write(020); }});
    if (s.journal.st.st_gid != now.file.st.st_gid &&
        (actor == 0 || members(s.file.st.st_uid, s.journal.st.st_gid))) {
      const gid_t gid = s.journal.st.st_gid;
      candidates.push_back({"chgrp " + group_name(gid) + " " + q, [gid](Rights& r) { r.st.st_gid = gid; }});
    }
    if (s.file.acl.kept()) {
      if (d.uid != AccessList::kNoId) {
        const std::uint32_t uid = d.uid;
        candidates.push_back({"setfacl -m u:" + login_of(uid) + ":rw " + q,
                              [uid](Rights& r) { r.name_writer(AccessList::kUser, uid); }});
      }
      for (std::uint32_t gid : d.groups)
        candidates.push_back({"setfacl -m g:" + group_name(gid) + ":rw " + q,
                              [gid](Rights& r) { r.name_writer(AccessList::kGroup, gid); }});
    }
    bool taken = false;
    for (auto& [command, apply] : candidates) {
      Sides tried = now;
      apply(tried.file);
      if (!file_may_write(tried, who)) continue;
      now = tried;
      commands.push_back(command);
      taken = true;
      break;
    }
    if (!taken) return;
    d = distrust(now, members, actor);
  }
  if (d.kind != Distrust::none || commands.empty() || !let_actor_open(now, actor, members, commands)) return;
  ways.push_back({actor, actor == 0 ? "" : "the file's owner", commands});
}

std::string joined(const std::vector<std::string>& commands) {
  std::string line;
  for (const std::string& c : commands) line += (line.empty() ? "" : " && ") + c;
  return line;
}

// The ways, the reader's own first, then whom to ask; root's named to
// others only where nobody else can.
std::string told(std::vector<Way> ways) {
  const uid_t me = ::geteuid();
  std::vector<std::string> mine, asks, roots;
  std::set<std::string> seen;
  for (const Way& w : ways) {
    const std::string line = joined(w.commands);
    if (w.actor == me) {
      if (seen.insert("run: " + line).second) mine.push_back("run: " + line + ", then open the file once");
    } else if (me == 0) {
      continue;  // root runs its own ways
    } else if (w.actor == 0) {
      roots.push_back("ask an administrator to run as root: " + line + ", then open the file once");
    } else {
      const std::string who = login_of(w.actor) + ", " + w.role + ",";
      if (seen.insert(who + line).second) asks.push_back("ask " + who + " to run: " + line + ", then open the file once");
    }
  }
  if (mine.empty() && asks.empty() && !roots.empty()) asks.push_back(roots.front());
  std::string text;
  for (const auto* part : {&mine, &asks})
    for (const std::string& way : *part) text += (text.empty() ? "" : "; or ") + way;
  return text;
}

// `command` run on the journal's entry of its folder (removed, or renamed
// aside): by the reader where the folder lets them, else by whom to ask.
void in_folder(const Sides& s, Members& members, std::vector<Way>& ways, const std::string& command) {
  auto may_remove = [&](std::uint32_t uid) {
    AccessList none;
    if (!may_write(s.folder, none, members.asker(uid))) return false;
    return !(s.folder.st_mode & S_ISVTX) || uid == 0 || uid == s.folder.st_uid || uid == s.journal.st.st_uid;
  };
  for (std::uint32_t uid : {static_cast<std::uint32_t>(::geteuid()), static_cast<std::uint32_t>(s.journal.st.st_uid),
                            static_cast<std::uint32_t>(s.folder.st_uid)})
    if (may_remove(uid)) {
      ways.push_back({uid, uid == s.journal.st.st_uid ? "the journal's owner" : "the folder's owner", {command}});
      return;
    }
  ways.push_back({0, "", {command}});
}

}  // namespace

std::string ways_out(const Sides& s, const Distrust& d, bool holds_write, Members& members) {
  std::vector<Way> ways;
  switch (d.kind) {
    case Distrust::none:
    case Distrust::not_regular:
    case Distrust::foreign_id:
      break;
    case Distrust::wider:
      narrow_journal(s, d, members, ways);
      widen_file(s, d, members, s.file.st.st_uid, ways);
      widen_file(s, d, members, 0, ways);
      break;
    default:
      narrow_journal(s, d, members, ways);
      break;
  }
  if (!holds_write && d.kind != Distrust::none) in_folder(s, members, ways, "rm " + shell_quoted(s.journal_path));
  std::string text = told(std::move(ways));
  if (text.empty()) return "";
  return (holds_write ? "if you trust it, to roll the file back: " : "to write the file: ") + text;
}

std::string ways_to_set_aside(const Sides& s, Members& members) {
  std::vector<Way> ways;
  in_folder(s, members, ways,
            "mv -n " + shell_quoted(s.journal_path) + " " + shell_quoted(s.journal_path + ".unmatched"));
  return told(std::move(ways));
}

std::string ways_to_use(const Sides& s, Members& members, bool holds_nothing) {
  std::vector<Way> ways;
  Asker me = members.asker(::geteuid());
  // Its mode from the file's (where a list names as the file's does, the
  // mask is what a freeze took), else the file's list whole, by the
  // journal's owner where the journal is the file's owner's.
  Sides after = s;
  after.journal.chmod(s.file.st.st_mode & 07777);
  const std::string q = shell_quoted(s.journal_path), file = shell_quoted(s.file_path);
  if (may_write(after.journal.st, after.journal.acl, me) && distrust(after, members, ::geteuid()).kind == Distrust::none) {
    ways.push_back({s.journal.st.st_uid, "the journal's owner", {"chmod --reference=" + file + " " + q}});
  } else if (s.journal.st.st_uid == s.file.st.st_uid && s.journal.st.st_gid == s.file.st.st_gid && s.file.acl.extended()) {
    ways.push_back({s.journal.st.st_uid, "the journal's owner",
                    {"getfacl --access " + file + " | setfacl --set-file=- " + q}});
  }
  if (holds_nothing) in_folder(s, members, ways, "rm " + shell_quoted(s.journal_path));
  return told(std::move(ways));
}

}  // namespace h5::recovery
