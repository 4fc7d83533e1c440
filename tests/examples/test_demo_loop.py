"""The demo end to end on a short sweep: the plotter device's feeds reach the
viewers in run order, the viewers' curves hold the run's values, and the
pictures of the windows are saved."""
import json
import os
import subprocess
import sys

import h5py
import numpy as np
import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DEMO = os.path.join(ROOT, "examples", "demo.py")
GAINS, BIASES = 3, 4  # the demo's --short sweep


@pytest.fixture(scope="module")
def demo(tmp_path_factory):
    out = tmp_path_factory.mktemp("demo")
    record = out / "record.json"
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    proc = subprocess.run([sys.executable, DEMO, str(out / "demo-output"), "--short", "--record", str(record)],
                          env=env, capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stdout[-3000:] + proc.stderr[-3000:]
    rec = json.loads(record.read_text())
    with h5py.File(rec["data_file"], "r") as f:
        log = f[rec["log_key"]]
        data = {k: log["DATA"][k][...] for k in log["DATA"]}
        code = f.attrs.get("DIM1_CODE")
    rec["data"] = data
    rec["stored_code"] = code.decode() if isinstance(code, bytes) else code
    return rec


def expected_feed(rec, names, values, traces, roll):
    """The items a viewer must take off its queue for this run, in order:
    the names once, then per point the roll token at each line start, the
    traces and the point values."""
    d = rec["data"]
    pn = ["current", "conductance", "bias"]
    tn = ["sweep_v", "sweep_i"]
    items = [names("P", pn), names("T", tn)]
    for i in range(GAINS * BIASES):
        if i % BIASES == 0:
            items.append(roll)
        items.append(traces([d[n][i].tolist() for n in tn]))
        items.append(values([float(d[n][i]) for n in pn]))
    return items


def assert_feed(got, want):
    assert [g[0] for g in got] == [w[0] for w in want]
    for g, w in zip(got, want):
        if g[0] in ("PN", "TN", "CN"):
            assert g == w
        elif len(w) > 1:
            np.testing.assert_allclose(np.array(g[-1], float), np.array(w[-1], float), rtol=1e-12)


def test_multiplot_feed_in_run_order(demo):
    # The window's own pair texts come from the demo, the rest from the run.
    got = [i for i in demo["grid_feed"] if i[0] not in ("PXY", "TXY")]
    want = expected_feed(demo, lambda m, n: ["PN" if m == "P" else "TN", n],
                         lambda v: ["PD", v], lambda t: ["TD", t], ["ROLL", None])
    assert_feed(got, want)


def test_live_plotter_feed_in_run_order(demo):
    want = expected_feed(demo, lambda m, n: ["CN", m, n], lambda v: ["Points", v],
                         lambda t: ["Traces", t], ["PRoll"])
    assert_feed(demo["scope"]["feed"], want)


def lines(rec, name):
    """The run's values of one channel, one row per sweep line, newest first."""
    return rec["data"][name].reshape(GAINS, BIASES)[::-1]


def test_multiplot_curves_hold_the_run(demo):
    from Vexil.Utils.multigrapher import conf

    fx, fy = (conf.forms[f] for f in demo["grid_forms"])
    plots = {(p["x"], p["y"]): p["curves"] for p in demo["grid_plots"]}
    assert set(plots) == {("bias", "current"), ("bias", "conductance")}
    for (xn, yn), curves in plots.items():
        for slot, (x, y) in curves.items():
            slot = int(slot)
            if slot < GAINS:
                np.testing.assert_allclose(x, fx(lines(demo, xn)[slot], 0))
                np.testing.assert_allclose(y, fy(lines(demo, yn)[slot], 0))
            else:
                assert x == [] and y == []
    # In traces mode slot i holds the traces of the i-th point from the end.
    fx, fy = (conf.forms[f] for f in demo["grid_trace_forms"])
    (plot,) = demo["grid_trace_plots"]
    assert (plot["x"], plot["y"]) == ("sweep_v", "sweep_i")
    for slot, (x, y) in plot["curves"].items():
        point = GAINS * BIASES - 1 - int(slot)
        np.testing.assert_allclose(x, fx(demo["data"]["sweep_v"][point], 0))
        np.testing.assert_allclose(y, fy(demo["data"]["sweep_i"][point], 0))


def test_live_plotter_curves_hold_the_run(demo):
    from Vexil.Utils.livescope import SNAP

    scope = demo["scope"]
    assert scope["pair"] == ["bias", "current"]
    fx, fy = (SNAP.forms[f] for f in scope["forms"])
    for layer, (x, y) in enumerate(scope["curves"]):
        if layer < GAINS:
            np.testing.assert_allclose(x, fx(lines(demo, "bias")[layer], 0))
            np.testing.assert_allclose(y, fy(lines(demo, "current")[layer], 0))
        else:
            assert x == [] and y == []


def test_browser_plots_generated_lines(demo):
    code = demo["browser_code"].splitlines()
    assert code == ['plt.plot(np.real(W["LOG_0"]["VOLS"]["bias"]) , '
                    'np.abs(W["LOG_0"]["DATA_dim"]["current"][%d,:]));' % g for g in range(GAINS)]
    assert demo["stored_code"] == demo["browser_code"]
    current = demo["data"]["current"].reshape(GAINS, BIASES)
    assert len(demo["browser_lines"]) == GAINS
    for g, (x, y) in enumerate(demo["browser_lines"]):
        np.testing.assert_allclose(x, demo["data"]["bias"][:BIASES])
        np.testing.assert_allclose(y, np.abs(current[g]))


def pixels(path):
    from PyQt5.QtGui import QImage

    img = QImage(path)
    assert not img.isNull(), path
    img = img.convertToFormat(QImage.Format_RGB888)
    ptr = img.constBits()
    ptr.setsize(img.bytesPerLine() * img.height())
    rows = np.frombuffer(ptr, np.uint8).reshape(img.height(), img.bytesPerLine())
    return rows[:, : img.width() * 3].reshape(img.height(), img.width(), 3).astype(int)


# Each picture and a colour its newest curve is drawn in.
PICTURES = {
    "iv-curve": (31, 119, 180),  # the figure library's first line colour
    "multiplot": (255, 215, 0),  # the window's colour of the newest history slot
    "multiplot-traces": (255, 215, 0),
    "liveplot": (200, 0, 0),  # the live plotter's newest layer
    "browser": (31, 119, 180),
}


def test_pictures_saved_and_not_blank(demo):
    assert set(demo["pngs"]) == set(PICTURES) - {"iv-curve"}
    for name, colour in PICTURES.items():
        px = pixels(os.path.join(demo["run_folder"], name + ".png"))
        h, w, _ = px.shape
        assert w >= 400 and h >= 300, name
        assert len(np.unique(px.reshape(-1, 3), axis=0)) > 20, "%s looks blank" % name
        near = (np.abs(px - colour).sum(axis=2) < 30).sum()
        assert near > 50, "%s shows no curve in %s" % (name, colour)


def test_conductance_is_the_slope_of_each_points_sweep(demo):
    d = demo["data"]
    for v, i, g in zip(d["sweep_v"], d["sweep_i"], d["conductance"]):
        assert g == pytest.approx(np.polyfit(v, i, 1)[0], rel=1e-9)
    # A diode conducts more as the bias rises; zero bias is no exception.
    for line in range(GAINS):
        g = d["conductance"][line * BIASES:(line + 1) * BIASES]
        assert 0 < g[0] < g[-1]
