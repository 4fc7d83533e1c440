"""Opening a run runs its stored code only when the code was signed on this machine."""
import hashlib
import hmac
import json
import os
import shutil
import stat
import tempfile

import h5py
import numpy as np
import pytest
from PyQt5 import QtGui, QtWidgets
from PyQt5.QtTest import QTest

from Vexil.Utils import hdfio

LINE = ("\n# The stored code was not written on this machine, so it did not run. Ctrl+R runs it; Ctrl+R and Ctrl+S "
        "both store it as your own, so that it runs on every later opening.\n")
BOX = ("\n# The 1-D tab's code box holds code that was not signed on this machine: read it; its \"run\" button runs "
       "it, the key \"r\" does not.\n")
ALTERED = ("\n# The editor does not hold the stored code exactly as it was signed (it changes line and paragraph "
           "separators and no-break spaces, among others), so it did not run; Ctrl+R runs what the editor shows.\n")


@pytest.fixture
def marker(tmp_path):
    """A path and the code that creates a file there when it runs."""
    path = tmp_path / "ran"
    return path, f"open({str(path)!r}, 'w').close()\n"


@pytest.fixture
def run(tree, kit):
    """A fresh run folder, listed first, without stored code; its data file's path."""
    fn = kit.write_run(tree / "foreign")
    kit.age(tree / "foreign", 1_700_000_000)
    return fn


def h5py_write(fn, **attrs):
    with h5py.File(fn, "a") as f:
        for k, v in attrs.items():
            f.attrs[k] = v


def stored(fn):
    with h5py.File(fn, "r") as f:
        return dict(f.attrs)


def snapshot(fn):
    """The root attributes in a form that compares whole, arrays and references included."""
    with h5py.File(fn, "r") as f:
        return {k: (type(v).__name__, f[v].name if isinstance(v, h5py.Reference) else np.asarray(v).tolist())
                for k, v in f.attrs.items()}


def open_foreign(make_browser, tree, kit):
    w = make_browser(tree)
    kit.open_run(w, "foreign")
    return w


@pytest.mark.parametrize("name", ["FREE_CODE", "DIM1_CODE", "DIM2_CODE"])
def test_code_written_elsewhere_is_shown_not_run(run, tree, make_browser, kit, marker, capsys, name):
    path, code = marker
    h5py_write(run, **{name: code})
    before = stored(run)
    w = open_foreign(make_browser, tree, kit)
    assert not path.exists() and w.editor.toPlainText() == code
    assert w.console.text() == (BOX if name == "DIM1_CODE" else "") + LINE and w.exec_id == 0
    assert capsys.readouterr().out == "load data\nload code\n"
    assert stored(run) == before  # neither saved nor signed by opening


@pytest.mark.parametrize("name", ["FREE_CODE", "DIM1_CODE", "DIM2_CODE"])
def test_the_same_text_stored_through_hdfio_runs(run, tree, make_browser, kit, marker, name):
    path, code = marker
    hdfio.set_attr(run, name, code)
    w = open_foreign(make_browser, tree, kit)
    assert path.exists() and w.console.text().endswith("\nExecuted[0]\n") and w.exec_id == 1


@pytest.mark.parametrize(
    "tamper",
    [
        {"FREE_CODE": "changed = 1\n"},  # the text changed after it was signed
        {"FREE_CODE_SIGNATURE": "hmac-sha256:" + "0" * 64},
        {"FREE_CODE_SIGNATURE": b"not text"},
        {"FREE_CODE": "", "DIM1_CODE": "changed = 1\n"},  # the signed text moved away
    ],
)
def test_signed_code_changed_afterwards_does_not_run(run, tree, make_browser, kit, tamper):
    hdfio.set_attr(run, "FREE_CODE", "changed = 0\n")
    hdfio.set_attr(run, "DIM1_CODE", "changed = 0\n")
    h5py_write(run, **tamper)
    w = open_foreign(make_browser, tree, kit)
    assert "changed" not in w.console.namespace and w.console.text().endswith(LINE)


def test_a_signature_of_another_run_does_not_fit(run, tree, make_browser, kit):
    fn = kit.write_run(tree / "other")
    hdfio.set_attr(fn, "FREE_CODE", "x = 1\n")
    h5py_write(run, FREE_CODE="y = 1\n", FREE_CODE_SIGNATURE=stored(fn)["FREE_CODE_SIGNATURE"])
    w = open_foreign(make_browser, tree, kit)
    assert "y" not in w.console.namespace and w.console.text() == LINE


