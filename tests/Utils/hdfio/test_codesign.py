"""Code texts stored by set_attr carry a signature made with the user's own key."""
import hashlib
import hmac
import os
import pwd
import shutil
import socket
import stat
import subprocess
import sys

import h5py
import numpy as np
import pytest

from Vexil.Utils import hdfio

from lab_users import LabUser, give_a_shared_group


@pytest.fixture
def config(tmp_path, monkeypatch):
    """A fresh configuration folder of the user (not made yet)."""
    home = tmp_path / "config"
    monkeypatch.setenv("XDG_CONFIG_HOME", str(home))
    return home


def key_file(config):
    return config / "vexil" / "code_signing_key"


def signature(config, text):
    key = key_file(config).read_bytes()
    return "hmac-sha256:" + hmac.new(key, text.encode("utf-8"), hashlib.sha256).hexdigest()


def attrs(fn):
    with h5py.File(fn, "r") as f:
        return dict(f.attrs)


@pytest.mark.parametrize("name", ["FREE_CODE", "DIM1_CODE", "DIM2_CODE"])
def test_code_texts_are_stored_with_their_signature(fn, config, name):
    hdfio.set_attr(fn, name, "import os  # µ\n")
    assert attrs(fn) == {name: "import os  # µ\n", name + "_SIGNATURE": signature(config, "import os  # µ\n")}
    hdfio.set_attr(fn, name, "x = 2\n")  # replaced with the text, under the same key
    assert hdfio.get_attr(fn, name + "_SIGNATURE", None) == signature(config, "x = 2\n")


@pytest.mark.parametrize("name, value", [("IMPORTANT", True), ("OTHER", "x = 1\n"), ("FREE_CODE_X", "x")])
def test_other_attributes_are_not_signed(fn, config, name, value):
    hdfio.set_attr(fn, name, value)
    assert list(attrs(fn)) == [name] and not config.exists()


def test_the_key_is_made_once_readable_by_its_owner_only(fn, config, tmp_path):
    old = os.umask(0)  # the modes do not rely on the umask
    try:
        hdfio.set_attr(fn, "FREE_CODE", "a")
    finally:
        os.umask(old)
    key = key_file(config)
    assert stat.S_IMODE(key.stat().st_mode) == 0o600 and len(key.read_bytes()) == 32
    assert stat.S_IMODE(key.parent.stat().st_mode) == 0o700
    assert os.listdir(key.parent) == ["code_signing_key"]  # no temporary file left
    made = key.read_bytes()
    hdfio.set_attr(str(tmp_path / "other.hdf5"), "DIM1_CODE", "a")
    assert key.read_bytes() == made
    assert hdfio.get_attr(fn, "FREE_CODE_SIGNATURE", None) == hdfio.get_attr(
        str(tmp_path / "other.hdf5"), "DIM1_CODE_SIGNATURE", None)


@pytest.mark.parametrize("value", [b"x = 1", np.array(["x = 1"]), False])
def test_a_code_value_that_is_not_one_text_drops_the_signature(fn, config, value):
    hdfio.set_attr(fn, "FREE_CODE", "x = 1")
    hdfio.set_attr(fn, "FREE_CODE", value)
    assert list(attrs(fn)) == ["FREE_CODE"]


def test_text_with_nul_is_signed_as_stored(fn, config):
    hdfio.set_attr(fn, "FREE_CODE", "x = 1\0y = 2")
    assert hdfio.get_attr(fn, "FREE_CODE_SIGNATURE", None) == signature(config, hdfio.get_attr(fn, "FREE_CODE", ""))


def config_home_is_the_key_file(config, monkeypatch):
    monkeypatch.setenv("XDG_CONFIG_HOME", str(key_file(config)))


def damaged_key(config, monkeypatch):
    key_file(config).write_bytes(b"short")


@pytest.mark.parametrize("spoil, reason", [
    (config_home_is_the_key_file, "Not a directory"),
    (damaged_key, "is damaged"),
])
def test_without_a_usable_key_the_text_is_stored_unsigned(fn, config, capsys, monkeypatch, spoil, reason):
    hdfio.set_attr(fn, "FREE_CODE", "x = 1")
    spoil(config, monkeypatch)
    key = key_file(config).read_bytes()
    capsys.readouterr()
    hdfio.set_attr(fn, "FREE_CODE", "y = 2")
    assert attrs(fn) == {"FREE_CODE": "y = 2"}  # the old signature does not stay beside a new text
    out = capsys.readouterr().out
    assert out.startswith("-set_attr- FREE_CODE is stored unsigned") and reason in out and out.count("\n") == 1
    assert key_file(config).read_bytes() == key  # never replaced behind the user's back


