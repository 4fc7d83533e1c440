"""Settings of the multi-plot viewer: style, colours, history and transforms.

This file is configuration: edit it to change how the viewer looks.
"""
import re

import numpy as np
from PyQt5 import QtCore, QtWidgets
from PyQt5.QtCore import Qt
from PyQt5.QtWidgets import (QComboBox, QLabel, QLineEdit, QMainWindow, QPushButton, QRadioButton,
                             QScrollArea, QWidget)

style = """
QWidget { background-color: #202124; color: #e8eaed; }
QLineEdit, QComboBox { background-color: #303134; border: 1px solid #5f6368; padding: 2px; }
QPushButton { background-color: #3c4043; border: 1px solid #5f6368; padding: 3px 8px; }
QLabel { background-color: transparent; }
"""

# History slot i is drawn in colour i: the newest slot brightest.
conf_colors = [(255, 215, 0), (0, 190, 255), (255, 80, 160), (120, 220, 90), (190, 140, 255),
               (255, 150, 60), (170, 170, 170)]
widths = [2, 1, 1, 1, 1, 1, 1]
SymSize = [6, 4, 4, 4, 4, 4, 4]
COL_UNSEL = (24, 24, 28)
Nroll = 7
ridx = [6, 5, 4, 3, 2, 1, 0]  # oldest first, so the newest is drawn on top


def _mag(v, _):
    return np.abs(np.asarray(v))


def _phase(v, _):
    return np.angle(np.asarray(v))


def _real(v, _):
    return np.real(np.asarray(v)).copy()


def _imag(v, _):
    return np.imag(np.asarray(v)).copy()


forms = {"mag": _mag, "phase": _phase, "real": _real, "imag": _imag}


def n_card(nc):
    return [[] for _ in range(nc)]


def once_str_list(names):
    return [str(n) for n in names]


def check_same(new, old):
    return list(new) == list(old)


def de_space(text):
    return re.sub(r"\s+", "", text)


class Fore:
    RED = "\x1b[31m"
    RESET = "\x1b[39m"