def test_ctrl_r_runs_and_signs_then_opening_runs_it(run, tree, make_browser, kit, marker):
    path, code = marker
    h5py_write(run, FREE_CODE=code)
    w = open_foreign(make_browser, tree, kit)
    w.show()
    w.activateWindow()
    QTest.qWaitForWindowActive(w, 2000)
    w.tabBar.setCurrentWidget(w.editor)
    w.editor.setFocus()
    QTest.keySequence(w, QtGui.QKeySequence("Ctrl+R"))
    QtWidgets.QApplication.processEvents()
    assert path.exists() and w.console.text().endswith("\nExecuted[0]\n") and w.exec_id == 1
    assert stored(run)["FREE_CODE"] == code and "FREE_CODE_SIGNATURE" in stored(run)
    path.unlink()
    kit.open_run(w, "foreign")  # from now on the run opens as one of this machine
    assert path.exists() and w.console.text().endswith("\nExecuted[1]\n")


def test_saving_through_the_browser_signs(run, tree, make_browser, kit, marker):
    path, code = marker
    w = open_foreign(make_browser, tree, kit)  # no stored code: the empty text runs as before
    assert w.exec_id == 1 and stored(run)["FREE_CODE"] == ""
    w.editor.setPlainText(code)
    w.save_code()
    assert not path.exists()
    kit.open_run(w, "foreign")
    assert path.exists() and w.exec_id == 2


def test_an_editor_text_other_than_the_stored_one_does_not_run(run, tree, make_browser, kit):
    """Opening runs only what was checked: a load_code that shows other text is not trusted."""
    hdfio.set_attr(run, "FREE_CODE", "x = 1\n")
    w = make_browser(tree)
    w.load_code = lambda: w.editor.setPlainText("y = 1\n")
    kit.open_run(w, "foreign")
    assert "x" not in w.console.namespace and "y" not in w.console.namespace and w.console.text() == ALTERED


def config_home_is_a_file(run, monkeypatch):
    monkeypatch.setenv("XDG_CONFIG_HOME", run)


def no_home(run, monkeypatch):
    monkeypatch.delenv("XDG_CONFIG_HOME")
    monkeypatch.delenv("HOME")
    monkeypatch.setattr("os.path.expanduser", lambda p: p)


@pytest.mark.parametrize("spoil, reason", [
    (config_home_is_a_file, "Not a directory"),
    (no_home, "no configuration folder"),
])
def test_an_unusable_key_folder_never_blocks_browsing(run, tree, make_browser, kit, marker, capsys,
                                                      monkeypatch, spoil, reason):
    path, code = marker
    hdfio.set_attr(run, "FREE_CODE", code)  # signed while the key was there
    spoil(run, monkeypatch)
    w = open_foreign(make_browser, tree, kit)
    assert not path.exists() and w.editor.toPlainText() == code and w.console.text() == LINE
    out = capsys.readouterr().out
    assert out.startswith("load data\nload code\n-archivist- the stored code cannot be checked: ") and reason in out
    kit.select(w.log_list, "run_old")  # browsing goes on
    w.log_list_left_double_click()
    assert w.data_path == str(tree / "run_old" / "DATA.hdf5")


def key_of_this_user():
    """The signing key of the tests' user (made on first use)."""
    hdfio.set_attr(os.path.join(os.environ["XDG_CONFIG_HOME"], "scratch.hdf5"), "FREE_CODE", "")
    return open(os.path.join(os.environ["XDG_CONFIG_HOME"], "vexil", "code_signing_key"), "rb").read()


def signature(key, raw):
    return "hmac-sha256:" + hmac.new(key, raw, hashlib.sha256).hexdigest()


TEXTS = h5py.string_dtype()


def vlen_bytes(raw):
    value = np.empty((), dtype=h5py.vlen_dtype(np.uint8))
    value[()] = np.frombuffer(raw, np.uint8)
    return value


def reference(fn):
    with h5py.File(fn, "r") as f:
        return f["LOG_0"].ref


COMPOUND = np.array((1, 2.0), dtype=[("a", "i4"), ("b", "f8")])


