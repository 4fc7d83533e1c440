"""Ways out followed one after another. A lab's write of a shared file is killed and the file or its run folder
narrowed (or frozen), as test_ways_out does; then whoever opens the file is told of its journal, and each way
named is taken as written: its command run by whom it names, then the file opened (a load, then a write) by whom
it names. Whatever that open is told is followed again the same way, three messages deep: a walk, breadth first,
over the states of the run folder, each branch put back in place before it is taken.

Every chain ends with every run as before the killed write (the file as h5py alone reads it, and through this
package) and with every writer of the file writing it again; no message names a way its chain took already (the
same command by the same user on the same journal), none advises removing a journal that holds a write, and no
chain ends in a refusal that names no way while the file is not rolled back. Lab users are played by root only
(lab_users.LabUser)."""
import hashlib
import os
import re
import struct
import subprocess
import sys
from collections import deque
from typing import NamedTuple, Optional

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import replacing  # noqa: E402
from access_lists import GROUP, GROUP_OBJ, MASK, NO_ID, OTHER, USER, USER_OBJ, access_list, set_access_list  # noqa: E402
from file_holders import journal_of  # noqa: E402
from shims import build_shim, preloaded  # noqa: E402
from test_journal_shared import folder_times, lab, ok, owners_file  # noqa: E402,F401
from test_ways_out import (AS_THE_USER, Actors, advice_faults, holds_a_write, killed, need_setfacl,  # noqa: E402
                           one_named, put_back, raw, read_by_this_package, run_folder, snapshot, without_way)
from ways_out import unsaid_openers, ways_in  # noqa: E402

DEPTH = 3  # messages followed in a chain, the first opener's included
REMOVES = re.compile(r"(^|&& |; )(rm|mv|find\b.*-delete)\b")  # a way's command that removes the journal or moves it aside
STICKY_RUN = 0o3775  # vxlab's run folder, of the lab's group: set-group-id and sticky


# ---- how the file is shared when it is written -----------------------------------------------------------------

def of_the_team(lab, fn):
    """vxlab's file of the lab's group, mode 0664 (as owners_file leaves it): vxpeer writes it as a member."""


def the_owners_alone(lab, fn):
    """vxlab's file of the lab's group, mode 0644: only vxlab writes it."""
    os.chmod(fn, 0o644)


def the_team_named(lab, fn):
    """vxlab's file of vxlab's own group, whose access list names the lab's group: vxpeer writes it by that entry."""
    os.chown(fn, lab.uid, lab.gid)
    set_access_list(fn, access_list((USER_OBJ, 6, NO_ID), (GROUP_OBJ, 6, NO_ID), (GROUP, 6, lab.team_gid),
                                    (MASK, 6, NO_ID), (OTHER, 4, NO_ID)))


class Case(NamedTuple):
    """A killed write and what was done to the file before anyone opened it again.

    share: how vxlab's file of 12 runs is shared (it and the file the kill's writes are counted on);
    made_by: whose whole write made the file's journal before anything else (None: it has none yet);
    kill: (user, LAB call) killed at its last write, or None;
    narrowing: (who, command line) run in the run folder once the write was killed ({fn}: the file, {run}: the
        folder, {journal}: the file's journal, {peer_uid}: vxpeer's uid), as root or as vxlab; or None;
    openers: who opens the file then, one after another (each a load, then a write), each sequence from the
        narrowed state;
    shimmed: whether every actor runs on the network file system's client (the network_fs shim);
    quiet: whether each opener must roll the file back told nothing (no way, no refusal)."""
    share: object
    made_by: Optional[str]
    kill: Optional[tuple]
    narrowing: Optional[tuple]
    openers: tuple
    shimmed: bool = False
    quiet: bool = False


OWNERS_POINTS, PEERS_CREATE = ("vxlab", "data_write"), ("vxpeer", "create_basic")
FREEZE = ("root", "setfacl -R -m m::rx {run} && setfacl -m m::rwx {fn}")

