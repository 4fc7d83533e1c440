"""Simulated devices for the end-to-end tests (imported by the server process)."""
from Vexil.Instruments.Instrument import INSTR

STATE = {"level": 0.0, "log": []}


class Source(INSTR):
    def set_level(self, v):
        STATE["level"] = float(v)
        STATE["log"].append(float(v))

    W = {"level": set_level}
    Q = {"level": lambda self, k: STATE["level"], "count": lambda self, k: len(STATE["log"])}


class Meter(INSTR):
    def read(self, k):
        return 2.0 * STATE["level"] + 1.0

    W = {}
    Q = {"volt": read}


class QueueSource(INSTR):
    """A current source that stores its levels ahead ("queue") and steps to the next one on a
    trigger ("step", sent with None), beside a constant offset."""

    def __init__(self):
        self.stored, self.level, self.offset = [], 0.0, 0.0

    def queue(self, v):
        self.stored.append(float(v))

    def step(self, v):
        self.level = self.stored.pop(0)

    def set_offset(self, v):
        self.offset = float(v)

    W = {"queue": queue, "step": step, "offset": set_offset}
    Q = {"level": lambda self, k: self.level + self.offset, "stored": lambda self, k: len(self.stored),
         "queued": lambda self, k: list(self.stored)}
