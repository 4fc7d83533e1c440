import os

# Windows are drawn off screen in tests, with or without a display.
os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")
