#pragma once
// The multi-plot viewer's main window: a scrolling grid of PW plots under a
// docked adjustment bar, brought up to date by a 250 ms tick.
#include <pybind11/pybind11.h>

namespace gridwin {
namespace py = pybind11;

// A name of the module namespace (conf's settings, the sibling modules'
// classes), read at the time of use.
py::object global(const char* name);

// Start-up, in this order: the names of conf, boxstore, tunebar, grapher and
// feeder; the window class with its construction, colour table and
// init_boxstore; the grid operations; the tick.
void load_names(py::module_& m);
void register_window(py::module_& m);
void register_grid(py::module_& m);
void register_tick(py::module_& m);

// The MainWindow class made by register_window.
py::object window_class();

// Drop every axis link of plot `w`, and every link to it held by the plots
// of `pws` (a plot leaving the grid keeps no link and is no link target).
void drop_links(py::handle pws, py::handle w);

}  // namespace gridwin
