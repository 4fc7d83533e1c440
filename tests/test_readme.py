"""The README's reference tables name exactly what the code reads: the RUN
keys with their defaults, the settings-document sections and the SI
suffixes, each asked of the built modules, not copied into the test. Every
code block of every README runs as written, or is named as a command or a
fragment; and a build does what the README says of the package index."""
import ast
import contextlib
import io
import json
import os
import re
import shutil
import signal
import socket
import string
import subprocess
import sys
import time

import pytest

import Vexil.Base.sweepcore as sc

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
README = os.path.join(ROOT, "README.md")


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
# Every code block of every README runs as written.
#
# Each block is taken from the README's text when the test runs, and named
# below by a line it holds: a program, run exactly as written off screen and
# time bounded, or a block that is not a whole program (shell commands that
# build or install, fragments that need a script around them). A block that
# no entry names fails the test, so a new block is either run or named here.

COMMAND, FRAGMENT, ENDS, SERVES, WINDOWS = "command", "fragment", "ends", "serves", "windows"

BLOCKS = [
    # (README, a line of the block, what it is, what the program needs: windows shown or port served)
    ("README.md", "make demo", COMMAND, None),
    ("README.md", "make test      #", COMMAND, None),
    ("README.md", ".venv/bin/python -c", COMMAND, None),
    ("README.md", "sudo apt-get install", COMMAND, None),
    ("README.md", "cmake -S . -B build/cmake", COMMAND, None),
    ("README.md", "h5repack -l CHUNK=100000", COMMAND, None),
    ("README.md", "h5repack -l LOG_0/DATA/current", COMMAND, None),
    ("README.md", "from Vexil.Base.servers import ServerRoot", ENDS, None),
    ("README.md", '"MAP": {"meter": "dmm"', FRAGMENT, None),  # JSON with comments; test_annotated_demo_document
    ("README.md", "DATA.hdf5", FRAGMENT, None),  # the file's tree
    ("README.md", 'run = hdfio.load(root.DATA_FILE)["LOG_0"]', FRAGMENT, None),  # needs a root after a run
    ("README.md", "srv = sv.ServerRoot(5555)", SERVES, 5555),
    ("README.md", "from Vexil.Utils.multigrapher.gridwin import MainWindow", WINDOWS, 2),  # this process, the plotter's
    ("src/Vexil/Utils/tracer/README.md", "import Vexil.Utils.tracer as tr", WINDOWS, 1),  # the window's process
]

SKIP_DIRS = {".git", ".venv", "build", "node_modules", "__pycache__"}


def readmes():
    found = []
    for top, dirs, files in os.walk(ROOT):
        dirs[:] = sorted(d for d in dirs if d not in SKIP_DIRS and not d.startswith("."))
        found += [os.path.relpath(os.path.join(top, f), ROOT) for f in files if f == "README.md"]
    return sorted(found)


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


def program_folder(tmp_path):
    """Where a README program runs: beside copies of the example settings and device descriptions it
    names, with the example instruments importable, off screen."""
    shutil.copytree(os.path.join(ROOT, "examples", "settings"), tmp_path / "settings")
    shutil.copytree(os.path.join(ROOT, "examples", "devices"), tmp_path / "devices")
    probe = tmp_path / ".probe"
    (probe / "site").mkdir(parents=True)
    (probe / "site" / "sitecustomize.py").write_text(PROBE)
    (probe / "shown").mkdir()
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen", MPLCONFIGDIR=str(probe),
               VEXIL_README_PROBE=str(probe / "shown"),
               PYTHONPATH=os.pathsep.join([str(probe / "site"), os.path.join(ROOT, "examples", "instruments")]))
    return env, probe / "shown"


PROGRAMS = [pytest.param(readme, marker, kind, need, id="%s: %s" % (readme, marker))
            for readme, marker, kind, need in BLOCKS if kind in (ENDS, SERVES, WINDOWS)]


@pytest.mark.parametrize("readme, marker, kind, need", PROGRAMS)
def test_readme_program_runs_as_written(tmp_path, readme, marker, kind, need):
    """A program ends by itself, or once its windows show (or its port is served) one Ctrl+C, sent to
    all its processes as a terminal sends it, ends it; no process of it is left."""
    block = next(b for r, b, e in named_blocks() if e[:2] == (readme, marker))
    if kind == SERVES and port_served(need):
        pytest.skip("port %d is in use here" % need)
    env, shown = program_folder(tmp_path)
    (tmp_path / "script.py").write_text(block)  # saved as a script, as a user runs it
    proc = subprocess.Popen([sys.executable, "script.py"], cwd=tmp_path, env=env, start_new_session=True,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        if kind == ENDS:
            out, err = proc.communicate(timeout=120)
            assert proc.returncode == 0, err[-3000:]
        else:
            ready = (lambda: port_served(need)) if kind == SERVES else (lambda: len(os.listdir(shown)) >= need)
            ok = wait_for(lambda: ready() or proc.poll() is not None, 60) and proc.poll() is None
            if not ok:
                proc.kill()
                pytest.fail("the program did not get ready: %s" % proc.communicate(timeout=30)[1][-3000:])
            os.killpg(proc.pid, signal.SIGINT)  # one Ctrl+C
            out, err = proc.communicate(timeout=30)
            assert "Error" not in err, err[-3000:]
        assert wait_for(lambda: not session_processes(proc.pid), 15), "left: %s" % session_processes(proc.pid)
    finally:
        for pid in session_processes(proc.pid):
            os.kill(pid, signal.SIGKILL)
        if proc.poll() is None:
            proc.kill()
            proc.communicate()


def test_a_build_asks_no_package_index_unless_told():
    """After a build with CMake alone, `make build` stays with it; only `make backend` asks pip for the build
    backend (what each would run, printed by `make -n`, the venv taken as made)."""
    def planned(target):
        return subprocess.run(["make", "-n", "-o", ".venv/.ready", "-W", "CMakeLists.txt", target], cwd=ROOT,
                              capture_output=True, text=True, check=True, timeout=60).stdout
    assert "scikit-build-core" not in planned("build")
    assert "pip install" in planned("backend") and "scikit-build-core" in planned("backend")