# (attributes, how the console names the chosen value); a callable value is made from the data file's path.
CODE_VALUES = {
    "[['']]": ({"FREE_CODE": np.array([[""]], dtype=TEXTS)}, "ndarray"),  # equal to "" element by element
    "two texts": ({"FREE_CODE": np.array(["a = 1", "b = 2"], dtype=TEXTS)}, "ndarray"),  # truth value ambiguous
    "bytes": ({"FREE_CODE": np.bytes_(b"ran = 1")}, "bytes_"),
    "DIM1_CODE [['']]": ({"DIM1_CODE": np.array([[""]], dtype=TEXTS), "DIM2_CODE": "MARKER"},
                         "ndarray"),  # no fall-through to DIM2_CODE
    "DIM1_CODE two texts": ({"DIM1_CODE": np.array(["a = 1", "b = 2"], dtype=TEXTS)}, "ndarray"),
    "vlen bytes": ({"FREE_CODE": vlen_bytes(b"ran = 1")}, "a value of HDF5 class variable-length that cannot be read"),
    "compound": ({"FREE_CODE": COMPOUND}, "a value of HDF5 class compound that cannot be read"),
    "DIM1_CODE compound": ({"DIM1_CODE": COMPOUND}, "a value of HDF5 class compound that cannot be read"),
    "opaque": ({"FREE_CODE": np.void(b"ran = 1")}, "a value of HDF5 class opaque that cannot be read"),
    "reference": ({"DIM1_CODE": reference, "DIM2_CODE": "MARKER"}, "a value of HDF5 class reference that cannot be read"),
}


@pytest.mark.parametrize("case", CODE_VALUES)
def test_only_a_single_text_is_code(run, tree, make_browser, kit, marker, case):
    attrs, kind = CODE_VALUES[case]
    path, code = marker
    for name, value in attrs.items():
        if isinstance(value, str):
            hdfio.set_attr(run, name, code)  # signed here: it would run if it were chosen
        else:
            h5py_write(run, **{name: value(run) if callable(value) else value})
    before = snapshot(run)
    w = open_foreign(make_browser, tree, kit)
    assert not path.exists() and "ran" not in w.console.namespace and w.exec_id == 0
    assert w.data_path == run and w.console.namespace["LG"] == ["LOG_0"]  # opening went on
    assert w.editor.toPlainText() == "" and w.dim1plot.code.toPlainText() == ""
    name = next(iter(attrs))
    assert w.console.text() == f"\n# The stored code {name} is not a text but {kind}, so nothing of it is shown or run.\n"
    w.save_code()  # nothing was loaded for this run: nothing is saved over it
    assert snapshot(run) == before


def test_a_signature_that_cannot_be_read_never_verifies(run, tree, make_browser, kit, marker):
    path, code = marker
    hdfio.set_attr(run, "FREE_CODE", code)
    h5py_write(run, FREE_CODE_SIGNATURE=COMPOUND)
    w = open_foreign(make_browser, tree, kit)
    assert not path.exists() and w.editor.toPlainText() == code and w.console.text() == LINE


@pytest.mark.parametrize("text", ["# title\u2028ran = 1\n", "x = 1  # a\u2028b\n", "# \u2029ran = 1\n",
                                  "# \ufdd0ran = 1\n", "s = 'a\u00a0b'\n"])
def test_only_the_text_that_verified_runs(run, tree, make_browser, kit, text):
    """The editor turns U+2028, U+2029, U+FDD0 and U+FDD1 into line breaks and U+00A0 into a blank."""
    hdfio.set_attr(run, "FREE_CODE", text)
    before = snapshot(run)
    w = open_foreign(make_browser, tree, kit)
    ns = w.console.namespace
    assert "ran" not in ns and "x" not in ns and "s" not in ns and w.exec_id == 0
    assert w.console.text() == ALTERED and snapshot(run) == before


