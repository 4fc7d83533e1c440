"""Experiment root: point generation and the request round trip.

1. Point generation of a 100 x 100 sweep with ten dependent settings, beside
   the floor of evaluating the same rewritten expressions in a plain Python
   loop (same value buffer updates, same point dictionaries). The two are
   timed in back-to-back pairs (alternating which goes first), so that both of
   a pair see the same load; the verdict is the median of the per-pair ratios,
   which holds still from run to run where the ratio of two best times drifts.
2. qmethod round trips against a loopback reply socket in another process,
   beside a pyzmq REQ client doing the same pickled exchange, alternately;
   the medians are compared. Both make the same exchange, so the ratio is
   1 within the noise of the loopback.
"""
import multiprocessing as mp
import pickle
import statistics
import time

from targets import sized, target
from timing import pair_ratios

import zmq

import Vexil.Base.sweepcore as sc
import Vexil.Utils.common as cm

SIDE, PAIRS, TRIPS = sized(100, 10), sized(101, 3), sized(5000, 200)


def bench_gen():
    r = sc.Root("127.0.0.1:9", TIMEOUT=100)
    r.base["X"] = sc.vol(list(range(SIDE)))
    r.base["Y"] = sc.vol(list(range(SIDE)))
    r.base["S1"] = "$Y * 2 + $X"
    for i in range(2, 11):
        r.base["S%d" % i] = "$S%d + 0.5 * $Y" % (i - 1)
    r.sort()
    assert r.total() == SIDE * SIDE

    def ours():
        n = 0
        for _ in r.gen([], 0):
            n += 1
        assert n == SIDE * SIDE

    # The floor: the same rewritten expressions, evaluated in the same order.
    exprs = [("S1", 'self.vb["Y"] * 2 + self.vb["X"]')] + [
        ("S%d" % i, 'self.vb["S%d"] + 0.5 * self.vb["Y"]' % (i - 1)) for i in range(2, 11)]
    codes = [(k, compile(e, "<string>", "eval")) for k, e in exprs]
    g = {"self": r}
    vb = r.vb

    def floor():
        for x in range(SIDE):
            vb["X"] = x
            for y in range(SIDE):
                vb["Y"] = y
                point = {"X": x, "Y": y}
                for k, c in codes:
                    point[k] = vb[k] = eval(c, g)

    fs, gs, ratios = pair_ratios(ours, floor, PAIRS)
    a, b = statistics.median(fs), statistics.median(gs)
    q1, med, q3 = statistics.quantiles(ratios, n=4)
    print(f"gen {SIDE}x{SIDE}, 10 settings: ours median {a * 1e3:.1f} ms ({a / SIDE ** 2 * 1e6:.2f} us/point), "
          f"plain loop {b * 1e3:.1f} ms; ratio per pair: median {med:.2f} "
          f"(quartiles {q1:.2f}-{q3:.2f}, {len(ratios)} pairs)")
    target("gen ours / plain loop <= 1.3 (median of pair ratios)", med <= 1.3)
    r.__socket__.close(0)


def serve(port_q, n):
    ctx = zmq.Context()
    s = ctx.socket(zmq.REP)
    port = s.bind_to_random_port("tcp://127.0.0.1")
    port_q.put(port)
    reply = pickle.dumps(1.25)
    for _ in range(n):
        s.recv()
        s.send(reply)
    s.close(0)
    ctx.term()


def bench_link(n=TRIPS):
    q = mp.get_context("spawn").Queue()
    p = mp.get_context("spawn").Process(target=serve, args=(q, 2 * n + 200))
    p.start()
    port = q.get(timeout=30)
    r = sc.Root("127.0.0.1:%d" % port, TIMEOUT=5000)
    ctx = zmq.Context()
    c = ctx.socket(zmq.REQ)
    c.connect("tcp://127.0.0.1:%d" % port)
    for _ in range(100):
        r.qmethod("dev-x")
        c.send_pyobj(cm.OP(cm.OP.GET, ["dev-x"]))
        c.recv_pyobj()
    ours, theirs = [], []
    for _ in range(n):
        t0 = time.perf_counter()
        r.qmethod("dev-x")
        t1 = time.perf_counter()
        c.send_pyobj(cm.OP(cm.OP.GET, ["dev-x"]))
        c.recv_pyobj()
        t2 = time.perf_counter()
        ours.append(t1 - t0)
        theirs.append(t2 - t1)
    a, b = statistics.median(ours), statistics.median(theirs)
    print(f"qmethod round trip: ours median {a * 1e6:.1f} us, pyzmq REQ client {b * 1e6:.1f} us  "
          f"ratio {a / b:.2f}")
    target("qmethod ours / pyzmq REQ client <= 1.05", a / b <= 1.05)
    p.join(30)
    c.close(0)
    ctx.term()
    r.__socket__.close(0)


if __name__ == "__main__":
    bench_gen()
    bench_link()
