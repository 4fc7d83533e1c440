# Configuration of the multi-plot viewer. Edit the values below to change how
# the viewer looks and how it treats channel names; the viewer modules
# (feeder, boxstore, grapher, tunebar, gridwin) take every public name of this
# file into their own namespace when they are loaded.

import re

import numpy as np
from PyQt5 import QtCore, QtGui, QtWidgets
from PyQt5.QtCore import Qt
from PyQt5.QtWidgets import (QCheckBox, QComboBox, QDockWidget, QGridLayout, QLabel, QLineEdit,
                             QMainWindow, QPushButton, QRadioButton, QScrollArea, QWidget)

# How a window shows a name: the system's one rule (what UTF-8 cannot encode
# shows as U+FFFD), shared with every other window.
from Vexil.Utils.common import shown_text


class Fore:
    """Console colour codes (ANSI escapes)."""
    BLACK = "\x1b[30m"
    RED = "\x1b[31m"
    GREEN = "\x1b[32m"
    YELLOW = "\x1b[33m"
    BLUE = "\x1b[34m"
    MAGENTA = "\x1b[35m"
    CYAN = "\x1b[36m"
    WHITE = "\x1b[37m"
    RESET = "\x1b[39m"


# Style sheet of the window and of its adjustment bar.
style = """
QWidget { background-color: #202124; color: #e8eaed; }
QLineEdit, QComboBox { background-color: #303134; border: 1px solid #5f6368; padding: 2px; }
QLineEdit { min-width: 240px; }
QPushButton { background-color: #3c4043; border: 1px solid #5f6368; padding: 3px 0px; }
QPushButton:pressed { background-color: #5f6368; }
QLabel, QCheckBox, QRadioButton { background-color: transparent; }
QCheckBox::indicator, QRadioButton::indicator {
    width: 11px; height: 11px; border: 1px solid #9aa0a6; background-color: #303134; }
QRadioButton::indicator { border-radius: 6px; }
QCheckBox::indicator:checked, QRadioButton::indicator:checked { background-color: #8ab4f8; }
"""

# History slots kept per data box (slot 0 is the newest).
Nroll = 7

# Slots drawn, in the order their curves are made: the oldest first, so the
# newest curve lies on top.
ridx = [6, 5, 4, 3, 2, 1, 0]

# Colour of each history slot as (red, green, blue), slot 0 (the newest,
# brightest) first.
conf_colors = [
    (255, 215, 0),
    (0, 190, 255),
    (255, 80, 160),
    (120, 220, 90),
    (190, 140, 255),
    (255, 150, 60),
    (170, 170, 170),
]

# Pen width and symbol size of each history slot.
widths = [2, 1, 1, 1, 1, 1, 1]
SymSize = [6, 4, 4, 4, 4, 4, 4]

# Background of the plots.
COL_UNSEL = (24, 24, 28)


def n_card(nc):
    """A new card: one empty value list per channel."""
    return [[] for _ in range(nc)]


def once_str_list(names):
    """The channel names of a feed as a new list of texts, in their order.

    Names that arrive as bytes (as stored in data files) are decoded once.
    Bytes that are not UTF-8 and text that UTF-8 cannot encode show as U+FFFD.
    """
    out = []
    for n in names:
        if isinstance(n, (bytes, bytearray)):
            n = bytes(n).decode("utf-8", "replace")
        out.append(shown_text(str(n)))
    return out


def check_same(new, old):
    """True when a data box may keep its history under the new names: the
    same names in the same order."""
    return len(new) == len(old) and all(a == b for a, b in zip(new, old))


def de_space(text):
    """The text without its blanks and tabs (line feeds stay)."""
    return text.replace(" ", "").replace("\t", "")


# Display transforms, called as f(values, 0) on a slice of stored values; each
# returns a new array. The second argument is the axis of the values.
def _mag(values, axis=0):
    return np.abs(np.asarray(values))


def _phase(values, axis=0):
    return np.angle(np.asarray(values))


def _real(values, axis=0):
    return np.array(np.real(np.asarray(values)), copy=True)


def _imag(values, axis=0):
    return np.array(np.imag(np.asarray(values)), copy=True)


forms = {"mag": _mag, "phase": _phase, "real": _real, "imag": _imag}
