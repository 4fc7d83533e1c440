import os
import pickle
import sys
import threading

import pytest
import zmq

import Vexil.Base.sweepcore as sc
import Vexil.Utils.common as cm

# The tests' shared stand-ins (sweep_stubs) are imported by name.
sys.path.insert(0, os.path.dirname(__file__))


class FakeServer:
    """A loopback ROUTER socket answering pickled OP requests from a thread.

    `values` serves GET keys; SET entries are stored into it. `replies` may
    hold raw byte replies to send instead, in order. With `silent` set, the
    next request gets no reply at all. `hook(request)` may return the reply
    object to send instead of the usual one (None: the usual one). `replied`
    lists (request, reply object) for every reply sent.
    """

    def __init__(self):
        self.ctx = zmq.Context()
        self.sock = self.ctx.socket(zmq.ROUTER)
        self.sock.setsockopt(zmq.LINGER, 0)
        self.port = self.sock.bind_to_random_port("tcp://127.0.0.1")
        self.values = {}
        self.requests = []
        self.payloads = []  # the requests as received
        self.replies = []
        self.silent = False
        self.hook = None
        self.replied = []
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.loop, daemon=True)
        self.thread.start()

    @property
    def addr(self):
        return "127.0.0.1:%d" % self.port

    def loop(self):
        poller = zmq.Poller()
        poller.register(self.sock, zmq.POLLIN)
        while not self.stop.is_set():
            if not poller.poll(50):
                continue
            peer, empty, payload = self.sock.recv_multipart()
            req = pickle.loads(payload)
            self.payloads.append(payload)
            self.requests.append(req)
            if self.silent:
                self.silent = False
                continue
            answer = self.hook(req) if self.hook else None
            if answer is not None:
                pass
            elif self.replies:
                answer = self.replies.pop(0)
            elif req.op == cm.OP.SET:
                self.values.update(req.d)
                answer = "SUCCESS"
            else:
                vals = [self.values.get(k) for k in req.d]
                answer = vals[0] if len(vals) == 1 else vals
            reply = answer if isinstance(answer, bytes) else pickle.dumps(answer)
            # Noted before it goes out: the run may end, and the test read `replied`, as soon as the
            # reply arrives.
            self.replied.append((req, answer))
            self.sock.send_multipart([peer, empty, reply])

    def close(self):
        self.stop.set()
        self.thread.join(5)
        self.sock.close(0)
        self.ctx.term()


@pytest.fixture(autouse=True)
def own_working_folder(tmp_path_factory, monkeypatch):
    """Each test runs in an empty working folder of its own, apart from its tmp_path: points that a run sets
    aside in the working folder (tried after the run folder), and whatever else a test makes there, never land
    in the tree the tests were started from."""
    monkeypatch.chdir(tmp_path_factory.mktemp("work"))


@pytest.fixture
def server():
    s = FakeServer()
    yield s
    s.close()


@pytest.fixture
def root(server):
    r = sc.Root(server.addr, TIMEOUT=3000)
    yield r
    r.__socket__.close(0)


@pytest.fixture
def offline_root():
    """A root whose server never answers (nothing listens at the port)."""
    r = sc.Root("127.0.0.1:9", TIMEOUT=300)
    yield r
    r.__socket__.close(0)
