# Names for the settings expressions of this folder.
import numpy as np

from Vexil.Base.sweepcore import vlin, vol

GAINS = [1, 2, 5]


def slope(v, i):
    """Differential conductance dI/dV (siemens) at a point: the least-squares
    slope of the meter's short sweep of currents i against its levels v.
    Defined at every bias, zero included."""
    v = np.asarray(v, dtype=float)
    i = np.asarray(i, dtype=float)
    dv = v - v.mean()
    return float((dv * (i - i.mean())).sum() / (dv * dv).sum())
