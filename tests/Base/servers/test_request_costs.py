"""Small requests that would make a server build or print far more than they
carry, or end it: each goes to a fresh server in a child process (address
space bounded), which answers, stays up, and keeps its reply and its console
small. Then the same kind of value as the text of an ERROR reply at a root.
"""
import pickle
import subprocess
import sys
import threading
import time

import numpy as np
import pytest
import zmq

import Vexil.Utils.common as cm

CHILD_MEMORY = 4 << 30


def peak_allowed(size):
    """What one message may add to its receiver's peak memory."""
    return max(64 << 20, 8 * size)
SMALL = 4096          # bytes: an ERROR reply or a console block that names types


def shared_levels(levels):
    """(None,), then a tuple holding the last one twice, `levels` times: a few
    bytes a level when pickled, its text (about 12 MB at 20 levels) doubles
    with every level."""
    t = (None,)
    for _ in range(levels):
        t = (t, t)
    return t


SERVER = """
import resource
resource.setrlimit(resource.RLIMIT_AS, ({mem}, {mem}))
import Vexil.Base.servers as sv
import Vexil.Instruments.Instrument as inst

class Peak(dict):
    def __getitem__(self, key):
        return int(open('/proc/self/status').read().split('VmHWM:')[1].split()[0]) * 1024

class Dev(inst.INSTR):
    W = {{"cmd": "C {{}}"}}
    def w(self, s):
        r.sent.append(len(s))

r = sv.ServerRoot({port})
r.box, r.peak, r.dev, r.sent = {{}}, Peak(), Dev(), []
print("ready", flush=True)
r.main()
"""


class Child:
    def __init__(self, port, console):
        self.console = console
        with open(console, "w") as out:
            # -u: what the server prints is in the file at once, as on a terminal, not when a buffer fills
            self.proc = subprocess.Popen([sys.executable, "-u", "-c", SERVER.format(mem=CHILD_MEMORY, port=port)],
                                         stdout=out, stderr=subprocess.STDOUT)
        self.ctx = zmq.Context()
        self.sock = self.ctx.socket(zmq.REQ)
        for opt in (zmq.RCVTIMEO, zmq.SNDTIMEO):
            self.sock.setsockopt(opt, 20000)
        self.sock.setsockopt(zmq.LINGER, 0)
        self.sock.connect("tcp://127.0.0.1:%d" % port)

    def ask_raw(self, raw):
        self.sock.send(raw)
        try:
            return self.sock.recv()
        except zmq.Again:
            raise AssertionError("no reply; the server %s" % (
                "ended: " + self.output()[-300:] if self.proc.poll() is not None else "hangs"))

    def ask(self, request):
        return pickle.loads(self.ask_raw(pickle.dumps(request, protocol=4)))

    def output(self):
        with open(self.console) as f:
            return f.read()

    def close(self):
        self.sock.close(0)
        self.ctx.term()
        self.proc.kill()
        self.proc.wait(10)


@pytest.fixture
def child(kit, tmp_path):
    c = Child(kit.free_port(), tmp_path / "console")
    yield c
    c.close()


def is_error(reply):
    return cm.isit(reply, cm.ERROR.__maj_type__)


def refused_on_reading(reply):
    """The loader refuses a value that expands far beyond its message before
    any walk of the server shows it."""
    return is_error(reply) and reply.e.startswith("at reading request\nUnpicklingError: refusing a message")


def wide(n):
    """A flat tuple of floats the loader takes whole, whose text is about 8 x n bytes."""
    return tuple(1000.0 + i for i in range(n))


def error_naming(start):
    return lambda reply: is_error(reply) and reply.e.startswith(start)


def failed(reply):
    return reply == "SOME OPERATION FAILED"


