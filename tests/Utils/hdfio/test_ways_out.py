"""A journal that is not applied is never a dead end: the reader's line and the writer's refusal name the ways out,
each a command line for someone to run, then an open of the file. Here a lab's write of a shared file is killed, the
file or its run folder is narrowed before anyone opens it again (as a lab write-protects a crashed run), and every way
named to whoever opens it next is followed to the letter, each on the state as the kill and the narrowing left it:
the command succeeds for whom it is named to, and once they open the file, every run reads as it did before the killed
write. Lab users are played by root only (lab_users.LabUser)."""
import hashlib
import json
import os
import re
import stat
import shlex
import shutil
import signal
import subprocess
import sys
import textwrap

import h5py
import pytest

from Vexil.Utils import hdfio

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import journal_file  # noqa: E402
import replacing  # noqa: E402
from access_lists import (GROUP, GROUP_OBJ, MASK, NO_ID, OTHER, USER, USER_OBJ, access_list,  # noqa: E402
                          entries_of, kernel_lets_write, set_access_list)
from file_holders import journal_of  # noqa: E402
from test_journal_shared import LAB, LAST, folder_times, lab, ok, owners_file, strace  # noqa: E402,F401
from ways_out import ways_in  # noqa: E402

# As whoever runs it: each argument after the file argv[1] a step, "load", "write" (the attribute WAY set to the
# user's login) or "sh:<command line>" (run by sh -c). A JSON line on stdout for each step: whether it succeeded, its
# error, and for a load a digest of what it read (as read_by_this_package makes it); "@@<step>" on stderr before
# each, so that what hdfio told in each can be told apart.
ACT = textwrap.dedent("""
    import hashlib, json, os, pwd, subprocess, sys
    from Vexil.Utils import hdfio
    fn = sys.argv[1]
    me = pwd.getpwuid(os.getuid()).pw_name
    for i, step in enumerate(sys.argv[2:]):
        print("@@%d" % i, file=sys.stderr, flush=True)
        done = {"ok": True, "error": ""}
        try:
            if step == "load":
                done["read"] = hashlib.md5(repr(hdfio.load(fn)).encode()).hexdigest()
            elif step == "write":
                hdfio.set_attr(fn, "WAY", me)
            else:
                ran = subprocess.run(step[3:], shell=True, capture_output=True, text=True, timeout=60)
                done.update(ok=ran.returncode == 0, error="exit status %d: %s" % (ran.returncode, ran.stderr.strip()))
        except OSError as e:
            done.update(ok=False, errno=e.errno, error=str(e))
        sys.stderr.flush()
        print(json.dumps(done), flush=True)
""")


class Actors:
    """vxlab, vxpeer and root, each running ACT on a file: `actors[name](fn, *steps)` is a list of what each step
    did ({"ok", "error", "errno", "told": the lines hdfio wrote}). Root runs in the machine's own user databases,
    where the lab's users and groups are numbers. `env`, where given, is added to each one's environment."""

    def __init__(self, lab, env=None):
        self.lab, self.env = lab, env or {}
        self.uids = {"vxlab": lab.uid, "vxpeer": lab.colleague.uid, "root": 0}
        self.groups = {"vxlab": [lab.gid, lab.team_gid], "vxpeer": [lab.colleague.gid, lab.team_gid]}

    def __getitem__(self, name):
        def act(fn, *steps):
            if name == "root":
                p = subprocess.run([sys.executable, "-c", ACT, fn, *steps], capture_output=True, text=True,
                                   timeout=120, cwd="/", env=dict(os.environ, **self.env))
                ran = p.returncode, p.stdout, p.stderr
            else:
                user = self.lab if name == "vxlab" else self.lab.colleague
                ran = user.run(ACT, fn, *steps, timeout=120, env=self.env)
            code, out, err = ran
            assert code == 0, err
            done = [json.loads(line) for line in out.splitlines()]
            parts = re.split(r"^@@(\d+)\n", err, flags=re.M)
            for i, text in zip(parts[1::2], parts[2::2]):
                done[int(i)]["told"] = [line for line in text.splitlines() if line.startswith("hdfio:")]
            assert len(done) == len(steps), err
            return done
        return act

    def who(self, named, reader):
        """Who runs a way: the reader's own ("run: …"), a login or a lab id as root's databases give it, or root."""
        if named is None:
            return reader
        for name, uid in self.uids.items():
            if named in (name, str(uid)):
                return name
        return None

    def may_write(self, name, fn):
        return name == "root" or kernel_lets_write(self.uids[name], self.groups[name], fn)[0]


