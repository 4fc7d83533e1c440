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


def refuse_sweeps(req):
    # as the instrument server's message loader refuses a sweep object
    if req.op == cm.OP.SET and any(type(v).__name__ == "vol" for v in req.d.values()):
        return cm.ERROR("at reading request\nUnpicklingError: refusing to unpickle 'Vexil.Base.sweepcore.vol'")


# document, how the server answers, the error raised, what its message shows
CASES = {
    "immediate value": (
        {"STAGING_IMMEDIATE": {"bias": "vlin(-100mV, 100mV, 5)"}}, None, Exception,
        ['"bias"', '"vlin(-100mV, 100mV, 5)"', "STAGING_IMMEDIATE of settings file",
         'eval_str - "vlin(-((100) / 1000) V, ((100) / 1000) V, 5)"', "Perhaps you forgot a comma?"]),
    "nested immediate value": (
        {"STAGING_IMMEDIATE": {"gains": {"coarse": ["1", "2kk"]}}}, None, Exception,
        ['"gains-coarse-1"', '"2kk"', "STAGING_IMMEDIATE of settings file"]),
    "swept setting": (
        {"STAGING_IMMEDIATE": {"bias": "vol([1, 2])"}, "STAGING": {"!lockin-amp": "$bias * 21x"}}, None, Exception,
        ['gen : during evaluating key "!li-amp"', '"!lockin-amp": "$bias * 21x"', "STAGING of settings file"]),
    "failed read": (
        {"STAGING_IMMEDIATE": {"bias": "vol([1, 2])"}, "RUN": {"POINT": {"x": "&lockin-xx"}}}, no_such_quantity,
        Exception,
        ['reading channel "x" failed: "&lockin-xx"', 'reads "li-xx"', "RUN POINT of settings file",
         'eval_str - "q_method("li-xx")"', 'Error setting values : at getting key "li-xx"']),
    "failed read of a text that two channels share": (
        {"STAGING_IMMEDIATE": {"bias": "vol([1, 2])"}, "RUN": {"POINT": {"a": "&lockin-xx", "b": "&lockin-xx"}}},
        no_such_quantity, Exception, ['reading channel "a" failed: "&lockin-xx"', "RUN POINT of settings file"]),
    "refused on the retry without the roll token": (
        {"STAGING_IMMEDIATE": {"bias": "vol([1, 2])"}, "STAGING": {"!lockin-amp": "$bias"}}, refuse_amp, ValueError,
        ['"SOME OPERATION FAILED" to the settings {\'li-amp\': 1}\n',
         '\'li-amp\' is "!lockin-amp": "$bias" (STAGING of settings file']),
    "missing reference": (
        {"STAGING_IMMEDIATE": {"bias": "vol([1, 2])"}, "NAME": "cryo", "STAGING": {"rate": "0.5 * $Temp"}}, None,
        Exception, ['resolving the references of "rate": "0.5 * $Temp" (STAGING of settings file',
                    'can not find the reference "$Temp" at key "cryo-rate"']),
    "channel reading a setting of a misspelt section": (
        {"STAGING_IMMEDIATE": {"bias": "vol([1, 2])"}, "STAGNG": {"calc-gain": "2 * $bias"},
         "RUN": {"POINT": {"gain": "$calc-gain"}}}, None,
        Exception, ['compiling channel "gain": "$calc-gain" (RUN POINT of settings file',
                    'CHANNELS  at key "gain" , cant find reference "$calc-gain"']),
    "channel recorded and not": (
        {"STAGING_IMMEDIATE": {"bias": "vol([1, 2])"}, "RUN": {"POINT": {"x": "&lockin-x", "*x": "&lockin-x"}}},
        None, ValueError, ['compiling channel "x": "&lockin-x" (RUN POINT of settings file', "defined twice"]),
    "sweep in STAGING": (
        {"STAGING": {"bias": "vlin(0, 1, 3)", "!lockin-amp": "$bias"}}, refuse_sweeps, AssertionError,
        ['as the value of "!lockin-amp": "$bias" (STAGING of settings file',
         'made by "bias": "vlin(0, 1, 3)" (STAGING of settings file', "sweeps go in STAGING_IMMEDIATE",
         "Error setting values : at reading request\nUnpicklingError: refusing to unpickle"]),
    "run value in STAGING_IMMEDIATE on a fresh root": (
        {"STAGING_IMMEDIATE": {"a": 1, "b": "$a + 1"}}, None, Exception,
        ["STAGING_IMMEDIATE of settings file", 'no run has given "a" a value yet: "$" in STAGING_IMMEDIATE reads '
         'the values of the last run', '"b": "$a + 1" could not be evaluated', 'eval_str - "self.vb["a"] + 1"']),
}


@pytest.mark.parametrize("document, hook, raised, shown", CASES.values(), ids=CASES.keys())
def test_failures_show_what_the_user_wrote(root, server, tmp_path, document, hook, raised, shown):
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
    assert type(e.value) is raised
    if hook is not refuse_amp:  # the run's own refusal; every other context line is chained to the error
        assert e.value.__cause__ is not None and message.endswith(str(e.value.__cause__))
    assert "settings file '%s'" % path in message
    for part in shown:
        assert part in message
    assert "plot-roll" not in message  # the token rides along unasked


@pytest.mark.parametrize("value, told", [("$a + 1", True), ("{'x': 1}['a']", False)],
                         ids=["a $ read", "the expression's own lookup"])
def test_only_a_dollar_read_is_told_as_a_missing_run_value(offline_root, value, told):
    """A KeyError that the expression raises by itself is not a "$" read of a value no run has given."""
    with pytest.raises(Exception) as e:
        offline_root.load({"STAGING_IMMEDIATE": {"b": value}})
    assert ('no run has given "a" a value yet' in str(e.value)) is told, str(e.value)
