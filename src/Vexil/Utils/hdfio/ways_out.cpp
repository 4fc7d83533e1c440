// What a user is told beside a journal that is not applied: the ways out.
// A way is a list of steps, each a command line and what that command does
// to a copy of the two files' rights (access_list.hpp Rights), run by one
// user, then an open of the file by one user; it is named only where, on the
// rights its steps leave, whoever opens trusts the journal by the trust rule
// (trust_rule.cpp), may read it and may write the file (rolling back is a
// write), and every other writer of the file may use the journal afterwards.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cctype>
#include <functional>
#include <set>

#include "recovery_judge.hpp"
#include "support/ownership.hpp"

namespace h5::recovery {

namespace {

// One step of a way: the command line as the user copies it, and what it
// does to the two files' rights.
struct Step {
  std::string command;
  std::function<void(Sides&)> apply;
};

// Whoever opens the file once a way's steps ran: its runner, or the reader
// who is told it.
enum class Opener { runner, reader };

// A way out: `runner` runs its steps (root: 0), then the opener opens the
// file once.
struct Way {
  std::uint32_t runner;
  std::string role;  // "the journal's owner", … (for whom the reader asks)
  std::vector<Step> steps;
  Opener opener = Opener::runner;
};

std::uint32_t me() { return static_cast<std::uint32_t>(::geteuid()); }

std::uint32_t opener_of(const Way& w) { return w.opener == Opener::runner ? w.runner : me(); }

// A user or group as a command names it: the name where it is a plain one,
// else the number, so that a name with spaces or a shell's characters never
// changes what the command does.
std::string account(const std::string& name, std::uint32_t id) {
  bool plain = !name.empty() && name[0] != '-' &&
               !std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isdigit(c); });
  for (unsigned char c : name) plain = plain && (std::isalnum(c) || c == '_' || c == '-' || c == '.');
  return plain ? name : std::to_string(id);
}
std::string user_arg(std::uint32_t uid) { return account(login_of(uid), uid); }
std::string group_arg(std::uint32_t gid) { return account(group_name(gid), gid); }

// ---- the steps ----------------------------------------------------------------

Step journal_chmod(const Sides& s, mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%o", static_cast<unsigned>(mode));
  return {std::string("chmod ") + text + " " + shell_quoted(s.journal_path),
          [mode](Sides& a) { a.journal.chmod(mode); }};
}

Step journal_list_dropped(const Sides& s) {
  return {"setfacl -b " + shell_quoted(s.journal_path), [](Sides& a) {
            a.journal.drop_list();
            a.journal_listed = true;
          }};
}

// The first of `base`, `base` + "-2", "-3" … that names nothing in the
// folder now (a link to nothing included), as set_aside takes it; "" where
// none of the first 99 is free.
std::string first_free(const std::string& base) {
  for (int n = 1; n < 100; ++n) {
    const std::string name = base + (n > 1 ? "-" + std::to_string(n) : std::string());
    struct stat st;
    if (::lstat(name.c_str(), &st) != 0 && errno == ENOENT) return name;
  }
  return {};
}

// What ends a command that removes the journal or moves it away: it fails
// where anything still stands at the journal's name (a link included), so
// that a command that did nothing never passes for one that did.
std::string name_freed(const Sides& s) {
  const std::string q = shell_quoted(s.journal_path);
  return " && test ! -e " + q + " && test ! -L " + q;
}

// A copy under the journal's name: one name, the copier's (cp -p keeps the
// owner only where root copies). The copy is made at a free name, never
// through whatever another user may have put at a name of theirs.
bool journal_copied_over(const Sides& s, std::uint32_t runner, Step& step) {
  const std::string free = first_free(s.journal_path + ".copy");
  if (free.empty()) return false;
  const std::string q = shell_quoted(s.journal_path), copy = shell_quoted(free);
  step = {"cp -p " + q + " " + copy + " && mv -f -T " + copy + " " + q, [runner](Sides& a) {
            a.journal.st.st_nlink = 1;
            if (runner != 0) a.journal.st.st_uid = runner;
          }};
  return true;
}

