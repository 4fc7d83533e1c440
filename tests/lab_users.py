"""Groups and users of a lab machine, for the tests of folders that others could write.

`give_a_shared_group(path)` gives a folder a group that is not the user's private group, so that its group
write bit counts as others'. `LabUser` plays a user with a private group of their own (as systems that give
each user a group of their own set users up, with a umask of 002): a script runs as that user in a mount
namespace of its own whose /etc is a copy of the machine's, taken when the lab user is made, with the lab user
added to its user and group databases, so the machine's own are never changed (root only, with unshare and
setpriv).

The whole folder is mounted over /etc, never a file over /etc/passwd alone: a mount on a file is dropped in every
namespace once the machine's file is replaced (useradd, groupadd and the like write a new file and rename it over
the old one), and a user whose run started meanwhile would meet the machine's databases, without them, halfway.
Nothing done to the machine's /etc while a script runs reaches it."""
import atexit
import grp
import os
import pwd
import shutil
import shlex
import subprocess
import sys
import tempfile
import textwrap

import pytest


def give_a_shared_group(path):
    """Gives `path` a group other than the user's primary one: one the user is in besides, or (root) any."""
    primary = pwd.getpwuid(os.geteuid()).pw_gid
    if os.geteuid() == 0:
        gid = next(g.gr_gid for g in grp.getgrall() if g.gr_gid != primary)
    else:
        others = [g for g in os.getgroups() if g != primary]
        if not others:
            pytest.skip("the user is in no group but their own")
        gid = others[0]
    os.chown(path, -1, gid, follow_symlinks=False)


_reachable = []


def _reachable_build():
    """(interpreter, folder): the distribution's interpreter and a copy of the built packages in a folder any
    user can read, made once per test process. The build itself may lie in a folder only its user can enter
    (a clone in a private temporary folder)."""
    if not _reachable:
        import Hollo
        import Vexil
        top = tempfile.mkdtemp(prefix="vexil_build_")
        atexit.register(shutil.rmtree, top, True)
        for package in (Vexil, Hollo):
            source = os.path.dirname(package.__file__)
            shutil.copytree(source, os.path.join(top, os.path.basename(source)),
                            ignore=shutil.ignore_patterns("__pycache__"))
        for folder, dirs, files in os.walk(top):
            os.chmod(folder, 0o755)
            for name in files:
                os.chmod(os.path.join(folder, name), 0o644)
        _reachable.extend([os.path.realpath(sys.executable), top])
    return _reachable


def _free_id(taken, start=42000):
    n = start
    while n in taken:
        n += 1
    return n