def test_a_relative_config_home_is_ignored(fn, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("XDG_CONFIG_HOME", "relative")
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    (tmp_path / "home").mkdir()
    hdfio.set_attr(fn, "FREE_CODE", "x")
    assert (tmp_path / "home" / ".config" / "vexil" / "code_signing_key").is_file()
    assert not (tmp_path / "relative").exists()
    assert stat.S_IMODE((tmp_path / "home" / ".config").stat().st_mode) == 0o700


def test_the_home_folder_is_never_made(fn, tmp_path, monkeypatch, capsys):
    monkeypatch.delenv("XDG_CONFIG_HOME")
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    hdfio.set_attr(fn, "FREE_CODE", "x")
    assert attrs(fn) == {"FREE_CODE": "x"} and not (tmp_path / "home").exists()
    out = capsys.readouterr().out
    assert out.count("\n") == 1 and f"the home folder {tmp_path / 'home'} does not exist" in out


def nobody():
    if os.geteuid() != 0:
        pytest.skip("only root can give a file to another user here")
    try:
        return pwd.getpwnam("nobody").pw_uid
    except KeyError:
        pytest.skip("no other user")


def chmod(mode):
    return lambda path: os.chmod(path, mode)


def chmod_shared(mode):
    """The mode, on a folder of a group that is not the user's private group."""
    def change(path):
        os.chmod(path, mode)
        give_a_shared_group(path)
    return change


def chown(path):
    os.chown(path, nobody(), -1, follow_symlinks=False)


def link_to_a_key(path):
    other = path.parent.parent / "elsewhere"
    os.rename(path, other)
    os.symlink(other, path)


def one_byte_more(path):
    with open(path, "ab") as f:
        f.write(b"x")


def make_folder(path):
    os.rename(path, str(path) + ".old")
    os.mkdir(path, 0o700)


def state(*paths):
    """What a change to these paths would show: names, kinds, modes, owners, contents."""
    def one(p):
        st = os.lstat(p)
        listing = sorted(os.listdir(p)) if stat.S_ISDIR(st.st_mode) else None
        return st.st_mode, st.st_uid, st.st_gid, st.st_ino, st.st_size, st.st_mtime_ns, listing
    return [one(p) for p in paths]


# (what changes, which path, what the line says is wrong, what it says to do)
REFUSED = [
    pytest.param(chmod(0o644), "key", "the key {} can be used by others (mode 0644)", "chmod 600 {}", id="key 0644"),
    pytest.param(chmod(0o620), "key", "the key {} can be used by others (mode 0620)", "chmod 600 {}", id="key 0620"),
    pytest.param(chmod(0o404), "key", "the key {} can be used by others (mode 0404)", "chmod 600 {}", id="key 0404"),
    pytest.param(link_to_a_key, "key", "the key {} is a symbolic link", "remove it, and a new key is made",
                 id="key is a link"),
    pytest.param(make_folder, "key", "the key {} is a folder", "remove it, and a new key is made",
                 id="key is a folder"),
    pytest.param(one_byte_more, "key", "the key {} is damaged: it does not hold 32 bytes", "remove it",
                 id="key of 33 bytes"),
    pytest.param(chown, "key", "the key {} belongs to user", "remove it, and a new key is made",
                 id="key of another user"),
    pytest.param(chmod(0o777), "folder", "the key folder {} can be written by others (mode 0777)", "chmod go-w {}",
                 id="key folder 0777"),
    pytest.param(chmod(0o1777), "folder", "the key folder {} can be written by others (mode 1777)", "chmod go-w {}",
                 id="key folder sticky 1777"),
    pytest.param(chown, "folder", "the key folder {} belongs to user", "use a folder of your own",
                 id="key folder of another user"),
    pytest.param(chmod_shared(0o770), "config", "the configuration folder {} can be written by others (mode 0770)",
                 "chmod go-w {}", id="configuration folder 0770 of a shared group"),
    pytest.param(chown, "config", "the configuration folder {} belongs to user", "set XDG_CONFIG_HOME",
                 id="configuration folder of another user"),
]


@pytest.mark.parametrize("change, where, wrong, todo", REFUSED)
def test_a_key_that_is_not_the_users_own_and_private_is_not_used(fn, config, capsys, change, where, wrong, todo):
    hdfio.set_attr(fn, "FREE_CODE", "x = 1")
    key = key_file(config)
    made = key.read_bytes()
    path = {"key": key, "folder": key.parent, "config": config}[where]
    change(path)
    before = state(config, key.parent, key)
    capsys.readouterr()
    hdfio.set_attr(fn, "FREE_CODE", "y = 2")
    assert attrs(fn) == {"FREE_CODE": "y = 2"}  # nothing is signed
    out = capsys.readouterr().out
    assert out.startswith("-set_attr- FREE_CODE is stored unsigned") and out.count("\n") == 1
    assert wrong.format(path) in out and todo.format(path) in out
    # never mended behind the user's back: no file, mode or owner changes
    assert state(config, key.parent, key) == before
    if where != "key" or change is chown:
        assert key.read_bytes() == made


def fifo(path):
    os.mkfifo(path, 0o600)


def bound_socket(path):
    s = socket.socket(socket.AF_UNIX)
    s.bind(str(path))
    return s


def device(path):
    if os.geteuid() != 0:
        pytest.skip("only root makes device nodes")
    os.mknod(path, 0o600 | stat.S_IFCHR, os.makedev(1, 3))  # what /dev/null is


@pytest.mark.parametrize("plant, kind", [(fifo, "a FIFO"), (bound_socket, "a socket"), (device, "a device")],
                         ids=["FIFO", "socket", "device"])
def test_a_key_that_is_no_regular_file_is_refused_at_once(fn, config, plant, kind):
    """Opening a FIFO for reading blocks until a writer comes: set_attr must never wait for one."""
    key_file(config).parent.mkdir(parents=True, mode=0o700)
    held = plant(key_file(config))
    script = "import sys; from Vexil.Utils import hdfio; hdfio.set_attr(sys.argv[1], 'FREE_CODE', 'x')"
    proc = subprocess.run([sys.executable, "-c", script, fn], capture_output=True, text=True, timeout=30,
                          env=dict(os.environ, XDG_CONFIG_HOME=str(config)))
    assert proc.returncode == 0, proc.stderr
    assert f"the key {key_file(config)} is {kind}" in proc.stdout and proc.stdout.count("\n") == 1
    assert attrs(fn) == {"FREE_CODE": "x"}
    if held is not None:
        held.close()


# ---- every folder on the way to the key ---------------------------------------------------------------------


def as_nobody(cwd, *cmd):
    """`cmd` run in `cwd` as the unprivileged user nobody, with no supplementary groups."""
    uid = nobody()
    if shutil.which("setpriv") is None:
        pytest.skip("no setpriv to act as another user")
    gid = pwd.getpwuid(uid).pw_gid
    subprocess.run(["setpriv", "--reuid=%d" % uid, "--regid=%d" % gid, "--clear-groups", *cmd], cwd=cwd,
                   check=True, timeout=60)


def own_link(above):
    """The folder above the configuration folder is the user's own link to the real one."""
    real = above.parent / "real"
    above.rename(real)
    os.symlink(real, above)


def link_of_nobody(above):
    real = above.parent / "real"
    above.rename(real)
    os.symlink(real, above)
    chown(above)


# (what changes the folder that holds the configuration folder, or the one above that; what the line says is
# wrong, what it says to do; None where the key is used)
ON_THE_WAY = [
    pytest.param(chmod(0o777), 1, "the folder {} on the way to the configuration folder {} can be written by "
                 "others (mode 0777) without the sticky bit", "chmod go-w {}", id="parent 0777"),
    pytest.param(chmod_shared(0o775), 2, "the folder {} on the way to the configuration folder {} can be written "
                 "by others (mode 0775) without the sticky bit", "chmod go-w {}",
                 id="grandparent 0775 of a shared group"),
    pytest.param(chmod(0o1777), 1, None, None, id="parent sticky 1777"),
    pytest.param(own_link, 1, None, None, id="parent is the user's own link"),
    pytest.param(chown, 1, "the folder {} on the way to the configuration folder {} belongs to user",
                 "use a folder of your own", id="parent of another user"),
    pytest.param(link_of_nobody, 2, "the folder {} on the way to the configuration folder {} is a link of user",
                 "remove that link", id="grandparent is a link of another user"),
]


@pytest.mark.parametrize("change, up, wrong, todo", ON_THE_WAY)
def test_every_folder_on_the_way_to_the_key_is_judged(fn, tmp_path, monkeypatch, capsys, change, up, wrong, todo):
    config = tmp_path / "lab" / "shared" / "config"
    monkeypatch.setenv("XDG_CONFIG_HOME", str(config))
    hdfio.set_attr(fn, "FREE_CODE", "x = 1")
    made = key_file(config).read_bytes()
    folder = config.parents[up - 1]
    change(folder)
    capsys.readouterr()
    hdfio.set_attr(fn, "FREE_CODE", "y = 2")
    out = capsys.readouterr().out
    if wrong is None:
        assert out == "" and attrs(fn)["FREE_CODE_SIGNATURE"] == signature(config, "y = 2")
    else:
        assert attrs(fn) == {"FREE_CODE": "y = 2"}
        assert out.startswith("-set_attr- FREE_CODE is stored unsigned") and out.count("\n") == 1
        assert wrong.format(folder, config) in out and todo.format(folder) in out
    assert key_file(config).read_bytes() == made


def test_missing_folders_on_the_way_are_made_for_the_user_alone(fn, tmp_path, monkeypatch):
    config = tmp_path / "a" / "b" / "config"
    monkeypatch.setenv("XDG_CONFIG_HOME", str(config))
    hdfio.set_attr(fn, "FREE_CODE", "x")
    assert [stat.S_IMODE(p.stat().st_mode) for p in (tmp_path / "a", config.parent, config, key_file(config).parent)
            ] == [0o700] * 4



def test_a_folder_swapped_above_the_key_by_another_user_is_not_followed(fn, shared_top, monkeypatch, capsys):
    """A lab folder that others may write holds the user's folder with their configuration: another user
    renames the user's folder aside and puts a folder of their own there, with a link to the old one."""
    lab = shared_top / "lab"
    lab.mkdir()
    config = lab / "mine" / "config"
    monkeypatch.setenv("XDG_CONFIG_HOME", str(config))
    hdfio.set_attr(fn, "FREE_CODE", "x = 1")
    os.chmod(lab, 0o777)
    as_nobody(lab, "sh", "-c", "mv mine aside && mkdir mine && chmod 755 mine && ln -s ../aside/config mine/config")
    capsys.readouterr()
    hdfio.set_attr(fn, "FREE_CODE", "y = 2")
    assert attrs(fn) == {"FREE_CODE": "y = 2"}
    out = capsys.readouterr().out
    assert out.startswith("-set_attr- FREE_CODE is stored unsigned") and out.count("\n") == 1
    assert f"the folder {lab} on the way to the configuration folder {config} can be written by others" in out


# As the lab user: stores a code text in ~/data.hdf5; prints the attributes stored.
LAB_SIGNS = """
    import os
    import Vexil.Utils.hdfio as hdfio
    fn = os.path.expanduser("~/data.hdf5")
    hdfio.set_attr(fn, "FREE_CODE", "x = 1")
    print(sorted(hdfio.get_attr(fn, name, None) is not None for name in ["FREE_CODE", "FREE_CODE_SIGNATURE"]))
"""


@pytest.mark.parametrize("mate", [None, "member"], ids=["private group", "group with another member"])
def test_a_configuration_folder_of_the_users_private_group_keeps_the_key(mate, shared_top):
    """A user whose group is their own, with a umask of 002: the home and ~/.config are 0775. The key is made and
    used there; where anyone else is in the group, the text is stored unsigned, as before."""
    home = shared_top / "home"
    lab = LabUser(str(shared_top), str(home), mate)
    for folder in (home, home / ".config"):
        folder.mkdir()
        os.chown(folder, lab.uid, lab.gid)
        os.chmod(folder, 0o775)
    cache = shared_top / "cache"  # the writer's holds, apart from the home folder
    cache.mkdir(mode=0o700)
    os.chown(cache, lab.uid, lab.gid)
    code, out, err = lab.run(LAB_SIGNS, env={"XDG_CACHE_HOME": str(cache)})
    assert code == 0, err
    if mate is None:
        assert out == "[True, True]\n"
        assert stat.S_IMODE(os.stat(home / ".config" / "vexil" / "code_signing_key").st_mode) == 0o600
    else:
        assert out == ("-set_attr- FREE_CODE is stored unsigned, so opening the run will not run it: the home folder "
                       "{0} can be written by others (mode 0775) without the sticky bit; make it yours alone with: "
                       "chmod go-w {0}\n[False, True]\n").format(home)
