import json
import pickle
import socket
import sys
import threading
import types

import pytest
import zmq

import Vexil.Utils.treetext as treetext

# --- stand-in document reader -------------------------------------------------
# The servers read description files with treetext.read. Until that module
# provides it, install a minimal reader with the same behaviour (plain JSON in
# document order; failures nested under the reading line, chained). Once the
# real reader exists this block does nothing.
if not hasattr(treetext, "read"):
    def _read(fpath):
        try:
            with open(fpath, encoding="utf-8") as f:
                return json.load(f)
        except Exception as e:
            raise Exception('during reading loading file : "{}"\n'.format(fpath) + str(e)) from e

    treetext.read = _read
# ------------------------------------------------------------------------------

import Vexil.Base.servers as sv  # noqa: E402
import Vexil.Instruments.Instrument as inst  # noqa: E402
import Vexil.Utils.common as cm  # noqa: E402


class Recorder(inst.INSTR):
    """A driver that records what it would send and answers its queries."""

    W = {"volt": "VOLT {:.3f}", "pair": "P {} {}", "fail": lambda self, v: 1 / 0, "off": 0}
    Q = {"volt": "VOLT?", "name": lambda self, k: "rec-" + k, "boom": lambda self, k: {}[k]}

    def __init__(self, tag="r"):
        self.tag = tag
        self.sent = []

    def w(self, s):
        self.sent.append(s)

    def q(self, b):
        return b + "=" + str(len(self.sent))


class Unpicklable(inst.INSTR):
    Q = {"lock": lambda self, k: threading.Lock()}


@pytest.fixture(autouse=True)
def fakedevs(monkeypatch):
    """The module 'fakedevs' that descriptions name for their test drivers."""
    mod = types.ModuleType("fakedevs")
    mod.Recorder = Recorder
    mod.Unpicklable = Unpicklable
    monkeypatch.setitem(sys.modules, "fakedevs", mod)
    return mod


def write_json(path, doc):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps(doc))
    return str(path)


def device(name, tag="r", **init):
    return {"NAME": name, "MODULE": "fakedevs", "CLASS": "Recorder", "CREATE_INIT": [tag], "ACTUAL_INIT": init}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Running:
    """A ServerRoot answering in a thread, and a pyzmq REQ client with time-outs."""

    def __init__(self, root):
        self.root = root
        self.error = None
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()
        self.ctx = zmq.Context()
        self.sock = self.client()

    def _run(self):
        try:
            self.root.main()
        except BaseException as e:  # kept for the test to look at
            self.error = e

    def client(self):
        s = self.ctx.socket(zmq.REQ)
        s.setsockopt(zmq.RCVTIMEO, 3000)
        s.setsockopt(zmq.SNDTIMEO, 3000)
        s.setsockopt(zmq.LINGER, 0)
        s.connect("tcp://%s:%d" % (self.root.interface, self.root.port))
        return s

    def ask(self, request):
        self.sock.send(pickle.dumps(request))
        return pickle.loads(self.sock.recv())

    def get(self, *keys):
        return self.ask(cm.OP(cm.OP.GET, list(keys)))

    def set(self, d):
        return self.ask(cm.OP(cm.OP.SET, d))

    def finish(self):
        if self.thread.is_alive():
            self.root.stop()
            c = self.client()
            try:
                c.send(pickle.dumps(cm.OP(cm.OP.GET, [])))
                c.recv()
            except zmq.ZMQError:
                pass
            c.close(0)
        self.thread.join(5)
        self.sock.close(0)
        self.ctx.term()
        assert not self.thread.is_alive()


@pytest.fixture
def running():
    """Start a ServerRoot (built by the test) on a free loopback port."""
    started = []

    def start(root=None):
        r = Running(root if root is not None else sv.ServerRoot(free_port()))
        started.append(r)
        return r

    yield start
    for r in started:
        r.finish()


@pytest.fixture
def kit():
    """The helpers the tests share: drivers, description builder, file writer."""
    return types.SimpleNamespace(Recorder=Recorder, Unpicklable=Unpicklable, device=device,
                                 write_json=write_json, free_port=free_port)