class LabUser:
    """A user "vxlab" whose primary group "vxlab" is their own, in a copy of /etc made in `folder`.

    `mate` makes the group something else than vxlab's private group: "member" lists a second account as a
    member of it, "primary" gives that account vxlab's group as its own primary group, "share" adds a second
    group line with vxlab's gid that lists the other account (as `groupadd -o -g <gid> share` and `gpasswd -a`
    make one), "named apart" names the group other than vxlab's login, and "group password" puts a password hash
    into the group's line of the group file (which newgrp takes where the shadow group file has no line of the
    group); "locked group password" puts a locked one there. `nsswitch`, where given, is the text of the name
    service switch file the user meets. `gshadow`, where given, is (line, readable): a line added to the shadow
    group file the user meets (None: none), and whether vxlab may read that file (0644) or not (0600, root's, as
    most users meet it). `var_tmp`, where given, is a folder that the user meets as /var/tmp.

    `colleague`, where given, is the home folder of a second user of the lab, "vxpeer", with a private group of
    their own: the two then share a third group, "vxteam" (`team_gid`), which both hold besides their own when
    their scripts run, as colleagues of a lab group do; `lab.colleague.run(...)` runs a script as vxpeer in the
    same databases (`lab.colleague.uid`, `.gid`)."""

    def __init__(self, folder, home, mate=None, nsswitch=None, gshadow=None, var_tmp=None, colleague=None):
        if os.geteuid() != 0 or not (shutil.which("unshare") and shutil.which("setpriv")):
            pytest.skip("a user of a lab machine is played only where the tests run as root, with unshare and setpriv")
        assert mate in (None, "member", "primary", "share", "named apart", "group password", "locked group password")
        self.etc = tempfile.mkdtemp(prefix="etc-", dir=folder)  # the copy takes the mode and owner of /etc
        copied = subprocess.run(["cp", "-a", "/etc/.", self.etc], capture_output=True, text=True, timeout=300)
        assert copied.returncode == 0, "no copy of /etc for the lab user: " + copied.stderr
        self.uid = _free_id({p.pw_uid for p in pwd.getpwall()})
        self.gid = _free_id({g.gr_gid for g in grp.getgrall()})
        mate_uid = _free_id({p.pw_uid for p in pwd.getpwall()} | {self.uid})
        with open(os.path.join(self.etc, "passwd")) as f:
            users = f.read()
        with open(os.path.join(self.etc, "group")) as f:
            groups = f.read()
        users += "vxlab:x:%d:%d::%s:/bin/sh\n" % (self.uid, self.gid, home)
        if mate == "primary":
            users += "vxmate:x:%d:%d::/nonexistent:/usr/sbin/nologin\n" % (mate_uid, self.gid)
        elif mate in ("member", "share"):
            users += "vxmate:x:%d:%d::/nonexistent:/usr/sbin/nologin\n" % (mate_uid, 65534)
        password = {"group password": "$6$salt$hash", "locked group password": "!$6$salt$hash"}.get(mate, "x")
        groups += "%s:%s:%d:%s\n" % ("vxlabs" if mate == "named apart" else "vxlab", password, self.gid,
                                     "vxmate" if mate == "member" else "")
        if mate == "share":
            groups += "vxshare:x:%d:vxmate\n" % self.gid
        self.groups, self.team_gid, self.colleague = [], None, None
        if colleague is not None:
            peer_uid = _free_id({p.pw_uid for p in pwd.getpwall()} | {self.uid, mate_uid})
            peer_gid = _free_id({g.gr_gid for g in grp.getgrall()} | {self.gid})
            self.team_gid = _free_id({g.gr_gid for g in grp.getgrall()} | {self.gid, peer_gid})
            users += "vxpeer:x:%d:%d::%s:/bin/sh\n" % (peer_uid, peer_gid, colleague)
            groups += "vxpeer:x:%d:\nvxteam:x:%d:vxlab,vxpeer\n" % (peer_gid, self.team_gid)
            self.groups = [self.team_gid]
            self.colleague = _Colleague(self, peer_uid, peer_gid, colleague)
        files = [("passwd", users, 0o644), ("group", groups, 0o644)]
        if nsswitch is not None:
            if not os.path.exists("/etc/nsswitch.conf"):
                pytest.skip("no name service switch file here to stand in for")
            files.append(("nsswitch.conf", nsswitch, 0o644))
        if gshadow is not None:
            if not os.path.exists("/etc/gshadow"):
                pytest.skip("no shadow group file here to stand in for")
            line, readable = gshadow
            with open(os.path.join(self.etc, "gshadow")) as f:
                shadow = f.read()
            files.append(("gshadow", shadow + (line + "\n" if line else ""), 0o644 if readable else 0o600))
        for name, text, mode in files:  # root's new files, as the machine's tools leave them
            path = os.path.join(self.etc, name)
            if os.path.lexists(path):
                os.remove(path)
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, mode)
        self.home = home
        self.var_tmp = var_tmp

    def run(self, script, *args, env=None, timeout=60, prefix=()):
        """`script` run as vxlab by the distribution's interpreter on a copy of the build, with umask 002 and
        HOME set; (returncode, out, err). `prefix`, where given, is a command line that the user's interpreter
        runs under, started as root in the user's namespace (strace, say)."""
        return self._run_as(self.uid, self.gid, self.home, script, args, env, timeout, prefix)

    def _run_as(self, uid, gid, home, script, args, env, timeout, prefix):
        groups = "--groups=" + ",".join(map(str, self.groups)) if self.groups else "--clear-groups"
        inner = ('mount --bind "$1" /etc && { [ -z "$2" ] || mount --bind "$2" /var/tmp; } && umask 002 && '
                 'exec %s setpriv --reuid=%d --regid=%d %s -- "$3" -c "$4" "${@:5}"'
                 % (" ".join(map(shlex.quote, prefix)), uid, gid, groups))
        interpreter, build = _reachable_build()
        environ = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(home), "PYTHONPATH": build}
        environ.update(env or {})
        p = subprocess.run(["unshare", "--mount", "--propagation", "private", "--", "bash", "-c", inner, "bash",
                            self.etc, str(self.var_tmp or ""), interpreter, textwrap.dedent(script), *map(str, args)],
                           env=environ, cwd="/", capture_output=True, text=True, timeout=timeout)
        if p.returncode != 0 and ("unshare failed" in p.stderr or p.stderr.startswith("mount:")):
            pytest.skip("no mount namespace of the tests' own here: " + p.stderr.strip())
        if p.returncode != 0 and ("setpriv: failed to execute" in p.stderr or "No module named 'Vexil'" in p.stderr):
            pytest.skip("the build is out of another user's reach here: " + p.stderr.strip().splitlines()[-1])
        return p.returncode, p.stdout, p.stderr


class _Colleague:
    """The second user of a lab (LabUser's `colleague`): runs scripts as vxpeer, as LabUser.run runs them as
    vxlab."""

    def __init__(self, lab, uid, gid, home):
        self.lab, self.uid, self.gid, self.home = lab, uid, gid, home

    def run(self, script, *args, env=None, timeout=60, prefix=()):
        return self.lab._run_as(self.uid, self.gid, self.home, script, args, env, timeout, prefix)
