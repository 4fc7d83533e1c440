"""The run-folder list: order, marks, moving through folders and the important flag."""
import os
import pathlib
import shutil
import tempfile
import textwrap

import pytest
from PyQt5 import QtCore, QtGui, QtWidgets
from PyQt5.QtTest import QTest

from Vexil.DataView import archivist
from Vexil.Utils import hdfio

RED, BLUE, BLACK = "#ff0000", "#002faf", "#000000"


def look(item):
    f = item.font()
    return (f.pointSize(), f.italic(), f.bold(), item.foreground().color().name())


IMPORTANT_LOOK = (14, True, True, RED)
RUN_LOOK = (13, True, False, BLUE)
PLAIN_LOOK = (12, False, False, BLACK)


def test_get_dirs_newest_first_folders_only(tree):
    os.symlink(tree / "plain", tree / "link")
    os.symlink(tree / "notes.txt", tree / "file_link")
    os.symlink(tree / "missing", tree / "dangling")  # no status: left out, the rest still listed
    got = archivist.get_dirs(str(tree))
    assert got[0] == ".." and set(got[1:]) == {"run_new", "plain", "link", "run_old", ".hidden"}
    assert [n for n in got if n != "link"] == ["..", "run_new", "plain", "run_old", ".hidden"]


def test_get_dirs_equal_times_come_in_reverse_listing_order(tmp_path):
    for n in ["a", "b", "c", "d"]:
        (tmp_path / n).mkdir()
        os.utime(tmp_path / n, (1e9, 1e9))
    listing = [e.name for e in os.scandir(tmp_path)]
    assert archivist.get_dirs(str(tmp_path)) == [".."] + listing[::-1]


@pytest.mark.parametrize("content", [None, "file"])
def test_get_dirs_of_empty_or_files_only(tmp_path, content):
    if content:
        (tmp_path / "f.txt").write_text("x")
    assert archivist.get_dirs(str(tmp_path)) == [".."]


def test_get_dirs_of_a_missing_folder(tmp_path):
    with pytest.raises(FileNotFoundError):
        archivist.get_dirs(str(tmp_path / "nope"))


def test_valuable(tree, tmp_path):
    has, imp = archivist.valuable(str(tree / "run_new"))
    assert has is True and imp == True  # noqa: E712
    assert archivist.valuable(str(tree / "run_old")) == (True, False)
    assert archivist.valuable(str(tree / "plain")) == (False, False)
    (tmp_path / "d" / "DATA.hdf5").mkdir(parents=True)  # a folder of that name is no data file
    assert archivist.valuable(str(tmp_path / "d")) == (False, False)
    os.makedirs(tmp_path / "l")
    os.symlink(tree / "run_new" / "DATA.hdf5", tmp_path / "l" / "DATA.hdf5")  # a link to one is
    assert archivist.valuable(str(tmp_path / "l"))[0] is True
    (tmp_path / "low").mkdir()
    (tmp_path / "low" / "data.hdf5").write_bytes((tree / "run_old" / "DATA.hdf5").read_bytes())
    assert archivist.valuable(str(tmp_path / "low")) == (False, False)


def test_weight_item_and_create_new_item():
    item = archivist.create_new_item("x")
    assert isinstance(item, QtWidgets.QListWidgetItem) and item.text() == "x" and look(item) == PLAIN_LOOK
    for w, expected in [(0, IMPORTANT_LOOK), (1, RUN_LOOK), (2, PLAIN_LOOK)]:
        archivist.weight_item(item, w)
        assert look(item) == expected
    with pytest.raises(KeyError):
        archivist.weight_item(item, 3)
    with pytest.raises(TypeError, match="name"):
        archivist.create_new_item(3)


def test_list_order_marks_and_current_entry(browser, kit):
    lst = browser.log_list
    assert kit.names(lst) == ["..", "run_new", "plain", "run_old", ".hidden"]
    assert [look(lst.item(i)) for i in range(lst.count())] == [
        PLAIN_LOOK, IMPORTANT_LOOK, PLAIN_LOOK, RUN_LOOK, PLAIN_LOOK]
    assert lst.currentRow() == 0