Step journal_given_to(const Sides& s, std::uint32_t uid) {
  return {"chown " + user_arg(uid) + " " + shell_quoted(s.journal_path), [uid](Sides& a) { a.journal.st.st_uid = uid; }};
}

// The journal given the file's mode (a list keeps its entries, the mask
// becomes the file's group bits).
Step journal_mode_of_file(const Sides& s) {
  return {"chmod --reference=" + shell_quoted(s.file_path) + " " + shell_quoted(s.journal_path),
          [](Sides& a) { a.journal.chmod(a.file.st.st_mode & 07777); }};
}

// The journal given the file's list whole (and so its mode).
Step journal_list_of_file(const Sides& s) {
  return {"getfacl --access " + shell_quoted(s.file_path) + " | setfacl --set-file=- " + shell_quoted(s.journal_path),
          [](Sides& a) {
            a.journal.acl = a.file.acl;
            a.journal.st.st_mode = (a.journal.st.st_mode & ~static_cast<mode_t>(07777)) | (a.file.st.st_mode & 0777);
            a.journal_listed = true;
          }};
}

Step file_write_bit(const Sides& s, mode_t who) {
  return {std::string(who == 0200 ? "chmod u+w " : "chmod g+w ") + shell_quoted(s.file_path),
          [who](Sides& a) { a.file.add_write(who); }};
}

Step file_group(const Sides& s, std::uint32_t gid) {
  return {"chgrp " + group_arg(gid) + " " + shell_quoted(s.file_path), [gid](Sides& a) { a.file.st.st_gid = gid; }};
}

Step file_names_writer(const Sides& s, std::uint16_t tag, std::uint32_t id) {
  const std::string entry = tag == AccessList::kUser ? "u:" + user_arg(id) : "g:" + group_arg(id);
  return {"setfacl -m " + entry + ":rw " + shell_quoted(s.file_path),
          [tag, id](Sides& a) { a.file.name_writer(tag, id); }};
}

Sides after(const Sides& s, const std::vector<Step>& steps) {
  Sides a = s;
  for (const Step& step : steps) step.apply(a);
  return a;
}

// ---- whether a way works --------------------------------------------------------

// Whether `uid` may open the file for writing as it stands in `s` (the
// kernel's judgement: its owner by the owner's bits).
bool may_open_for_writing(const Sides& s, std::uint32_t uid, Members& members) {
  if (uid == 0 && ids_as_they_are()) return true;
  return s.file_listed && may_write(s.file.st, s.file.acl, members.asker(uid));
}

// Whether `who` may read and write the journal of `s`: rolling a file back
// reads it, and emptying it after writes it.
bool may_use_journal(const Sides& s, const Asker& who) {
  return may_read(s.journal.st, s.journal.acl, who) && may_write(s.journal.st, s.journal.acl, who);
}

// Whether `who` may make and remove entries of the folder of `s`.
bool may_make_entries(const Sides& s, const Asker& who) {
  return may_access(s.folder, s.folder_acl, who, 2) && may_access(s.folder, s.folder_acl, who, 1);
}

// Whether `way` works (see the top of this file). Where its opener is the
// file's owner running it, who may not write the file, the owner's write bit
// is its last step.
bool works(const Sides& s, Way& way, Members& members) {
  const std::uint32_t opener = opener_of(way);
  Sides a = after(s, way.steps);
  if (!may_open_for_writing(a, opener, members)) {
    if (opener != a.file.st.st_uid || opener != way.runner) return false;
    way.steps.push_back(file_write_bit(s, 0200));
    a = after(s, way.steps);
    if (!may_open_for_writing(a, opener, members)) return false;
  }
  // Once the journal is gone, the opener's write makes a new one with the
  // file's rights (every writer may make it: in_folder).
  if (a.journal_gone) return true;
  if (distrust(a, members, opener).kind != Distrust::none) return false;
  // It reads the journal to roll the file back, and empties it after.
  if (!may_use_journal(a, members.asker(opener))) return false;
  // The opener's write, once it rolled the file back, gives a journal of its
  // own (or, as root, any, given to the file's owner first) the file's rights
  // (give_mode); another's stays as it is. Then anyone judges it as trusted,
  // and the reader, where they may write the file, may use it.
  Sides then = a;
  if (opener == 0 || opener == a.journal.st.st_uid) {
    const std::uint32_t owner = opener == 0 ? a.file.st.st_uid : opener;
    const std::uint32_t gid =
        opener == 0 || members(owner, a.file.st.st_gid) ? a.file.st.st_gid : a.journal.st.st_gid;
    then.journal = journal_rights(a.file, owner, gid, a.journal.acl.kept(), members);
    then.journal_listed = true;
  }
  if (distrust(then, members, AccessList::kNoId).kind != Distrust::none) return false;
  return !may_open_for_writing(then, me(), members) || may_use_journal(then, members.asker(me()));
}

