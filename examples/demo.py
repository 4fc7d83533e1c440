"""Demo: an I-V curve measured on simulated instruments, watched live and
then browsed.

1. An instrument server starts on loopback in its own process. It holds a
   simulated source and meter and a plotter device (devices/, instruments/).
   The plotter turns the live values that the run publishes into the feeds
   of two viewers, one queue each.
2. The settings folder settings/ is loaded into an experiment root, and a 2-D
   sweep (meter gain x source bias) runs in the root's worker thread. Every
   point also records a short sweep of the meter around the bias (a trace).
3. Meanwhile this process shows the multi-plot window on the first queue, and
   a live plotter runs in a process of its own on the second.
4. After the run the data file's tree is printed, iv-curve.png is drawn, the
   run folder is opened in the record browser and one channel is plotted
   there through generated 1-D code lines.
5. Pictures of the three windows are saved next to iv-curve.png:
   multiplot.png (and multiplot-traces.png, the same window showing the
   traces), liveplot.png and browser.png.

    .venv/bin/python examples/demo.py [output folder] [--short] [--record FILE] [--without WINDOW]

--short runs a 3 x 4 sweep; --record writes what each viewer took off its
queue and what its curves hold as JSON (for the tests); --without multiplot,
liveplot or browser leaves that window out (may be repeated). Without a display (no
DISPLAY or WAYLAND_DISPLAY) the windows are drawn off screen. Every wait is
bounded.

Ctrl+C stops the run after its current point; every complete point is in the
data file. The windows and the child processes close, and the demo ends with
status 130 and one line naming the data file. The child processes also end
when this process is gone, however it went.
"""
import argparse
import json
import multiprocessing as mp
import os
import pathlib
import queue
import signal
import socket
import sys
import threading
import time

import lifecycle

HERE = os.path.dirname(os.path.abspath(__file__))

# Upper bounds of the waits, in seconds.
RUN_LIMIT = 300  # the whole sweep
STOP_LIMIT = 30  # a viewer or server process to end after being told
QUIET_TIME = 0.6  # a queue that stayed empty this long is drained

# The windows the demo shows; --without leaves some out.
VIEWERS = ("multiplot", "liveplot", "browser")


class DemoFailed(Exception):
    """A step of the demo failed; the message says which."""


def save_picture(widget, path):
    """A PNG of `widget` at `path`, checked: QImage.save answers False when the
    file cannot be written (a folder in the way, no permission, a full disk)."""
    if not widget.grab().save(path):
        raise DemoFailed("could not save the picture " + path)
    return path


def write_json(path, data):
    try:
        with open(path, "w") as f:
            json.dump(data, f)
    except OSError as e:
        raise DemoFailed("could not write %s: %s" % (path, e)) from e


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def serve(port, grid_fifo, scope_fifo):
    # Runs in the server process: the device classes come from instruments/.
    lifecycle.as_child()
    sys.path.insert(0, os.path.join(HERE, "instruments"))
    from Vexil.Base.servers import ServerRoot

    server = ServerRoot(port)  # loopback only
    server.load_dir(os.path.join(HERE, "devices"))
    server.grapher.attach(grid_fifo, scope_fifo)
    server.main()


class Tap:
    """A viewer's queue as the viewer sees it (empty and get), keeping a
    plain-data account of every item taken off it."""

    def __init__(self, fifo, describe):
        self.fifo = fifo
        self.describe = describe
        self.log = []

    def empty(self):
        return self.fifo.empty()

    def get(self):
        item = self.fifo.get()
        self.log.append(self.describe(item))
        return item


def plain(v):
    """JSON-ready form of a feed value (numbers, arrays, lists, texts)."""
    import numpy as np

    if isinstance(v, np.ndarray):
        v = v.tolist()
    if isinstance(v, (list, tuple)):
        return [plain(x) for x in v]
    if isinstance(v, np.generic):
        v = v.item()
    if isinstance(v, complex):
        return [v.real, v.imag]
    return v


def grid_item(item):
    return [item[0], plain(item[1])]


def scope_message(msg):
    name = type(msg).__name__
    if name == "CN":
        return [name, msg.mode, plain(msg.arg)]
    if name in ("Points", "Traces"):
        return [name, plain(msg.arg)]
    return [name]


def curve_data(curve):
    x, y = curve.getData()
    return [plain(x), plain(y)]


def save_picture_whole(widget, path):
    """save_picture, but `path` holds the whole picture or nothing: it is
    written under a name of this process's own beside `path`, then renamed,
    and that temporary file never outlives this call."""
    tmp = os.path.join(os.path.dirname(path), ".%s.%d.tmp.png" % (os.path.basename(path), os.getpid()))
    try:
        save_picture(widget, tmp)
        os.replace(tmp, path)
    except OSError as e:
        raise DemoFailed("could not save the picture %s: %s" % (path, e)) from e
    finally:
        if os.path.lexists(tmp):
            os.remove(tmp)
    return path


