"""Run engine: time per point of a 2-D sweep against a loopback server.

10,000 points (100 x 100), ten settings sent with every point, five point
channels read from simulated instruments, no delay, data written to HDF5.
The floor, measured in the same rounds against a server of its own, is a
plain Python loop that gives what the engine gives: it evaluates the same
setting and channel texts (rewritten as the engine rewrites them, compiled
once, run with the host's eval), makes the same pickled pyzmq round trips
(one SET and five GETs per point), and opens, appends to and closes the
data file at each write as the engine does (so that other processes can
read the file during a run and a crash leaves it whole). Both make the same
round trips, which take nearly all of the time, so the target allows the
noise of the loopback: at most 1.05. Beside it, for information only, the
loop that evaluates nothing and keeps one h5py file open.
"""
import multiprocessing as mp
import os
import re
import socket
import statistics
import sys
import tempfile
import time

from targets import sized, target

HERE = os.path.dirname(os.path.abspath(__file__))
SIDE = sized(100, 10)
# What the engine is given and the floor evaluates: the sent settings (an
# instrument key under the engine's "!") and the point channels.
SETTINGS = {"dev-s%d" % i: "$X + %d * $Y" % i for i in range(10)}
CHANNELS = {"c%d" % i: "&dev-r%d" % i for i in range(5)}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def serve(port):
    from Vexil.Base.servers import ServerRoot
    from Vexil.Instruments.Instrument import INSTR

    class Dev(INSTR):
        def put(self, v):
            self.x = v

        W = dict.fromkeys(["s%d" % i for i in range(10)], put)
        Q = {"r%d" % i: (lambda self, k, i=i: 0.5 * i) for i in range(5)}

    server = ServerRoot(port)
    server.dev = Dev()
    server.main()


def engine(port, folder):
    import Vexil.Base.sweepcore as sc

    r = sc.Root("127.0.0.1:%d" % port, TIMEOUT=20000)
    r.base["X"] = sc.vol(list(range(SIDE)))
    r.base["Y"] = sc.vol(list(range(SIDE)))
    for key, text in SETTINGS.items():
        r.base["!" + key] = text
    r.POINT = dict(CHANNELS)
    r.SAVE_PATH_MAJ = folder
    r.SAVE_PATH_MNR = "engine"
    r.disable_roll()
    t0 = time.perf_counter()
    r.run("N", action=lambda root, st: root.run_action(st, False, sc.quiet_bar_replace))
    t = time.perf_counter() - t0
    r.wmethod("STOP", True)
    return t


def connect(port):
    import zmq

    ctx = zmq.Context()
    c = ctx.socket(zmq.REQ)
    c.connect("tcp://127.0.0.1:%d" % port)
    return ctx, c


def hang_up(ctx, c):
    import Vexil.Utils.common as cm

    c.send_pyobj(cm.OP(cm.OP.SET, {"STOP": True}))
    c.recv_pyobj()
    c.close(0)
    ctx.term()


def floor(port, folder):
    """The engine's work in plain Python: the same setting and channel texts,
    rewritten as the engine rewrites them and evaluated with the host's eval
    of code compiled once; the same round trips; the same file, opened,
    appended to and closed at each write, at the points where the engine
    writes (after the first point, then every 100, then the rest), with the
    chunk length of the first write, as the engine lays a run out."""
    import h5py
    import numpy as np

    import Vexil.Utils.common as cm

    ctx, c = connect(port)

    def q_method(key):
        c.send_pyobj(cm.OP(cm.OP.GET, [key]))
        return c.recv_pyobj()

    class Self:
        vb = {}

    vb = Self.vb
    g = {"self": Self, "q_method": q_method}
    # The texts as the engine rewrites them: "$X" reads the value buffer,
    # "&key" reads the instrument.
    settings = [(k, compile(re.sub(r"\$(\w+)", r'self.vb["\1"]', t), "<string>", "eval"))
                for k, t in SETTINGS.items()]
    channels = [(k, compile(re.sub(r"&([\w-]+)", r'q_method("\1")', t), "<string>", "eval"))
                for k, t in CHANNELS.items()]
    names = [n for n, _ in channels] + ["Y"]
    path = os.path.join(folder, "floor.hdf5")
    t0 = time.perf_counter()
    with h5py.File(path, "w") as f:
        f["VOL_NAMES"] = np.array([b"X", b"Y"], dtype="S128")
        f["CHANNEL_NAMES"] = np.array([n.encode() for n in names], dtype="S128")
        for v in ("X", "Y"):
            f["LOG_0/VOLS/" + v] = np.arange(SIDE)
    buf = {n: [] for n in names}

    def write():
        with h5py.File(path, "a") as f:
            data = f.require_group("LOG_0/DATA")
            for n in names:
                values = np.asarray(buf[n])
                if n in data:
                    d = data[n]
                    d.resize((d.shape[0] + len(values),))
                    d[-len(values):] = values
                else:
                    data.create_dataset(n, data=values, maxshape=(None,), chunks=(len(values),))
                buf[n] = []

    index = 0
    for x in range(SIDE):
        vb["X"] = x
        for y in range(SIDE):
            vb["Y"] = y
            c.send_pyobj(cm.OP(cm.OP.SET, {k: eval(code, g) for k, code in settings}))
            c.recv_pyobj()
            for n, code in channels:
                buf[n].append(eval(code, g))
            buf["Y"].append(y)
            if index % 100 == 0:
                write()
            index += 1
    if buf["Y"]:
        write()
    t = time.perf_counter() - t0
    hang_up(ctx, c)
    return t


