"""A seeded storm of malformed feed messages and random keys against the live
plotter, in a process of its own: the process lives, the timer goes on
ticking, and valid data sent after the storm are drawn exactly."""
from storm import run_storm


STORM = r"""
    from Vexil.Utils import livescope as L

    NAMES = ["a", "b", "c", "a", "", "\udcff", 5, None, b"a"]

    class SubPoints(L.Points):
        pass

    def value():
        return rng.choice(ODD) if rng.random() < 0.3 else complex(rng.uniform(-9, 9), rng.uniform(-9, 9))

    def names():
        if rng.random() < 0.15:
            return rng.choice([None, 5, "ab", [["x"]]])
        return [rng.choice(NAMES) if rng.random() < 0.3 else rng.choice("abc") for _ in range(rng.randrange(4))]

    def trace():
        kind = rng.randrange(5)
        if kind == 0: return [value() for _ in range(rng.randrange(6))]
        if kind == 1: return np.full(rng.randrange(1, 40), rng.choice([np.nan, np.inf, 1e308, 1e-308]))
        if kind == 2: return [[1, 2], [3]]              # ragged
        if kind == 3: return rng.choice(ODD)
        return np.linspace(-1e300, 1e300, rng.randrange(0, 3000))

    def message():
        k = rng.randrange(12)
        if k == 0: return L.Clear()
        if k == 1: return L.PRoll()
        if k == 2: return L.Angle(value())
        if k in (3, 4): return L.CN(rng.choice(["P", "T", "P", "p", None, 5, "\udcff"]), names())
        if k in (5, 6, 7): return L.Points(rng.choice([[value() for _ in range(rng.randrange(5))], value(), list(range(5000))]))
        if k in (8, 9): return L.Traces([trace() for _ in range(rng.randrange(4))] if rng.random() < 0.9 else value())
        if k == 10: return rng.choice([None, 5, "Points", SubPoints([1]), (1, 2), L.CN])
        return rng.choice([L.CN("P", ["a", "b"]), L.Points([1.0, 2.0])])

    KEYS = [Qt.Key_W, Qt.Key_S, Qt.Key_A, Qt.Key_D, Qt.Key_Up, Qt.Key_Down, Qt.Key_Left, Qt.Key_Right,
            Qt.Key_P, Qt.Key_T, Qt.Key_R, Qt.Key_V, Qt.Key_Q, Qt.Key_Z, Qt.Key_E, Qt.Key_C, Qt.Key_X, Qt.Key_F]

    w = L.RTP()
    fifo = Feed()
    ticks = [0]

    def counted():
        ticks[0] += 1
        L.RTP.update(w)

    w.update = counted   # the timer calls the window's update through the instance
    storm = [message() for _ in range(COUNT)]
    state = {"sent": 0, "after_storm": None}

    def step():
        if w.timer.interval() != 2:
            w.timer.setInterval(2)
        if state["sent"] < len(storm):
            batch = storm[state["sent"]:state["sent"] + 40]
            fifo.items.extend(batch)
            state["sent"] += len(batch)
            for _ in range(3):
                QTest.keyClick(w, rng.choice(KEYS))
            return
        if state["after_storm"] is None:
            state["after_storm"] = ticks[0]
            w.point_click()
            fifo.items.extend([L.CN("P", ["after_x", "after_y"]), L.Points([0.5, -2.0]),
                               L.Points([1.0, 3.0 + 4.0j]), L.Points([1.5, 1e-3])])
            return
        if fifo.items or ticks[0] < state["after_storm"] + 10:
            return
        driver.stop()
        QtCore.QTimer.singleShot(200, report)

    def report():
        x, y = w.plots[0].getData()
        image = w.grab().toImage()
        image.save(PNG)
        # Pixels in the colour of the newest layer's curve: the data are drawn.
        newest = QtGui.QColor(*L.RTP.colors[0]).rgb()
        lit = sum(image.pixel(i, j) == newest for i in range(0, image.width(), 2)
                  for j in range(0, image.height(), 2))
        print("RESULT " + json.dumps({"pair": list(w.P.curr_xy), "mode": w.mode, "x": x.tolist(), "y": y.tolist(),
                                      "older": [len(w.plots[i].getData()[0]) for i in range(1, 7)],
                                      "ticks_after": ticks[0] - state["after_storm"], "lit": lit}))
        w.close()

    driver = QtCore.QTimer()
    driver.timeout.connect(step)
    driver.start(2)
    QtCore.QTimer.singleShot(40000, w.close)  # a bound, whatever happens
    w.run(fifo)
    print("RUN RETURNED")
"""


def test_storm_then_valid_data(tmp_path):
    r = run_storm(STORM, tmp_path / "storm.png")
    assert r["ticks_after"] >= 10 and r["lit"] > 20
    assert (r["pair"], r["mode"]) == (["after_x", "after_y"], "P")
    assert r["x"] == [0.5, 1.0, 1.5] and r["y"] == [2.0, 5.0, 1e-3]  # real and mag, the new pair's defaults
    assert r["older"] == [0] * 6