def live_plotter(fifo, done, record):
    """The live plotter's process: RTP on fifo until the demo puts on `done`
    the path of the picture to save and the queue has stayed empty for a
    moment; then the picture and the end."""
    lifecycle.as_child()
    # Ended from outside (the demo, or the demo's end): close the window the
    # usual way, so no half-written picture stays behind.
    lifecycle.exit_on_sigterm()
    from PyQt5 import QtCore, QtWidgets

    from Vexil.Utils.livescope import RTP

    app = QtWidgets.QApplication.instance() or QtWidgets.QApplication([])
    tap = Tap(fifo, scope_message)
    rtp = RTP("Demo run")
    waiting = object()
    state = {"png": waiting, "quiet": None, "deadline": time.monotonic() + RUN_LIMIT + 2 * STOP_LIMIT}

    def choose_pair():
        # Show the recorded current against the bias, once both are known.
        names = list(rtp.P.CN)
        if rtp.mode != "P" or "bias" not in names or "current" not in names:
            return
        if tuple(rtp.P.curr_xy) != ("bias", "current"):
            rtp.xcb.setCurrentText("bias")
            rtp.xcbOnChanged("bias")
            rtp.ycb.setCurrentText("current")
            rtp.ycbOnChanged("current")

    def probe():
        if not state.get("sized"):  # the widget exists once run() has built it
            rtp.resize(900, 560)
            state["sized"] = True
        choose_pair()
        now = time.monotonic()
        if state["png"] is waiting:
            try:
                state["png"] = done.get_nowait()
            except queue.Empty:
                if now > state["deadline"]:
                    state["failed"] = "the demo's run did not end in %g s" % (RUN_LIMIT + 2 * STOP_LIMIT)
                    timer.stop()
                    rtp.close()
                return
        if not fifo.empty():
            state["quiet"] = None
            if now < state["deadline"]:
                return
        elif state["quiet"] is None:
            state["quiet"] = now
            return
        elif now - state["quiet"] < QUIET_TIME:
            return
        timer.stop()
        rtp.update()  # whatever is left, then the picture
        choose_pair()
        try:
            save_picture_whole(rtp, state["png"])
            if record:
                write_json(record, {"feed": tap.log, "pair": list(rtp.P.curr_xy),
                                    "forms": [rtp.fx.currentText(), rtp.fy.currentText()],
                                    "curves": [curve_data(rtp.plots[i]) for i in range(7)]})
        except DemoFailed as e:
            state["failed"] = str(e)
        rtp.close()

    timer = QtCore.QTimer()
    timer.timeout.connect(probe)
    timer.start(100)
    rtp.run(tap)
    if "failed" in state:
        sys.exit("live plotter: " + state["failed"])


def process_events_until(app, finished, limit, what):
    """Keep the windows of this process alive until finished() or limit s."""
    from PyQt5 import QtCore

    deadline = time.monotonic() + limit
    while not finished():
        if time.monotonic() > deadline:
            raise TimeoutError("gave up waiting for %s after %g s" % (what, limit))
        app.processEvents(QtCore.QEventLoop.AllEvents, 50)
        time.sleep(0.01)


def drain(app, tap):
    """Ticks of the multi-plot window until its queue stayed empty a while."""
    quiet = [None]

    def settled():
        if not tap.empty():
            quiet[0] = None
            return False
        if quiet[0] is None:
            quiet[0] = time.monotonic()
        return time.monotonic() - quiet[0] > QUIET_TIME

    process_events_until(app, settled, STOP_LIMIT, "the multi-plot feed")


def grid_curves(win):
    """What every plot of the multi-plot window draws, by its channel pair."""
    from Vexil.Utils.multigrapher import conf

    out = []
    for (xname, yname), pw in zip(win.ab.xypairs, win.pws):
        out.append({"x": xname, "y": yname,
                    "curves": {str(i): curve_data(pw.plots[i]) for i in conf.ridx}})
    return out