@pytest.mark.parametrize("sign", ["none", "zeros", "of the raw bytes"])
def test_code_that_is_not_utf8_never_runs_and_never_stops_opening(run, tree, make_browser, kit, sign):
    raw = b"ran = 1  # \xff\xfe\n"
    h5py_write(run, FREE_CODE=np.array(raw, dtype=h5py.string_dtype("utf-8")))
    if sign != "none":
        h5py_write(run, FREE_CODE_SIGNATURE="hmac-sha256:" + "0" * 64 if sign == "zeros"
                   else signature(key_of_this_user(), raw))
    before = snapshot(run)
    w = open_foreign(make_browser, tree, kit)
    assert "ran" not in w.console.namespace and w.exec_id == 0 and snapshot(run) == before
    assert w.editor.toPlainText() == "ran = 1  # \ufffd\ufffd\n"
    assert w.console.text().endswith(
        "\n# The stored code holds bytes that are not UTF-8 text, so it did not run; the editor shows them as "
        "U+FFFD, and Ctrl+R runs what it shows.\n")


def test_a_log_named_in_bytes_that_are_not_utf8_opens(run, tree, make_browser, kit, marker):
    path, code = marker
    with h5py.File(run, "a") as f:
        f.move("LOG_0", b"LOG_\xff")
    hdfio.set_attr(run, "FREE_CODE", code)
    w = open_foreign(make_browser, tree, kit)
    assert path.exists() and w.console.namespace["LG"] == ["LOG_\udcff"]  # the code ran: opening went through
    assert w.info.toPlainText().endswith("LOGS: LOG_\ufffd\n")
    assert kit.names(w.dim1plot.LOG_LIST) == ["LOG_\ufffd"]
    assert [w.dim1plot.VOL_LIST_LIST[0].item(i).text() for i in range(4)] == [
        "1.00000e+09", "1.50000e+09", "2.00000e+09", "2.50000e+09"]  # its values found under its own name


AS_USER = r"""
tree = arg
app = QtWidgets.QApplication([])
os.chdir(tree)
w = archivist.Archivist()
w.log_list.setCurrentRow([w.log_list.item(i).text() for i in range(w.log_list.count())].index("run"))
out = io.StringIO()
with contextlib.redirect_stdout(out):
    w.log_list_left_double_click()
print("RESULT " + json.dumps({"out": out.getvalue(), "console": w.console.text(), "ran": "ran" in w.console.namespace}))
"""


@pytest.mark.parametrize("planted", ["a key folder made by another user", "a key of mode 0644"])
def test_a_key_not_the_users_own_and_private_signs_nothing_that_runs(kit, planted, other_user):
    """Whoever can write or read the key can sign code that then runs as the user: such a key is not used."""
    if os.geteuid() != 0:
        pytest.skip("the browser runs as another user than the key's maker only when the tests run as root")
    user = other_user.user
    top = tempfile.mkdtemp(prefix="vexil_key_")
    try:
        config = os.path.join(top, "config")
        os.makedirs(os.path.join(config, "vexil"), mode=0o755)
        key = os.urandom(32)
        key_path = os.path.join(config, "vexil", "code_signing_key")
        with open(key_path, "wb") as f:
            f.write(key)
        os.chmod(key_path, 0o644)
        fn = kit.write_run(os.path.join(top, "tree", "run"))
        code = b"ran = 1\n"
        h5py_write(fn, FREE_CODE=code.decode(), FREE_CODE_SIGNATURE=signature(key, code))
        owned = [top] + [os.path.join(b, n) for b, ds, fs in os.walk(os.path.join(top, "tree")) for n in ds + fs]
        owned += [os.path.join(top, "tree")]
        if planted == "a key of mode 0644":  # the user's own folders and key, left readable by others
            owned += [config, os.path.dirname(key_path), key_path]
            os.chmod(config, 0o700)
            os.chmod(os.path.dirname(key_path), 0o700)
            wrong = f"the key {key_path} can be used by others (mode 0644); "
        else:  # made first by root in a place the user reaches: another user's folder
            wrong = f"the configuration folder {config} belongs to user 0 (root), not to you; "
        other_user.chown(*owned)
        proc = other_user.run(AS_USER, top, os.path.join(top, "tree"))
        assert proc.returncode == 0, proc.stderr[-3000:]
        result = json.loads(proc.stdout.splitlines()[-1][len("RESULT "):])
        assert not result["ran"] and result["console"] == LINE
        assert result["out"].startswith("load data\nload code\n-archivist- the stored code cannot be checked: " + wrong)
        assert result["out"].count("\n") == 3  # one line about the key
        assert open(key_path, "rb").read() == key and stat.S_IMODE(os.stat(key_path).st_mode) == 0o644
    finally:
        shutil.rmtree(top)
