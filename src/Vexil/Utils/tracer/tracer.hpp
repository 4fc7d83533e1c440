#pragma once
// The wave monitor: its feed messages, the scene roles it draws with (Rect,
// a view with a pan-zoom camera, line and text visuals) on the plot face,
// and the window object WaveTrace.
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

namespace tracer {
namespace py = pybind11;

// A name of the module namespace, read at the time of use.
py::object global(const char* name);

// A view rectangle: left, bottom, width, height in data units.
struct Rect {
  double left = 0, bottom = 0, width = 1, height = 1;
  double cx() const { return left + width / 2; }
  double cy() const { return bottom + height / 2; }
  bool operator==(const Rect& o) const {
    return left == o.left && bottom == o.bottom && width == o.width && height == o.height;
  }
};
// Rect from a Rect or a sequence of four numbers (TypeError, ValueError).
Rect rect_of(py::handle v);
// A float from a real number (TypeError for anything else, str included).
double real_of(py::handle v, const char* what);

void load_modules(py::module_& m);     // numpy, PyQt5, Hollo.nb_context, spawn
void register_rect(py::module_& m);    // Rect
void register_scene(py::module_& m);   // plot face, View, MonitorCanvas, visuals
void register_messages(py::module_& m);  // colorIndex, CLEARALL, VIEW, LI
void register_view(py::module_& m);    // move, resize
void register_monitor(py::module_& m);  // EmptyClass, ec, WaveTrace

// The view's pieces as Python sees them (module-local classes).
py::object new_line(py::handle pos, py::handle color, py::handle parent);
py::object new_text(py::handle text, py::handle color, double font_size, const std::string& anchor_x,
                    py::handle parent);
// Fast path for the drawing loop: new points for a line of this module
// (false when `line` is some other object).
bool set_line_points(py::handle line, std::vector<double> x, std::vector<double> y);
// Builds the window of a WaveTrace into its attributes (see run()).
void build_window(py::object self);
// Runs an event loop until the window `canvas` closes.
void run_until_closed(py::object canvas);

}  // namespace tracer