def iv_plot(root, record_data):
    """iv-curve.png: the recorded current on the sweep grid (no Qt)."""
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    log = record_data[root.LOG_KEY]
    bias = log["VOLS"]["bias"]
    gains = log["VOLS"]["gain"]
    current = log["DATA_dim"]["current"]  # on the sweep grid: gain x bias
    fig = Figure(figsize=(6, 4))
    FigureCanvasAgg(fig)
    ax = fig.subplots()
    for g, row in zip(gains, current):
        ax.plot(bias, row * 1e3, marker="o", ms=3, label="gain %g" % g)
    ax.set_xlabel("source bias (V)")
    ax.set_ylabel("meter reading (mA)")
    ax.set_title("Simulated I-V curve")
    ax.legend()
    fig.tight_layout()
    png = os.path.join(root.SAVE_PATH, "iv-curve.png")
    try:
        fig.savefig(png, dpi=100)
    except (OSError, ValueError) as e:
        raise DemoFailed("could not save the plot %s: %s" % (png, e)) from e
    return png


def browse(app, run_folder, channel, xvar):
    """The record browser on the run folder's parent, the run opened and
    `channel` plotted against `xvar` once per value of the other sweep
    variable, through the 1-D quick-plot tab's generated code lines."""
    from PyQt5 import QtCore

    from Vexil.DataView.archivist import Archivist

    arch = Archivist()
    arch.resize(1200, 760)
    arch.log_path = pathlib.Path(os.path.dirname(run_folder))
    arch.fresh_log_list()
    name = os.path.basename(run_folder)
    items = arch.log_list.findItems(name, QtCore.Qt.MatchExactly)
    if not items:
        raise RuntimeError("the browser does not list the run folder %s" % name)
    arch.log_list.setCurrentItem(items[0])
    arch.log_list_left_double_click()  # opens the run
    arch.show()
    tab = arch.dim1plot
    arch.tabBar.setCurrentWidget(tab)
    pick(tab.VOL_LIST, xvar)
    pick(tab.CN_LIST, channel)
    tab.clear_func()
    others = [tab.VOL_LIST_LIST[k] for k in range(4) if tab.label_VOL_LIST_LIST[k].text()]
    rows = others[0].count() if others else 1
    for r in range(rows):
        for lst in others:
            lst.setCurrentRow(min(r, lst.count() - 1))
        tab.add_func()
    tab.run_func()  # stores the lines in the data file and runs them
    for _ in range(5):
        app.processEvents()
    return arch, tab.code.toPlainText()


def pick(lst, text):
    from PyQt5 import QtCore

    found = lst.findItems(text, QtCore.Qt.MatchExactly)
    if not found:
        raise RuntimeError("no %r in the browser's list" % text)
    lst.setCurrentItem(found[0])


def watch_run(app, root, server):
    """The run in the root's worker thread while this thread keeps the
    windows going; then the server is stopped (its process flushes the
    viewers' queues as it ends)."""
    failures = []
    hook = threading.excepthook

    def worker_failed(a):
        failures.append(a.exc_value)
        hook(a)

    threading.excepthook = worker_failed
    try:
        root.run("N", block=False)
        try:
            process_events_until(app, lambda: not root.th.is_alive(), RUN_LIMIT, "the run")
        except TimeoutError:
            root.stop()
            raise
    finally:
        threading.excepthook = hook
    if failures:
        raise RuntimeError("the run failed") from failures[0]
    root.wmethod("STOP", True)  # the server answers and leaves its loop
    process_events_until(app, lambda: not server.is_alive(), STOP_LIMIT, "the server")


def interrupted(root, run_started):
    """After Ctrl+C: the run (if one is going on) stops after its current
    point and writes every complete point; the line to end the demo with."""
    root.stop()  # waits for the worker thread, which writes before it ends
    data_file = getattr(root, "DATA_FILE", None) if run_started else None
    if data_file and os.path.exists(data_file):
        return "demo interrupted: the run's complete points are in %s" % data_file
    return "demo interrupted before the run began"