CASES = {
    "one named, setfacl -b, the owner's write killed":
        Case(one_named, None, OWNERS_POINTS, ("root", "setfacl -b {fn}"), (("vxpeer", "vxlab"),)),
    "one named, setfacl -x of the colleague, the owner's write killed":
        Case(one_named, None, OWNERS_POINTS, ("root", "setfacl -x u:{peer_uid} {fn}"), (("vxpeer", "vxlab"),)),
    "the colleague's write killed, the owner's chmod g-w":
        Case(of_the_team, None, PEERS_CREATE, ("vxlab", "chmod g-w {fn}"), (("vxlab",),)),
    "the colleague's write killed, the owner's chgrp to their own group":
        Case(of_the_team, None, PEERS_CREATE, ("vxlab", "chgrp vxlab {fn}"), (("vxlab",),)),
    "the folder's mask frozen, the file's thawed, the owner's empty journal":
        Case(of_the_team, "vxlab", None, FREEZE, (("vxpeer",),)),
    "the lab's group named, the colleague's write killed, setfacl -b":
        Case(the_team_named, None, PEERS_CREATE, ("root", "setfacl -b {fn}"), (("vxpeer", "vxlab"),)),
    "the owner's write of a 0644 file killed, then the file shared with chmod g+w before anyone opened it":
        Case(the_owners_alone, None, OWNERS_POINTS, ("vxlab", "chmod g+w {fn}"), (("vxpeer",),)),
    "the owner's journal damaged, where an earlier set-aside journal stands, then the file shared with chmod g+w":
        Case(the_owners_alone, "vxlab", None,
             ("vxlab", "printf damaged > {journal} && touch {journal}.unmatched && chmod g+w {fn}"), (("vxpeer",),)),
    "a link to nothing at the journal's name":
        Case(of_the_team, None, None, ("vxlab", "ln -s nowhere {journal}"), (("vxpeer",), ("vxlab",))),
    "a link to the data file itself at the journal's name":
        Case(of_the_team, None, None, ("vxlab", "ln -s DATA.hdf5 {journal}"), (("vxpeer",), ("vxlab",))),
    "no visible lists, the owner's write of a 0644 file killed":
        Case(the_owners_alone, None, OWNERS_POINTS, None, (("vxlab",),), shimmed=True, quiet=True),
    "no visible lists, the owner's write of a 0664 file killed":
        Case(of_the_team, None, OWNERS_POINTS, None, (("vxlab",),), shimmed=True, quiet=True),
    "no visible lists, the colleague's write of a 0664 file killed":
        Case(of_the_team, None, PEERS_CREATE, None, (("vxpeer",), ("vxlab",)), shimmed=True, quiet=True),
}


def network_fs(lab):
    """The environment that puts an actor on a network file system's client that shows no access lists."""
    return preloaded({}, build_shim("network_fs", lab.made))


def digest(state):
    """A short key for a state of the run folder as `snapshot` keeps it."""
    return hashlib.md5(repr(sorted(state.items())).encode()).digest()


# ---- the walk ----------------------------------------------------------------------------------------------------

class Step(NamedTuple):
    """A way to take: put the run folder back as `there` (where it was named), run `command` as `runner` (unless
    None), then `opener` opens the file."""
    there: dict
    runner: str
    command: Optional[str]
    opener: str
    chain: tuple  # what was done and told before, for the report
    taken: frozenset  # (runner, command, journal) of each way taken before
    depth: int  # messages told in the chain so far


