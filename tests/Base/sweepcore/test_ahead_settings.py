"""An ahead-mode run from a settings folder, as a user writes one (MAP, AHEAD, BEF and AFF in one
document), against an instrument server: what it refuses and what its errors name."""
import json
import multiprocessing as mp
import os
import socket

import pytest

import Vexil.Base.sweepcore as sc
import Vexil.Utils.hdfio as hdfio

HERE = os.path.dirname(os.path.abspath(__file__))


def serve(port, devices):
    import sys
    sys.path.insert(0, HERE)
    from Vexil.Base.servers import ServerRoot
    server = ServerRoot(port)
    server.load_dir(devices)
    server.main()


@pytest.fixture(scope="module")
def address(tmp_path_factory):
    """One instrument server with the ahead source "isrc" (stores levels ahead, steps on a trigger)."""
    devices = tmp_path_factory.mktemp("devices")
    (devices / "isrc.json").write_text(json.dumps(
        {"NAME": "isrc", "MODULE": "sim_devices", "CLASS": "QueueSource", "CREATE_INIT": [], "ACTUAL_INIT": {}}))
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    proc = mp.get_context("spawn").Process(target=serve, args=(port, str(devices)))
    proc.start()
    yield "127.0.0.1:%d" % port
    stopper = sc.Root("127.0.0.1:%d" % port, TIMEOUT=20000)
    stopper.wmethod("STOP", True)
    stopper.__socket__.close(0)
    proc.join(20)
    if proc.is_alive():
        proc.terminate()


def document(**sections):
    """The user's document: the MAP's short name "src" for the source, a sweep of its current sent a chunk
    ahead, the offset as a setting of every point."""
    doc = {"MAP": {"src": "isrc"},
           "STAGING_IMMEDIATE": {"amps": "vlin(-2m, 2m, 5)"},
           "STAGING": {"!src-queue": "$amps", "!src-offset": "$amps * 0 + 0.5"},
           "AHEAD": [["!isrc-queue", "!isrc-step"]],
           "RUN": {"CHUNK_SIZE": 2, "SAVE_PATH_MNR": "iv", "POINT": {"level": "&src-level"}}}
    doc.update(sections)
    return doc


@pytest.fixture
def user(address, tmp_path):
    """(root, the settings file): a root on the server and a settings folder to write the document into."""
    folder = tmp_path / "settings"
    folder.mkdir()
    (folder / "00-setup.py").write_text("from Vexil.Base.sweepcore import vlin\n")
    root = sc.Root(address, TIMEOUT=20000)
    root.SAVE_PATH_MAJ = str(tmp_path / "data")
    yield root, folder / "01-iv.json"
    root.__socket__.close(0)


def load(root, path, doc):
    path.write_text(json.dumps(doc))
    root.load_dir(str(path.parent))


# the AHEAD pair as written, and the key the refusal points to
UNSENT_PAIRS = {
    "the MAP's name": (["!src-queue", "!src-step"], "did you mean '!isrc-queue'?"),
    "the MAP's name without the !": (["src-queue", "src-step"], "did you mean '!isrc-queue'?"),
    "the server's name without the !": (["isrc-queue", "isrc-step"], "did you mean '!isrc-queue'?"),
}


@pytest.mark.parametrize("pair, meant", UNSENT_PAIRS.values(), ids=UNSENT_PAIRS.keys())
def test_an_ahead_run_whose_pair_would_send_nothing_does_not_start(user, capsys, pair, meant):
    root, path = user
    load(root, path, document(AHEAD=[pair]))
    before = root.qbash(["isrc-stored", "isrc-level"])
    # a run in the background is refused to the script that starts it, as a blocking one
    for block in (True, False):
        with pytest.raises(ValueError) as e:
            root.run("N", mode="A", block=block)
        message = str(e.value)
        assert message.startswith("the AHEAD pair [%s] (AHEAD of settings file '%s')"
                                  % (", ".join('"%s"' % k for k in pair), path)), message
        assert meant in message
    root.stop()
    # nothing went to the source and no run folder is left
    assert root.qbash(["isrc-stored", "isrc-level"]) == before
    assert os.listdir(root.SAVE_PATH_MAJ) == []
    # a normal-mode run of the same settings does not use AHEAD: it goes on without a word of it
    root.run("N")
    assert "AHEAD" not in capsys.readouterr().out


ENTRY_RULE = {"mode": "is not a pair: an AHEAD entry must be a pair [ahead key, normal key], keys being texts",
              "action": "is neither a key nor a pair: an AHEAD entry of run_action_ahead must be a key or a pair "
                        "[ahead key, normal key]"}
