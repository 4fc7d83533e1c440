import inspect
import os
import pathlib
import pickle
import pwd
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np
import pytest

import Vexil.Utils.common as cm


def test_records_survive_reload():
    before = [cm.OP(cm.OP.SET, {"a": 1}), cm.ERROR("bad"), cm.MSET({"x": 1}), cm.SEL_ACT(True, 5)]
    classes = [cm.OP, cm.ERROR, cm.MSET, cm.SEL_ACT]
    assert cm.rl(cm) is cm
    assert [cm.OP, cm.ERROR, cm.MSET, cm.SEL_ACT] == classes
    for obj, cls in zip(before, classes):
        assert isinstance(obj, cls)
        back = pickle.loads(pickle.dumps(obj))
        assert type(back) is cls and vars(back) == vars(obj)


def test_record_fields():
    op = cm.OP(cm.OP.GET, ["a-b"])
    assert op.op == cm.OP.GET != cm.OP.SET and op.d == ["a-b"]
    assert cm.isit(cm.ERROR("x"), cm.ERROR.__maj_type__) and cm.ERROR("x").e == "x"
    assert cm.SEL_ACT(1, 2).flag == 1 and cm.MSET({}).v == {}

    class Sub(cm.MSET):
        def __init__(self):
            pass
    assert isinstance(Sub(), cm.MSET)


class Tagged:
    __maj_type__ = "VLX"
    __mnr_type__ = "vol"


class Exploding:
    def __getattr__(self, name):
        if name.endswith("_type__"):
            raise RuntimeError("no")
        raise AttributeError(name)


@pytest.mark.parametrize("x, maj, mnr", [
    (Tagged(), True, True), (5, False, False), (None, False, False), (Exploding(), False, False),
    (type("A", (), {"__maj_type__": np.array([1, 2])})(), False, False),
])
@pytest.mark.filterwarnings("ignore::FutureWarning")
def test_tags(x, maj, mnr):
    assert cm.isit(x, "VLX") is maj and cm.m_isit(x, "vol") is mnr


@pytest.mark.parametrize("fn, arg, out", [
    ("dash", "", ""), ("dash", "p", "p-"), ("dash", "p-", "p-"),
    ("offrep", "a-b", "a-b"), ("offrep", "a/b", "a-b"),
    ("os_slash", "/tmp/x", "/tmp/x" + os.sep), ("os_slash", "/tmp/x/", "/tmp/x/"), ("os_slash", "", ""),
    ("os_noslash", "/tmp/x/", "/tmp/x"), ("os_noslash", "/tmp/x", "/tmp/x"), ("os_noslash", "/", "/"),
    # keys are any host text: lone surrogates, NUL
    ("dash", "\udcff", "\udcff-"), ("dash", "a\x00-", "a\x00-"),
    ("offrep", "a/\ud800/b", "a-\ud800-b"),
])
def test_path_helpers(fn, arg, out):
    assert getattr(cm, fn)(arg) == out


BAD = os.fsdecode(b"/tmp/bad_\xff")  # a folder name that is not UTF-8, as os gives it


@pytest.mark.parametrize("fn, arg, out", [
    ("os_slash", BAD, BAD + os.sep), ("os_slash", BAD + os.sep, BAD + os.sep),
    ("os_slash", b"/tmp/bad_\xff", b"/tmp/bad_\xff/"), ("os_slash", b"/tmp/x/", b"/tmp/x/"),
    ("os_noslash", BAD + "//", BAD), ("os_noslash", b"/tmp/bad_\xff/", b"/tmp/bad_\xff"), ("os_noslash", b"/", b"/"),
    ("os_slash", pathlib.Path(BAD), BAD + os.sep), ("os_slash", b"", b""),
])
def test_path_helpers_keep_names_as_os_gives_them(fn, arg, out):
    got = getattr(cm, fn)(arg)
    assert type(got) is type(out) and got == out


@pytest.mark.parametrize("fn, arg, name", [
    ("os_slash", 3, "p"), ("os_noslash", None, "p"), ("dash", 3, "p"), ("offrep", b"a/b", "key"),
])
def test_path_helpers_name_the_wrong_argument(fn, arg, name):
    with pytest.raises(TypeError, match=rf"{fn}\(\) argument '{name}' must be"):
        getattr(cm, fn)(arg)


