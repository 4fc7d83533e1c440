"""Failures while loading and running a settings folder name what the user wrote:
the file, the key or channel, and the text as typed, beside the system's own message."""
import json
import pickle

import pytest

import Vexil.Utils.common as cm

MAP = {"lockin": "li", "ROLL": "plot-roll"}


def refuse_amp(req):
    if req.op == cm.OP.SET and "li-amp" in req.d:
        return "SOME OPERATION FAILED"


def no_such_quantity(req):
    if req.op == cm.OP.GET and req.d == ["li-xx"]:
        return pickle.dumps(cm.ERROR("at getting key \"li-xx\"\nKeyError: 'xx'"))


CASES = {
    "immediate value": (
        {"STAGING_IMMEDIATE": {"bias": "vlin(-100mV, 100mV, 5)"}}, None,
        ['"bias"', '"vlin(-100mV, 100mV, 5)"', "STAGING_IMMEDIATE of settings file",
         'eval_str - "vlin(-((100) / 1000) V, ((100) / 1000) V, 5)"', "Perhaps you forgot a comma?"]),
    "nested immediate value": (
        {"STAGING_IMMEDIATE": {"gains": {"coarse": ["1", "2kk"]}}}, None,
        ['"gains-coarse-1"', '"2kk"', "STAGING_IMMEDIATE of settings file"]),
    "swept setting": (
        {"STAGING_IMMEDIATE": {"bias": "vol([1, 2])"}, "STAGING": {"!lockin-amp": "$bias * 21x"}}, None,
        ['gen : during evaluating key "!li-amp"', '"!lockin-amp": "$bias * 21x"', "STAGING of settings file"]),
    "failed read": (
        {"STAGING_IMMEDIATE": {"bias": "vol([1, 2])"}, "RUN": {"POINT": {"x": "&lockin-xx"}}}, no_such_quantity,
        ['reading channel "x" failed: "&lockin-xx"', 'reads "li-xx"', "RUN POINT of settings file",
         'eval_str - "q_method("li-xx")"', 'Error setting values : at getting key "li-xx"']),
    "failed read of a text that two channels share": (
        {"STAGING_IMMEDIATE": {"bias": "vol([1, 2])"}, "RUN": {"POINT": {"a": "&lockin-xx", "b": "&lockin-xx"}}},
        no_such_quantity, ['reading channel "a" failed: "&lockin-xx"', "RUN POINT of settings file"]),
    "refused on the retry without the roll token": (
        {"STAGING_IMMEDIATE": {"bias": "vol([1, 2])"}, "STAGING": {"!lockin-amp": "$bias"}}, refuse_amp,
        ['"SOME OPERATION FAILED" to the settings {\'li-amp\': 1}\n',
         '\'li-amp\' is "!lockin-amp": "$bias" (STAGING of settings file']),
}


@pytest.mark.parametrize("document, hook, shown", CASES.values(), ids=CASES.keys())
def test_failures_show_what_the_user_wrote(root, server, tmp_path, document, hook, shown):
    folder = tmp_path / "settings"
    folder.mkdir()
    (folder / "00-names.py").write_text("from Vexil.Base.sweepcore import vlin, vol\n")
    path = folder / "experiment.json"
    path.write_text(json.dumps(dict(document, MAP=MAP)))
    root.SAVE_PATH_MAJ, root.SAVE_PATH_MNR = str(tmp_path), "run"
    server.hook = hook
    with pytest.raises(Exception) as e:
        root.load_dir(str(folder))
        root.run("N", action=lambda r, st: r.run_action(st, False, lambda a, *b, **c: a))
    message = str(e.value)
    assert "settings file '%s'" % path in message
    for part in shown:
        assert part in message
    assert "plot-roll" not in message  # the token rides along unasked
