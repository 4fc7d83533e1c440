import pickle
import threading

import pytest
import zmq

import Vexil.Base.sweepcore as sc
import Vexil.Utils.common as cm


class FakeServer:
    """A loopback REP socket answering pickled OP requests from a thread.

    `values` serves GET keys; SET entries are stored into it. `replies` may
    hold raw byte replies to send instead, in order.
    """

    def __init__(self):
        self.ctx = zmq.Context()
        self.sock = self.ctx.socket(zmq.REP)
        self.sock.setsockopt(zmq.LINGER, 0)
        self.port = self.sock.bind_to_random_port("tcp://127.0.0.1")
        self.values = {}
        self.requests = []
        self.replies = []
        self.silent = False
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
            req = pickle.loads(self.sock.recv())
            self.requests.append(req)
            if self.silent:
                self.silent = False
                self.sock = self.fresh_socket(poller)
                continue
            if self.replies:
                self.sock.send(self.replies.pop(0))
            elif req.op == cm.OP.SET:
                self.values.update(req.d)
                self.sock.send_pyobj("SUCCESS")
            else:
                vals = [self.values.get(k) for k in req.d]
                self.sock.send_pyobj(vals[0] if len(vals) == 1 else vals)

    def fresh_socket(self, poller):
        # Drop the unanswered request: a new REP socket on the same port.
        poller.unregister(self.sock)
        self.sock.close(0)
        sock = self.ctx.socket(zmq.REP)
        sock.setsockopt(zmq.LINGER, 0)
        sock.bind("tcp://127.0.0.1:%d" % self.port)
        poller.register(sock, zmq.POLLIN)
        return sock

    def close(self):
        self.stop.set()
        self.thread.join(5)
        self.sock.close(0)
        self.ctx.term()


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
