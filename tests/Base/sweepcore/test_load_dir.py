import json
import os

import pytest


def write(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)


def test_walk(offline_root, tmp_path):
    write(tmp_path / "00-setup.py", "def double(x):\n    return 2 * x\nK = 21\n")
    write(tmp_path / "01-dev.json", json.dumps({"MACRO": {"amp": "hi"},
                                                 "STAGING_IMMEDIATE": {"v": "double(K)"}}))
    write(tmp_path / "02-sel.json", json.dumps({"MACRO": {"amp": "lo"},
                                                 "STAGING": {"A::$amp": {"hi": 1, "lo": 2}}}))
    write(tmp_path / "03-lockin" / "01-amp" / "x.json", json.dumps({"STAGING": {"g": 1}}))
    write(tmp_path / "03-lockin" / "y.json", json.dumps({"STAGING": {"h": 2}}))
    write(tmp_path / ".hidden.json", "not json")
    write(tmp_path / ".setup.py", "raise SystemExit")
    write(tmp_path / "notes.txt", "x")
    write(tmp_path / "A.JSON", "not json")
    write(tmp_path / "sub.json" / "z.json", json.dumps({"STAGING": {"k": 3}}))
    offline_root.load_dir(str(tmp_path))
    assert offline_root.base == {"v": 42, "A": 1, "amp-g": 1, "lockin-h": 2, "sub.json-k": 3}
    assert offline_root.MACROS == {"amp": "hi"}


def test_empty_folder(offline_root, tmp_path):
    offline_root.load_dir(str(tmp_path))
    assert offline_root.base == {}


def test_nested_failure_reads_like_a_path(offline_root, tmp_path):
    write(tmp_path / "01-a" / "02-sub" / "doc.json", json.dumps({"STAGING": {"a!b": 1}}))
    with pytest.raises(Exception) as e:
        offline_root.load_dir(str(tmp_path))
    assert str(e.value) == (" -root- reading directory '01-a'\n -root- reading directory '02-sub'\n"
                            " -root- reading file 'doc.json'\nkey \"a!b\" climax should only be at start")


def test_snippet_failure_names_full_path(offline_root, tmp_path):
    write(tmp_path / "data.npy", "\x00 not python")
    with pytest.raises(Exception) as e:
        offline_root.load_dir(str(tmp_path))
    assert str(e.value).startswith(" -root- reading file '%s'\n" % (str(tmp_path) + os.sep + "data.npy"))


def test_late_snippet_is_too_late(offline_root, tmp_path):
    write(tmp_path / "01-dev.json", json.dumps({"STAGING_IMMEDIATE": {"v": "K"}}))
    write(tmp_path / "99-setup.py", "K = 1\n")
    with pytest.raises(Exception, match="reading file '01-dev.json'"):
        offline_root.load_dir(str(tmp_path))


def test_folder_linking_into_itself(offline_root, tmp_path):
    (tmp_path / "a").mkdir()
    os.symlink(str(tmp_path), str(tmp_path / "a" / "loop"))
    with pytest.raises(Exception) as e:
        offline_root.load_dir(str(tmp_path))
    assert "links back into itself" in str(e.value)


def test_names_that_are_not_utf8(offline_root, tmp_path):
    """Entries reach the walk as listdir gives them (surrogate escapes); odd names
    are skipped, run or loaded exactly like any other name."""
    raw = os.fsencode(str(tmp_path))
    def put(name, text):
        with open(os.path.join(raw, name), "w") as f:
            f.write(text)
    put(b"\xff.txt", "ignored")
    put(b"\xfe.json", json.dumps({"STAGING": {"k\xe9": 1}}))
    put(b"\xfd.py", "SNIPPET = 2\n")
    put(b".\xfc.json", "not json")
    os.mkdir(os.path.join(raw, b"03-dev"))
    put(b"03-dev/\xfb.txt", "ignored")
    put(b"03-dev/a.json", json.dumps({"STAGING": {"g": 3}}))
    offline_root.load_dir(str(tmp_path))
    assert offline_root.base == {"k\xe9": 1, "dev-g": 3}
    assert offline_root.globals["SNIPPET"] == 2


def test_a_failing_file_with_an_odd_name_is_named(offline_root, tmp_path):
    with open(os.path.join(os.fsencode(str(tmp_path)), b"\xfa.json"), "w") as f:
        f.write("not json")
    with pytest.raises(Exception) as e:
        offline_root.load_dir(str(tmp_path))
    assert str(e.value).startswith(" -root- reading file '\udcfa.json'\nduring reading loading file : ")


def test_unknown_sections_and_run_keys_are_named(offline_root, tmp_path, capsys):
    doc = {"STAGNG": {"a": 1}, "STAGING": {"b": 2}, "RUN": {"SAVE_PATH_MINOR": "x", "DELAY": 1}}
    write(tmp_path / "01-dev.json", json.dumps(doc))
    offline_root.load_dir(str(tmp_path))
    offline_root.load({"MAP": {}, "Staging": {}})
    path = str(tmp_path / "01-dev.json")
    assert capsys.readouterr().out.splitlines() == [
        "warning: settings file '%s': no loader reads the section \"STAGNG\"; it is ignored" % path,
        "warning: settings file '%s': \"SAVE_PATH_MINOR\" in RUN is not a run attribute; it is ignored" % path,
        "warning: settings given to load: no loader reads the section \"Staging\"; it is ignored"]
    # the load goes on as before
    assert offline_root.base == {"b": 2} and offline_root.DELAY == 1
    assert not hasattr(offline_root, "SAVE_PATH_MINOR")


