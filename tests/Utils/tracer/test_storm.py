"""A seeded storm of malformed feed messages and random keys against the wave
monitor, in a process of its own: the process lives, the timer goes on
ticking, and valid data sent after the storm are drawn exactly."""
import numpy as np

from storm import run_storm

STORM = r"""
    import Hollo.nb_context as nb
    import Vexil.Utils.tracer as tr

    KEY = "storm-%d" % os.getpid()
    nb.write(KEY, np.linspace(0, 1, 100), np.exp(2j * np.pi * np.linspace(0, 1, 100)), np.zeros(100))

    def value():
        return rng.choice(ODD) if rng.random() < 0.3 else rng.uniform(-9, 9)

    def array(n):
        kind = rng.randrange(6)
        if kind == 0: return [value() for _ in range(n)]
        if kind == 1: return np.full(n, rng.choice([np.nan, np.inf, 1.79e308, -1.79e308]))
        if kind == 2: return [[1, 2], [3]]              # ragged
        if kind == 3: return rng.choice(ODD)
        if kind == 4: return np.linspace(-1, 1, n) * (1 + 1j)
        return np.linspace(0, 1, n)

    def group():
        n = rng.choice([0, 1, 5, 50, 20000])
        name = rng.choice(["g1", "g2", "g3", "\udcff", 5, None, ("t",), ["unhashable"]])
        arrays = [array(n) for _ in range(rng.randrange(5))]
        if rng.random() < 0.2:
            arrays = value()
        return rng.choice([[name, value(), arrays], [name, value()], (name,), name])

    def message():
        k = rng.randrange(10)
        if k == 0: return tr.CLEARALL()
        if k == 1:
            v = tr.VIEW()
            v.v = rng.choice([(0, 0, 10, 4), (0, 0, 0, 0), (0, 0, -1, 1), (float("nan"), 0, 1, 1),
                              (1.79e308, 0, 1.79e308, 1), "abcd", None, (1, 2, 3)])
            return v
        if k == 2:
            li = {"N": rng.choice([0, 10, 100, 101, -1, "3", 1e9, None]),
                  "disp": rng.choice([["WR"], ["WR", "WI", "SR", "SI"], ["XX"], "WR", 5, []]),
                  "h": value()}
            if rng.random() < 0.1: li.pop("N")
            return tr.LI(rng.choice([KEY, KEY, "no-such-block", "\udcff", 5, "../x"]), rng.choice([li, li, None, 5]))
        if k in (3, 4, 5, 6): return group()
        if k == 7: return {rng.choice("abc"): group() for _ in range(rng.randrange(3))}
        if k == 8:
            odd = type("Odd", (), {"__maj_type__": rng.choice(["LI", "VIEW", "li", 5, None])})()
            return rng.choice([None, 5, "x", odd])
        return ["ok", 0.0, [np.arange(10.0), np.sin(np.arange(10.0))]]

    TEXTS = "FfaswdASWD=-+_eqEQCcx "

    wt = tr.WaveTrace()
    fifo = Feed()
    ticks = [0]

    def counted(a=None):
        ticks[0] += 1
        tr.WaveTrace.update(wt)

    wt.update = counted   # the timer calls update through the instance
    storm = [message() for _ in range(COUNT)]
    state = {"sent": 0, "after_storm": None}
    x = np.linspace(0, 3, 4)

    def step():
        if wt.tmr.interval() != 2:
            wt.tmr.setInterval(2)
        if state["sent"] < len(storm):
            batch = storm[state["sent"]:state["sent"] + 40]
            fifo.items.extend(batch)
            state["sent"] += len(batch)
            for _ in range(3):
                QTest.keyClicks(wt.canvas, rng.choice(TEXTS))
            return
        if state["after_storm"] is None:
            state["after_storm"] = ticks[0]
            fifo.items.extend([tr.CLEARALL(), ["after", 0.5, [x, x ** 2, -x]],
                               tr.LI(KEY, {"N": 100, "disp": ["WR", "WI"], "h": 20.0})])
            return
        if fifo.items or ticks[0] < state["after_storm"] + 10:
            return
        driver.stop()
        QTest.keyClicks(wt.canvas, "F")
        QtCore.QTimer.singleShot(200, report)

    def report():
        lines, label = wt.pool["after"]
        r = wt.view.camera.rect
        image = wt.canvas.grab().toImage()
        image.save(PNG)
        red = QtGui.QColor("#FF0000").rgb()
        lit = sum(image.pixel(i, j) == red for i in range(0, image.width(), 2) for j in range(0, image.height(), 2))
        li_lines = wt.pool[KEY][0]
        print("RESULT " + json.dumps({
            "groups": sorted(wt.pool), "pos": [l.pos.tolist() for l in lines], "label": list(label.pos),
            "li": [l.pos.tolist() for l in li_lines], "rect": [r.left, r.bottom, r.width, r.height],
            "ticks_after": ticks[0] - state["after_storm"], "lit": lit}))
        wt.canvas.close()

    driver = QtCore.QTimer()
    driver.timeout.connect(step)
    driver.start(2)
    QtCore.QTimer.singleShot(40000, lambda: wt.canvas.close())  # a bound, whatever happens
    try:
        wt.run(fifo)
        print("RUN RETURNED")
    finally:
        nb.remove(KEY)
"""


def test_storm_then_valid_data(tmp_path):
    r = run_storm(STORM, tmp_path / "storm.png")
    assert r["ticks_after"] >= 10 and r["lit"] > 20
    key = [g for g in r["groups"] if g != "after"][0]
    assert r["groups"] == sorted(["after", key]) and key.startswith("storm-")
    assert r["pos"] == [[[0, 0.5], [1, 1.5], [2, 4.5], [3, 9.5]], [[0, 0.5], [1, -0.5], [2, -1.5], [3, -2.5]]]
    assert r["label"] == [3.0, 0.5]
    t = np.linspace(0, 1, 100)
    w = np.exp(2j * np.pi * t)
    assert np.array_equal(r["li"], [np.column_stack([t, w.real + 20.0]), np.column_stack([t, w.imag + 20.0])])
    left, bottom, width, height = r["rect"]
    assert left < 0 and left + width > 3 and bottom < -2.5 and bottom + height > 21  # "F" fits every line