@pytest.mark.parametrize("flag, before, after", [(None, RUN_LOOK, IMPORTANT_LOOK), (True, IMPORTANT_LOOK, RUN_LOOK)])
def test_dotdot_is_weighted_by_the_parent_run(tree, make_browser, flag, before, after):
    """Inside a run folder, ".." shows that run's mark, Space toggles its flag, and activating it goes up."""
    fn = str(tree / "run_old" / "DATA.hdf5")
    if flag is not None:
        hdfio.set_attr(fn, "IMPORTANT", flag)
    (tree / "run_old" / "sub").mkdir()
    w = make_browser(tree / "run_old" / "sub")
    assert w.log_list.currentItem().text() == ".." and look(w.log_list.item(0)) == before
    QTest.keyClick(w.log_list, QtCore.Qt.Key_Space)
    assert look(w.log_list.item(0)) == after and hdfio.get_attr(fn, "IMPORTANT", None) == (not flag)
    QTest.keyClick(w.log_list, QtCore.Qt.Key_Return)
    assert w.log_path == tree / "run_old" and w.data_path is None


def test_broken_parent_run_leaves_dotdot_plain_and_going_up_works(tmp_path, make_browser, capsys):
    (tmp_path / "DATA.hdf5").write_text("not a data file")
    (tmp_path / "sub").mkdir()
    w = make_browser(tmp_path / "sub")
    assert look(w.log_list.item(0)) == PLAIN_LOOK
    assert "cannot read the folder '..'" in capsys.readouterr().out
    QTest.keyClick(w.log_list, QtCore.Qt.Key_Space)  # no run to toggle: the error is shown, the file stays
    assert (tmp_path / "DATA.hdf5").read_text() == "not a data file"
    QTest.keyClick(w.log_list, QtCore.Qt.Key_Return)
    assert w.log_path == tmp_path and w.data_path is None


def broken_data_file(folder, kit, hold):
    folder.mkdir()
    (folder / "DATA.hdf5").write_text("not a data file")


@pytest.mark.parametrize("spoil", [broken_data_file], ids=["broken"])
def test_unreadable_data_file_does_not_cut_the_list(tree, make_browser, kit, hold, capsys, spoil):
    folder = tree / "bad"
    spoil(folder, kit, hold)
    kit.age(folder, 1_600_000_000 + 9000)  # newest: listed right after ".."
    w = make_browser(tree)
    assert kit.names(w.log_list) == ["..", "bad", "run_new", "plain", "run_old", ".hidden"]
    assert look(w.log_list.item(1)) == PLAIN_LOOK and look(w.log_list.item(2)) == IMPORTANT_LOOK
    assert "cannot read the folder 'bad'" in capsys.readouterr().out


@pytest.mark.parametrize("mode", ["r+", "lock"], ids=["open in h5py", "being written"])
def test_a_data_file_in_use_is_listed_as_any_other(tree, make_browser, kit, hold, capsys, mode):
    """Readers take no lock: a file that another program holds, or that a run is writing, is read."""
    hold(tree / "run_new" / "DATA.hdf5", mode)
    w = make_browser(tree)
    assert look(w.log_list.item(1)) == IMPORTANT_LOOK and "cannot read" not in capsys.readouterr().out


def test_a_folder_gone_keeps_dotdot(browser, tree, kit, capsys):
    os.rename(tree, str(tree) + "_gone")
    browser.fresh_log_list()
    assert kit.names(browser.log_list) == [".."]
    assert "-archivist- cannot list the folder '%s': [Errno 2]" % tree in capsys.readouterr().out
    QTest.keyClick(browser.log_list, QtCore.Qt.Key_Return)
    assert browser.log_path == tree.parent and "runs_gone" in kit.names(browser.log_list)


ENTER_ONLY = textwrap.dedent(
    """
    folder = arg  # as root every folder can be listed: the runner runs this as an ordinary user
    app = QtWidgets.QApplication([])
    os.chdir(os.path.join(folder, "home"))  # entered, not listed
    w = archivist.Archivist()
    print([w.log_list.item(i).text() for i in range(w.log_list.count())])
    QTest.keyClick(w.log_list, QtCore.Qt.Key_Return)
    print([w.log_list.item(i).text() for i in range(w.log_list.count())])
    """)


