import socket
import struct
import threading
import time

import pytest


class Simulator:
    """A loopback instrument speaking line-terminated ASCII commands.

    Queries (ending in "?") are answered; with `answer_all` every command is
    answered ("OK" for settings), as raw-socket instruments do. "CURV?" gives
    an IEEE binary block of float32, "BIG?" a 20000-byte reply, "SILENT?"
    nothing, and "BYE" closes the connection.
    """

    def __init__(self, answer_all):
        self.answer_all = answer_all
        self.lines = []
        self.connections = 0
        self.closed = 0
        self.lock = threading.Lock()
        self.srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.srv.bind(("127.0.0.1", 0))
        self.srv.listen()
        self.srv.settimeout(0.2)
        self.port = self.srv.getsockname()[1]
        self.running = True
        self.thread = threading.Thread(target=self.accept_loop, daemon=True)
        self.thread.start()

    @property
    def visa_name(self):
        return "TCPIP::127.0.0.1::%d::SOCKET" % self.port

    def accept_loop(self):
        while self.running:
            try:
                conn, _ = self.srv.accept()
            except OSError:
                continue
            with self.lock:
                self.connections += 1
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def reply(self, line):
        if line == "CURV?":
            payload = struct.pack("<3f", 1.0, 2.5, -3.0)
            size = str(len(payload)).encode()
            return b"#" + str(len(size)).encode() + size + payload + b"\n"
        if line == "BIG?":
            return b"x" * 20000
        if line == "SILENT?":
            return b""
        if line.endswith("?"):
            return ("REPLY " + line + "\n").encode()
        return b"OK\n" if self.answer_all else b""

    def serve(self, conn):
        conn.settimeout(0.2)
        buf = b""
        with conn:
            while self.running:
                try:
                    data = conn.recv(4096)
                except socket.timeout:
                    continue
                except OSError:
                    break
                if not data:
                    break
                buf += data
                while b"\n" in buf:
                    raw, buf = buf.split(b"\n", 1)
                    line = raw.rstrip(b"\r").decode("ascii")
                    with self.lock:
                        self.lines.append(line)
                    if line == "BYE":
                        conn.shutdown(socket.SHUT_RDWR)
                        break
                    out = self.reply(line)
                    if out:
                        conn.sendall(out)
                else:
                    continue
                break
        with self.lock:
            self.closed += 1

    def wait_for(self, cond, timeout=5.0):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            with self.lock:
                if cond(self):
                    return True
            time.sleep(0.01)
        return False

    def stop(self):
        self.running = False
        self.thread.join(2)
        self.srv.close()


@pytest.fixture
def make_sim():
    sims = []

    def make(answer_all):
        sims.append(Simulator(answer_all))
        return sims[-1]

    yield make
    for s in sims:
        s.stop()


@pytest.fixture
def visa_sim(make_sim):
    """An instrument reached as a VISA socket resource: only queries are answered."""
    return make_sim(False)


@pytest.fixture
def sock_sim(make_sim):
    """An instrument on a raw socket: every command is answered."""
    return make_sim(True)