// Whether everyone who may write the file may make entries in its folder
// (a journal removed or set aside is made again by the next writer).
bool every_writer_may_make_entries(const Sides& s, Members& members) {
  std::set<std::uint32_t> users{static_cast<std::uint32_t>(s.file.st.st_uid)};
  std::set<std::uint32_t> groups{static_cast<std::uint32_t>(s.file.st.st_gid)};
  for (const AccessList::Entry& e : s.file.acl.entries()) {
    if (e.tag == AccessList::kUser) users.insert(e.id);
    if (e.tag == AccessList::kGroup) groups.insert(e.id);
  }
  for (std::uint32_t uid : users) {
    Asker who = members.asker(uid);
    if (file_may_write(s.file, s.file_listed, who) && !may_make_entries(s, who)) return false;
  }
  for (std::uint32_t gid : groups) {
    // The private group of the user who owns the file holds nobody else.
    if (s.file.st.st_uid == ::geteuid() && vx::private_group(gid)) continue;
    Asker who = in_groups(AccessList::kNoId, {gid});
    if (file_may_write(s.file, s.file_listed, who) && !may_make_entries(s, who)) return false;
  }
  Asker anyone = in_groups(AccessList::kNoId, {});
  return !file_may_write(s.file, s.file_listed, anyone) || may_make_entries(s, anyone);
}

// `step` run on the journal's entry of its folder (removed while empty, or
// renamed aside), then the reader opens: by the reader where the folder lets
// them, else by whom to ask; only where every writer may make the journal
// again.
void in_folder(const Sides& s, Members& members, std::vector<Way>& ways, Step step) {
  if (!every_writer_may_make_entries(s, members)) return;
  auto may_remove = [&](std::uint32_t uid) {
    if (!may_make_entries(s, members.asker(uid))) return false;
    return !(s.folder.st_mode & S_ISVTX) || uid == 0 || uid == s.folder.st_uid || uid == s.journal.st.st_uid;
  };
  for (std::uint32_t uid : {me(), static_cast<std::uint32_t>(s.journal.st.st_uid), static_cast<std::uint32_t>(s.folder.st_uid)})
    if (may_remove(uid)) {
      ways.push_back({uid, uid == s.journal.st.st_uid ? "the journal's owner" : "the folder's owner", {step}, Opener::reader});
      return;
    }
  ways.push_back({0, "", {step}, Opener::reader});
}

// The journal's entry removed while it is still what it was when the way
// was named: a regular file only while it is empty, a link (never what it
// leads to), a pipe, a socket or a device node. A folder is never named. The
// model removes only what the command would: a journal that holds bytes, or
// has become something else, stays.
bool removed(const Sides& s, Step& step) {
  const mode_t type = s.journal.st.st_mode & S_IFMT;
  std::string test;
  switch (type) {
    case S_IFREG: test = "-type f -empty"; break;
    case S_IFLNK: test = "-type l"; break;
    case S_IFIFO: test = "-type p"; break;
    case S_IFSOCK: test = "-type s"; break;
    case S_IFCHR: test = "-type c"; break;
    case S_IFBLK: test = "-type b"; break;
    default: return false;
  }
  step = {"find " + shell_quoted(s.journal_path) + " -maxdepth 0 " + test + " -delete" + name_freed(s),
          [type](Sides& a) {
            const mode_t now = a.journal.st.st_mode & S_IFMT;
            if (now == type && (type != S_IFREG || a.journal.st.st_size == 0)) a.journal_gone = true;
          }};
  return true;
}