class Walk:
    """The chains of ways from one killed write, breadth first; `problems` collects what went wrong in any."""

    def __init__(self, lab, run, fn, actors, before, killed_left, quiet):
        self.lab, self.run, self.fn, self.actors, self.quiet = lab, run, fn, actors, quiet
        self.before, self.before_read = before
        self.killed = killed_left
        self.journal = os.path.basename(journal_of(fn))
        self.problems, self.steps, self.followed, self.messages = [], deque(), set(), {}

    def short(self, text):
        return text.replace(str(self.run) + "/", "").replace(str(self.run), ".")

    def report(self, chain, what):
        self.problems.append(" -> ".join(chain + (what,)))

    def named(self, message):
        """A short name for `message` in the reports ("m1", ...), each message spelt out once below them."""
        return self.messages.setdefault(self.short(message), "m%d" % (len(self.messages) + 1))

    def failures(self):
        """The problems found, then each message they name."""
        named = set(re.findall(r"\bm\d+\b", "\n".join(self.problems)))
        return "\n".join(self.problems + ["", "where:"] + ["%s: %s" % (name, message)
                                                          for message, name in self.messages.items() if name in named])

    def journal_at(self, state):
        """The journal as `state` holds it, by what identifies it across a branch: its owner and its bytes (a
        link's: where it leads)."""
        kept = state.get(self.journal)
        content = kept and kept[4]
        return kept and (kept[0], hashlib.md5(content.encode() if isinstance(content, str) else content).hexdigest())

    def opens(self, opener, chain, taken, depth, last=True):
        """`opener` opens the file as it stands: a load, then a write. Each way named is queued, on the state it
        was named in; where none is and the open is the chain's `last`, the chain ends there and is judged."""
        (load,) = self.actors[opener](self.fn, "load")
        after_load = snapshot(self.run)
        (write,) = self.actors[opener](self.fn, "write")
        after_write = snapshot(self.run)
        told = [(line, after_load) for line in load["told"] if "rolled back" not in line]
        if "rollback journal" in write["error"]:
            told.append((write["error"], after_write))
        chain = chain + ("%s opens" % opener,)
        if self.quiet:
            if told:
                self.report(chain, "%s is told %s, where the open alone should roll the file back" % (
                    opener, " and ".join(self.named(m) for m, _ in told)))
            if last:
                self.ends(chain, opener, [m for m, _ in told], write, sum(len(ways_in(m)) for m, _ in told))
            return
        named = 0
        for message, there in told:
            said = "%s is told %s" % (opener, self.named(message))
            for fault in advice_faults(message):
                self.report(chain, "%s, which %s" % (said, fault))
            for fault in self.personal_entries(message, there):
                self.report(chain, "%s, which %s" % (said, fault))
            unsaid = unsaid_openers(message)
            for named_runner, command, opens in ways_in(message):
                named += 1
                runner, opens = self.actors.who(named_runner, opener), self.actors.who(opens, opener)
                if runner is None or opens is None:
                    self.report(chain, "%s, which names a user nobody here is" % said)
                    continue
                way = (runner, command, self.journal_at(there))
                if way in taken:
                    self.report(chain, "%s, which names again a way taken in this chain: %s runs `%s`"
                                % (said, runner, self.short(command or "nothing")))
                    continue
                openers = [opens]
                if (named_runner, command) in unsaid:  # followed as either may read it
                    self.report(chain, "%s, which leaves unsaid who opens the file once %s ran `%s`"
                                % (said, runner, self.short(command)))
                    openers.append(opener)
                if depth + 1 > DEPTH:
                    continue
                for opens in dict.fromkeys(openers):
                    key = (digest(there), runner, command, opens)
                    if key not in self.followed:
                        self.followed.add(key)
                        self.steps.append(Step(there, runner, command, opens, chain + (said,), taken | {way},
                                               depth + 1))
        if last and (not named or depth >= DEPTH):
            self.ends(chain, opener, [m for m, _ in told], write, named)

    def ends(self, chain, opener, told, write, named=0):
        """A chain's end, where `opener` was `told` messages naming `named` ways, and their write did `write`: the
        file holds every run as before, with no journal holding the write; the opener's write was not refused over
        a journal; this package reads the file so, telling nothing; and every lab user the kernel lets write the
        file, the first to open it then, writes it."""
        seen = without_way(raw(self.fn))
        if seen != self.before or holds_a_write(self.fn):
            refused = "rollback journal" in write["error"]
            how = ("%s, naming %d ways" % ("refused" if refused else "told", named) if named
                   else "refused with no way out: %s" % self.named(write["error"]) if refused
                   else "told %s and no way" % " and ".join(map(self.named, told)) if told else "told nothing")
            self.report(chain, "the chain ends, %s is %s, and the file is not rolled back: %s" % (
                opener, how, self.differs(seen)))
            return
        if "rollback journal" in write["error"]:
            self.report(chain, "the chain ends with the file rolled back, but %s's write is refused%s: %s" % (
                opener, ", naming %d ways" % named if named else " with no way out", self.named(write["error"])))
        (load,) = self.actors["root"](self.fn, "load")
        left = [self.named(line) for line in load["told"] if "applied" in line]
        if load["read"] != self.before_read or left:
            self.report(chain, "the chain ends, and this package, as root, reads the file otherwise%s"
                        % (", telling " + " and ".join(left) if left else ""))
        end = snapshot(self.run)
        for user in ("vxlab", "vxpeer"):
            if not self.actors.may_write(user, self.fn) or (user == opener and "rollback journal" in write["error"]):
                continue
            put_back(self.run, end)  # each the first to open it
            load, write = self.actors[user](self.fn, "load", "write")
            left = [self.named(line) for line in load["told"] if "applied" in line]
            if not write["ok"] or left or load["read"] != self.before_read:
                self.report(chain, "the chain ends, and %s, who may write the file, is then %s" % (
                    user, "refused: %s" % self.named(write["error"]) if not write["ok"]
                    else "told %s" % " and ".join(left) if left else "reading other runs"))

    def differs(self, seen):
        """How what the file holds, `seen` (raw), differs from the runs before the killed write."""
        if isinstance(seen, str):
            return seen
        if seen == self.before:
            return "it holds them, but its journal still holds the killed write"
        if seen == self.killed:
            return "it holds what the killed write left"
        names = sorted(name for name in set(seen) | set(self.before) if seen.get(name) != self.before.get(name))
        return "%d names differ: %s" % (len(names), ", ".join(names[:4]))

    def personal_entries(self, message, there):
        """A way that gives vxpeer a named entry of their own where the journal's list lets them in by a group."""
        kept = there.get(self.journal)
        if not kept or not kept[3]:
            return []
        entries = {(tag, who) for tag, _, who in struct.iter_unpack("<HHI", kept[3][4:])}
        if (USER, self.lab.colleague.uid) in entries or not any(tag == GROUP for tag, _ in entries):
            return []
        personal = re.compile(r"\bu:(vxpeer|%d):" % self.lab.colleague.uid)
        return ["gives vxpeer an entry of their own (`%s`) where the journal's list names a group of theirs"
                % self.short(command) for _, command, _ in ways_in(message) if command and personal.search(command)]

    def takes(self, step):
        put_back(self.run, step.there)
        chain = step.chain
        if step.command is not None:
            (took,) = (self.actors[step.runner](self.fn, "sh:" + step.command) if step.runner != "root"
                       else [self.as_the_labs_root(step.command)])
            chain += ("%s runs `%s`" % (step.runner, self.short(step.command)),)
            if not took["ok"]:
                self.report(chain, "the command fails: %s" % self.named(took["error"]))
                return
            removal = (digest(step.there), step.runner, step.command)
            if REMOVES.search(step.command) and removal not in self.followed:
                self.followed.add(removal)
                self.writers_after_removal(chain)
        self.opens(step.opener, chain, step.taken, step.depth)

    def as_the_labs_root(self, command):
        """`command` run by root as an administrator of the lab's machine runs it, where the lab's logins and
        groups have their names (the actors' root runs in the machine's own databases): as ACT tells a step."""
        done = subprocess.run(["unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
                               'mount --bind "$1" /etc && exec sh -c "$2"', "sh", self.lab.etc, command],
                              cwd="/", capture_output=True, text=True, timeout=60)
        return {"ok": done.returncode == 0, "error": "exit status %d: %s" % (done.returncode, done.stderr.strip())}

    def writers_after_removal(self, chain):
        """Once a way removed the journal (or moved it aside), whichever of the lab's writers opens the file first
        writes it: the journal a write keeps must be one it can make there."""
        left = snapshot(self.run)
        for user in ("vxlab", "vxpeer"):
            if not self.actors.may_write(user, self.fn):
                continue
            (write,) = self.actors[user](self.fn, "write")
            if not write["ok"]:
                self.report(chain, "%s, who may write the file, writes it first and is refused: %s"
                            % (user, self.named(write["error"])))
            put_back(self.run, left)

    def walk(self):
        while self.steps:
            self.takes(self.steps.popleft())


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_every_chain_of_ways_out_ends_with_every_run_back_and_never_goes_round(lab, case):
    """Each case's kill and narrowing on a run folder of vxlab's (3775, the lab's group), then its openers one after
    another; each way named followed, and what its open is told followed again, up to three messages deep."""
    if case.kill:
        replacing.need_strace()
    if case.narrowing:
        need_setfacl(case.narrowing[1])
    env = network_fs(lab) if case.shimmed else None
    actors = Actors(lab, env)
    run = run_folder(lab, "run", STICKY_RUN)
    spare = run_folder(lab, "spare", STICKY_RUN)
    fn, probe = owners_file(lab, run, "DATA.hdf5"), owners_file(lab, spare, "DATA.hdf5")
    for name in (fn, probe):
        case.share(lab, name)
    if case.made_by:
        (made,) = actors[case.made_by](fn, "write")
        assert made["ok"], made["error"]
    before = without_way(replacing.on_file(fn)), read_by_this_package(fn)
    after = None
    if case.kill:
        user, call = case.kill
        after = killed(lab if user == "vxlab" else lab.colleague, fn, probe, call, env=env)
        assert without_way(raw(fn)) == after != before[0]
    if case.narrowing:
        who, command = case.narrowing
        line = command.format(fn="'%s'" % fn, run="'%s'" % run, journal="'%s'" % journal_of(fn),
                              peer_uid=lab.colleague.uid)
        if who == "root":
            done = subprocess.run(["sh", "-c", line], cwd=run, capture_output=True, text=True, timeout=60)
            assert done.returncode == 0, done.stderr
        else:
            ok(lab.run(AS_THE_USER, line))
    state = snapshot(run)

    walk = Walk(lab, run, fn, actors, before, after, case.quiet)
    for openers in case.openers:
        put_back(run, state)
        for n, opener in enumerate(openers):
            walk.opens(opener, (), frozenset(), 1, last=n == len(openers) - 1)
    walk.walk()
    assert not walk.problems, walk.failures()


# ---- a journal on a network file system's client -----------------------------------------------------------------

@pytest.mark.parametrize("share", [the_owners_alone, of_the_team], ids=["0644", "0664"])
def test_whole_writes_on_a_client_that_shows_no_lists_leave_the_run_folder_as_it_was(lab, share):
    """Once a first write of vxlab's made the file's journal, three more whole writes of theirs, on a network file
    system's client that shows no access lists, keep that journal at its name: the run folder's times stay as they
    were (the record browser lists folders newest first by them)."""
    actors = Actors(lab, network_fs(lab))
    run = run_folder(lab, "run", STICKY_RUN)
    fn = owners_file(lab, run, "DATA.hdf5")
    share(lab, fn)
    (first,) = actors["vxlab"](fn, "write")
    assert first["ok"], first["error"]
    times = folder_times(run)
    done = actors["vxlab"](fn, "write", "write", "write")
    assert [step["error"] for step in done] == [""] * 3
    assert folder_times(run) == times, "a whole write removed or made an entry of the run folder"