def test_offrep_is_stable():
    k = cm.offrep("dev/x")
    assert cm.offrep(k) == k and cm.offrep(k + "-y") == k + "-y"


def test_dkd_and_dict2attr():
    assert cm.dkd({"a": 1}, "a", 2) == 1 and cm.dkd({}, "a", 2) == 2
    obj = type("O", (), {})()
    pairs = [["A", 1], ["B", []]]
    cm.dict2attr(obj, pairs, {})
    assert obj.A == 1 and obj.B is pairs[1][1]
    cm.dict2attr(obj, pairs, {"B": 5, "Z": 0})
    assert obj.A == 1 and obj.B == 5 and not hasattr(obj, "Z")


@pytest.mark.parametrize("src, values", [
    ([1, 2], [1, 2]), ((3,), [3]), (range(3), [0, 1, 2]), (np.arange(3.0), [0.0, 1.0, 2.0]),
    (lambda: np.linspace(0, 1, 3), [0.0, 0.5, 1.0]), ({5, 6}, [5, 6]), (np.ones((2, 2)), [1.0] * 4),
])
def test_get_iter(src, values):
    got = cm.get_iter(src)
    assert list(got) == values and len(got) == len(values)
    assert list(cm.get_iter(src)) == values


def test_get_iter_reads_an_iterator_once():
    gen = (i * i for i in range(4))
    assert list(cm.get_iter(gen)) == [0, 1, 4, 9]
    assert list(cm.get_iter(gen)) == [0, 1, 4, 9]


def test_loading():
    assert cm.ipl.import_module("os.path") is os.path
    assert cm.get_class("collections", "OrderedDict").__name__ == "OrderedDict"
    with pytest.raises(AttributeError):
        cm.get_class("collections", "Nope")


def test_file_helpers(tmp_path):
    src = tmp_path / "settings"
    (src / "sub").mkdir(parents=True)
    (src / "sub" / "a.json").write_text("{}")
    (tmp_path / "f.txt").write_text("hello")
    run = tmp_path / "run"
    cm.mkdir(str(run))
    assert run.is_dir()
    cm.cpr(str(src), str(run / "settings"))
    cm.cp(str(tmp_path / "f.txt"), str(run / "deep" / "f.txt"))
    assert (run / "settings" / "sub" / "a.json").read_text() == "{}"
    assert (run / "deep" / "f.txt").read_text() == "hello"


def test_folder_copy_leaves_out_what_it_must_not_open_and_tells_what_it_made(tmp_path, capsys):
    src = tmp_path / "settings"
    (src / "sub").mkdir(parents=True)
    (src / "sub" / "a.json").write_text("{}")
    os.chmod(src / "sub" / "a.json", 0o640)
    (tmp_path / "outside.txt").write_text("mine")
    os.symlink(tmp_path / "outside.txt", src / "mine")            # the user's own link: its content
    os.symlink(tmp_path / "nothing", src / "dangling")            # a link to nothing
    os.symlink(src, src / "sub" / "loop")                         # a link back into the copy
    os.mkfifo(src / "pipe")                                       # never opened for a blocking read
    target = tmp_path / "run" / "deep" / "settings"
    made = cm.cpr(str(src), str(target))
    assert (target / "sub" / "a.json").read_text() == "{}" and (target / "mine").read_text() == "mine"
    assert os.stat(target / "sub" / "a.json").st_mode & 0o777 == 0o640
    assert sorted(os.listdir(target)) == ["mine", "sub"] and os.listdir(target / "sub") == ["a.json"]
    told = sorted(x for x in capsys.readouterr().out.splitlines())
    assert told == sorted("the settings copy leaves out '%s': %s" % (src / name, why) for name, why in [
        ("dangling", "a link to nothing"), ("pipe", "it is a FIFO"),
        ("sub/loop", "a link back into a folder being copied")])
    # Everything it made, folders before their content, the missing folders of the target included.
    paths = [p for p, dev, ino in made]
    assert paths == [str(tmp_path / "run"), str(tmp_path / "run" / "deep"), str(target), str(target / "mine"),
                     str(target / "sub"), str(target / "sub" / "a.json")]
    assert all((os.lstat(p).st_dev, os.lstat(p).st_ino) == (dev, ino) for p, dev, ino in made)
    # A second copy into the same place makes no folder, only new files that replace the earlier ones.
    again = cm.cpr(str(src), str(target))
    assert [p for p, dev, ino in again] == [str(target / "mine"), str(target / "sub" / "a.json")]