# ---- a run folder's state, kept and put back in place ----------------------------------------------------------

ACCESS_LIST = "system.posix_acl_access"


def access_list_of(path):
    if os.path.islink(path):
        return None
    try:
        return os.getxattr(path, ACCESS_LIST)
    except OSError:
        return None


def snapshot(folder):
    """The run folder `folder` as it stands, by name: each entry's owner, group, mode, access list and bytes (a
    link's: where it leads, as text), and the folder's own rights (".")."""
    kept = {}
    for name in [".", *os.listdir(folder)]:
        path = os.path.join(folder, name)
        st = os.lstat(path)
        kept[name] = (st.st_uid, st.st_gid, st.st_mode, access_list_of(path))
        if stat.S_ISLNK(st.st_mode):
            kept[name] += (os.readlink(path),)
        elif name != ".":
            with open(path, "rb") as f:
                kept[name] += (f.read(),)
    return kept


def put_back(folder, kept):
    """`folder` as `snapshot` kept it. Each file's bytes are written back in place, so that the data file keeps its
    inode, which its journal names; what was made since goes, what was removed is made again (a link as a link,
    never through one)."""
    for name in os.listdir(folder):
        if name not in kept:
            os.remove(os.path.join(folder, name))
    for name, (uid, gid, mode, listed, *data) in kept.items():
        path = os.path.join(folder, name)
        for content in data:
            if isinstance(content, str) or os.path.islink(path):
                if os.path.lexists(path):
                    os.remove(path)
            if isinstance(content, str):
                os.symlink(content, path)
                continue
            with open(path, "r+b" if os.path.exists(path) else "wb") as f:
                f.write(content)
                f.truncate()
        if os.path.islink(path):
            os.chown(path, uid, gid, follow_symlinks=False)
            continue
        os.chown(path, uid, gid)
        if listed is None and access_list_of(path) is not None:
            os.removexattr(path, ACCESS_LIST)
        os.chmod(path, mode & 0o7777)
        if listed is not None:
            os.setxattr(path, ACCESS_LIST, listed)
    assert snapshot(folder) == kept, "the run folder was not put back as it was"


def raw(fn):
    """The file's datasets and root attributes as h5py reads them alone (it knows nothing of journals), in
    replacing.on_file's terms; or the error that it cannot be read."""
    seen = {}
    try:
        with h5py.File(fn, "r") as f:
            f.visititems(lambda name, obj: seen.__setitem__(name, repr(obj[()].tolist()))
                         if isinstance(obj, h5py.Dataset) else None)
            for k, v in f.attrs.items():
                seen["@" + k] = v.decode() if isinstance(v, bytes) else str(v)
    except OSError as e:
        return "unreadable: %s" % e
    return seen


def read_by_this_package(fn):
    """A digest of what hdfio.load reads of `fn`."""
    return hashlib.md5(repr(hdfio.load(fn)).encode()).hexdigest()


def holds_a_write(fn):
    """Whether the journal of `fn` holds a write that did not finish."""
    journal = journal_of(fn)
    return (os.path.exists(journal) and os.path.getsize(journal) >= journal_file.HEADER.size
            and journal_file.read_header(journal)["state"] != journal_file.EMPTY)


def without_way(seen):
    """What a file holds (raw, on_file) but the attribute a step "write" set."""
    if isinstance(seen, dict):
        seen = dict(seen)
        seen.pop("@WAY", None)
    return seen


