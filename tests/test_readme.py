"""The README's reference tables name exactly what the code reads: the RUN
keys with their defaults, the settings-document sections and the SI
suffixes, each asked of the built modules, not copied into the test. Every
code block of every README and of the pages under docs/ runs as written, or
is named as a command or a fragment, and the programs make what the README
says they make; the first week, followed step by step as its text says,
makes the runs it says; the commands of the run files (h5repack, the open
after a kill, backups and a restore, freezing and thawing, the version a
clone runs), taken from their text, run as written and do what the text
says; and a build does what the README says of the package index and of a
user who may not install packages."""
import ast
import contextlib
import importlib
import io
import json
import math
import os
import re
import shutil
import signal
import socket
import string
import struct
import subprocess
import sys
import tempfile
import threading
import time

import h5py
import numpy as np
import pytest

import Vexil.Base.sweepcore as sc
import Vexil.Utils.hdfio as hdfio

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
README = os.path.join(ROOT, "README.md")
RUN_FILES = "docs/run-files.md"  # the run files' detail, which the README links
SCRIPTS = "docs/scripts.md"  # the programs beyond the first week
BUILDING = "docs/building.md"  # what make does


def readme_text():
    with open(README, encoding="utf-8") as f:
        return f.read()


def table(first_header):
    """The rows of the README table whose header begins with `first_header`,
    each a list of cells."""
    lines = readme_text().splitlines()
    starts = [i for i, line in enumerate(lines) if re.match(r"\|\s*%s\s*\|" % re.escape(first_header), line)]
    assert len(starts) == 1, "one table headed %r expected, found %d" % (first_header, len(starts))
    rows = []
    for line in lines[starts[0] + 2:]:
        if not line.startswith("|"):
            break
        rows.append([cell.strip() for cell in line.strip().strip("|").split("|")])
    assert rows, "the table headed %r is empty" % first_header
    return rows


def quoted(cell):
    """The first `code` span of a cell."""
    m = re.search(r"`([^`]*)`", cell)
    assert m, "no `name` in %r" % cell
    return m.group(1)


def named_rows(first_header):
    rows = {}
    for cells in table(first_header):
        name = quoted(cells[0])
        assert name not in rows, "%s named twice in the table %r" % (name, first_header)
        rows[name] = cells
    return rows


def test_run_key_table_names_every_run_attribute_with_its_default():
    attributes = dict(sc.Root("127.0.0.1:9", 100).__run_attr__)
    rows = named_rows("RUN key")
    assert set(rows) == set(attributes)
    for name, cells in rows.items():
        written = ast.literal_eval(quoted(cells[1]))
        default = attributes[name]
        assert (type(written), written) == (type(default), default), name


def loader_warns(root, section):
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        try:
            root.load({section: None})
        except Exception:
            pass  # the warning comes before the section is applied
    return "no loader reads the section" in out.getvalue()


def test_section_table_names_exactly_the_sections_a_loader_reads():
    root = sc.Root("127.0.0.1:9", 100)
    # Candidates: the upper-case names the loader's source mentions and the
    # README's own; the loader itself says which of them it reads.
    with open(os.path.join(ROOT, "src/Vexil/Base/sweepcore/root_load.cpp"), encoding="utf-8") as f:
        candidates = set(re.findall(r'"([A-Z][A-Z_]+)"', f.read()))
    documented = set(named_rows("section"))
    candidates |= documented
    read = {name for name in candidates if not loader_warns(root, name)}
    assert loader_warns(root, "STAGNG")  # the probe tells a name that is not read
    assert documented == read


def test_suffix_table_names_exactly_the_suffixes_with_their_factors():
    candidates = set(string.ascii_letters) | set(sc.nreps) | {"\u00b5", "\u03bc"}
    read = {c for c in candidates if sc.do_nums("3" + c) != "3" + c}
    rows = named_rows("suffix")
    assert set(rows) == read
    for letter, cells in rows.items():
        factor = float(cells[1].split()[0])
        assert eval(sc.do_nums("3" + letter)) == pytest.approx(3 * factor), letter


def test_annotated_demo_document_is_the_demo_file():
    text = readme_text()
    start = text.index("**The demo's document**")
    block = re.search(r"\n((?:    .*\n|\n)+)", text[start:]).group(1)
    shown = json.loads("\n".join(re.sub(r"\s*//.*$", "", line) for line in block.splitlines()))
    with open(os.path.join(ROOT, "examples/settings/01-sweep.json"), encoding="utf-8") as f:
        assert shown == json.load(f)


# ---------------------------------------------------------------------------
# Every code block of every README, and of every page under docs/, runs as
# written.
#
# Each block is taken from the page's text when the test runs, and named
# below by a line it holds: a program, run exactly as written off screen and
# time bounded, or a block that is not a whole program (shell commands, run
# by a test of their own where they can be, fragments that need a script
# around them). A block that no entry names fails the test, so a new block is
# either run or named here.

COMMAND, FRAGMENT, ENDS, SERVES, WINDOWS = "command", "fragment", "ends", "serves", "windows"
# The first week's blocks that are not commands: a file to save at a path of the experiment's folder, and a
# line that takes the place of the line of a file that begins as it does.
FILE, EDIT = "file", "edit"

BLOCKS = [
    # (README, a line of the block, what it is, what the program needs: windows shown or port served; for the
    # first week's files and edits, the path in the experiment's folder)
    ("README.md", "make demo", COMMAND, None),
    ("README.md", "make test      #", COMMAND, None),
    ("README.md", '.venv/bin/python -c "import Vexil.Base.sweepcore', COMMAND, None),
    ("README.md", "sudo apt-get install", COMMAND, None),
    (BUILDING, "cmake -S . -B build/cmake", COMMAND, None),
    ("README.md", 'root.load_dir("settings")     # documents', ENDS, None),  # the measurement script
    # the first week, run by test_the_first_week_as_written in this order
    ("README.md", "cp -r ~/vexil/examples ~/my-iv", COMMAND, None),
    ("README.md", "PYTHONPATH=instruments ~/vexil/.venv/bin/python measure.py", COMMAND, None),
    ("README.md", '"bias": "vlin(-200m, 600m, 9)"', EDIT, "settings/01-sweep.json"),
    ("README.md", '"""My sample stage', FILE, "instruments/my_stage.py"),
    ("README.md", '"MODULE": "my_stage",', FILE, "devices/04-stage.json"),
    ("README.md", '"STAGING": {"!stage-setpoint": 4.2},', FILE, "settings/02-stage.json"),
    ("README.md", 'whole = hdfio.load("data/iv-stage/DATA.hdf5")', FILE, "readback.py"),
    ("README.md", "~/vexil/.venv/bin/python readback.py", COMMAND, None),
    ("README.md", "browser = Archivist()                 # the record browser", FILE, "browse.py"),
    ("README.md", "~/vexil/.venv/bin/python ../browse.py", COMMAND, None),
    ("README.md", 'root.SAVE_PATH_MAJ = "/srv/lab/data"', EDIT, "measure.py"),
    # keeping run files whole
    ("README.md", "~/vexil/.venv/bin/python -c 'from Vexil.Utils import hdfio", COMMAND, None),  # the open after a kill
    ("README.md", "sudo rsync -aA data/ backup/data/", COMMAND, None),  # backups
    ("README.md", "sudo rsync -aA backup/data/iv-curve/", COMMAND, None),  # a restore
    ("README.md", "chmod -R a-w data/iv-curve", COMMAND, None),  # freezing and thawing
    ("README.md", "git pull", COMMAND, None),  # upgrading
    ("README.md", "git log -1 --format=", COMMAND, None),  # the version a clone runs
    (RUN_FILES, "setfacl -R -m m::rx data/iv-curve", COMMAND, None),  # freezing by the access lists' mask
    ("README.md", '"MAP": {"meter": "dmm"', FRAGMENT, None),  # JSON with comments; test_annotated_demo_document
    ("README.md", "DATA.hdf5", FRAGMENT, None),  # the file's tree
    ("README.md", 'run = hdfio.load("data/iv-curve/DATA.hdf5")["LOG_0"]', ENDS, None),  # reading a run back
    ("README.md", "h5repack -l CHUNK=100000", COMMAND, None),
    ("README.md", "h5repack -l LOG_0/DATA/current", COMMAND, None),
    ("README.md", "srv = sv.ServerRoot(5555)", SERVES, 5555),
    ("README.md", "win.init_boxstore(feed)", WINDOWS, 2),  # the viewers: this process, the plotter's
    (SCRIPTS, "def serve(port, fifo):", WINDOWS, 1),  # the viewers on a run of one's own
    (SCRIPTS, "class ListSource:", ENDS, None),  # the ahead mode
    (SCRIPTS, "from scipy.optimize import minimize", ENDS, None),  # optimisation
    ("src/Vexil/Utils/tracer/README.md", "import Vexil.Utils.tracer as tr", WINDOWS, 1),  # the window's process
]

