// Feed queue handler of the multi-plot viewer.
#include "feeder.hpp"
#include "support/module_init.hpp"

VX_MODULE(feeder, m) {
  m.doc() = "Drains the multi-plot viewer's feed queue into its data boxes and adjustment bar";
  mg::take_conf_names(m);
  feeder::register_handler(m);
}
