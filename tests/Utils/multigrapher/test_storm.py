"""A seeded storm of malformed feed items, random keys and clicks against the
multi-plot window, in a process of its own: the process lives, the timer goes
on ticking, and valid data sent after the storm are drawn exactly."""
from storm import run_storm


STORM = r"""
    from Vexil.Utils.multigrapher import gridwin

    NAMES = ["a", "b", "c", "", "a b", "\udcff", 5, None, b"a"]
    PAIRS = ["(a,b)", "(a,.*)", "(b,a;c)", "((", "(a,[)", "(a,b", "", "(\udcff,a)", "(a,*)", "(a,(b))",
             "(a,b;;c)", None, 5, "\udcff"]

    EXTREME = [float("nan"), float("inf"), -float("inf"), 1.79e308, -1.79e308, 5e-324, 1e-300, 1e300, 2 ** 70,
               complex(1e308, 1e308), 0.0]

    def value():
        r = rng.random()
        if r < 0.02: return rng.choice(ODD)       # kept in the history, redraws fail until it rolls out
        if r < 0.4: return rng.choice(EXTREME)    # drawn: the plots must fit them
        return rng.uniform(-1e3, 1e3)

    def values(n):
        return [value() for _ in range(n)]

    def trace():
        kind = rng.randrange(6)
        if kind == 0: return values(rng.randrange(0, 6))
        if kind == 1: return np.full(rng.randrange(1, 40), rng.choice([np.nan, np.inf, 1e308, -1e-308]))
        if kind == 2: return [[1, 2], [3]]              # ragged
        if kind == 3: return rng.choice(ODD)
        if kind == 4: return np.arange(20000.0)          # long
        return np.linspace(0, 1, rng.randrange(0, 50)) + 1j

    def item():
        k = rng.randrange(16)
        if k == 0: return rng.choice([["PD", [1]], None, "PD", 5, {"PD": 1}])
        if k == 1: return rng.choice([(), ("PD",), ("PD", [1], 0)])
        if k == 2: return (rng.choice([1, None, b"PD", ("PD",)]), [1])
        if k == 3: return ("PN", rng.choice([[rng.choice(NAMES) for _ in range(rng.randrange(4))], None, 5, "abc"]))
        if k == 4: return ("TN", rng.choice([[rng.choice(NAMES) for _ in range(rng.randrange(4))], None, 7]))
        if k in (5, 6, 7): return ("PD", rng.choice([values(2), values(2), values(rng.randrange(5)), value(),
                                                     list(range(5000))]))
        if k in (8, 9): return ("TD", [trace() for _ in range(rng.randrange(4))] if rng.random() < 0.9 else value())
        if k == 10: return ("ROLL", value())
        if k == 11: return (rng.choice(["PXY", "TXY"]), rng.choice(PAIRS))
        if k == 12: return ("pn", ["a"])
        if k == 13: return ("PN", ["a", "b"])
        if k == 14: return ("PXY", "(a,b;a)")
        return rng.choice([("PN", ["a", "b"]), ("PXY", "(a,b)"), ("ROLL", None), ("PD", values(2))])

    KEYS = [Qt.Key_Plus, Qt.Key_Minus, Qt.Key_Equal, Qt.Key_Underscore, Qt.Key_F, Qt.Key_A, Qt.Key_R,
            Qt.Key_Space, Qt.Key_Escape, Qt.Key_Left, Qt.Key_X]

    w = gridwin.MainWindow()
    fifo = Feed()
    w.init_boxstore(fifo)
    w.timer.setInterval(1)
    ticks = [0]
    tick = type(w).update

    def counted():
        ticks[0] += 1
        tick(w)

    w.update = counted   # the timer calls the window's update through the instance
    storm = [item() for _ in range(COUNT)]
    state = {"sent": 0, "after_storm": None, "checks": 0}

    def poke():
        # Random keys to the window and its plots, and a few clicks.
        targets = [w] + list(w.pws)
        for _ in range(3):
            t = rng.choice(targets)
            try:
                if rng.random() < 0.8:
                    QTest.keyClick(t, rng.choice(KEYS))
                else:
                    QTest.mouseClick(t, rng.choice([Qt.LeftButton, Qt.MiddleButton, Qt.RightButton]),
                                     Qt.NoModifier, QtCore.QPoint(rng.randrange(200), rng.randrange(200)))
            except RuntimeError:
                pass  # a plot the last tick deleted

    def step():
        if state["sent"] < len(storm):
            batch = storm[state["sent"]:state["sent"] + 8]
            fifo.items.extend(batch)
            state["sent"] += len(batch)
            poke()
            return
        if state["after_storm"] is None:
            state["after_storm"] = ticks[0]
            # Valid data: new names (of another count first, so the history
            # starts afresh), a pair text and three points.
            fifo.items.extend([("PN", []), ("PN", ["u", "v", "w"]), ("PXY", "(u,v;w)"),
                               ("PD", [1.5, 2.5, 3.5]), ("PD", [2.0, 4.0, 8.0]), ("PD", [3.0, 6.0, 0.25])])
            return
        if fifo.items or ticks[0] < state["after_storm"] + 10:
            return
        driver.stop()
        QtCore.QTimer.singleShot(200, report)  # a few more ticks, and the plots laid out

    def report():
        pws = [(p.xname, p.yname) for p in w.pws]
        drawn = [[a.tolist() for a in p.plots[0].getData()] for p in w.pws]
        ranges = [p.getViewBox().viewRange() for p in w.pws]
        image = w.grab().toImage()
        image.save(PNG)
        # Pixels in the colour of the newest slot's curves: the data are drawn.
        newest = QtGui.QColor(*gridwin.conf_colors[0]).rgb()
        lit = sum(image.pixel(x, y) == newest for x in range(0, image.width(), 2)
                  for y in range(0, image.height(), 2))
        print("RESULT " + json.dumps({"pws": pws, "drawn": drawn, "ranges": ranges,
                                      "ticks_after": ticks[0] - state["after_storm"], "lit": lit}))
        app.quit()

    driver = QtCore.QTimer()
    driver.timeout.connect(step)
    driver.start(4)
    QtCore.QTimer.singleShot(40000, app.quit)  # a bound, whatever happens
    app.exec_()
"""


def test_storm_then_valid_data(tmp_path):
    r = run_storm(STORM, tmp_path / "storm.png", returned=False)
    assert r["ticks_after"] >= 10
    assert r["lit"] > 50
    assert r["pws"] == [["u", "v"], ["u", "w"]]
    assert r["drawn"] == [[[1.5, 2.0, 3.0], [2.5, 4.0, 6.0]], [[1.5, 2.0, 3.0], [3.5, 8.0, 0.25]]]
    for (x0, x1), (y0, y1) in r["ranges"]:
        assert x0 <= 1.5 and x1 >= 3.0 and y0 < y1
