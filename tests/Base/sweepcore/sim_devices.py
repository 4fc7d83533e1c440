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