CASES = {
    "GET of a key whose text swells": (cm.OP(cm.OP.GET, [shared_levels(20)]), refused_on_reading),
    "SET of a key whose text swells": (cm.OP(cm.OP.SET, {shared_levels(20): 1}), refused_on_reading),
    "SET of a value whose text swells to a command": (
        cm.OP(cm.OP.SET, {"dev-cmd": shared_levels(20)}), refused_on_reading),
    "SET of such a value spread into a command": (
        cm.OP(cm.OP.SET, {"dev-cmd": [shared_levels(20)]}), refused_on_reading),
    "GET of a long key that is no text": (
        cm.OP(cm.OP.GET, [wide(3000)]),
        lambda r: is_error(r) and r.e == "at getting key \"<tuple object>\"\n"
                                         "AttributeError: 'tuple' object has no attribute 'split'"),
    "SET of a long value with a long text to a command": (
        cm.OP(cm.OP.SET, {"dev-cmd": {"v": list(wide(200_000))}}), failed),
    "SET of a long value spread into a command": (cm.OP(cm.OP.SET, {"dev-cmd": [list(wide(200_000))]}), failed),
    "GET whose keys are an array": (
        cm.OP(cm.OP.GET, np.zeros(1_000_000, np.int8)),
        error_naming("at reading request\nTypeError: the keys of a GET are a list or tuple, not numpy.ndarray")),
    "GET whose keys are a long text": (
        cm.OP(cm.OP.GET, "k" * 1_000_000),
        error_naming("at reading request\nTypeError: the keys of a GET are a list or tuple, not str")),
    "GET whose keys are a mapping": (cm.OP(cm.OP.GET, {"branch": 1}), error_naming("at reading request\n")),
    "STOP set to a value without a truth value": (
        cm.OP(cm.OP.SET, {"STOP": np.array([1, 2])}), lambda r: r == "SUCCESS" or is_error(r)),
}


@pytest.mark.parametrize("name", list(CASES))
def test_costly_requests_are_answered_small_and_the_server_goes_on(child, name):
    request, expected = CASES[name]
    raw = pickle.dumps(request, protocol=4)
    before = child.ask(cm.OP(cm.OP.GET, ["peak-"]))
    start = time.monotonic()
    reply_raw = child.ask_raw(raw)
    took = time.monotonic() - start
    reply = pickle.loads(reply_raw)
    assert expected(reply), reply if len(reply_raw) < SMALL else reply_raw[:200]
    assert len(reply_raw) < SMALL and took < 5
    # the server goes on: the same pass that tests STOP answers the next request
    assert child.ask(cm.OP(cm.OP.GET, ["branch", "STOP"])) == ["main", False]
    assert child.ask(cm.OP(cm.OP.SET, {"box-ok": 1, "dev-cmd": 2.5})) == "SUCCESS"
    assert child.ask(cm.OP(cm.OP.GET, ("box-ok", "sent"))) == [1, [len("C 2.5")]]   # nothing else was sent
    grew = child.ask(cm.OP(cm.OP.GET, ["peak-"])) - before
    assert grew <= peak_allowed(len(raw)), name
    assert child.proc.poll() is None
    console = child.output()
    assert len(console) < SMALL, console[:300]
    if name == "GET of a long key that is no text":
        assert '======SERVER ERROR at getting key "<tuple object>"=====\n' in console
    if "STOP" in name:
        assert "STOP of type numpy.ndarray has no truth value (ValueError: " in console
        assert console.rstrip().endswith("set back to False")


def test_an_error_text_that_is_no_text_is_shown_by_its_type():
    """An ERROR reply whose text field swells when shown: the root's error
    names its type and stays small."""
    import Vexil.Base.sweepcore as sc
    replies = [pickle.dumps(cm.ERROR(wide(3000)), protocol=4), pickle.dumps(cm.ERROR("at getting key \"k\""))]
    ctx = zmq.Context()
    rep = ctx.socket(zmq.REP)
    rep.setsockopt(zmq.LINGER, 0)
    port = rep.bind_to_random_port("tcp://127.0.0.1")

    def serve():
        for raw in replies:
            rep.recv()
            rep.send(raw)

    server = threading.Thread(target=serve, daemon=True)
    server.start()
    root = sc.Root("127.0.0.1:%d" % port, TIMEOUT=5000)
    try:
        with pytest.raises(AssertionError) as ei:
            root.qmethod("k")
        assert str(ei.value) == "Error setting values : <tuple object> check server for error "
        with pytest.raises(AssertionError) as ei:      # a text is shown as sent
            root.qmethod("k")
        assert str(ei.value) == "Error setting values : at getting key \"k\" check server for error "
    finally:
        server.join(5)
        root.__socket__.close(0)
        rep.close(0)
        ctx.term()
