// move and resize: a panned or zoomed copy of a view rectangle.
#include "tracer.hpp"

namespace tracer {

namespace {

// Reads a two-item sequence as two floats; `what` names the argument in the ValueError, and
// real_of rejects items that are not real numbers.
std::pair<double, double> pair_of(py::handle p, const char* what) {
  py::sequence s = py::reinterpret_borrow<py::sequence>(p);
  if (py::len(s) != 2) throw py::value_error(std::string(what) + " is a pair of numbers");
  return {real_of(s[0], what), real_of(s[1], what)};
}

}  // namespace

void register_view(py::module_& m) {
  m.def(
      "move",
      [](py::handle r_, py::handle disp) {
        Rect r = rect_of(r_);
        auto [dx, dy] = pair_of(disp, "disp");
        // The shift is a fraction of the rectangle's own size: width 4 with dx 0.5 moves left by
        // 2, and the size stays unchanged.
        return Rect{r.left + dx * r.width, r.bottom + dy * r.height, r.width, r.height};
      },
      py::arg("r"), py::arg("disp"), "r moved by disp = (dx, dy) fractions of its width and height.");
  m.def(
      "resize",
      [](py::handle r_, py::handle resz) {
        Rect r = rect_of(r_);
        auto [zx, zy] = pair_of(resz, "resz");
        double w = (1 + zx) * r.width, h = (1 + zy) * r.height;
        // The result keeps the old centre: width 4 at cx 10 with zx 1 gives width 8 and left 6.
        return Rect{r.cx() - w / 2, r.cy() - h / 2, w, h};
      },
      py::arg("r"), py::arg("resz"), "r scaled by (1 + zx, 1 + zy) about its centre.");
}

}  // namespace tracer
