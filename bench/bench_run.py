"""Run engine: time per point of a 2-D sweep against a loopback server.

10,000 points (100 x 100), ten settings sent with every point, five point
channels read from simulated instruments, no delay, data written to HDF5.
The floor, measured in the same run against the same server, is a minimal
Python loop doing the same pickled pyzmq round trips (one SET and five GETs
per point) and appending the same values to an HDF5 file with h5py every
100 points. Both make the same round trips, which take nearly all of the
time, so the target allows the noise of the loopback: at most 1.05.
"""
import multiprocessing as mp
import os
import socket
import sys
import tempfile
import time

from targets import target

HERE = os.path.dirname(os.path.abspath(__file__))
SIDE = 100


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
    for i in range(10):
        r.base["!dev-s%d" % i] = "$X + %d * $Y" % i
    r.POINT = {"c%d" % i: "&dev-r%d" % i for i in range(5)}
    r.SAVE_PATH_MAJ = folder
    r.SAVE_PATH_MNR = "engine"
    r.disable_roll()
    t0 = time.perf_counter()
    r.run("N", action=lambda root, st: root.run_action(st, False, sc.quiet_bar_replace))
    t = time.perf_counter() - t0
    r.wmethod("STOP", True)
    return t


def floor(port, folder):
    import h5py
    import numpy as np
    import zmq

    import Vexil.Utils.common as cm

    ctx = zmq.Context()
    c = ctx.socket(zmq.REQ)
    c.connect("tcp://127.0.0.1:%d" % port)
    names = ["c%d" % i for i in range(5)] + ["Y"]
    t0 = time.perf_counter()
    with h5py.File(os.path.join(folder, "floor.hdf5"), "w") as f:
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
    c.send_pyobj(cm.OP(cm.OP.SET, {"STOP": True}))
    c.recv_pyobj()
    c.close(0)
    ctx.term()
    return t


def with_server(fn, folder):
    port = free_port()
    p = mp.get_context("spawn").Process(target=serve, args=(port,))
    p.start()
    try:
        return fn(port, folder)
    finally:
        p.join(30)
        if p.is_alive():
            p.terminate()


if __name__ == "__main__":
    n = SIDE * SIDE
    # Alternate the two, a fresh server each time, and keep the best of each:
    # the loopback round trips dominate and the machine's load varies.
    ours, theirs = [], []
    for _ in range(5):
        with tempfile.TemporaryDirectory() as folder:
            ours.append(with_server(engine, folder))
            theirs.append(with_server(floor, folder))
    a, b = min(ours), min(theirs)
    print(f"run engine: {a:.2f} s for {n} points ({a / n * 1e6:.0f} us/point); "
          f"floor (pyzmq round trips + h5py appends): {b:.2f} s ({b / n * 1e6:.0f} us/point); "
          f"ratio {a / b:.2f}")
    target("run engine / floor <= 1.05", a / b <= 1.05)