// ---- the ways ---------------------------------------------------------------------

// The journal's owner opens the file, where that alone rolls it back.
void owner_opens(const Sides& s, Members& members, std::vector<Way>& ways) {
  const std::uint32_t owner = s.journal.st.st_uid;
  if (owner != me()) ways.push_back({owner, "the journal's owner", {}, Opener::runner});
}

// The journal given no more rights than its owner's (its list dropped first
// where it has one), by its owner or root; by root given to the file's owner
// first where its owner may not write the file. The one who narrows opens.
void narrow_journal(const Sides& s, const Distrust& d, std::vector<Way>& ways) {
  const std::uint32_t owner = s.journal.st.st_uid;
  for (std::uint32_t runner : {owner, 0u}) {
    std::vector<Step> steps;
    if (d.kind == Distrust::links) {
      Step copied;
      if (!journal_copied_over(s, runner, copied)) continue;
      steps.push_back(std::move(copied));
    }
    if (!s.journal_listed || !s.journal.acl.empty()) steps.push_back(journal_list_dropped(s));
    steps.push_back(journal_chmod(s, 0600));
    ways.push_back({runner, runner == 0 ? "" : "the journal's owner", steps, Opener::runner});
    if (runner == 0 && owner != s.file.st.st_uid && d.kind != Distrust::links) {
      steps.insert(steps.begin(), journal_given_to(s, s.file.st.st_uid));
      ways.push_back({0, "", steps, Opener::reader});
      ways.push_back({0, "", steps, Opener::runner});
    }
    if (owner == 0) break;
  }
}

// The file given back the rights that let each who may write the journal
// write the file, by its owner or root, step by step until the journal is
// trusted: first what the journal's own list names (the right a narrowing
// took), then the group's write, its old group, and a named entry last.
void widen_file(const Sides& s, const Distrust& first, Members& members, std::uint32_t runner, std::vector<Way>& ways) {
  Sides now = s;
  Distrust d = first;
  std::vector<Step> steps;
  for (int step = 0; step < 32 && d.kind == Distrust::wider; ++step) {
    Asker who = d.by_databases ? members.asker(d.uid) : in_groups(d.uid, d.groups);
    std::vector<Step> candidates;
    if (s.file.acl.kept())
      for (const AccessList::Entry& e : s.journal.acl.entries())
        if (e.tag == AccessList::kGroup && (e.perm & 2) && who.in_group && who.in_group(e.id))
          candidates.push_back(file_names_writer(s, AccessList::kGroup, e.id));
    candidates.push_back(file_write_bit(s, 020));
    if (s.journal.st.st_gid != now.file.st.st_gid && (runner == 0 || members(s.file.st.st_uid, s.journal.st.st_gid)))
      candidates.push_back(file_group(s, s.journal.st.st_gid));
    if (s.file.acl.kept()) {
      for (std::uint32_t gid : d.groups) candidates.push_back(file_names_writer(s, AccessList::kGroup, gid));
      if (d.uid != AccessList::kNoId) candidates.push_back(file_names_writer(s, AccessList::kUser, d.uid));
    }
    bool taken = false;
    for (Step& candidate : candidates) {
      Sides tried = now;
      candidate.apply(tried);
      if (!file_may_write(tried.file, tried.file_listed, who)) continue;
      now = tried;
      steps.push_back(std::move(candidate));
      taken = true;
      break;
    }
    if (!taken) return;
    d = distrust(now, members, runner);
  }
  if (d.kind != Distrust::none || steps.empty()) return;
  ways.push_back({runner, runner == 0 ? "" : "the file's owner", steps, Opener::runner});
}

std::string joined(const std::vector<Step>& steps) {
  std::string line;
  for (const Step& step : steps) line += (line.empty() ? "" : " && ") + step.command;
  return line;
}