SKIP_DIRS = {".git", ".venv", "build", "node_modules", "__pycache__"}


def readmes():
    """Every README of the tree, and every page under docs/ (the pages the README links)."""
    found = []
    for top, dirs, files in os.walk(ROOT):
        dirs[:] = sorted(d for d in dirs if d not in SKIP_DIRS and not d.startswith("."))
        found += [os.path.relpath(os.path.join(top, f), ROOT) for f in files if f == "README.md"]
    docs = os.path.join(ROOT, "docs")
    found += [os.path.join("docs", f) for f in os.listdir(docs) if f.endswith(".md")] if os.path.isdir(docs) else []
    return sorted(found)


def block_of(readme, marker):
    """The code block of `readme` that the entry of BLOCKS with `marker` names."""
    return next(b for r, b, e in named_blocks() if e[:2] == (readme, marker))


def code_blocks(text):
    """The code blocks of a Markdown text, dedented: fenced ones, and runs of lines indented by four
    blanks that follow a blank line."""
    lines = text.splitlines()
    blocks, i = [], 0
    while i < len(lines):
        line = lines[i]
        if line.lstrip().startswith("```"):
            indent = len(line) - len(line.lstrip())
            j = i + 1
            while j < len(lines) and not lines[j].lstrip().startswith("```"):
                j += 1
            blocks.append("\n".join(l[indent:] for l in lines[i + 1:j]) + "\n")
            i = j + 1
            continue
        if line.startswith("    ") and line.strip() and (i == 0 or not lines[i - 1].strip()):
            j = i
            while j < len(lines) and (lines[j].startswith("    ") or not lines[j].strip()):
                j += 1
            body = [l[4:] for l in lines[i:j]]
            while body and not body[-1].strip():
                body.pop()
            blocks.append("\n".join(body) + "\n")
            i = j
            continue
        i += 1
    return blocks


def named_blocks():
    """(README, block, entry of BLOCKS) for every block; a block no entry names, or two name, fails."""
    out = []
    for readme in readmes():
        with open(os.path.join(ROOT, readme), encoding="utf-8") as f:
            blocks = code_blocks(f.read())
        for block in blocks:
            lines = [l.strip() for l in block.splitlines()]
            entries = [e for e in BLOCKS if e[0] == readme and any(l.startswith(e[1]) for l in lines)]
            assert len(entries) == 1, "%s: name this block in BLOCKS as a program or as a command or fragment " \
                                      "(%d entries match):\n%s" % (readme, len(entries), block)
            out.append((readme, block, entries[0]))
    return out


def test_every_readme_block_is_named_once():
    found = named_blocks()
    named = {entry for _, _, entry in found}
    assert named == set(BLOCKS), "entries that name no block: %s" % (set(BLOCKS) - named)


# Loaded by every interpreter a README program starts (its PYTHONPATH goes first): once a Qt application
# of the process shows a window, a file named after the process appears in VEXIL_README_PROBE. It asks the
# application's own thread, through a posted event, and changes nothing else.
PROBE = r'''
import os, sys, threading

def _chain():  # the distribution's own sitecustomize, which this one hides
    here = os.path.dirname(os.path.abspath(__file__))
    for d in sys.path:
        p = os.path.join(d, "sitecustomize.py")
        if os.path.abspath(d or ".") != here and os.path.isfile(p):
            with open(p) as f:
                exec(compile(f.read(), p, "exec"), {"__name__": "sitecustomize", "__file__": p})
            return
_chain()

def _watch(folder):
    import time
    asker = None
    while True:
        time.sleep(0.1)
        widgets = sys.modules.get("PyQt5.QtWidgets")
        app = widgets and widgets.QApplication.instance()
        if not app:
            continue
        if asker is None:
            from PyQt5 import QtCore

            class Asker(QtCore.QObject):
                def event(self, e):
                    if any(w.isVisible() for w in widgets.QApplication.topLevelWidgets()):
                        open(os.path.join(folder, str(os.getpid())), "w").close()
                        done.set()
                    return True

            done = threading.Event()
            asker = Asker()
            asker.moveToThread(app.thread())
        if done.is_set():
            return
        QtCore.QCoreApplication.postEvent(asker, QtCore.QEvent(QtCore.QEvent.User))

if os.environ.get("VEXIL_README_PROBE"):
    threading.Thread(target=_watch, args=(os.environ["VEXIL_README_PROBE"],), daemon=True).start()
'''


def session_processes(sid):
    """The processes of session `sid` that are still alive (zombies are gone already)."""
    alive = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[3]) == sid and fields[0] != "Z":
            alive.append(int(pid))
    return alive


