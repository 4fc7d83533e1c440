"""Helpers of the plotter's tests (importable in a spawned process too)."""


class Feed:
    """An in-process queue: the window reads only empty() and get()."""

    def __init__(self, *items):
        self.items = list(items)

    def put(self, item):
        self.items.append(item)

    def empty(self):
        return not self.items

    def get(self):
        return self.items.pop(0)


def feed(w, *items):
    """Queue the items and run one tick."""
    for item in items:
        w.fifo.put(item)
    w.update()


def drawn(w, layer):
    """What the curve of a layer shows, as lists."""
    x, y = w.plots[layer].getData()
    return x.tolist(), y.tolist()


class ProbeQueue:
    """For a plotter in a spawned process: passes a real multiprocessing queue
    through, and on the text "probe-and-close" reports what the window shows
    once the tick that took it has drawn, and closes it."""

    def __init__(self, q, out, png=None):
        self.q, self.out, self.png = q, out, png

    def empty(self):
        return self.q.empty()

    def get(self):
        item = self.q.get(timeout=10)
        if item == "probe-and-close":
            from PyQt5 import QtCore

            # A tick draws after it has taken every waiting item.
            QtCore.QTimer.singleShot(0, self.probe_and_close)
        return item

    def probe_and_close(self):
        from PyQt5 import QtWidgets
        from Vexil.Utils import livescope

        wins = [w for w in QtWidgets.QApplication.topLevelWidgets() if isinstance(w, livescope.RTP)]
        w = wins[0]
        if self.png:
            w.plt.replot()
            w.grab().save(self.png)
        self.out.put({
            "windows": len(wins),
            "visible": w.isVisible(),
            "title": w.title,
            "items": [w.xcb.itemText(i) for i in range(w.xcb.count())],
            "pair": w.P.curr_xy,
            "drawn": [[list(a) for a in w.plots[i].getData()] for i in range(7)],
        })
        w.close()
