"""Simulated instruments for the demo: a voltage source and a meter that
reads the current through a diode-like load driven by the source. The meter
also takes a short sweep of its own around the source's level (a trace)."""
import random

import numpy as np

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

    # The trace: SWEEP_STEPS levels within +-SWEEP_SPAN volts of the source's.
    SWEEP_SPAN = 0.03
    SWEEP_STEPS = 13

    @staticmethod
    def diode(v):
        return 1e-3 * (np.exp(np.asarray(v) / 0.3) - 1.0)

    def read_current(self, name):
        return float(_bench["gain"] * self.diode(_bench["level"]) + self.rng.gauss(0.0, self.noise))

    def sweep_levels(self, name):
        return _bench["level"] + np.linspace(-self.SWEEP_SPAN, self.SWEEP_SPAN, self.SWEEP_STEPS)

    def sweep_currents(self, name):
        noise = np.array([self.rng.gauss(0.0, self.noise) for _ in range(self.SWEEP_STEPS)])
        return _bench["gain"] * self.diode(self.sweep_levels(name)) + noise

    W = {"gain": set_gain}
    Q = {"current": read_current, "sweep_v": sweep_levels, "sweep_i": sweep_currents}