# ---- what a message may never advise ------------------------------------------------------------------------

COST = re.compile(r"los[ets]|no longer|cannot be rolled back|for good|costs?")


def advice_faults(message):
    """What a message must not say: "remove it" without what that costs, and, of a journal that holds a write that
    did not finish, a way that removes or replaces it."""
    faults = ["says \"remove it\" without what that costs: %r" % clause.strip() for clause in message.split(";")
              if "remove it" in clause and not COST.search(clause)]
    if "holds a write" in message or "to roll the file back" in message:
        faults += ["names a way that removes or replaces the journal: `%s`" % command
                   for _, command, _ in ways_in(message)
                   if command and re.search(r"(^|&& |; )(rm|mv|unlink|find\b.*-delete)\b", command)]
    return faults


# ---- a killed write ------------------------------------------------------------------------------------------

def killed(user, fn, probe, call="create_basic", env=None):
    """`user`'s `call` of LAB on `fn` killed at its last file write (the whole write on file, its journal holding
    what the file held), the writes counted on `probe`, a file made as `fn` was, which the call then writes whole:
    what `probe` holds then. `env`, where given, is added to the user's environment."""
    log = os.path.join(os.path.dirname(probe), "probe.strace")
    ok(user.run(LAB, probe, call, prefix=["strace", "-f", "-o", log, "-e", "trace=pwrite64"], timeout=120, env=env))
    with open(log) as f:
        n = sum("pwrite64(" in line for line in f)
    os.remove(log)
    after = replacing.on_file(probe)
    code, _, err = user.run(LAB, fn, call, timeout=120, env=env,
                            prefix=strace("-e", "inject=pwrite64:signal=KILL:when=%d" % LAST(n)))
    assert code == -signal.SIGKILL, err
    assert holds_a_write(fn), "the killed write left no journal that holds it"
    return after


def need_setfacl(command):
    """Skips a test whose command line runs setfacl where there is none."""
    if "setfacl" in command and shutil.which("setfacl") is None:
        pytest.skip("setfacl (the acl package) is not installed")


def run_folder(lab, name, mode):
    """A run folder of vxlab's in the lab's share, of the lab's group, with `mode`."""
    folder = lab.folder / name
    folder.mkdir()
    os.chown(folder, lab.uid, lab.team_gid)
    os.chmod(folder, mode)
    return folder


# ---- the ways out, followed to the letter ----------------------------------------------------------------------

STRANGER, STRANGERS = 42990, 42991  # a user and a group the lab's file names besides its own


def of_the_team(lab, fn):
    """vxlab's file of the lab's group, mode 0664: vxpeer writes it as a member."""
    os.chown(fn, lab.uid, lab.team_gid)
    os.chmod(fn, 0o664)


def one_named(lab, fn):
    """vxlab's file of vxlab's own group, whose access list names vxpeer, who writes it by that entry alone."""
    os.chown(fn, lab.uid, lab.gid)
    set_access_list(fn, access_list((USER_OBJ, 6, NO_ID), (USER, 6, lab.colleague.uid), (GROUP_OBJ, 6, NO_ID),
                                    (MASK, 6, NO_ID), (OTHER, 4, NO_ID)))


def four_named(lab, fn):
    """As `one_named`, with three entries more: another user who may write, the lab's group, a group that reads."""
    os.chown(fn, lab.uid, lab.gid)
    set_access_list(fn, access_list((USER_OBJ, 6, NO_ID), (USER, 6, lab.colleague.uid), (USER, 6, STRANGER),
                                    (GROUP_OBJ, 6, NO_ID), (GROUP, 6, lab.team_gid), (GROUP, 4, STRANGERS),
                                    (MASK, 6, NO_ID), (OTHER, 4, NO_ID)))


