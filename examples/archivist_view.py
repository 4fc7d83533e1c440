"""Open the demo's run folder in the record browser, plot one channel through
a generated 1-D code line and save a picture of the window.

    .venv/bin/python examples/archivist_view.py [folder] [picture.png]

`folder` defaults to demo-output (what `make demo` writes); the picture to
<folder>/archivist.png. Without a display the window is drawn off screen.
"""
import os
import sys

import lifecycle

lifecycle.offscreen_without_display()

from PyQt5 import QtCore, QtGui, QtWidgets

app = QtWidgets.QApplication.instance() or QtWidgets.QApplication(sys.argv[:1])

from Vexil.DataView import archivist  # noqa: E402


def main():
    folder = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "demo-output")
    png = os.path.abspath(sys.argv[2] if len(sys.argv) > 2 else os.path.join(folder, "archivist.png"))
    os.chdir(folder)  # the browser starts in the working directory
    w = archivist.Archivist()
    w.resize(1100, 800)
    w.show()

    # The newest run folder of the list (runs are shown in italics).
    runs = [i for i in range(1, w.log_list.count())
            if archivist.valuable(os.path.join(folder, w.log_list.item(i).text()))[0]]
    if not runs:
        sys.exit("no run folder in " + folder + " (run `make demo` first)")
    w.log_list.setCurrentRow(runs[0])
    w.log_list_left_double_click()  # loads the run, its stored code, and runs it

    # One line of the 1-D quick-plot tab: a channel against a sweep variable,
    # the other sweep variables held at their first value (measured first, it
    # has data even when the run was interrupted).
    tab = w.dim1plot
    w.tabBar.setCurrentWidget(tab)

    def pick(lst, wanted):
        texts = [lst.item(i).text() for i in range(lst.count())]
        lst.setCurrentRow(texts.index(wanted) if wanted in texts else 0)

    pick(tab.CN_LIST, "current")
    pick(tab.VOL_LIST, "bias")
    for values in tab.VOL_LIST_LIST:
        if values.count():
            values.setCurrentRow(0)
    tab.clear_func()  # only this line: not appended to the code an earlier session stored
    tab.add_func()
    print("generated line:", tab.code.toPlainText().strip())
    tab.run_func()  # stored in the run's file as DIM1_CODE and run in the console

    app.processEvents()
    why = save_picture(w.grab(), png)
    if why:
        sys.exit("could not save the window picture as %s: %s" % (png, why))
    print("window picture:", png)


def save_picture(pixmap, png):
    """Save `pixmap` in the format its name ends with; None when saved, else why not."""
    fmt = os.path.splitext(png)[1][1:].lower()
    known = [bytes(f).decode() for f in QtGui.QImageWriter.supportedImageFormats()]
    if fmt not in known:
        return "no picture format for the name ending %r (use one of: %s)" % ("." + fmt if fmt else "", ", ".join(known))
    data = QtCore.QByteArray()
    buf = QtCore.QBuffer(data)
    buf.open(QtCore.QIODevice.WriteOnly)
    if not pixmap.save(buf, fmt):
        return "the window could not be encoded as %s" % fmt
    try:
        with open(png, "wb") as f:
            f.write(bytes(data))
    except OSError as e:
        return e.strerror or str(e)
    return None


if __name__ == "__main__":
    main()