def link_of_nobody(target, path):
    if os.geteuid() != 0:
        pytest.skip("only root can make a link of another user here")
    user = pwd.getpwnam("nobody")
    os.symlink(target, path)
    os.chown(path, user.pw_uid, user.pw_gid, follow_symlinks=False)


def signing_key():
    import Vexil.Utils.hdfio as hdfio
    hdfio.set_attr(os.path.join(os.environ["XDG_CONFIG_HOME"], "scratch.hdf5"), "FREE_CODE", "")  # makes the key
    return os.path.join(os.environ["XDG_CONFIG_HOME"], "vexil", "code_signing_key")


@pytest.mark.parametrize("make, outcome", [
    (lambda x, plain: os.symlink(plain, x), "copied"),
    (lambda x, plain: link_of_nobody(plain, x), "a link of user %d (nobody), not yours"),
    (lambda x, plain: os.mkfifo(x), "it is a FIFO"),
    (lambda x, plain: os.symlink(signing_key(), x), "it is the code signing key"),
    (lambda x, plain: None, FileNotFoundError),
    (lambda x, plain: os.symlink(plain + ".gone", x), FileNotFoundError),
    (lambda x, plain: os.mkdir(x), IsADirectoryError),
], ids=["own link", "link of another user", "FIFO", "own link to the key", "missing", "own link to nothing",
        "folder"])
def test_file_copy_opens_the_named_file_as_the_folder_copy_opens_an_entry(make, outcome, tmp_path, capsys):
    (tmp_path / "cfg").mkdir()
    (tmp_path / "plain.txt").write_text("plain")
    x, run = tmp_path / "cfg" / "x", tmp_path / "run"
    make(str(x), str(tmp_path / "plain.txt"))
    target = run / "deep" / "x"
    if isinstance(outcome, type):  # as opening the file by its path would
        with pytest.raises(outcome):
            cm.cp(str(x), str(target))
    elif outcome == "copied":
        made = cm.cp(str(x), str(target))
        assert target.read_text() == "plain" and not target.is_symlink()
        assert [p for p, dev, ino in made] == [str(run), str(run / "deep"), str(target)]
        assert capsys.readouterr().out == ""
    else:  # left out with one line, and no target folder made for it
        assert cm.cp(str(x), str(target)) == []
        why = outcome % pwd.getpwnam("nobody").pw_uid if "%d" in outcome else outcome
        assert capsys.readouterr().out == "the settings copy leaves out '%s': %s\n" % (x, why)
    assert not run.exists() or outcome == "copied"


def program_of_another_user(tmp_path):
    """Another user's set-user-ID, set-group-ID program in a settings folder anyone can write."""
    if os.geteuid() != 0 or shutil.which("setpriv") is None:
        pytest.skip("another user's program is made only where the tests run as root, with setpriv")
    user = pwd.getpwnam("nobody")
    top = tempfile.mkdtemp(prefix="vexil_shared_")
    os.chmod(top, 0o755)
    cfg = os.path.join(top, "cfg")
    os.mkdir(cfg)
    os.chmod(cfg, 0o777)
    target = tmp_path / "run" / "cfg"
    try:
        subprocess.run(["setpriv", "--reuid=%d" % user.pw_uid, "--regid=%d" % user.pw_gid, "--clear-groups",
                        "sh", "-c", "printf '#!/bin/sh\\n' > prog && chmod 6755 prog"], cwd=cfg, check=True)
        assert os.stat(os.path.join(cfg, "prog")).st_mode & 0o7777 == 0o6755
        cm.cpr(cfg, str(target))
        cm.cp(os.path.join(cfg, "prog"), str(tmp_path / "run" / "prog"))
    finally:
        shutil.rmtree(top)
    for copy in [target / "prog", tmp_path / "run" / "prog"]:  # the permission bits only, owned by root now
        assert os.stat(copy).st_uid == 0 and os.stat(copy).st_mode & 0o7777 == 0o755