# How the file was shared when the write was killed, and what root did in the run folder before anyone opened the
# file again ({own_gid}: vxlab's own group).
NARROWINGS = {
    "chmod g-w": (of_the_team, "chmod g-w DATA.hdf5"),
    "chgrp to the owner's own group": (of_the_team, "chgrp {own_gid} DATA.hdf5"),
    "setfacl -b, one named entry": (one_named, "setfacl -b DATA.hdf5"),
    "setfacl -b, four named entries": (four_named, "setfacl -b DATA.hdf5"),
    "setfacl -m m::r": (one_named, "setfacl -m m::r DATA.hdf5"),
    "chmod -R a-w of the folder, then ug+w on the file": (of_the_team, "chmod -R a-w . && chmod ug+w DATA.hdf5"),
    "chmod -R g-w of the folder, then g+w on the file": (of_the_team, "chmod -R g-w . && chmod g+w DATA.hdf5"),
}
OPENERS = ("vxlab", "vxpeer", "root")


@pytest.mark.parametrize("folder_mode", [0o2775, 0o3775], ids=["setgid", "setgid and sticky"])
@pytest.mark.parametrize("killed_user, call", [("vxlab", "data_write"), ("vxpeer", "create_basic")],
                         ids=["the owner's points appended", "a colleague's create_basic"])