# Each snippet defines V through a form that looks the snippet's own names up
# as a module's code does (from its globals), and defines K before it.
SNIPPET_FORMS = {
    "comprehension": ("K = 2\nV = [K * i for i in range(3)]\n", [0, 2, 4]),
    "dict and set comprehensions": ("K = 2\nV = ({i: K for i in range(2)}, {K + i for i in range(2)})\n",
                                    ({0: 2, 1: 2}, {2, 3})),
    "generator expression": ("K = 3\nV = sum(K * i for i in range(3))\n", 9),
    "helper function": ("K = 4\ndef helper(x):\n    return K * x\nV = helper(2)\n", 8),
    "lambda": ("K = 5\nhelper = lambda x: K + x\nV = helper(1)\n", 6),
    "nested function": ("K = 6\ndef outer():\n    def inner():\n        return K\n    return inner()\n"
                        "V = outer()\n", 6),
    "class body": ("K = 7\nclass C:\n    k = K\n    ks = [K for _ in range(2)]\n    def get(self):\n"
                   "        return K\nV = (C.k, C.ks, C().get())\n", (7, [7, 7], 7)),
    "function reading a name defined after it": ("def helper():\n    return LATER\nLATER = 8\nV = helper()\n", 8),
}


@pytest.mark.parametrize("form", SNIPPET_FORMS)
def test_a_snippet_runs_as_a_module_does(offline_root, tmp_path, form):
    text, value = SNIPPET_FORMS[form]
    write(tmp_path / "00-a.py", text)
    write(tmp_path / "01-dev.json", json.dumps({"STAGING_IMMEDIATE": {"v": "V"}}))
    offline_root.load_dir(str(tmp_path))
    names = offline_root.globals
    assert names["V"] == value and offline_root.base == {"v": value}
    # The snippet's functions read the evaluation namespace itself.
    for name in ("helper", "outer"):
        if name in names:
            assert names[name].__globals__ is names


def test_a_failing_snippet_leaves_the_namespace_as_it_found_it(offline_root, tmp_path):
    write(tmp_path / "00-ok.py", "EARLIER = 1\n")
    write(tmp_path / "01-bad.py", "ADDED = [n for n in range(3)]\nREBOUND = 'new'\ndel KEPT\n"
                                  "def helper():\n    return ADDED\nraise ValueError('half-way')\n")
    names = offline_root.globals
    rebound, kept = object(), object()
    names.update(REBOUND=rebound, KEPT=kept)
    with pytest.raises(Exception) as e:
        offline_root.load_dir(str(tmp_path))
    assert str(e.value).endswith("01-bad.py'\nhalf-way")
    assert names["REBOUND"] is rebound and names["KEPT"] is kept
    assert "ADDED" not in names and "helper" not in names
    # the snippet before it ran whole and keeps its names
    assert names["EARLIER"] == 1


def test_a_thread_evaluating_while_snippets_fail_always_finds_the_names(offline_root, tmp_path):
    # The failing snippet leaves an object whose clean-up hands over to another thread and waits for it:
    # that thread evaluates a name of the namespace while the snippet is being undone.
    import threading
    write(tmp_path / "00-bad.py", "class Probe:\n    def __init__(self, asked, answered):\n"
                                  "        self.asked, self.answered = asked, answered\n"
                                  "    def __del__(self):\n        self.asked.release()\n"
                                  "        self.answered.acquire(timeout=30)\n"
                                  "probe = Probe(ASKED, ANSWERED)\nraise ValueError('fails')\n")
    names = offline_root.globals
    asked, answered = threading.Semaphore(0), threading.Semaphore(0)
    names.update(ASKED=asked, ANSWERED=answered)
    rounds, evaluated, failures = 20, [], []

    def evaluate():
        for _ in range(rounds):
            if not asked.acquire(timeout=30):
                return
            try:
                evaluated.append(eval("np", names))
            except NameError:
                failures.append(1)
            answered.release()

    thread = threading.Thread(target=evaluate)
    thread.start()
    try:
        for _ in range(rounds):
            with pytest.raises(Exception, match="fails"):
                offline_root.load_dir(str(tmp_path))
    finally:
        thread.join(60)
    assert failures == [] and len(evaluated) == rounds


# a failing snippet, and what the namespace holds after it (SEEN, LIST and KEPT were there before it)
UNDONE = {
    "a name stored by the clean-up of what it added": (
        "class Late:\n    def __init__(self, seen):\n        self.seen = seen\n"
        "    def __del__(self):\n        self.seen.append('np' in globals())\n        globals()['STORED'] = 1\n"
        "late = Late(SEEN)\n",
        lambda names, kept: "STORED" not in names and names["SEEN"] == [True]),
    "a name deleted and bound again": (
        "del KEPT\nKEPT = 'other'\n", lambda names, kept: names["KEPT"] is kept),
    "an object that was there, changed in place": (
        "LIST.append(1)\nLIST = []\n", lambda names, kept: names["LIST"] == [1]),
}


@pytest.mark.parametrize("snippet, holds", UNDONE.values(), ids=UNDONE.keys())
def test_a_failing_snippet_is_undone_by_difference(offline_root, tmp_path, snippet, holds):
    write(tmp_path / "00-bad.py", snippet + "raise ValueError('fails')\n")
    names = offline_root.globals
    kept = object()
    names.update(SEEN=[], LIST=[], KEPT=kept)
    before = set(names)
    with pytest.raises(Exception, match="fails"):
        offline_root.load_dir(str(tmp_path))
    assert set(names) == before and holds(names, kept)