def folder_copied_onto_itself(tmp_path):
    """With relative settings paths the target can be the source: nothing is emptied, nothing is left."""
    os.chdir(tmp_path)
    os.makedirs("cfg/sub")
    pathlib.Path("cfg/a.json").write_text("{}")
    pathlib.Path("cfg/sub/b.json").write_text("[]")
    assert cm.cpr("cfg", os.getcwd() + "/cfg") == []
    assert cm.cp("cfg/a.json", os.getcwd() + "/cfg/a.json") == []
    assert pathlib.Path("cfg/a.json").read_text() == "{}" and pathlib.Path("cfg/sub/b.json").read_text() == "[]"
    assert sorted(os.listdir("cfg")) == ["a.json", "sub"] and os.listdir("cfg/sub") == ["b.json"]


def copy_over_an_earlier_copy(tmp_path):
    """A copy over an earlier one (a run appended to a folder) replaces it whole, and only it."""
    (tmp_path / "cfg").mkdir()
    (tmp_path / "cfg" / "a.json").write_text("new")
    (tmp_path / "run" / "cfg").mkdir(parents=True)
    (tmp_path / "run" / "cfg" / "a.json").write_text("old and longer")
    (tmp_path / "run" / "cfg" / "kept").write_text("kept")
    made = cm.cpr(str(tmp_path / "cfg"), str(tmp_path / "run" / "cfg"))
    assert [p for p, dev, ino in made] == [str(tmp_path / "run" / "cfg" / "a.json")]
    assert (tmp_path / "run" / "cfg" / "a.json").read_text() == "new"
    assert sorted(os.listdir(tmp_path / "run" / "cfg")) == ["a.json", "kept"]


def very_deep_folder(tmp_path):
    """A tree deeper than the recursion limit raises RecursionError, before descriptors run out."""
    depth = len(inspect.stack()) + 100
    top = os.open(tmp_path, os.O_RDONLY)
    fds = [top]
    for _ in range(2 * depth):
        os.mkdir("d", dir_fd=fds[-1])
        fds.append(os.open("d", os.O_RDONLY, dir_fd=fds[-1]))
    for fd in fds:
        os.close(fd)
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(depth)
    started = time.monotonic()
    try:
        with pytest.raises(RecursionError):
            cm.cpr(str(tmp_path / "d"), str(tmp_path / "copy"))
    finally:
        sys.setrecursionlimit(limit)
    assert time.monotonic() - started < 10


FOLDER_COPY_CASES = [program_of_another_user, folder_copied_onto_itself, copy_over_an_earlier_copy,
                     very_deep_folder]


@pytest.mark.parametrize("case", FOLDER_COPY_CASES, ids=[c.__name__ for c in FOLDER_COPY_CASES])
def test_settings_copies_stay_sound(case, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)  # restored after a case that moves
    case(tmp_path)


# ---- a copy to a path: every folder on the way ------------------------------------------------------------


def as_nobody(cwd, script):
    """The shell `script` run in `cwd` as the unprivileged user nobody, with no supplementary groups."""
    if os.geteuid() != 0 or shutil.which("setpriv") is None:
        pytest.skip("another user's moves are played only where the tests run as root, with setpriv")
    user = pwd.getpwnam("nobody")
    subprocess.run(["setpriv", "--reuid=%d" % user.pw_uid, "--regid=%d" % user.pw_gid, "--clear-groups",
                    "sh", "-c", script], cwd=cwd, check=True, timeout=60)


def chown_to_nobody(path):
    if os.geteuid() != 0:
        pytest.skip("only root can give a folder to another user here")
    os.chown(path, pwd.getpwnam("nobody").pw_uid, -1)


def own_link(folder):
    os.rename(folder, str(folder) + ".real")
    os.symlink(str(folder) + ".real", folder)


def link_of_another_user(folder):
    os.rename(folder, str(folder) + ".real")
    link_of_nobody(str(folder) + ".real", str(folder))


