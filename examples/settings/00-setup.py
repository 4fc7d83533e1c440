# Names for the settings expressions of this folder.
from Vexil.Base.sweepcore import vlin, vol

GAINS = [1, 2, 5]