LOOPS = {"mode": {"mode": "A"}, "action": {"action": sc.Root.run_action_ahead}}
# the loop (ahead mode, or the accumulating loop given as the action), the entry, and the entry as the refusal
# names it (None: taken); "{file}" stands for the settings file
AHEAD_ENTRIES = {
    "a pair": ("mode", ["!isrc-queue", "!isrc-step"], None),
    "a pair whose normal key has no !": ("mode", ["!isrc-queue", "stepped"], None),
    "one key in a list": ("mode", ["!isrc-queue"], '["!isrc-queue"] (AHEAD of {file})'),
    "three keys": ("mode", ["!isrc-queue", "!isrc-step", "!isrc-offset"],
                   '["!isrc-queue", "!isrc-step", "!isrc-offset"] (AHEAD of {file})'),
    "a plain text": ("mode", "!isrc-queue", '"!isrc-queue" (AHEAD of {file})'),
    "a two-letter text": ("mode", "ab", '"ab" (AHEAD of {file})'),
    "a number": ("mode", 5, "5"),
    "a pair with a number": ("mode", ["!isrc-queue", 5], '["!isrc-queue", 5]'),
    "accumulating: a pair": ("action", ["!isrc-queue", "!isrc-step"], None),
    "accumulating: a key alone": ("action", "!isrc-queue", None),
    "accumulating: one key in a list": ("action", ["!isrc-queue"], '["!isrc-queue"] (AHEAD of {file})'),
    "accumulating: three keys": ("action", ["!isrc-queue", "a", "b"], '["!isrc-queue", "a", "b"] (AHEAD of {file})'),
    "accumulating: a number alone": ("action", 5, None),
    "a dict": ("mode", {"!isrc-queue": "!isrc-step"}, '{"!isrc-queue": "!isrc-step"} (AHEAD of {file})'),
    "a pair whose ahead key is a list": ("mode", [["!isrc-queue"], "!isrc-step"],
                                         '[["!isrc-queue"], "!isrc-step"] (AHEAD of {file})'),
    "accumulating: a dict": ("action", {"!isrc-queue": "!isrc-step"}, '{"!isrc-queue": "!isrc-step"} (AHEAD of {file})'),
    "accumulating: a set": ("action", {"!isrc-queue"}, '{"!isrc-queue"} (AHEAD of {file})'),
    "accumulating: a pair whose ahead key is a list": ("action", [["!isrc-queue", "!isrc-step"], "!isrc-step"],
                                                       '[["!isrc-queue", "!isrc-step"], "!isrc-step"] (AHEAD of {file})'),
}


@pytest.mark.parametrize("loop, entry, refused", AHEAD_ENTRIES.values(), ids=AHEAD_ENTRIES.keys())
def test_ahead_entries_are_taken_or_refused_by_their_shape(user, loop, entry, refused):
    root, path = user
    where = "settings file '%s'" % path
    if isinstance(entry, set):  # no JSON file holds a set: the script gives it to load
        load(root, path, document(AHEAD=[]))
        root.load({"AHEAD": [entry]})
        where = "settings given to load"
    else:
        load(root, path, document(AHEAD=[entry]))
    if refused is None:
        root.run("N", **LOOPS[loop])
        assert hdfio.load(root.DATA_FILE)["LOG_0"]["DATA"]["amps"].tolist() == [-0.002, -0.001, 0, 0.001, 0.002]
        return
    before = root.qbash(["isrc-stored", "isrc-level"])
    for block in (True, False):  # a run in the background is refused to its script too
        with pytest.raises(ValueError) as e:
            root.run("N", block=block, **LOOPS[loop])
        assert str(e.value) == "the AHEAD entry %s %s; the run does not start" % (
            refused.replace("{file}", where), ENTRY_RULE[loop])
    root.stop()
    assert root.qbash(["isrc-stored", "isrc-level"]) == before and os.listdir(root.SAVE_PATH_MAJ) == []


def test_an_ahead_run_whose_normal_key_has_no_mark_sends_every_ahead_value_and_keeps_the_key_in_temp(user):
    # The signal generator's set-up: every level goes out ahead; "stepped" is never sent (the source has no
    # such setting and would refuse it): it only enters Temp, with None, at each point.
    root, path = user
    load(root, path, document(AHEAD=[["!isrc-queue", "stepped"]]))
    queued = root.qmethod("isrc-queued")
    root.run("N", mode="A")
    assert root.qmethod("isrc-queued")[len(queued):] == [-0.002, -0.001, 0, 0.001, 0.002]
    assert "stepped" in root.Temp and root.Temp["stepped"] is None
    assert len(hdfio.load(root.DATA_FILE)["LOG_0"]["DATA"]["level"]) == 5


def test_a_refused_ahead_normal_key_is_named_with_its_pair(user):
    root, path = user
    load(root, path, document(AHEAD=[["!isrc-queue", "!isrc-stepp"]]))
    with pytest.raises(ValueError) as e:
        root.run("N", mode="A")
    assert ("'isrc-stepp' is the normal key of the AHEAD pair [\"!isrc-queue\", \"!isrc-stepp\"] "
            "(AHEAD of settings file '%s')" % path) in str(e.value)


@pytest.mark.parametrize("section", ["BEF", "AFF"])
def test_a_misspelt_read_of_an_ahead_run_raises_the_reads_error_naming_its_section_file_and_key(user, section):
    root, path = user
    load(root, path, document(**{section: ["src-stord"]}))
    with pytest.raises(AssertionError) as e:
        root.run("N", mode="A")
    # the server's account of the read, under the key as the section gave it; the error reply is its cause
    assert type(e.value) is AssertionError and type(e.value.__cause__) is AssertionError
    assert str(e.value) == ('reading the %s key "src-stord" failed (reads "isrc-stord"; %s of settings file '
                            "'%s')\nat getting key \"isrc-stord\"\nKeyError: 'stord'" % (section, section, path))