# (what changes the folder `lab` above the target, what the error says; None where the copy goes through)
TARGET_PATHS = [
    pytest.param(lambda f: os.chmod(f, 0o777), "the folder '{}' on the way to the copy can be written by others "
                 "(mode 0777) without the sticky bit; nothing is copied through it: make it yours alone with: "
                 "chmod go-w '{}'", id="folder others can write"),
    pytest.param(lambda f: os.chmod(f, 0o1777), None, id="sticky folder others can write"),
    pytest.param(chown_to_nobody, "the folder '{}' on the way to the copy belongs to user", id="folder of another user"),
    pytest.param(own_link, None, id="the user's own link"),
    pytest.param(link_of_another_user, "the folder '{}' on the way to the copy is a link of user",
                 id="link of another user"),
]


@pytest.mark.parametrize("cpr", [False, True], ids=["cp", "cpr"])
@pytest.mark.parametrize("change, refused", TARGET_PATHS)
def test_a_copy_to_a_path_judges_every_folder_on_it(tmp_path, change, refused, cpr):
    (tmp_path / "cfg").mkdir()
    (tmp_path / "cfg" / "a.json").write_text("new")
    lab = tmp_path / "lab"
    (lab / "run").mkdir(parents=True)
    change(lab)
    src, dst = (tmp_path / "cfg", lab / "run" / "new" / "cfg") if cpr else (
        tmp_path / "cfg" / "a.json", lab / "run" / "new" / "a.json")
    copy = cm.cpr if cpr else cm.cp
    if refused is None:
        made = copy(str(src), str(dst))
        assert (dst / "a.json" if cpr else dst).read_text() == "new"
        # Each thing made named as walked (the user's own link by its text), the missing folder included.
        assert len(made) == 2 + cpr and all((os.lstat(p).st_dev, os.lstat(p).st_ino) == (dev, ino) for p, dev, ino in made)
        assert os.path.samefile(made[0][0], dst.parent) and os.path.samefile(made[1][0], dst)
    else:
        with pytest.raises(PermissionError) as err:
            copy(str(src), str(dst))
        assert str(err.value).startswith(("cpr(): " if cpr else "cp(): ") + refused.format(lab, lab))
        assert not os.path.lexists(lab / "run" / "new") and not os.path.lexists(str(lab) + ".real/run/new")


def test_missing_folders_of_a_copy_target_are_made_with_the_umask(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "f.txt").write_text("f")
    old = os.umask(0o027)
    try:
        made = cm.cp("f.txt", "a//b/./c/f.txt")
    finally:
        os.umask(old)
    assert [p for p, dev, ino in made] == ["a", "a/b", "a/b/c", "a//b/./c/f.txt"]
    assert stat_modes(tmp_path / "a", tmp_path / "a" / "b", tmp_path / "a" / "b" / "c") == [0o750] * 3


def stat_modes(*paths):
    return [os.stat(p).st_mode & 0o7777 for p in paths]



def test_a_copy_target_swapped_by_another_user_is_not_written(tmp_path, shared_top):
    """A lab folder that others may write holds the user's run folder and a private folder of theirs: another
    user renames the run folder aside and puts a link to the private folder in its place."""
    lab = shared_top / "lab"
    (lab / "run" / "cfg").mkdir(parents=True)
    (lab / "private" / "cfg").mkdir(parents=True)
    (lab / "private" / "cfg" / "a.json").write_text("precious")
    os.chmod(lab / "private", 0o711)
    (tmp_path / "cfg").mkdir()
    (tmp_path / "cfg" / "a.json").write_text("settings")
    os.chmod(lab, 0o777)
    as_nobody(lab, "mv run aside && ln -s private run")
    for copy, src, dst in [(cm.cpr, tmp_path / "cfg", lab / "run" / "cfg"),
                           (cm.cp, tmp_path / "cfg" / "a.json", lab / "run" / "cfg" / "a.json")]:
        with pytest.raises(PermissionError, match="the folder '%s' on the way to the copy" % lab):
            copy(str(src), str(dst))
    assert (lab / "private" / "cfg" / "a.json").read_text() == "precious"
    assert os.listdir(lab / "private" / "cfg") == ["a.json"]