@pytest.mark.parametrize("share, narrowing", NARROWINGS.values(), ids=NARROWINGS.keys())
def test_every_way_out_named_to_whoever_opens_the_file_next_brings_every_run_back(
        lab, capfd, share, narrowing, killed_user, call, folder_mode):
    """A write of a file of 12 runs is killed at its last write, the journal it made holding what the file held:
    the file's owner (vxlab) appending points to the last run, or a colleague (vxpeer: a member of the lab's group,
    or named by the file's access list) making the file anew (create_basic), which leaves no run in the file. Then
    root narrows the file or its run folder. The owner, the colleague and root each open the file in turn (a load,
    then a write), each on the state as it was left.

    Where one is told of a journal that is not applied, every way named is followed on the state it was named in
    (after the load, or after the write): the command, run as whom it names (the reader, a login, root), succeeds;
    that one opens the file (a load, a write), reads every run as before, is told of no journal left aside and is
    refused no write they may make; and then the file holds every run as before the killed write: the file itself
    as h5py alone reads it, and through this package, with no journal holding a write. An opener who is told
    nothing reads the runs as before too, and where they may write the file, leaves it holding them. No message
    advises removing or replacing a journal that holds a write.

    All 7 narrowings with both killed writes, in both folders: 28 kills, each opened 3 times, each way met there
    followed once on each state it was named in."""
    replacing.need_strace()
    need_setfacl(narrowing)
    actors = Actors(lab)
    run = run_folder(lab, "run", folder_mode)
    spare = run_folder(lab, "spare", folder_mode)
    fn, probe = owners_file(lab, run, "DATA.hdf5"), owners_file(lab, spare, "DATA.hdf5")
    for name in (fn, probe):
        share(lab, name)
    before, before_read = replacing.on_file(fn), read_by_this_package(fn)
    after = killed(lab if killed_user == "vxlab" else lab.colleague, fn, probe, call)
    assert raw(fn) == after != before
    done = subprocess.run(["sh", "-c", narrowing.format(own_gid=lab.gid)], cwd=run, capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    state, inode = snapshot(run), os.stat(fn).st_ino

    problems, ways = [], {}

    def runs_back(where):
        """Whether the file itself (h5py alone), then through this package, holds every run as before."""
        seen = without_way(raw(fn))
        if seen != before:
            load, write = actors["vxlab"](fn, "load", "write")
            problems.append("%s: the file itself does not hold the runs as before the killed write (%s); the owner "
                            "is then told %s, and their write: %s"
                            % (where, seen if isinstance(seen, str) else sorted(set(before) ^ set(seen))[:4],
                               load["told"], write["error"] or "done"))
            return
        if holds_a_write(fn):
            problems.append("%s: the journal still holds the killed write" % where)
        capfd.readouterr()
        seen = without_way(replacing.on_file(fn))
        told = capfd.readouterr().err
        if seen != before or "applied" in told:
            problems.append("%s: root reads the file otherwise: %s" % (where, told.strip()))

    for opener in OPENERS:
        put_back(run, state)
        (load,) = actors[opener](fn, "load")
        after_load = snapshot(run)
        (write,) = actors[opener](fn, "write")
        after_write = snapshot(run)
        told = [(line, after_load) for line in load["told"]]
        if "rollback journal" in write["error"]:
            told.append((write["error"], after_write))
        for message, there in told:
            problems.extend("%s was told %r, which %s" % (opener, message, fault) for fault in advice_faults(message))
            for runner, command, opens in ways_in(message):
                key = (actors.who(runner, opener), command, actors.who(opens, opener),
                       hashlib.md5(repr(there).encode()).digest())
                ways.setdefault(key, (there, []))[1].append(opener)
        if not told:
            if load["read"] != before_read:
                problems.append("%s, told nothing, does not read the runs as before the killed write" % opener)
            if actors.may_write(opener, fn):
                if not write["ok"]:
                    problems.append("%s was refused a write, told nothing of the journal: %s"
                                    % (opener, write["error"]))
                runs_back("%s, told nothing" % opener)

    for (runner, command, taker, _), (there, told_to) in ways.items():
        where = "%s, told by %s to run `%s`, then %s to open the file" % (
            runner, " and ".join(sorted(set(told_to))), command, taker)
        if runner is None or taker is None:
            problems.append("%s: names a user nobody here is" % where)
            continue
        put_back(run, there)
        assert os.stat(fn).st_ino == inode
        if command is not None:
            (took,) = actors[runner](fn, "sh:" + command)
            if not took["ok"]:
                problems.append("%s: the command failed: %s" % (where, took["error"]))
                continue
        load, write = actors[taker](fn, "load", "write")
        left_aside = [line for line in load["told"] if "applied" in line]
        if left_aside:
            problems.append("%s: then opening the file, is told: %s" % (where, left_aside))
        elif load["read"] != before_read:
            problems.append("%s: then does not read the runs as before the killed write" % where)
        if not write["ok"] and (actors.may_write(taker, fn) or "journal" in write["error"]):
            problems.append("%s: then writing the file, is refused: %s" % (where, write["error"]))
        runs_back(where)

    assert not problems, "\n".join(problems)


# ---- the owner narrows the file after a colleague's killed write -----------------------------------------------

AS_THE_USER = "import subprocess, sys; sys.exit(subprocess.run(sys.argv[1], shell=True).returncode)"

# What vxlab runs on their file ({fn}) once vxpeer's write of it was killed.
OWNER_NARROWS = {
    "chmod g-w": "chmod g-w {fn}",
    "chmod a-w": "chmod a-w {fn}",
    "chgrp to the owner's own group": "chgrp vxlab {fn}",
    "setfacl -m m::r": "setfacl -m m::r {fn}",
}


@pytest.mark.parametrize("folder_mode", [0o2775, 0o3775], ids=["setgid", "setgid and sticky"])
@pytest.mark.parametrize("narrowing", OWNER_NARROWS.values(), ids=OWNER_NARROWS.keys())
def test_the_owners_first_way_out_after_a_colleagues_killed_write_brings_every_run_back(lab, narrowing,
                                                                                         folder_mode):
    """vxpeer's create_basic over vxlab's file of 12 runs is killed at its last write: no run is left in the file,
    vxpeer's journal holds them all. vxlab, finding the file so, takes the lab's write away from it (and, with
    chmod a-w, their own). The first way out named to vxlab, by a load and by a write of theirs where they may write
    the file, each followed on the state it was named in, as whom it names: the command succeeds, vxlab opens the
    file (a load, a write) and every run is back, with vxlab's write on top, in the file itself and through this
    package."""
    replacing.need_strace()
    need_setfacl(narrowing)
    actors = Actors(lab)
    run = run_folder(lab, "run", folder_mode)
    spare = run_folder(lab, "spare", folder_mode)
    fn, probe = owners_file(lab, run, "DATA.hdf5"), owners_file(lab, spare, "DATA.hdf5")
    before = replacing.on_file(fn)
    killed(lab.colleague, fn, probe)
    assert not any(name.startswith("LOG_") for name in raw(fn))
    ok(lab.run(AS_THE_USER, narrowing.format(fn=fn)))
    state = snapshot(run)
    for step in ("load", "write") if actors.may_write("vxlab", fn) else ("load",):
        put_back(run, state)
        (done,) = actors["vxlab"](fn, step)
        message = "\n".join(done["told"]) if step == "load" else done["error"]
        assert "to roll the file back" in message and not advice_faults(message), message
        runner, command, opener = ways_in(message)[0]
        taker, opener = actors.who(runner, "vxlab"), actors.who(opener, "vxlab")
        if command is not None:
            (took,) = actors[taker](fn, "sh:" + command)
            assert took["ok"], (taker, command, took["error"])
        if opener != "vxlab":  # the way's own open, then the owner's
            actors[opener](fn, "load", "write")
        load, write = actors["vxlab"](fn, "load", "write")
        assert not [line for line in load["told"] if "applied" in line], (taker, command, load["told"])
        assert without_way(raw(fn)) == before and not holds_a_write(fn), \
            "%s ran `%s`, vxlab opened the file, and it does not hold the runs as before; vxlab's write: %s" % (
                taker, command, write["error"] or "done")
        assert write["ok"], (taker, command, write["error"])
        seen = replacing.on_file(fn)
        assert seen.pop("@WAY") == "vxlab" and seen == before


# ---- a run folder frozen and thawed --------------------------------------------------------------------------

# What root runs on a run folder ({run}) to take the lab's write away from everything in it, and to give it back.
FREEZES = {
    "chmod -R g-w, then g+w": ("chmod -R g-w {run}", "chmod -R g+w {run}"),
    "setfacl -R -m m::rx, then m::rwx": ("setfacl -R -m m::rx {run}", "setfacl -R -m m::rwx {run}"),
}


@pytest.mark.parametrize("folder_mode", [0o2775, 0o3775], ids=["setgid", "setgid and sticky"])
@pytest.mark.parametrize("journal_by", ["vxlab", "vxpeer"], ids=["the owner's journal", "the colleague's journal"])
@pytest.mark.parametrize("freeze, thaw", FREEZES.values(), ids=FREEZES.keys())
def test_a_run_folder_frozen_and_thawed_whole_is_written_by_the_lab_as_before(lab, freeze, thaw, journal_by,
                                                                             folder_mode):
    """vxlab's run folder, whose file's journal a whole write of vxlab's or vxpeer's made, is frozen whole and
    vxlab writes the file meanwhile; then it is thawed whole. The next write of each of them succeeds, and changes
    neither the journal (its inode) nor the folder's times: a journal the frozen write left serves the lab again."""
    need_setfacl(freeze)
    actors = Actors(lab)
    run = run_folder(lab, "run", folder_mode)
    fn = owners_file(lab, run, "DATA.hdf5")
    ok((lab if journal_by == "vxlab" else lab.colleague).run(LAB, fn, "note:FIRST"))
    assert os.path.exists(journal_of(fn))
    problems = []
    for command in (freeze, "", thaw):
        if command:
            subprocess.run(["sh", "-c", command.format(run=run)], check=True, timeout=60)
            continue
        load, write = actors["vxlab"](fn, "load", "write")
        if not write["ok"] or [line for line in load["told"] if "applied" in line]:
            problems.append("vxlab, writing the frozen folder's file: %s" % (write["error"] or load["told"]))
    inode, times = os.stat(journal_of(fn)).st_ino, folder_times(run)
    for user in ("vxlab", "vxpeer"):
        load, write = actors[user](fn, "load", "write")
        if not write["ok"] or [line for line in load["told"] if "applied" in line]:
            problems.append("%s, writing once the folder is thawed: %s" % (user, write["error"] or load["told"]))
        elif (os.stat(journal_of(fn)).st_ino, folder_times(run)) != (inode, times):
            problems.append("%s's write once the folder is thawed changed the journal or the folder" % user)
    assert not problems, "\n".join(problems)
    seen = replacing.on_file(fn)
    assert (seen["@FIRST"], seen["@WAY"]) == (journal_by, "vxpeer")


@pytest.mark.parametrize("share", [of_the_team, one_named], ids=["shared by the group", "shared by a list"])
@pytest.mark.parametrize("freeze, thaw", FREEZES.values(), ids=FREEZES.keys())
def test_a_journal_written_in_a_freeze_keeps_the_files_mask_and_thaws_with_it(lab, share, freeze, thaw):
    """vxlab writes the file of a frozen run folder, so that their write gives the journal the frozen file's rights;
    then the folder is thawed whole and vxpeer writes first. The journal kept a mask wherever the file had one, so
    the thaw widened both alike: vxpeer's write succeeds untold, and changes neither the journal nor the folder."""
    need_setfacl(freeze)
    actors = Actors(lab)
    run = run_folder(lab, "run", 0o3775)
    fn = owners_file(lab, run, "DATA.hdf5")
    share(lab, fn)
    ok(lab.run(LAB, fn, "note:FIRST"))
    subprocess.run(["sh", "-c", freeze.format(run=run)], check=True, timeout=60)
    (write,) = actors["vxlab"](fn, "write")
    assert write["ok"], write["error"]
    file_list, journal_list = entries_of(fn) or {}, entries_of(journal_of(fn)) or {}
    if (MASK, NO_ID) in file_list:
        assert journal_list.get((MASK, NO_ID)) == file_list[(MASK, NO_ID)] & 6, (file_list, journal_list)
    subprocess.run(["sh", "-c", thaw.format(run=run)], check=True, timeout=60)
    inode, times = os.stat(journal_of(fn)).st_ino, folder_times(run)
    load, write = actors["vxpeer"](fn, "load", "write")
    assert write["ok"] and not [line for line in load["told"] if "applied" in line], (write["error"], load["told"])
    assert (os.stat(journal_of(fn)).st_ino, folder_times(run)) == (inode, times)


# What root runs on a run folder ({run}) to take the owner's write away from it and from everything in it, and then
# gives the data file ({fn}) its write back: the journal stays as the freeze left it, in a folder where no new one can
# be made.
FROZEN_BUT_THE_FILE = {
    "chmod -R a-w, then ug+w on the file": "chmod -R a-w {run} && chmod ug+w {fn}",
    "chmod -R u-w, then u+w on the file": "chmod -R u-w {run} && chmod u+w {fn}",
}


@pytest.mark.parametrize("freeze", FROZEN_BUT_THE_FILE.values(), ids=FROZEN_BUT_THE_FILE.keys())
def test_the_owners_own_journal_frozen_with_its_folder_is_mended_by_their_next_write(lab, freeze):
    """vxlab's whole write makes the journal of their file (left empty); root then freezes the run folder whole and
    gives the file back its write: vxlab may write the file, but neither the journal, still theirs, nor the folder.
    vxlab's next write mends the journal itself (its owner may change its mode) and goes on, told nothing: no
    refusal, no way to take, the journal in its inode, with the file's mode again."""
    actors = Actors(lab)
    run = run_folder(lab, "run", 0o2775)
    fn = owners_file(lab, run, "DATA.hdf5")
    ok(lab.run(LAB, fn, "note:FIRST"))
    journal = journal_of(fn)
    inode = os.stat(journal).st_ino
    subprocess.run(["sh", "-c", freeze.format(run=shlex.quote(str(run)), fn=shlex.quote(fn))], check=True,
                   timeout=60)
    groups = actors.groups["vxlab"]
    assert kernel_lets_write(lab.uid, groups, fn, journal, run) == [True, False, False]
    (write,) = actors["vxlab"](fn, "write")
    assert write["ok"] and not [line for line in write["told"] if "journal" in line], write
    st = os.stat(journal)
    assert (st.st_ino, st.st_uid, st.st_size) == (inode, lab.uid, 0)
    assert st.st_mode & 0o7777 == os.stat(fn).st_mode & 0o666
    seen = replacing.on_file(fn)
    assert (seen["@FIRST"], seen["@WAY"]) == ("vxlab", "vxlab")


@pytest.mark.parametrize("team", ["domain users", "lab&co", "lab;co"], ids=["a space", "an ampersand", "a semicolon"])
def test_a_way_that_names_a_group_whose_name_a_shell_would_split_runs_as_written(lab, team):
    """The lab's group bears a name a directory service may give (a space in it) or one with a shell's characters.
    vxpeer's write of vxlab's file is killed, and vxlab gives the file their own group: the way named to vxlab gives
    it back its group, and run as written (by sh), it does so and the file rolls back at vxlab's open."""
    replacing.need_strace()
    group_file = os.path.join(lab.etc, "group")
    with open(group_file) as f:
        text = f.read().replace("vxteam:x:", "%s:x:" % team)
    with open(group_file, "w") as f:
        f.write(text)
    actors = Actors(lab)
    run = run_folder(lab, "run", 0o3775)
    spare = run_folder(lab, "spare", 0o3775)
    fn, probe = owners_file(lab, run, "DATA.hdf5"), owners_file(lab, spare, "DATA.hdf5")
    before = replacing.on_file(fn)
    killed(lab.colleague, fn, probe)
    ok(lab.run(AS_THE_USER, "chgrp vxlab %s" % shlex.quote(fn)))
    (write,) = actors["vxlab"](fn, "write")
    chgrp = [(runner, command) for runner, command, _ in ways_in(write["error"]) if command and "chgrp" in command]
    assert chgrp and chgrp[0][0] is None, write["error"]
    (took,) = actors["vxlab"](fn, "sh:" + chgrp[0][1])
    assert took["ok"] and os.stat(fn).st_gid == lab.team_gid, (chgrp[0][1], took["error"])
    load, write = actors["vxlab"](fn, "load", "write")
    assert write["ok"] and without_way(replacing.on_file(fn)) == before, (load["told"], write["error"])


def test_a_colleagues_journal_narrowed_by_its_owner_names_ways_that_each_let_the_owner_write(lab):
    """vxpeer's whole write leaves their journal of vxlab's file empty, and vxpeer narrows it to themselves
    (chmod 600): vxlab may neither read nor write it. vxlab's write is refused, and every way it names, taken as
    written by whom it names, and the file opened by whom it says, lets vxlab write the file untold."""
    actors = Actors(lab)
    run = run_folder(lab, "run", 0o3775)
    fn = owners_file(lab, run, "DATA.hdf5")
    ok(lab.colleague.run(LAB, fn, "note:FIRST"))
    ok(lab.colleague.run(AS_THE_USER, "chmod 600 %s" % shlex.quote(journal_of(fn))))
    state = snapshot(run)
    (write,) = actors["vxlab"](fn, "write")
    assert not write["ok"] and "rollback journal" in write["error"], write
    ways = ways_in(write["error"])
    assert len(ways) >= 2, write["error"]
    for runner, command, opener in ways:
        put_back(run, state)
        taker = actors.who(runner, "vxlab")
        if command is not None:
            (took,) = actors[taker](fn, "sh:" + command)
            assert took["ok"], (taker, command, took["error"])
        opener = actors.who(opener, "vxlab")
        if opener != "vxlab":
            actors[opener](fn, "write")
        (write,) = actors["vxlab"](fn, "write")
        assert write["ok"] and not [line for line in write["told"] if "journal" in line], (command, opener, write)