def open_once(port, folder):
    """The loop that evaluates nothing and keeps one file open: plain-Python
    values, the same round trips, h5py appends every 100 points."""
    import h5py
    import numpy as np

    import Vexil.Utils.common as cm

    ctx, c = connect(port)
    names = ["c%d" % i for i in range(5)] + ["Y"]
    t0 = time.perf_counter()
    with h5py.File(os.path.join(folder, "open_once.hdf5"), "w") as f:
        ds = {n: f.create_dataset(n, (0,), maxshape=(None,), chunks=(100,), dtype="f8") for n in names}
        buf = {n: [] for n in names}
        for x in range(SIDE):
            for y in range(SIDE):
                c.send_pyobj(cm.OP(cm.OP.SET, {"dev-s%d" % i: x + i * y for i in range(10)}))
                c.recv_pyobj()
                for i in range(5):
                    c.send_pyobj(cm.OP(cm.OP.GET, ["dev-r%d" % i]))
                    buf["c%d" % i].append(c.recv_pyobj())
                buf["Y"].append(y)
                if len(buf["Y"]) == 100:
                    for n in names:
                        d = ds[n]
                        d.resize((d.shape[0] + 100,))
                        d[-100:] = np.asarray(buf[n], dtype="f8")
                        buf[n] = []
    t = time.perf_counter() - t0
    hang_up(ctx, c)
    return t


def wait_for_server(port):
    """Return once the server answers, so that no timing includes its start."""
    import zmq

    import Vexil.Utils.common as cm

    ctx, c = connect(port)
    try:
        c.setsockopt(zmq.RCVTIMEO, 60000)
        c.send_pyobj(cm.OP(cm.OP.GET, ["dev-r0"]))
        c.recv_pyobj()
    finally:
        c.close(0)
        ctx.term()


def with_server(fn, folder):
    port = free_port()
    p = mp.get_context("spawn").Process(target=serve, args=(port,))
    p.start()
    try:
        wait_for_server(port)
        return fn(port, folder)
    finally:
        p.join(30)
        if p.is_alive():
            p.terminate()


if __name__ == "__main__":
    n = SIDE * SIDE
    # Rounds of the engine and its floor, a fresh server for each (timed once
    # it answers), back to back in alternating order. The verdict is the
    # median of the per-round ratios: the loopback round trips dominate and
    # the load on the machine varies from round to round.
    runs = {"engine": engine, "floor": floor, "open once": open_once}
    times = {k: [] for k in runs}
    rounds = sized(11, 1)
    for i in range(rounds):
        order = ["engine", "floor"] if i % 2 == 0 else ["floor", "engine"]
        # The open-once loop, for information only, in the first three.
        if i < 3:
            order = ["open once"] + order if i % 2 == 0 else order + ["open once"]
        with tempfile.TemporaryDirectory() as folder:
            for k in order:
                times[k].append(with_server(runs[k], folder))
    med = {k: statistics.median(v) for k, v in times.items()}
    ratio = statistics.median(a / b for a, b in zip(times["engine"], times["floor"]))
    info = statistics.median(a / b for a, b in zip(times["engine"], times["open once"]))
    print(f"run engine: {med['engine']:.2f} s for {n} points ({med['engine'] / n * 1e6:.0f} us/point); "
          f"floor (same texts through eval, file opened at each write): {med['floor']:.2f} s "
          f"({med['floor'] / n * 1e6:.0f} us/point); ratio {ratio:.2f} "
          f"(per round: {', '.join('%.2f' % (a / b) for a, b in zip(times['engine'], times['floor']))})")
    print(f"  ({rounds} rounds)")
    print(f"  for information: the open-once loop that evaluates nothing: {med['open once']:.2f} s "
          f"({med['open once'] / n * 1e6:.0f} us/point); engine / open-once loop {info:.2f}")
    target("run engine / floor <= 1.05 (median of rounds)", ratio <= 1.05)