# Stands in for another user who swaps a link between the two looks a walk takes at it: before the first
# readlinkat() of the name $SWAP_NAME, that link is removed and a link to $SWAP_TO of user $SWAP_UID made in its
# place at once (a file system such as ext4 gives it the removed link's inode number); the two inode numbers go
# to $SWAP_REPORT.
LINK_SWAPPER = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

ssize_t readlinkat(int dir, const char* name, char* buf, size_t size) {
  static int done;
  ssize_t (*real)(int, const char*, char*, size_t) = dlsym(RTLD_NEXT, "readlinkat");
  const char* swap = getenv("SWAP_NAME");
  if (!done && swap && strcmp(name, swap) == 0) {
    struct stat before, after;
    uid_t other = (uid_t)atol(getenv("SWAP_UID"));
    done = 1;
    fstatat(dir, name, &before, AT_SYMLINK_NOFOLLOW);
    unlinkat(dir, name, 0);
    symlinkat(getenv("SWAP_TO"), dir, name);
    fchownat(dir, name, other, (gid_t)-1, AT_SYMLINK_NOFOLLOW);
    fstatat(dir, name, &after, AT_SYMLINK_NOFOLLOW);
    FILE* report = fopen(getenv("SWAP_REPORT"), "w");
    fprintf(report, "%llu %llu\n", (unsigned long long)before.st_ino, (unsigned long long)after.st_ino);
    fclose(report);
  }
  return real(dir, name, buf, size);
}
"""

# argv: src, dst; copies with cm.cp and prints what happened.
COPY = """
import sys
import Vexil.Utils.common as cm
try:
    print("made", len(cm.cp(sys.argv[1], sys.argv[2])))
except OSError as e:
    print(type(e).__name__)
"""


@pytest.mark.parametrize("where", ["source", "on the way to the target"])
def test_a_link_swapped_for_another_users_on_the_same_inode_is_seen_to_change(where, tmp_path):
    """The user's own link is replaced, between the walk's two looks at it, by another user's link that takes the
    same inode number: the walk sees the change, and nothing the other link leads to is read or written."""
    if os.geteuid() != 0:
        pytest.skip("only root can make a link of another user here")
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler to build the link swapper")
    shim = tmp_path / "swapper.so"
    (tmp_path / "swapper.c").write_text(LINK_SWAPPER)
    subprocess.run([compiler, "-shared", "-fPIC", "-o", str(shim), str(tmp_path / "swapper.c"), "-ldl"], check=True)
    for name, text in [("mine", "settings"), ("other", "secret")]:
        (tmp_path / name).mkdir()
        (tmp_path / name / "a.json").write_text(text)
    (tmp_path / "cfg").mkdir()
    (tmp_path / "cfg" / "a.json").write_text("settings")
    if where == "source":  # cfg/link leads to mine/a.json; swapped, to other/a.json
        os.symlink(tmp_path / "mine" / "a.json", tmp_path / "cfg" / "link")
        src, dst, swap_to = tmp_path / "cfg" / "link", tmp_path / "run" / "a.json", tmp_path / "other" / "a.json"
    else:  # lab/link leads to the folder mine; swapped, to the folder other
        (tmp_path / "lab").mkdir()
        os.symlink(tmp_path / "mine", tmp_path / "lab" / "link")
        src, dst, swap_to = tmp_path / "cfg" / "a.json", tmp_path / "lab" / "link" / "a.json", tmp_path / "other"
    env = dict(os.environ, LD_PRELOAD=str(shim), SWAP_NAME="link", SWAP_TO=str(swap_to),
               SWAP_UID=str(pwd.getpwnam("nobody").pw_uid), SWAP_REPORT=str(tmp_path / "report"))
    done = subprocess.run([sys.executable, "-c", COPY, str(src), str(dst)], env=env, capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    before, after = (tmp_path / "report").read_text().split()
    if before != after:
        pytest.skip("this file system gave the new link another inode number")
    if where == "source":
        assert done.stdout.splitlines() == [
            "the settings copy leaves out '%s': it changed while it was copied" % src, "made 0"]
        assert not (tmp_path / "run").exists()
    else:
        assert done.stdout.splitlines() == ["NotADirectoryError"]  # as for any link that changes on the way
    assert (tmp_path / "other" / "a.json").read_text() == "secret" and os.listdir(tmp_path / "other") == ["a.json"]