// The ways that work, the reader's own first, then whom to ask; root's named
// to others only where nobody else has one.
std::string told(const Sides& s, std::vector<Way> ways, Members& members) {
  std::vector<std::string> mine, asks, roots;
  std::set<std::string> seen;
  for (Way& w : ways) {
    if (w.runner == me() && w.steps.empty()) continue;  // the reader opened it already
    if (me() == 0 && w.runner != 0) continue;            // root runs its own ways
    if (!works(s, w, members)) continue;
    const std::string line = joined(w.steps);
    const bool reader_opens = opener_of(w) == me();
    std::string text;
    if (w.runner == me()) {
      if (!reader_opens) continue;
      text = "run: " + line + ", then open the file once";
    } else if (w.runner == 0) {
      text = "ask an administrator to run as root: " + line +
             (reader_opens ? ", then open the file once yourself" : ", then to open the file once as root");
    } else if (w.steps.empty()) {
      text = "ask " + login_of(w.runner) + ", " + w.role + ", to open the file once";
    } else {
      text = "ask " + login_of(w.runner) + ", " + w.role + ", to run: " + line +
             (reader_opens ? ", then open the file once yourself" : ", then to open the file once themselves");
    }
    if (!seen.insert(text).second) continue;
    (w.runner == me() ? mine : w.runner == 0 ? roots : asks).push_back(text);
  }
  if (mine.empty() && asks.empty() && !roots.empty()) asks.push_back(roots.front());
  std::string text;
  for (const auto* part : {&mine, &asks})
    for (const std::string& way : *part) text += (text.empty() ? "" : "; or ") + way;
  return text;
}

}  // namespace

std::string shell_quoted(const std::string& path) {
  std::string out = "'";
  for (char c : path) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string ways_out(const Sides& s, const Distrust& d, bool holds_write, Members& members) {
  std::vector<Way> ways;
  switch (d.kind) {
    case Distrust::none:
    case Distrust::not_regular:
    case Distrust::foreign_id:
      break;
    case Distrust::wider:
      owner_opens(s, members, ways);
      narrow_journal(s, d, ways);
      widen_file(s, d, members, s.file.st.st_uid, ways);
      widen_file(s, d, members, 0, ways);
      break;
    default:
      owner_opens(s, members, ways);
      narrow_journal(s, d, ways);
      break;
  }
  Step removal;
  if (!holds_write && d.kind != Distrust::none && removed(s, removal)) in_folder(s, members, ways, removal);
  std::string text = told(s, std::move(ways), members);
  if (text.empty()) return "";
  return (holds_write ? "if you trust it, to roll the file back: " : "to write the file: ") + text;
}

std::string ways_to_set_aside(const Sides& s, Members& members) {
  // Renamed to the name the package's own set-aside would take now; mv -n
  // moves nothing where that name was taken meanwhile, and the check after
  // it fails then.
  const std::string aside = first_free(s.journal_path + ".unmatched");
  if (aside.empty()) return "";
  std::vector<Way> ways;
  in_folder(s, members, ways,
            {"mv -n -T " + shell_quoted(s.journal_path) + " " + shell_quoted(aside) + name_freed(s),
             [](Sides& a) { a.journal_gone = true; }});
  return told(s, std::move(ways), members);
}

std::string ways_to_use(const Sides& s, Members& members, bool holds_nothing) {
  std::vector<Way> ways;
  const std::uint32_t owner = s.journal.st.st_uid;
  owner_opens(s, members, ways);
  // The file's rights given again, by the journal's owner: its mode (where a
  // list names as the file's does, the mask is what a freeze took), its list
  // dropped first where the file has none, or the file's list whole.
  std::vector<Way> givings{{owner, "the journal's owner", {journal_mode_of_file(s)}, Opener::reader}};
  if (!s.journal.acl.empty() && !s.file.acl.extended())
    givings.push_back({owner, "the journal's owner", {journal_list_dropped(s), journal_mode_of_file(s)}, Opener::reader});
  if (s.file.acl.extended()) givings.push_back({owner, "the journal's owner", {journal_list_of_file(s)}, Opener::reader});
  for (Way& w : givings)
    if (works(s, w, members)) {
      ways.push_back(std::move(w));
      break;
    }
  Step removal;
  if (holds_nothing && removed(s, removal)) in_folder(s, members, ways, removal);
  return told(s, std::move(ways), members);
}

}  // namespace h5::recovery
