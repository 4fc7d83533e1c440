"""GET round trips through ServerRoot against a minimal Python REP loop.

A pyzmq REQ client (the host's pickled exchange, as a root sends it) asks for
one server key, 10,000 times, of each server in turn; both servers run in
their own spawned process on a loopback port and answer the same request with
the same value. Printed: median and 99th percentile per round trip, and the
ratio of our median to the Python loop's. A third server that answers every
message with fixed bytes, without unpickling or walking anything, is the
floor: the transport and the client alone, which no server can go below.
The target is stated against that floor, measured in the same run (the
three servers take turns every ten round trips, so that load on the machine
lands on all three): our median at most 1.02 times the bare echo's.

Then the restricted loader every server and root reads a message with,
against the host's own pickle.loads on the same bytes (protocols 4, as
pyzmq's send_pyobj sends, and 5): a 100,000- and a 1,000,000-float array,
1,000 plain floats and a 200-key settings dict. Each figure is the median
of many paired ratios (each pair run back to back): a large array costs
the loader one copy of its data, as it costs pickle.loads, so the target is
1.3; a reply of plain numbers pays the loader's scan of its opcodes on top,
so the target is 1.6.
"""
import multiprocessing as mp
import pickle
import socket
import statistics
import time

from targets import sized, target
from timing import pair_ratios

import zmq

import Vexil.Utils.common as cm

N = sized(10_000, 200)
ROUND = 10           # round trips to one server before the next one's turn
WARMUP = sized(500, 20)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def our_server(port, ready):
    import Vexil.Base.servers as sv
    root = sv.ServerRoot(port)
    root.box = {"v": 1.25}
    ready.set()
    root.main()


def python_server(port, ready):
    # The same exchange written directly on pyzmq: unpickle, walk the key
    # ("-"-separated, one level at a time), pickle the value, reply.
    class Node:
        pass

    root = Node()
    root.box = {"v": 1.25}
    root.STOP = False
    ctx = zmq.Context()
    sock = ctx.socket(zmq.REP)
    sock.bind("tcp://127.0.0.1:%d" % port)
    ready.set()

    def read(key):
        head, _, rest = key.partition("-")
        child = getattr(root, head, None)
        return child if not rest or child is None else child[rest]

    while not root.STOP:
        req = pickle.loads(sock.recv())
        if req.op == "SET":
            for k, v in req.d.items():
                setattr(root, k, v)
            sock.send(pickle.dumps("SUCCESS"))
        else:
            vals = [read(k) for k in req.d]
            sock.send(pickle.dumps(vals[0] if len(vals) == 1 else vals))
    sock.close()
    ctx.term()


def echo_server(port, ready):
    # The transport alone: a fixed pickled reply to every message.
    ctx = zmq.Context()
    sock = ctx.socket(zmq.REP)
    sock.bind("tcp://127.0.0.1:%d" % port)
    ready.set()
    reply, done = pickle.dumps(1.25), pickle.dumps("SUCCESS")
    while True:
        msg = sock.recv()
        if b"STOP" in msg:
            sock.send(done)
            break
        sock.send(reply)
    sock.close()
    ctx.term()


def client(ctx, port):
    s = ctx.socket(zmq.REQ)
    s.setsockopt(zmq.RCVTIMEO, 5000)
    s.setsockopt(zmq.LINGER, 0)
    s.connect("tcp://127.0.0.1:%d" % port)
    return s


def round_trips(sock, n, request):
    times = []
    clock = time.perf_counter_ns
    for _ in range(n):
        t0 = clock()
        sock.send(request)
        value = pickle.loads(sock.recv())
        times.append(clock() - t0)
    assert value == 1.25
    return times


def main():
    spawn = mp.get_context("spawn")
    ctx = zmq.Context()
    servers = {}
    for label, serve in (("ServerRoot", our_server), ("python REP", python_server), ("bare echo", echo_server)):
        port = free_port()
        ready = spawn.Event()
        proc = spawn.Process(target=serve, args=(port, ready), daemon=True)
        proc.start()
        assert ready.wait(30), label + " did not start"
        servers[label] = (proc, client(ctx, port))

    request = pickle.dumps(cm.OP(cm.OP.GET, ["box-v"]))
    for _, sock in servers.values():
        round_trips(sock, WARMUP, request)
    times = {label: [] for label in servers}
    for _ in range(N // ROUND):
        for label, (_, sock) in servers.items():
            times[label] += round_trips(sock, ROUND, request)

    for proc, sock in servers.values():
        sock.send(pickle.dumps(cm.OP(cm.OP.SET, {"STOP": True})))
        sock.recv()
        sock.close(0)
        proc.join(10)
    ctx.term()

    stats = {}
    for label, t in times.items():
        t = sorted(t)
        stats[label] = (statistics.median(t) / 1e3, t[int(0.99 * len(t)) - 1] / 1e3)
    print(f"GET round trips, {N} per server, loopback TCP, pyzmq REQ client")
    for label, (med, p99) in stats.items():
        print(f"  {label:11s} median {med:7.1f} us   p99 {p99:7.1f} us")
    ratio = stats["ServerRoot"][0] / stats["python REP"][0]
    p99_ratio = stats["ServerRoot"][1] / stats["python REP"][1]
    print(f"  ratio ServerRoot / python REP: median {ratio:.2f}, p99 {p99_ratio:.2f}")
    floor = stats["bare echo"][0] / stats["python REP"][0]
    print(f"  ratio bare echo / python REP:  median {floor:.2f} (transport and client alone)")
    over_floor = stats["ServerRoot"][0] / stats["bare echo"][0]
    print(f"  ratio ServerRoot / bare echo:  median {over_floor:.3f}")
    target("ServerRoot / bare echo median <= 1.02", over_floor <= 1.02)
    loader_figures()


LOADED = {
    # name: (value, pairs, calls per timing, target)
    "100k-float array": (lambda np: np.arange(100_000.0), sized(301, 5), 20, 1.3),
    "1M-float array": (lambda np: np.arange(1_000_000.0), sized(101, 5), 2, 1.3),
    "1,000 plain floats": (lambda np: [i * 1.1 for i in range(1000)], sized(301, 5), 50, 1.6),
    "200-key settings dict": (lambda np: {"setting_%d" % i: i * 0.5 for i in range(200)}, sized(301, 5), 50, 1.6),
}


def loader_figures():
    import numpy as np
    import Vexil.Base.servers as sv
    load = sv._load_request
    print("restricted loader / pickle.loads, same bytes, median of paired ratios")
    for protocol in (4, 5):
        for name, (make, pairs, calls, limit) in LOADED.items():
            raw = pickle.dumps(make(np), protocol=protocol)

            def ours():
                for _ in range(calls):
                    load(raw)

            def host():
                for _ in range(calls):
                    pickle.loads(raw)

            ours(), host()
            _, _, ratios = pair_ratios(ours, host, pairs)
            ratio = statistics.median(ratios)
            print(f"  protocol {protocol}, {name:22s} {len(raw):9d} bytes  ratio {ratio:.2f}")
            target(f"loader / pickle.loads, protocol {protocol}, {name} <= {limit}", ratio <= limit)


if __name__ == "__main__":
    main()