def port_served(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


def wait_for(what, bound):
    deadline = time.monotonic() + bound
    while time.monotonic() < deadline:
        if what():
            return True
        time.sleep(0.1)
    return False


def probed(env, probe, *path):
    """`env` for a program that runs off screen, whose windows report in `probe`/shown once they show (the
    probe's module goes first on PYTHONPATH, then `path`); and that folder."""
    (probe / "site").mkdir(parents=True)
    (probe / "site" / "sitecustomize.py").write_text(PROBE)
    (probe / "shown").mkdir()
    env = dict(env, QT_QPA_PLATFORM="offscreen", MPLCONFIGDIR=str(probe), VEXIL_README_PROBE=str(probe / "shown"),
               PYTHONPATH=os.pathsep.join([str(probe / "site"), *map(str, path)]))
    return env, probe / "shown"


def program_folder(tmp_path):
    """Where a README program runs: beside copies of the example settings, device descriptions and
    lifecycle module it names, with the example instruments importable, off screen."""
    shutil.copytree(os.path.join(ROOT, "examples", "settings"), tmp_path / "settings")
    shutil.copytree(os.path.join(ROOT, "examples", "devices"), tmp_path / "devices")
    shutil.copy(os.path.join(ROOT, "examples", "lifecycle.py"), tmp_path / "lifecycle.py")
    return probed(os.environ, tmp_path / ".probe", os.path.join(ROOT, "examples", "instruments"))


PROGRAMS = [pytest.param(readme, marker, kind, need, id="%s: %s" % (readme, marker))
            for readme, marker, kind, need in BLOCKS if kind in (ENDS, SERVES, WINDOWS)]


def shm_block(key):
    """(device, inode) of the shared-memory wave block `key`, or None when there is none."""
    try:
        st = os.stat("/dev/shm/hollo_nb." + key)
    except FileNotFoundError:
        return None
    return st.st_dev, st.st_ino


def run_file_channels(folder):
    """The channels of LOG_0 of the one run file under `folder`."""
    files = [os.path.join(top, "DATA.hdf5") for top, _, names in os.walk(folder) if "DATA.hdf5" in names]
    assert len(files) == 1, files
    return hdfio.load(files[0])["LOG_0"]["DATA"]


def first_points_written(folder):
    """Ready for Ctrl+C once the run's first points are on file (the run takes seconds more)."""
    def written():
        try:
            return any(len(values) for values in run_file_channels(folder).values())
        except Exception:  # no file yet, or not yet a run's
            return False

    assert wait_for(written, 60), "no point of the run reached its file"


def own_run_viewed(folder, out, err, seen):
    # Ctrl+C stopped the run, and the script waited for it before ending the server: no thread of it
    # failed later, and the file holds complete points only.
    assert "Exception in thread" not in err, err[-3000:]
    lengths = {len(values) for values in run_file_channels(folder).values()}
    assert len(lengths) == 1 and 0 < lengths.pop() < 93, lengths


def ahead_run(folder, out, err, seen):
    stored = [int(line.split(":")[1]) for line in out.splitlines() if line.startswith("levels stored:")]
    assert stored == [0, 2, 0, 2, 0, 1]  # BEF, AFF per chunk of CHUNK_SIZE 2; the last chunk one point
    data = run_file_channels(folder)
    assert list(data["level"]) == list(data["v"]) == [0.0, 0.25, 0.5, 0.75, 1.0]
    assert "names no setting" not in out


def optimised(folder, out, err, seen):
    m = re.search(r"bias (\S+) V after (\d+) evaluations", out)
    assert m, out[-3000:]
    data = run_file_channels(folder)
    assert list(data["_iter_n"]) == list(range(1, int(m.group(2)) + 1))  # every evaluation, numbered
    # The simulated meter reads 1 mA * (exp(bias / 0.3) - 1): 4 mA at 0.3 ln 5 V.
    assert float(m.group(1)) == pytest.approx(0.3 * math.log(5), abs=0.02)


def wave_block_removed(folder, out, err, seen):
    assert "Traceback" not in err, err[-3000:]  # Ctrl+C ends the script and its window quietly
    assert seen is not None, "the program wrote no wave block"
    assert shm_block("probe") != seen, "the program left its wave block in /dev/shm"


def read_back(folder, out, err, seen):
    lines = out.splitlines()
    assert lines[:2] == ["[1 2 5]", "(3, 31)"], out  # as its comments say
    assert lines[2].startswith("[") and "nan" not in out.lower(), out  # a whole run's points


# What a program's run shows besides its end: (taken once it is ready, checked after it ended).
CHECKS = {
    'run = hdfio.load("data/iv-curve/DATA.hdf5")["LOG_0"]': (None, read_back),
    "def serve(port, fifo):": (first_points_written, own_run_viewed),
    "class ListSource:": (None, ahead_run),
    "from scipy.optimize import minimize": (None, optimised),
    "import Vexil.Utils.tracer as tr": (lambda folder: shm_block("probe"), wave_block_removed),
}


def demo_run_on_file(folder):
    """data/iv-curve/DATA.hdf5 in `folder`, the whole of the demo's sweep, written as a run writes it."""
    (folder / "data" / "iv-curve").mkdir(parents=True)
    write_run(str(folder / "data" / "iv-curve" / "DATA.hdf5"), {"gain": [1, 2, 5], "bias": list(range(31))},
              {}, ["current", "bias"])


# What a program needs in its folder besides the copies of the examples: the folder it runs in is given.
PREPARES = {
    'run = hdfio.load("data/iv-curve/DATA.hdf5")["LOG_0"]': demo_run_on_file,  # "from the folder that holds data/"
}


def start_program(tmp_path, readme, marker, prepare=None):
    """The README program named by `marker`, saved as a script (as a user runs it) and started in a
    session of its own, after `prepare(tmp_path)` where given; and the folder where its windows report
    that they show."""
    block = block_of(readme, marker)
    env, shown = program_folder(tmp_path)
    if prepare:
        prepare(tmp_path)
    (tmp_path / "script.py").write_text(block)
    proc = subprocess.Popen([sys.executable, "script.py"], cwd=tmp_path, env=env, start_new_session=True,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    return proc, shown


def wait_ready(proc, ready):
    ok = wait_for(lambda: ready() or proc.poll() is not None, 60) and proc.poll() is None
    if not ok:
        proc.kill()
        pytest.fail("the program did not get ready: %s" % proc.communicate(timeout=30)[1][-3000:])


def end_session(proc):
    for pid in session_processes(proc.pid):
        os.kill(pid, signal.SIGKILL)
    if proc.poll() is None:
        proc.kill()
        proc.communicate()


@pytest.mark.parametrize("readme, marker, kind, need", PROGRAMS)
def test_readme_program_runs_as_written(tmp_path, readme, marker, kind, need):
    """A program ends by itself, or once its windows show (or its port is served) one Ctrl+C, sent to
    all its processes as a terminal sends it, ends it; no process of it is left; and what it made is
    what the README says it makes."""
    if kind == SERVES and port_served(need):
        pytest.skip("port %d is in use here" % need)
    if marker == "from scipy.optimize import minimize":
        pytest.importorskip("scipy")
    on_ready, check = CHECKS.get(marker, (None, None))
    proc, shown = start_program(tmp_path, readme, marker, PREPARES.get(marker))
    seen = None
    try:
        if kind == ENDS:
            out, err = proc.communicate(timeout=120)
            assert proc.returncode == 0, err[-3000:]
        else:
            wait_ready(proc, (lambda: port_served(need)) if kind == SERVES else (lambda: len(os.listdir(shown)) >= need))
            seen = on_ready(tmp_path) if on_ready else None
            os.killpg(proc.pid, signal.SIGINT)  # one Ctrl+C
            out, err = proc.communicate(timeout=30)
            assert "Error" not in err, err[-3000:]
        assert wait_for(lambda: not session_processes(proc.pid), 15), "left: %s" % session_processes(proc.pid)
        if check:
            check(tmp_path, out, err, seen)
    finally:
        end_session(proc)


def test_the_viewers_program_leaves_no_server_when_killed(tmp_path):
    """SIGKILL of the script, which runs no `finally`, still ends the server it started (and every
    other process of it): the server was started as lifecycle starts a child."""
    proc, shown = start_program(tmp_path, SCRIPTS, "def serve(port, fifo):")
    try:
        wait_ready(proc, lambda: os.listdir(shown))
        assert len(session_processes(proc.pid)) > 1  # the script and its server at least
        proc.kill()
        proc.communicate(timeout=30)
        assert wait_for(lambda: not session_processes(proc.pid), 15), "left: %s" % session_processes(proc.pid)
    finally:
        end_session(proc)


def source_refusing_its_level(folder):
    """The settings send the source a level it refuses (a text for a number)."""
    path = folder / "settings" / "01-sweep.json"
    settings = json.loads(path.read_text())
    settings["STAGING"]["!source-level"] = "'high'"
    path.write_text(json.dumps(settings))


def test_the_viewers_program_ends_with_the_error_of_its_failed_run(tmp_path):
    """The run in the worker thread fails at its first point; the script, stopped by one Ctrl+C once its
    window shows, ends with that run's error and a status that says so."""
    proc, shown = start_program(tmp_path, SCRIPTS, "def serve(port, fifo):", source_refusing_its_level)
    lines = []
    reader = threading.Thread(target=lambda: lines.extend(proc.stderr), daemon=True)
    reader.start()
    try:
        wait_ready(proc, lambda: os.listdir(shown) and "SOME OPERATION FAILED" in "".join(lines))
        os.killpg(proc.pid, signal.SIGINT)  # one Ctrl+C, once the run has failed
        proc.wait(timeout=30)
        reader.join(30)
        err = "".join(lines)
        assert proc.returncode == 1, err[-3000:]
        told = "\nValueError: the instrument server answered \"SOME OPERATION FAILED\""
        assert told in err and err.rindex(told) > err.rindex("Traceback"), err[-3000:]  # the error it ends with
        assert err.rstrip().endswith("\nit ended the run in the root's worker thread"), err[-3000:]  # its note
        assert wait_for(lambda: not session_processes(proc.pid), 15), "left: %s" % session_processes(proc.pid)
    finally:
        end_session(proc)


# ---------------------------------------------------------------------------
# The first week, followed as its text says: in a home of its own whose ~/vexil is this clone, each block of the
# section in turn (a command run as written, a file saved where the text says, a line put in place of the line
# of a file that begins as it does), the measurement script saved as measure.py where the text says so, and
# measure.py run again where the text says to run it again.

def section_blocks(title):
    """(block, entry of BLOCKS) of the README's section `title` (a heading of level 2), in the page's order."""
    text = readme_text()
    start = text.index("\n## %s\n" % title)
    end = text.find("\n## ", start + 1)
    blocks = code_blocks(text[start:end if end >= 0 else len(text)])
    named = {b: e for r, b, e in named_blocks() if r == "README.md"}
    return [(b, named[b]) for b in blocks]


def in_place_of(path, line):
    """`line` in place of the one line of `path` that begins as it does (up to its first blank), indented as
    that line is."""
    head = line.split()[0]
    lines = path.read_text().split("\n")
    at = [i for i, old in enumerate(lines) if old.strip().startswith(head)]
    assert len(at) == 1, "%s: %d lines begin with %s" % (path, len(at), head)
    old = lines[at[0]]
    lines[at[0]] = old[:len(old) - len(old.lstrip())] + line
    path.write_text("\n".join(lines))


MEASURE = "PYTHONPATH=instruments ~/vexil/.venv/bin/python measure.py"
# The blocks after which the text says to run measure.py again: the new sweep, the device's settings document
# (the last of its three files), and the lab's folder.
RUN_AGAIN = ['"bias": "vlin(-200m, 600m, 9)"', '"STAGING": {"!stage-setpoint": 4.2},', 'root.SAVE_PATH_MAJ = "/srv/lab/data"']
LAB_FOLDER = "/srv/lab/data"


def test_the_first_week_as_written(tmp_path):
    """A copy of the examples runs its demo; the measurement script runs the demo's sweep, then the sweep made
    one's own; a device of one's own joins the run with its channel; the result reads back as the comments say
    and the browser shows the runs; and the runs go into a lab's 3775 folder, with its group, writable by the
    group under a umask of 002."""
    if not os.path.exists(os.path.join(ROOT, ".venv", "bin", "python")):
        pytest.skip("no .venv in this tree: the commands name the clone's interpreter")
    from lab_users import give_a_shared_group
    home = tmp_path / "home"
    home.mkdir(mode=0o755)  # as a home is made: nobody else writes it, whatever the umask
    (home / "vexil").symlink_to(ROOT)  # the clone, where the text takes it to be
    mine = home / "my-iv"
    lab = tmp_path / "lab" / "data"  # the lab's shared folder, made as Keeping run files whole says
    lab.mkdir(parents=True)
    try:
        give_a_shared_group(lab)
    except pytest.skip.Exception:
        pass  # no second group here: the user's own stands for the lab's
    os.chmod(lab, 0o3775)
    env = {k: v for k, v in os.environ.items() if not k.startswith(("XDG_", "PYTHON", "QT_"))}
    env.update(HOME=str(home), MPLCONFIGDIR=str(tmp_path / "mpl"), QT_QPA_PLATFORM="offscreen")
    outs = {}

    def command(block):
        done = subprocess.run(["bash", "-c", block], cwd=home, env=env, capture_output=True, text=True, timeout=180,
                              preexec_fn=lambda: os.umask(0o002))  # a member's login gives them 002
        assert done.returncode == 0, "%s\n%s" % (block, done.stderr[-3000:])
        outs.setdefault(block, []).append(done.stdout)

    steps = section_blocks("Your first week")
    assert [e[1] for _, e in steps][:2] == ["cp -r ~/vexil/examples ~/my-iv", MEASURE]
    measure = next(b for b, e in steps if e[1] == MEASURE)
    for block, (_, marker, kind, path) in steps:
        if kind == FILE:
            (mine / path).write_text(block)
        elif kind == EDIT:
            in_place_of(mine / path, block.strip().replace(LAB_FOLDER, str(lab)))
        elif "../browse.py" in block:
            browsed(block, env, tmp_path / ".probe")
        else:
            assert kind == COMMAND, marker
            if "measure.py" in block and not (mine / "measure.py").exists():  # "Save the measurement script ..."
                (mine / "measure.py").write_text(block_of("README.md", 'root.load_dir("settings")     # documents'))
            command(block)
        if marker in RUN_AGAIN:
            command(measure)

    # 1. the copy ran its demo into demo-output/ of the folder it was started in
    assert "DATA.hdf5" in os.listdir(mine / "demo-output" / "iv-curve")
    # 2. the demo's sweep, then the sweep made one's own, each in a folder of its own
    runs = {name: hdfio.load(str(mine / "data" / name / "DATA.hdf5")) for name in os.listdir(mine / "data")}
    assert sorted(runs) == ["iv-curve", "iv-curve_1", "iv-stage"]
    assert len(runs["iv-curve"]["LOG_0"]["VOLS"]["bias"]) == 31 and len(runs["iv-curve"]["LOG_0"]["DATA"]["bias"]) == 93
    np.testing.assert_allclose(runs["iv-curve_1"]["LOG_0"]["VOLS"]["bias"], np.linspace(-0.2, 0.6, 9))
    # 3. the device's channel beside the others, read from the stage at its set point
    stage = runs["iv-stage"]
    assert stage["CHANNEL_NAMES"] == ["sweep_v", "sweep_i", "current", "conductance", "temperature", "bias"]
    assert np.abs(stage["LOG_0"]["DATA"]["temperature"] - 4.2).max() < 0.1
    # 4. what readback.py prints, as its comments say
    printed = outs[block_of("README.md", "~/vexil/.venv/bin/python readback.py")][0].splitlines()
    assert printed[0] == "['gain', 'bias']" and printed[-1] == "(3, 9)", printed
    # 5. the lab's folder: the run has the folder's group, and its group may write it
    (made,) = os.listdir(lab)
    folder = os.stat(lab / made)
    data = os.stat(lab / made / "DATA.hdf5")
    assert folder.st_gid == data.st_gid == os.stat(lab).st_gid
    assert folder.st_mode & 0o7777 == 0o2775 and data.st_mode & 0o777 == 0o664


def browsed(block, env, probe):
    """The browser's command, run as written: its window shows, and one Ctrl+C ends it quietly."""
    env, shown = probed(env, probe)
    proc = subprocess.Popen(["bash", "-c", block], cwd=env["HOME"], env=env, start_new_session=True,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        wait_ready(proc, lambda: os.listdir(shown))
        os.killpg(proc.pid, signal.SIGINT)
        _, err = proc.communicate(timeout=30)
        assert "Error" not in err, err[-3000:]
        assert wait_for(lambda: not session_processes(proc.pid), 15), "left: %s" % session_processes(proc.pid)
    finally:
        end_session(proc)


# ---------------------------------------------------------------------------
# The h5repack commands, taken from the README's text and run as written on run files written as a
# run writes them (chunks of one point).

def repack_block(marker):
    return next(b for b in code_blocks(readme_text()) if b.lstrip().startswith(marker))


def write_run(path, vols, traces, scalars):
    """A run file of every point of the sweep `vols` ({name: values}, outermost first), written as a
    run writes it: after the first point, then one innermost line at a time. `traces` maps a trace
    channel to its samples per point, `scalars` names the one-value channels."""
    names = list(traces) + list(scalars)
    hdfio.create_basic(path, vols, names)
    hdfio.vol_write(path, vols, "LOG_0")
    n = int(np.prod([len(v) for v in vols.values()]))
    line = len(list(vols.values())[-1])
    edges = sorted({0, 1, *range(line, n, line), n})
    for a, b in zip(edges, edges[1:]):
        rows = np.arange(a, b, dtype=float)
        hdfio.data_write(path, [rows[:, None] * np.ones(k) for k in traces.values()] +
                         [rows * (i + 1) for i in range(len(scalars))], names, "LOG_0")


def same_run(a, b):
    assert list(a) == list(b)
    for k in a:
        if isinstance(a[k], dict):
            same_run(a[k], b[k])
        elif isinstance(a[k], np.ndarray):
            np.testing.assert_array_equal(a[k], b[k])
        else:
            assert a[k] == b[k]


@pytest.mark.skipif(shutil.which("h5repack") is None, reason="h5repack (hdf5-tools) is not installed")
def test_the_readme_h5repack_commands_run_as_written(tmp_path):
    def repack(block, **run):
        """Run `block` on a new run_12/DATA.hdf5: the repacked file (moved into place or not) must read
        back the same; its datasets' chunk shapes."""
        folder = tmp_path / "run_12"
        shutil.rmtree(folder, ignore_errors=True)
        folder.mkdir()
        write_run(str(folder / "DATA.hdf5"), **run)
        before = hdfio.load(str(folder / "DATA.hdf5"))
        subprocess.run(["bash", "-e", "-c", block], cwd=tmp_path, check=True, capture_output=True, timeout=60)
        packed = folder / "DATA_packed.hdf5"
        packed = str(packed if packed.exists() else folder / "DATA.hdf5")
        same_run(before, hdfio.load(packed))
        with h5py.File(packed, "r") as f:
            return {k: f["LOG_0/DATA"][k].chunks for k in f["LOG_0/DATA"]}

    # One value per point; the block moves the repacked file into place.
    one_value = repack_block("h5repack -l CHUNK=100000")
    assert repack(one_value, vols={"gain": [1, 2, 5], "bias": list(range(31))}, traces={},
                  scalars=["current", "bias"]) == {"current": (100000,), "bias": (100000,)}
    # On a short run, the demo's 93 points with their traces of 13 samples, it makes the file many times
    # larger.
    demo = tmp_path / "demo"
    demo.mkdir()
    write_run(str(demo / "DATA.hdf5"), {"gain": [1, 2, 5], "bias": list(range(31))},
              {"sweep_v": 13, "sweep_i": 13}, ["current", "conductance", "bias"])
    command = one_value.splitlines()[0].replace("run_12/", "demo/")
    subprocess.run(["bash", "-e", "-c", command], cwd=tmp_path, check=True, capture_output=True, timeout=60)
    grown = os.path.getsize(demo / "DATA_packed.hdf5") / os.path.getsize(demo / "DATA.hdf5")
    assert grown > 20, grown  # the README says 35 times, as the demo's own file grows

    # A trace beside the scalar channels, each shape named.
    assert repack(repack_block("h5repack -l LOG_0/DATA/current"), vols={"gain": [1, 2], "bias": list(range(20))},
                  traces={"wave": 512}, scalars=["current", "bias"]) == \
        {"wave": (1000, 512), "current": (100000,), "bias": (100000,)}


def test_a_build_asks_no_package_index_unless_told():
    """After a build with CMake alone, `make build` stays with it; only `make backend` asks pip for the build
    backend (what each would run, printed by `make -n`, the venv taken as made)."""
    def planned(target):
        return subprocess.run(["make", "-n", "-o", ".venv/.ready", "-W", "CMakeLists.txt", target], cwd=ROOT,
                              capture_output=True, text=True, check=True, timeout=60).stdout
    assert "scikit-build-core" not in planned("build")
    assert "pip install" in planned("backend") and "scikit-build-core" in planned("backend")


def make_list(name):
    """The packages of the Makefile's list `name`, asked of make itself."""
    return subprocess.run(["make", "-s", "--no-print-directory", "--eval",
                           "vexil-print-list: ; @echo $(%s)" % name, "vexil-print-list"],
                          cwd=ROOT, capture_output=True, text=True, check=True, timeout=60).stdout.split()


def test_the_readme_installs_by_hand_the_packages_make_installs():
    """One list each: the "By hand" apt-get lines name exactly the Debian packages that `make` checks for (its
    APT_PACKAGES), then those of `make bench` (BENCH_PACKAGES)."""
    block = block_of("README.md", "sudo apt-get install")
    lines = [line.split()[3:] for line in block.replace("\\\n", " ").splitlines() if line.startswith("sudo apt-get install")]
    assert len(lines) == 2
    for by_hand, name in zip(lines, ("APT_PACKAGES", "BENCH_PACKAGES")):
        from_make = make_list(name)
        assert from_make and sorted(by_hand) == sorted(from_make), name


@pytest.mark.parametrize("target, packages", [("deps", "APT_PACKAGES"), ("bench", "BENCH_PACKAGES")],
                         ids=["make's package step", "make bench's own packages"])
def test_make_without_root_or_sudo_names_the_packages_to_ask_an_administrator_for(tmp_path, target, packages):
    """For a user who is not root, with no sudo to be found, each step that installs packages stops with one
    message: the missing packages, and the apt-get line to hand an administrator; nothing about sudo not found,
    and nothing built or run. Installed packages of the list are not named."""
    if any(os.path.exists(os.path.join(d, "sudo")) for d in ("/usr/bin", "/bin", "/usr/sbin", "/sbin")):
        pytest.skip("sudo is installed here: make may use it")
    missing = ["vexil-missing-one", "vexil-missing-two"]
    # The Makefile alone, in a folder anyone may read (the clone may lie where another user cannot reach).
    folder = tempfile.mkdtemp(prefix="vexil_make_")
    try:
        os.chmod(folder, 0o755)
        shutil.copy(os.path.join(ROOT, "Makefile"), folder)
        os.mkdir(os.path.join(folder, "src"))
        as_user = [] if os.getuid() else ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
        done = subprocess.run(as_user + ["env", "-i", "PATH=/usr/bin:/bin", "LANG=C.UTF-8", "make", "-o", "build",
                                         target, "%s=python3 %s make" % (packages, " ".join(missing))],
                              cwd=folder, capture_output=True, text=True, timeout=60)
    finally:
        shutil.rmtree(folder)
    assert done.returncode != 0
    assert done.stdout == "", done.stdout  # nothing installed, built or run
    said = [line for line in done.stderr.splitlines() if not line.startswith("make: ***")]
    assert len(said) == 1, done.stderr
    assert said[0].endswith("ask an administrator to run: apt-get install " + " ".join(missing)), said[0]
    assert said[0].count("python3") == 0 and "not found" not in said[0]


# ---------------------------------------------------------------------------
# What the README says of a covering run killed early, a folder a kill left, a file replaced whole and a run
# as root into a user's folder, shown by the code.

def readme_sentence(start):
    """The sentence that begins with `start`, its lines joined, in the README or in one of the pages under docs/
    that it links (one of them)."""
    found = []
    for page in ["README.md"] + [p for p in readmes() if p.startswith("docs" + os.sep)]:
        with open(os.path.join(ROOT, page), encoding="utf-8") as f:
            text = " ".join(f.read().split()) + " "
        if start in text:
            at = text.index(start)
            found.append(text[at:text.index(". ", at) + 1])
    assert len(found) == 1, "%r is in %d of the README and its pages" % (start, len(found))
    return found[0]


@pytest.fixture
def instruments():
    """An instrument server in this process whose device `dev` keeps what is set on it; its address."""
    import Vexil.Base.servers as sv
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    server = sv.ServerRoot(port)
    server.dev = {}
    loop = threading.Thread(target=server.main, daemon=True)
    loop.start()
    addr = "127.0.0.1:%d" % port
    yield addr
    stopper = sc.Root(addr, TIMEOUT=5000)
    stopper.wmethod("STOP", True)
    stopper.__socket__.close(0)
    loop.join(10)


def sweep_root(addr, major):
    """A root whose runs go to `major`/run..., setting dev-x to 1, 2, 3 and reading it back."""
    r = sc.Root(addr, TIMEOUT=5000)
    r.SAVE_PATH_MAJ, r.SAVE_PATH_MNR = str(major), "run"
    r.base.update({"v": sc.vol([1, 2, 3]), "!dev-x": "$v"})
    r.POINT = {"m": "&dev-x"}
    return r


def quiet(r, st):
    r.run_action(st, False, sc.quiet_bar_replace)


KILLED_COVER = """
import os, signal, sys
import Vexil.Base.sweepcore as sc
addr, folder = sys.argv[1:]
r = sc.Root(addr, TIMEOUT=5000)
r.SAVE_PATH_MAJ, r.SAVE_PATH_MNR = folder, "run"
r.base.update({"v": sc.vol([1, 2, 3]), "!dev-x": "$v"})
r.POINT = {"m": "&dev-x"}
quiet = lambda r, st: r.run_action(st, False, sc.quiet_bar_replace)
r.run("N", action=quiet)
r.globals["kill"] = lambda: os.kill(os.getpid(), signal.SIGKILL)
r.POINT["k"] = "kill()"  # at the first point of the covering run
r.run("C", action=quiet)
"""


def test_a_covering_run_killed_at_its_first_point_leaves_a_file_without_points(instruments, tmp_path):
    assert "a `C` run killed in its first moments leaves a file with no points" in readme_sentence(
        "The old file is replaced as the run starts")
    p = subprocess.run([sys.executable, "-c", KILLED_COVER, instruments, str(tmp_path)], capture_output=True,
                       text=True, timeout=60)
    assert p.returncode == -signal.SIGKILL, p.stderr
    assert os.listdir(tmp_path) == ["run"]
    kept = hdfio.load(str(tmp_path / "run" / "DATA.hdf5"))
    assert kept["LOGS"] == ["LOG_0"] and kept["LOG_0"]["DATA"] == {}  # the old run's points are gone


@pytest.mark.parametrize("left, removed", [("nothing", False), ("settings copies", False), ("nothing", True)],
                         ids=["empty, kept", "settings copies alone, kept", "empty, removed"])
def test_a_run_folder_a_kill_left_without_its_data_file_may_go(instruments, tmp_path, left, removed):
    assert readme_sentence("A run folder that a kill left empty").endswith(
        "the next `run()` takes a new folder anyway, never appending into it, and once it is gone the run folder "
        "before it is the latest again.")
    r = sweep_root(instruments, tmp_path)
    r.run("N", action=quiet)
    killed = tmp_path / "run_1"  # as a run killed before its data file had its name leaves it
    killed.mkdir()
    if left == "settings copies":
        (killed / "settings").mkdir()
        (killed / "settings" / "sweep.json").write_text("{}")
    if removed:
        shutil.rmtree(killed)
    r.run("A", action=quiet)
    if removed:
        assert r.SAVE_PATH == str(tmp_path / "run") and r.LOG_KEY == "LOG_1"
    else:
        assert r.SAVE_PATH == str(tmp_path / "run_2") and r.LOG_KEY == "LOG_0"
        assert sorted(os.listdir(killed)) == (["settings"] if left == "settings copies" else [])
    r.__socket__.close(0)


ACL_USER, ACL_GROUP_OBJ, ACL_USER_OBJ, ACL_MASK, ACL_OTHER = 0x02, 0x04, 0x01, 0x10, 0x20


def acl_text(*entries):
    """A POSIX access list as the kernel takes it: (tag, permissions, id) entries."""
    return struct.pack("<I", 2) + b"".join(struct.pack("<HHI", tag, perm, uid) for tag, perm, uid in entries)


def acl_users(path):
    """The named users of the access list of `path`: {uid: permissions}."""
    try:
        text = os.getxattr(path, "system.posix_acl_access")
    except OSError:
        return {}
    entries = [struct.unpack_from("<HHI", text, 4 + 8 * i) for i in range((len(text) - 4) // 8)]
    return {uid: perm for tag, perm, uid in entries if tag == ACL_USER}


# An access list that lets user 65534 read and write; the folder's default list, which new files take.
LET_65534_WRITE = acl_text((ACL_USER_OBJ, 6, 0xFFFFFFFF), (ACL_USER, 6, 65534), (ACL_GROUP_OBJ, 4, 0xFFFFFFFF),
                           (ACL_MASK, 6, 0xFFFFFFFF), (ACL_OTHER, 4, 0xFFFFFFFF))
DEFAULT_65534_WRITE = acl_text((ACL_USER_OBJ, 7, 0xFFFFFFFF), (ACL_USER, 6, 65534), (ACL_GROUP_OBJ, 5, 0xFFFFFFFF),
                               (ACL_MASK, 7, 0xFFFFFFFF), (ACL_OTHER, 5, 0xFFFFFFFF))


@pytest.mark.parametrize("replace", ["create_basic", 'run("C")'])
def test_a_file_replaced_whole_keeps_its_mode_and_acl_but_not_other_extended_attributes(instruments, tmp_path,
                                                                                       replace):
    assert "as `cp -p` does, it gets the old one's group where you may give it, its mode and its access control " \
           "list (ACL); a default ACL of the folder, which other new files take, does not reach it" in \
        readme_sentence("A file replaced whole")
    assert readme_sentence("Extended attributes other than the ACL").startswith(
        "Extended attributes other than the ACL (such as `user.*` attributes) go with the old file")
    r = sweep_root(instruments, tmp_path)
    r.run("N", action=quiet)
    path = r.DATA_FILE
    try:
        os.setxattr(path, "user.note", b"calibrated")
        os.setxattr(path, "system.posix_acl_access", LET_65534_WRITE)
    except OSError as e:
        pytest.skip("no extended attributes or access lists here: %s" % e)
    mode = os.stat(path).st_mode
    # writes into the file keep what it has
    r.run("A", action=quiet)
    hdfio.set_attr(path, "NOTE", "kept")
    assert os.getxattr(path, "user.note") == b"calibrated" and acl_users(path) == {65534: 6}
    replaced = {"create_basic": lambda: hdfio.create_basic(path, {"v": [1, 2]}, ["m"]),
                'run("C")': lambda: r.run("C", action=quiet)}[replace]
    replaced()
    assert r.DATA_FILE == path and os.stat(path).st_mode == mode
    assert "user.note" not in os.listxattr(path) and acl_users(path) == {65534: 6}
    # a default access list of the folder does not reach a file that replaces one without a list
    os.removexattr(path, "system.posix_acl_access")
    os.setxattr(os.path.dirname(path), "system.posix_acl_default", DEFAULT_65534_WRITE)
    replaced()
    assert acl_users(path) == {}
    r.__socket__.close(0)


# As the user, after root's run into their folder: their next run, then the removal of root's run folder.
USERS_NEXT_RUN = """
import shutil, sys
import Vexil.Base.sweepcore as sc
addr, data, roots = sys.argv[1:]
r = sc.Root(addr, TIMEOUT=5000)
r.SAVE_PATH_MAJ, r.SAVE_PATH_MNR = data, "run"
r.base.update({"v": sc.vol([1, 2, 3]), "!dev-x": "$v"})
r.POINT = {"m": "&dev-x"}
r.run("A", action=lambda r, st: r.run_action(st, False, sc.quiet_bar_replace))
print("ran in", r.SAVE_PATH)
try:
    shutil.rmtree(roots)
except OSError as e:
    print("not removed:", type(e).__name__)
"""


@pytest.mark.parametrize("environment", ["the user's (sudo -E)", "root's own (sudo)"])
def test_a_run_as_root_into_a_users_folder(instruments, shared_top, tmp_path, monkeypatch, capsys, environment):
    """Root, with the user's environment, is refused before anything is written; with its own, it makes a run
    folder of root's among the user's, which the user cannot remove, and the user's next run goes past it."""
    from lab_users import LabUser
    home = shared_top / "home"
    lab = LabUser(shared_top, home)  # also: the tests run as root
    data = home / "data"
    (data / "run").mkdir(parents=True)
    hdfio.create_basic(str(data / "run" / "DATA.hdf5"), {"v": [1, 2, 3]}, ["m", "v"])
    for path in (home, data, data / "run", data / "run" / "DATA.hdf5"):
        os.chown(path, lab.uid, lab.gid)
    monkeypatch.delenv("XDG_CACHE_HOME", raising=False)
    r = sweep_root(instruments, data)
    if environment.startswith("the user's"):
        monkeypatch.setenv("HOME", str(home))
        with pytest.raises(PermissionError) as e:
            r.run("A", action=quiet)
        said = re.search(r"`(the folder '/home/alice' on the way to [^`]*); \.\.\.`",
                         readme_sentence("The `PermissionError` names the folder")).group(1)
        # the machine's own user database does not know the lab user by name
        assert str(e.value).startswith(said.replace("/home/alice", str(home)).replace(
            "user 1000 (alice)", "user %d" % lab.uid) + "; ")
        # and its way out is the run files' own advice: the measurement run as the user, without sudo
        advice = readme_sentence("Run the measurement as the user whose folders it writes").replace("`", "")
        assert str(e.value).endswith(": " + advice[0].lower() + advice[1:-1])
        assert os.listdir(home) == ["data"] and os.listdir(data) == ["run"]
    else:
        monkeypatch.setenv("HOME", str(tmp_path))
        r.run("A", action=quiet)
        roots = data / "run_1"
        assert r.SAVE_PATH == str(roots) and "this run goes to a new folder" in capsys.readouterr().out
        assert [os.stat(p).st_uid for p in (roots, roots / "DATA.hdf5")] == [0, 0]
        code, out, err = lab.run(USERS_NEXT_RUN, instruments, data, roots)
        assert code == 0, err
        assert [line for line in out.splitlines() if line.startswith(("ran in", "not removed"))] == [
            "ran in %s" % (data / "run_2"), "not removed: PermissionError"]
        from file_holders import left_in
        assert left_in(roots) == ["DATA.hdf5"]
    r.__socket__.close(0)


# ---------------------------------------------------------------------------
# The commands of the run files, taken from the README's text (and the run files' page) and run as written, from
# a folder that holds `data/` (and, for the clone's interpreter, `.venv`), on run files written as runs write them.

HDFIO_TESTS = os.path.join(ROOT, "tests", "Utils", "hdfio")


def hdfio_helper(name):
    """A helper module of the data-file tests (tests/Utils/hdfio)."""
    if HDFIO_TESTS not in sys.path:
        sys.path.insert(0, HDFIO_TESTS)
    return importlib.import_module(name)


def replacing():
    """The tests' run files and killed writes (tests/Utils/hdfio/replacing.py)."""
    return hdfio_helper("replacing")


def journal_beside(fn):
    folder, name = os.path.split(str(fn))
    return os.path.join(folder, "." + name + ".journal")


def run_as_written(block, cwd, env=None):
    """A block of shell commands run as written in `cwd`: (status, stdout, stderr)."""
    done = subprocess.run(["bash", "-c", block], cwd=cwd, env=env, capture_output=True, text=True, timeout=120)
    return done.returncode, done.stdout, done.stderr


def killed_run(folder):
    """`folder`/data/iv-curve/DATA.hdf5, whose last write was killed once it was whole on file (its journal hot):
    the file's path, and what it held before that write."""
    r = replacing()
    r.need_strace()
    run = folder / "data" / "iv-curve"
    run.mkdir(parents=True)
    fn = str(run / "DATA.hdf5")
    before, _ = r.killed_at(fn, "vol_write of a new log, 12 runs")
    with h5py.File(fn, "r") as f:
        assert "LOG_12" in f  # what a reader that knows no journal sees: the killed write's
    assert os.path.getsize(journal_beside(fn)) > 0
    return fn, before


def the_clone_at_home(folder):
    """An environment whose home is `folder`, where ~/vexil is this clone, as the README takes it to be."""
    if not os.path.exists(os.path.join(ROOT, ".venv", "bin", "python")):
        pytest.skip("no .venv in this tree: the command names the clone's interpreter")
    if not os.path.lexists(folder / "vexil"):
        (folder / "vexil").symlink_to(ROOT)
    return dict({k: v for k, v in os.environ.items() if not k.startswith("XDG_")}, HOME=str(folder))


def opened_after_a_kill(folder):
    """The README's open after a kill, run as written in `folder` (which holds data/ and, as home, the clone):
    its stderr."""
    done = subprocess.run(["bash", "-c", block_of("README.md", "~/vexil/.venv/bin/python -c 'from Vexil.Utils import hdfio")],
                          cwd=folder, env=the_clone_at_home(folder), capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stderr


def test_the_readme_open_after_a_kill_rolls_the_killed_write_back(tmp_path):
    """The README's command, run with the clone's interpreter from the folder that holds data/, rolls the file back
    with one line, so that h5py sees the file as it was before the killed write."""
    fn, before = killed_run(tmp_path)
    err = opened_after_a_kill(tmp_path)
    assert err.count("was rolled back to what it held before a write of it that did not finish") == 1, err
    assert os.path.getsize(journal_beside(fn)) == 0
    with h5py.File(fn, "r") as f:
        assert "LOG_12" not in f
    assert replacing().on_file(fn) == before


def with_sudo(folder):
    """A PATH on which `sudo` runs its command as it is: root's own (or, for a user who is not root, their own
    copy of their own runs)."""
    shim = folder / ".sudo"
    shim.mkdir()
    (shim / "sudo").write_text('#!/bin/sh\nexec "$@"\n')
    os.chmod(shim / "sudo", 0o755)
    return "%s%s%s" % (shim, os.pathsep, os.environ["PATH"])


def test_the_readme_backups_and_restore_carry_a_killed_writes_journal_the_access_lists_and_the_owners_along(tmp_path):
    """Each copy the README's backup commands make of a run folder whose write was killed holds its journal, with
    the access lists of the file and journal, and root's keeps the run's owner; the run folder lost and restored
    from root's copy as the README says is the owner's still, and the open after a kill rolls it back as the
    original would have been."""
    if shutil.which("rsync") is None:
        pytest.skip("rsync is not installed here")
    fn, before = killed_run(tmp_path)
    lists = True
    try:
        for path in (fn, journal_beside(fn)):
            os.setxattr(path, "system.posix_acl_access", LET_65534_WRITE)
    except OSError:
        lists = False  # no access lists here: the journals alone
    owner = os.getuid()
    if owner == 0:  # a colleague's run, in the lab's folder
        owner = 65534
        for top, dirs, files in os.walk(tmp_path / "data" / "iv-curve"):
            for name in [top] + [os.path.join(top, f) for f in files]:
                os.chown(name, owner, -1)
    env = dict(os.environ, PATH=with_sudo(tmp_path))
    (tmp_path / "backup").mkdir()
    code, _, err = run_as_written(block_of("README.md", "sudo rsync -aA data/ backup/data/"), tmp_path, env)
    assert code == 0, err
    lab_copy = tmp_path / "backup" / "data" / "iv-curve" / "DATA.hdf5"
    assert os.stat(lab_copy).st_uid == os.stat(journal_beside(lab_copy)).st_uid == owner
    for copy in (tmp_path / "backup" / "iv-curve" / "DATA.hdf5", lab_copy):
        assert os.path.getsize(journal_beside(copy)) > 0, copy
        if lists:
            assert acl_users(str(copy)) == acl_users(journal_beside(copy)) == {65534: 6}, copy
    restored = tmp_path / "data" / "iv-curve"
    shutil.rmtree(restored)  # the run folder lost
    code, _, err = run_as_written(block_of("README.md", "sudo rsync -aA backup/data/iv-curve/"), tmp_path, env)
    assert code == 0, err
    assert os.stat(restored).st_uid == os.stat(fn).st_uid == os.stat(journal_beside(fn)).st_uid == owner
    if lists:
        assert acl_users(fn) == acl_users(journal_beside(fn)) == {65534: 6}
    err = opened_after_a_kill(tmp_path)  # "then open its file once with this package, as after a kill"
    assert err.count("was rolled back") == 1, err
    assert os.path.getsize(journal_beside(fn)) == 0
    assert replacing().on_file(fn) == before
    for copy in (tmp_path / "backup" / "iv-curve" / "DATA.hdf5", lab_copy):  # each copy on its own, as well
        assert replacing().on_file(str(copy)) == before, copy
        assert os.path.getsize(journal_beside(copy)) == 0, copy


# What the freeze (first line) and the thaw (second line) of a block leave the run's owner and a member of its
# group able to write, each of the run folder, its data file and its journal alike: (owner, member).
FREEZES = {
    ("README.md", "chmod -R a-w data/iv-curve"): ((False, False), (True, True)),
    (RUN_FILES, "setfacl -R -m m::rx data/iv-curve"): ((True, False), (True, True)),
}


@pytest.mark.parametrize("page, marker", FREEZES, ids=["%s: %s" % key for key in FREEZES])
def test_a_freeze_and_a_thaw_narrow_and_widen_the_data_file_and_its_journal_alike(shared_top, page, marker):
    """Each line of the block, run as written: the owner and a member of the run's group may then write the run
    folder, the data file and its journal alike, as its comment says; and the thawed run takes writes as before,
    through the journal it had."""
    from file_holders import another_user
    user = another_user()  # owns the run; root plays them and a member of their group (setpriv)
    block = block_of(page, marker)
    freeze, thaw = [line for line in block.splitlines() if line.strip()]
    run = shared_top / "data" / "iv-curve"
    run.mkdir(parents=True)
    fn = str(run / "DATA.hdf5")
    replacing().runs(fn, 2)  # written in place: its journal stands, empty
    journal = journal_beside(fn)
    for path, mode in ((shared_top / "data", 0o755), (run, 0o2775), (fn, 0o664), (journal, 0o664)):
        os.chown(path, user.pw_uid, user.pw_gid)
        os.chmod(path, mode)
    if page == RUN_FILES and shutil.which("setfacl") is None:
        pytest.skip("setfacl (acl) is not installed here")
    kernel_lets_write = hdfio_helper("access_lists").kernel_lets_write
    member = (12345, [user.pw_gid])
    ino = os.stat(journal).st_ino

    def may_write():
        return (kernel_lets_write(user.pw_uid, [user.pw_gid], run, fn, journal),
                kernel_lets_write(member[0], member[1], run, fn, journal))

    assert may_write() == ([True] * 3, [True] * 3)
    for line, (owner, others) in zip((freeze, thaw), FREEZES[(page, marker)]):
        code, _, err = run_as_written(line, shared_top)
        if code != 0 and "Operation not supported" in err:
            pytest.skip("no access lists here: " + err.strip())
        assert code == 0, err
        assert may_write() == ([owner] * 3, [others] * 3), line
    hdfio.set_attr(fn, "NOTE", "after the thaw")
    assert hdfio.load(fn)  # reads whole
    assert os.stat(journal).st_ino == ino and os.path.getsize(journal) == 0
    assert not [name for name in os.listdir(run) if ".unmatched" in name]


# A script of the lab's users: in the folder argv[1], "sh:<command>" runs the command line there (its status on
# stdout), "note:<name>" stores the user's login under <name> in data/iv-curve/DATA.hdf5, "load" loads it.
LAB_STEP = """
import os, pwd, subprocess, sys
from Vexil.Utils import hdfio
folder, step = sys.argv[1:]
fn = os.path.join(folder, "data", "iv-curve", "DATA.hdf5")
if step.startswith("sh:"):
    done = subprocess.run(["bash", "-c", step[3:]], cwd=folder, capture_output=True, text=True)
    print(done.returncode)
    sys.stderr.write(done.stderr)
elif step.startswith("note:"):
    hdfio.set_attr(fn, step[5:], pwd.getpwuid(os.getuid()).pw_name)
elif step == "load":
    print(sorted(hdfio.load(fn)))
"""


def test_the_owners_freeze_leaves_a_colleagues_journal_as_it_was_and_the_owners_next_write_replaces_it(
        shared_top):
    """vxlab's run in a folder of the lab, whose journal vxpeer's write made. vxlab's freeze and thaw, the
    README's lines run as written, cannot change that journal ("Operation not permitted") and change the rest;
    the file reads all along, the thawed run uses the colleague's journal as before, and once frozen for all but
    vxlab (`chmod -R g-w`), vxlab's next write replaces it with a journal of vxlab's, with the file's rights."""
    from lab_users import LabUser
    lab = LabUser(shared_top, shared_top / "home", colleague=shared_top / "home2")
    top, made = shared_top / "lab", shared_top / "made"
    run = top / "data" / "iv-curve"
    run.mkdir(parents=True)
    made.mkdir()
    os.chown(top / "data", 0, lab.team_gid)
    os.chmod(top / "data", 0o3775)
    os.chown(run, lab.uid, lab.team_gid)
    os.chmod(run, 0o2775)
    # vxlab's file, written before its journal was made (as an earlier version left it): the colleague's write
    # into it makes the journal
    replacing().runs(str(made / "DATA.hdf5"), 2)
    fn = str(run / "DATA.hdf5")
    os.rename(made / "DATA.hdf5", fn)
    os.chown(fn, lab.uid, lab.team_gid)
    os.chmod(fn, 0o664)
    journal = journal_beside(fn)
    assert not os.path.exists(journal)

    def step(who, what):
        code, out, err = who.run(LAB_STEP, top, what)
        assert code == 0, err
        assert "not applied" not in err and "rollback journal" not in err, err
        return out, err

    step(lab.colleague, "note:COLLEAGUE")
    colleagues = os.stat(journal)
    assert colleagues.st_uid == lab.colleague.uid and colleagues.st_size == 0
    freeze, thaw = [line for line in block_of("README.md", "chmod -R a-w data/iv-curve").splitlines() if line.strip()]
    for line, mode in ((freeze, 0o444), (thaw, 0o664)):
        out, err = step(lab, "sh:" + line)
        assert out.strip() == "1" and "Operation not permitted" in err and ".DATA.hdf5.journal" in err, err
        assert os.stat(fn).st_mode & 0o7777 == mode, line
        assert os.stat(journal) == colleagues, line  # as it was
        step(lab, "load")  # the file reads, frozen or thawed
    # thawed whole: the colleague's journal is used as before
    step(lab, "note:OWNER")
    assert os.stat(journal).st_ino == colleagues.st_ino and os.stat(journal).st_uid == lab.colleague.uid
    # frozen for all but vxlab: vxlab's next write makes the journal vxlab's, with the file's rights
    out, err = step(lab, "sh:chmod -R g-w data/iv-curve")
    assert out.strip() == "1" and "Operation not permitted" in err, err
    step(lab, "note:FROZEN")
    st = os.stat(journal)
    assert (st.st_uid, st.st_mode & 0o7777, st.st_size) == (lab.uid, 0o644, 0)
    assert hdfio.load(fn)  # as root: every note on file
    with h5py.File(fn, "r") as f:
        notes = {k: f.attrs[k] for k in ("COLLEAGUE", "OWNER", "FROZEN")}
    assert {k: v.decode() if isinstance(v, bytes) else v for k, v in notes.items()} == {
        "COLLEAGUE": "vxpeer", "OWNER": "vxlab", "FROZEN": "vxlab"}
    assert not [name for name in os.listdir(run) if ".unmatched" in name]


def test_the_readme_tells_which_version_a_clone_runs():
    """The README's lines, run in the clone: the commit it holds (where it is a git checkout), and the version that
    pip recorded, which is that of pyproject.toml."""
    lines = [line for line in block_of("README.md", "git log -1 --format=").splitlines() if line.strip()]
    assert len(lines) == 2
    commit, recorded = lines
    if subprocess.run(["git", "rev-parse", "HEAD"], cwd=ROOT, capture_output=True).returncode == 0:
        code, out, err = run_as_written(commit, ROOT)
        head = subprocess.run(["git", "rev-parse", "--short", "HEAD"], cwd=ROOT, capture_output=True, text=True,
                              check=True).stdout.strip()
        assert code == 0 and out.split()[0] == head, err
    backend = os.path.join(ROOT, ".venv", ".backend")
    if not os.path.exists(os.path.join(ROOT, ".venv", "bin", "python")):
        pytest.skip("no .venv in this tree")
    code, out, err = run_as_written(recorded, ROOT)
    if os.path.exists(backend) and open(backend).read().strip() == "cmake":
        assert code != 0 and "PackageNotFoundError" in err  # as the README says of a build with CMake alone
        return
    with open(os.path.join(ROOT, "pyproject.toml"), encoding="utf-8") as f:
        version = re.search(r'^version = "([^"]+)"', f.read(), re.M).group(1)
    assert code == 0 and out.strip() == version, err
