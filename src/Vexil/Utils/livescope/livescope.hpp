#pragma once
// The live plotter: feed messages, display transforms, the layered channel
// store SNAP and the plotter window RTP with its feed loop, modes and keys.
#include <pybind11/pybind11.h>

#include <string>

namespace livescope {
namespace py = pybind11;

// The module's namespace; module-level names (the message classes, SNAP,
// style, np) are looked up there at each use, so a script can rebind them.
py::object global(const char* name);

// Raise AssertionError without a message (as a bare `assert` does).
[[noreturn]] void raise_bare_assertion();

// Start-up, in this order.
void load_modules(py::module_& m);          // QtCore, QtGui, QtWidgets, Qt, np; spawn
void register_style(py::module_& m);        // style
void register_messages(py::module_& m);     // Clear, PRoll, CN, Angle, Points, Traces
void register_history(py::module_& m);      // SNAP: layers, names, up/ut/roll
void register_transforms(py::module_& m);   // SNAP.forms, SNAP.forms_keys
void register_pairs(py::module_& m);        // SNAP: pair settings, getData, update_curr
void register_window(py::module_& m);       // RTP: construction, run, initGui, snp
void register_feed(py::module_& m);         // RTP: update, updatePlot, control refresh
void register_modes(py::module_& m);        // RTP: mode buttons, combo callbacks
void register_keys(py::module_& m);         // RTP: key map, keys, rotation sliders
void register_plots(py::module_& m);        // the plot face's classes

}  // namespace livescope