def main(argv=None):
    ap = argparse.ArgumentParser(description="Vexil demo: a run watched live, then browsed")
    ap.add_argument("out", nargs="?", default="demo-output")
    ap.add_argument("--short", action="store_true", help="a 3 x 4 sweep instead of 3 x 31")
    ap.add_argument("--record", help="write the viewers' feeds and curves to this JSON file")
    ap.add_argument("--without", action="append", default=[], choices=VIEWERS,
                    help="leave this window out (may be repeated)")
    args = ap.parse_args(argv)
    lifecycle.offscreen_without_display()  # before Qt is loaded here or in a child
    show = {v: v not in args.without for v in VIEWERS}
    out = os.path.abspath(args.out)
    try:
        os.makedirs(out, exist_ok=True)
    except OSError as e:
        raise DemoFailed("cannot use %s as the output folder: %s" % (out, e)) from e

    ctx = mp.get_context("spawn")
    children = lifecycle.Children()
    windows = []
    root = None
    run_started = False
    try:
        grid_fifo = ctx.Queue() if show["multiplot"] else None
        scope_fifo = ctx.Queue() if show["liveplot"] else None
        port = free_port()
        server = children.start(ctx.Process(target=serve, args=(port, grid_fifo, scope_fifo)))

        from PyQt5 import QtWidgets

        import Vexil.Base.sweepcore as sc
        import Vexil.Utils.hdfio as hdfio

        app = QtWidgets.QApplication.instance() or QtWidgets.QApplication(sys.argv[:1])
        rec = {}
        shots = {}
        plotter = None
        scope_record = (args.record + ".scope") if args.record else None
        root = sc.Root("127.0.0.1:%d" % port, TIMEOUT=20000)
        root.load_dir(os.path.join(HERE, "settings"))
        root.SAVE_PATH_MAJ = out
        if args.short:
            root.base["gain"] = sc.vol([1, 2, 5])
            root.base["bias"] = sc.vlin(0, 0.6, 4)
        if show["multiplot"]:
            from Vexil.Utils.multigrapher.gridwin import MainWindow

            grid_tap = Tap(grid_fifo, grid_item)
            grid = MainWindow(_NCol_=2, _min_h_=300)
            windows.append(grid)
            grid.setWindowTitle("Vexil multi-plot")
            grid.init_boxstore(grid_tap)
            grid.resize(1100, 720)
            grid.show()
            # The pairs to draw, as the viewer's own commands on its queue.
            grid_fifo.put(("PXY", "(bias, current; conductance)"))
            grid_fifo.put(("TXY", "(sweep_v, sweep_i)"))
        if show["liveplot"]:
            scope_png = ctx.Queue()  # where to save its picture, once the run is over
            plotter = children.start(ctx.Process(target=live_plotter, args=(scope_fifo, scope_png, scope_record)))
        run_started = True
        watch_run(app, root, server)
        folder = root.SAVE_PATH

        if plotter is not None:
            scope_png.put(os.path.join(folder, "liveplot.png"))
            process_events_until(app, lambda: not plotter.is_alive(), STOP_LIMIT, "the live plotter")
            if plotter.exitcode != 0:
                raise DemoFailed("the live plotter failed (exit code %s)" % plotter.exitcode)

        print()
        print("data file:", root.DATA_FILE)
        hdfio.print_tree(root.DATA_FILE)
        print("plot:", iv_plot(root, hdfio.load(root.DATA_FILE)))
        rec.update(run_folder=folder, data_file=root.DATA_FILE, log_key=root.LOG_KEY)

        if show["multiplot"]:
            drain(app, grid_tap)
            shots["multiplot"] = save_picture(grid, os.path.join(folder, "multiplot.png"))
            rec.update(grid_feed=grid_tap.log, grid_plots=grid_curves(grid), grid_forms=[grid.ab.fx, grid.ab.fy])
            # The same window showing the latest traces: the meter's short sweeps.
            grid.ab.tb.click()
            process_events_until(app, lambda: not (grid.ab.xypairs_dirty or grid.t.dirty), STOP_LIMIT,
                                 "the traces to be drawn")
            shots["multiplot-traces"] = save_picture(grid, os.path.join(folder, "multiplot-traces.png"))
            rec.update(grid_trace_plots=grid_curves(grid), grid_trace_forms=[grid.ab.fx, grid.ab.fy])
            grid.close()
        if plotter is not None:
            shots["liveplot"] = os.path.join(folder, "liveplot.png")
        if scope_record:
            with open(scope_record) as f:
                rec["scope"] = json.load(f)
        if show["browser"]:
            arch, code = browse(app, folder, "current", "bias")
            windows.append(arch)
            shots["browser"] = save_picture(arch, os.path.join(folder, "browser.png"))
            rec.update(browser_code=code, browser_lines=[mpl_line_data(line) for line in arch.plt.get_lines()])
            arch.close()

        for name, png in shots.items():
            print("%s: %s" % (name, png))
        if args.record:
            rec["pngs"] = shots
            write_json(args.record, rec)
    except KeyboardInterrupt:
        message = interrupted(root, run_started) if root is not None else "demo interrupted before the run began"
        # On a line of its own: the progress bar of a stopped run may end
        # without one.
        print("\n" + message, file=sys.stderr)
        raise SystemExit(128 + signal.SIGINT)
    finally:
        for w in windows:
            w.close()
        children.end(limit=STOP_LIMIT)
        if args.record and os.path.exists(args.record + ".scope"):
            os.remove(args.record + ".scope")


def mpl_line_data(line):
    x, y = line.get_data()
    return [plain(list(x)), plain(list(y))]


if __name__ == "__main__":
    try:
        main()
    except DemoFailed as e:
        sys.exit("demo failed: %s" % e)
