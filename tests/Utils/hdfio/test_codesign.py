"""Code texts stored by set_attr carry a signature made with the user's own key."""
import hashlib
import hmac
import os
import stat

import h5py
import numpy as np
import pytest

from Vexil.Utils import hdfio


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
    hdfio.set_attr(fn, "FREE_CODE", "x")
    assert (tmp_path / "home" / ".config" / "vexil" / "code_signing_key").is_file()
    assert not (tmp_path / "relative").exists()
    assert stat.S_IMODE((tmp_path / "home" / ".config").stat().st_mode) == 0o700
