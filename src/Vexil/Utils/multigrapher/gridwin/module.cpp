// The multi-plot viewer's main window.
#include "gridwin.hpp"
#include "support/module_init.hpp"

VX_MODULE(gridwin, m) {
  m.doc() = "The multi-plot viewer's main window MainWindow";
  gridwin::load_names(m);
  gridwin::register_window(m);
  // The grid and tick methods attach to the window class that register_window makes, so they must
  // follow it.
  gridwin::register_grid(m);
  gridwin::register_tick(m);
}
