"""The demo's plotter device: it turns the live values that the run engine
publishes into the feeds of the two live viewers.

The run engine writes, under the device's name in the instrument server:

    pcn   point-channel names, once per run  -> ("PN", names), CN("P", names)
    tcn   trace-channel names, once per run  -> ("TN", names), CN("T", names)
    trs   one trace per trace channel        -> ("TD", traces), Traces(traces)
    pts   one value per point channel        -> ("PD", values), Points(values)
    roll  the roll token, true at the first
          point of every sweep line          -> ("ROLL", None), PRoll()

The first item of each pair goes to the multi-plot window's queue, the second
to the live plotter's. Both queues are handed over by whoever starts the
server (`attach`); until then the values are dropped.
"""
import numpy as np

from Vexil.Utils.livescope import CN, Points, PRoll, Traces


class Grapher:
    def __init__(self):
        self.grid_fifo = None
        self.scope_fifo = None

    def attach(self, grid_fifo, scope_fifo):
        """Feed the multi-plot window through grid_fifo and the live plotter
        through scope_fifo (either may be None)."""
        self.grid_fifo = grid_fifo
        self.scope_fifo = scope_fifo

    def _send(self, grid_item, scope_msg):
        if self.grid_fifo is not None:
            self.grid_fifo.put(grid_item)
        if self.scope_fifo is not None:
            self.scope_fifo.put(scope_msg)

    def __setitem__(self, key, value):
        if key == "pcn":
            names = [str(n) for n in value]
            self._send(("PN", names), CN("P", names))
        elif key == "tcn":
            names = [str(n) for n in value]
            self._send(("TN", names), CN("T", names))
        elif key == "pts":
            values = list(value)
            self._send(("PD", values), Points(values))
        elif key == "trs":
            traces = [np.asarray(t) for t in value]
            self._send(("TD", traces), Traces(traces))
        elif key == "roll":
            if value:
                self._send(("ROLL", None), PRoll())
        else:
            raise KeyError("the plotter has no setting %r" % (key,))

    def __getitem__(self, key):
        raise KeyError("the plotter has nothing to read (%r)" % (key,))
