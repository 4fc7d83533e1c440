// The plot face's classes for this module: PlotWidget, its ViewBox, Curve.
#include "livescope.hpp"
#include "support/qt/plotface.hpp"

namespace livescope {

void register_plots(py::module_& m) { m.attr("PlotWidget") = vx::plot::register_plot_face(m); }

}  // namespace livescope
