// Feed queue handler of the multi-plot viewer.
#include "feeder.hpp"

PYBIND11_MODULE(feeder, m) {
  m.doc() = "Drains the multi-plot viewer's feed queue into its data boxes and adjustment bar";
  mg::take_conf_names(m);
  feeder::register_handler(m);
}