def test_a_folder_that_can_be_entered_but_not_listed_keeps_dotdot(other_user):
    top = tempfile.mkdtemp()
    try:
        os.makedirs(os.path.join(top, "home", "inner"))
        other_user.chown(top)  # "home" stays the maker's own, as another user's home folder
        # another user's home folder, or one's own with the read permission taken away
        os.chmod(os.path.join(top, "home"), 0o711 if other_user.user else 0o311)
        proc = other_user.run(ENTER_ONLY, top, top)
    finally:
        os.chmod(os.path.join(top, "home"), 0o755)
        shutil.rmtree(top)
    assert proc.returncode == 0, proc.stderr[-3000:]
    lines = proc.stdout.splitlines()
    assert lines[0].startswith("-archivist- cannot list the folder '%s/home': [Errno 13]" % top)
    assert lines[1] == "['..']" and "'home'" in lines[-1]  # and ".." goes up


def test_moving_down_and_up(browser, tree, kit, capsys):
    w = browser
    kit.select(w.log_list, "plain")
    QTest.keyClick(w.log_list, QtCore.Qt.Key_Right)
    assert w.log_path == tree / "plain" and kit.names(w.log_list) == ["..", "inner"]
    assert w.log_list.currentRow() == 0
    QTest.keyClick(w.log_list, QtCore.Qt.Key_Left)  # Left acts like Return: on "..", it goes up
    assert w.log_path == tree and kit.names(w.log_list)[1] == "run_new"
    kit.select(w.log_list, ".hidden")
    w.log_list_left_double_click(QtCore.QModelIndex())
    assert w.log_path == tree / ".hidden"
    assert capsys.readouterr().out.splitlines() == [str(QtCore.Qt.Key_Right), str(QtCore.Qt.Key_Left)]


def test_entering_a_link_and_going_up_lexically(tree, tmp_path, browser, kit):
    os.symlink(tree / "plain", tree / "link")
    browser.fresh_log_list()
    kit.select(browser.log_list, "link")
    browser.log_list_left_double_click()
    assert browser.log_path == tree / "link" and kit.names(browser.log_list) == ["..", "inner"]
    browser.hit_action(browser.log_list.item(0))
    assert browser.log_path == tree


def test_dotdot_at_the_root(make_browser):
    w = make_browser("/")
    w.hit_action(w.log_list.item(0))
    assert w.log_path == pathlib.Path("/") and w.log_list.count() > 1


def test_keypad_enter_and_other_keys_only_move(browser, kit):
    w = browser
    QTest.keyClick(w.log_list, QtCore.Qt.Key_Enter, QtCore.Qt.KeypadModifier)
    QTest.keyClick(w.log_list, QtCore.Qt.Key_Down)
    assert w.log_list.currentItem().text() == "run_new" and w.data_path is None


def test_opening_a_run_keeps_the_list(browser, tree, kit):
    w = browser
    kit.select(w.log_list, "run_old")
    QTest.keyClick(w.log_list, QtCore.Qt.Key_Return)
    assert w.data_path == str(tree / "run_old" / "DATA.hdf5") and w.log_path == tree
    assert w.log_list.currentItem().text() == "run_old" and w.log_list.count() == 5


def test_space_toggles_the_flag_in_the_file(browser, tree, kit):
    w = browser
    fn = str(tree / "run_old" / "DATA.hdf5")
    kit.select(w.log_list, "run_old")
    QTest.keyClick(w.log_list, QtCore.Qt.Key_Space)
    assert look(w.log_list.currentItem()) == IMPORTANT_LOOK and hdfio.get_attr(fn, "IMPORTANT", None) == True  # noqa
    QTest.keyClick(w.log_list, QtCore.Qt.Key_Space)
    assert look(w.log_list.currentItem()) == RUN_LOOK and hdfio.get_attr(fn, "IMPORTANT", None) == False  # noqa
    kit.select(w.log_list, "plain")
    QTest.keyClick(w.log_list, QtCore.Qt.Key_Space)
    assert look(w.log_list.currentItem()) == PLAIN_LOOK and os.listdir(tree / "plain") == ["inner"]


