// The live plotter: a window that plots point and trace channels from its
// queue with a seven-layer history, per-pair transforms and rotation.
#include "livescope.hpp"
#include "support/module_init.hpp"

VX_MODULE(livescope, m) {
  m.doc() = "Live plotter of point and trace channels";
  livescope::load_modules(m);
  livescope::register_style(m);
  livescope::register_messages(m);
  livescope::register_history(m);
  livescope::register_transforms(m);
  livescope::register_pairs(m);
  livescope::register_window(m);
  livescope::register_feed(m);
  livescope::register_modes(m);
  livescope::register_keys(m);
  livescope::register_plots(m);
}
