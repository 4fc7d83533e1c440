"""Simulated instruments for the demo: a voltage source and a meter that
reads the current through a diode-like load driven by the source."""
import math
import random

from Vexil.Instruments.Instrument import INSTR

# Both devices live in the same server process; the meter reads what the
# source puts out.
_bench = {"level": 0.0, "gain": 1.0}


class Source(INSTR):
    """A source whose output level (volts) is set and read back."""

    def set_level(self, v):
        _bench["level"] = float(v)

    def get_level(self, name):
        return _bench["level"]

    W = {"level": set_level}
    Q = {"level": get_level}


class Meter(INSTR):
    """A current meter with an amplifier gain and a little noise."""

    def __init__(self, noise=0.0001, seed=1):
        self.noise = noise
        self.rng = random.Random(seed)

    def set_gain(self, g):
        _bench["gain"] = float(g)

    def read_current(self, name):
        v = _bench["level"]
        current = 1e-3 * (math.exp(v / 0.3) - 1.0)
        return _bench["gain"] * current + self.rng.gauss(0.0, self.noise)

    W = {"gain": set_gain}
    Q = {"current": read_current}