@pytest.mark.parametrize("lock", [
    lambda fn, hold, read_only: read_only(fn),
    lambda fn, hold, read_only: hold(fn, "lock"),
], ids=["read-only", "being written by another process"])
def test_space_on_a_file_that_cannot_be_written(browser, tree, kit, hold, read_only, capsys, lock):
    """The entry follows the file: a refused write leaves both as they were, and the console says so in one
    line, as a refused code save does (no traceback)."""
    w = browser
    fn = tree / "run_new" / "DATA.hdf5"
    kit.select(w.log_list, "run_new")
    lock(fn, hold, read_only)
    QTest.keyClick(w.log_list, QtCore.Qt.Key_Space)
    assert look(w.log_list.currentItem()) == IMPORTANT_LOOK and w.log_list.currentRow() == 1
    out = capsys.readouterr()
    assert "Traceback" not in out.err and "Error" not in out.err
    said = w.console.text()
    line = "# The run was not marked unimportant in %s: " % fn
    assert said.count(line) == 1 and said.rstrip().endswith(".") and said.count("\n#") == 1, said
    assert hdfio.get_attr(str(fn), "IMPORTANT", None) == True  # noqa: E712
    assert look(w.log_list.currentItem()) == IMPORTANT_LOOK


def test_click_does_nothing(browser):
    before = (browser.log_path, browser.data_path, browser.log_list.count())
    browser.log_list_left_click(QtCore.QModelIndex())
    assert (browser.log_path, browser.data_path, browser.log_list.count()) == before


def test_names_that_are_not_utf8_are_listed_shown_and_opened(tree, make_browser, kit):
    """Such names are shown with U+FFFD where a byte is not UTF-8, and used unchanged to open files."""
    run = os.fsdecode(os.path.join(os.fsencode(tree), b"run_\xff"))
    folder = os.fsdecode(os.path.join(os.fsencode(tree), b"dir_\xfe"))
    kit.write_run(run, FREE_CODE="opened = 1\n")
    os.makedirs(os.path.join(folder, "inner"))
    kit.age(run, 1_600_000_000 + 9000)
    kit.age(folder, 1_600_000_000 + 8000)
    w = make_browser(tree)
    assert kit.names(w.log_list) == ["..", "run_\ufffd", "dir_\ufffd", "run_new", "plain", "run_old", ".hidden"]
    assert look(w.log_list.item(1)) == RUN_LOOK
    kit.select(w.log_list, "run_\ufffd")
    QTest.keyClick(w.log_list, QtCore.Qt.Key_Space)
    assert hdfio.get_attr(os.path.join(run, "DATA.hdf5"), "IMPORTANT", None) == True  # noqa: E712
    kit.open_run(w, "run_\ufffd")
    assert w.data_path == os.path.join(run, "DATA.hdf5") and w.console.namespace["opened"] == 1
    kit.open_run(w, "dir_\ufffd")
    assert w.log_path == pathlib.Path(folder) and kit.names(w.log_list) == ["..", "inner"]
    item = archivist.create_new_item(os.fsdecode(b"x_\xff"))
    assert item.text() == "x_\ufffd" and look(item) == PLAIN_LOOK


@pytest.mark.parametrize("call, message", [
    (lambda w: archivist.get_dirs(3), "get_dirs() argument 'path' must be str, bytes or os.PathLike, not int"),
    (lambda w: archivist.valuable(None), "valuable() argument 'path' must be str, bytes or os.PathLike, not NoneType"),
    (lambda w: w.hit_action("run_old"), "hit_action() argument 'item' must be a QListWidgetItem, not str"),
    (lambda w: w.list_key_event(None), "list_key_event() argument 'ev' must be a QKeyEvent, not NoneType"),
    (lambda w: w.console.push(b"x = 1"), "push() argument 'line' must be str, not bytes"),
    (lambda w: w.console.write(3), "write() argument 'text' must be str, not int"),
    (lambda w: w.exec_console_plain(None), "exec_console_plain() argument 'content' must be str, not NoneType"),
    (lambda w: w.console.execute(None), "execute() argument 'text' must be str, not NoneType"),
    (lambda w: archivist.Console([]), "Console() argument 'namespace' must be dict, not list"),
])
def test_wrong_types_name_the_argument(browser, call, message):
    with pytest.raises(TypeError) as e:
        call(browser)
    assert str(e.value) == message


def test_valuable_of_a_folder_given_as_bytes(tree):
    assert archivist.valuable(os.fsencode(tree / "run_new")) == (True, True)
