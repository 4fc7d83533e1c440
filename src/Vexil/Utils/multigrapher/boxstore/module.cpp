// Data boxes of the multi-plot viewer.
#include "boxstore.hpp"
#include "support/module_init.hpp"

VX_MODULE(boxstore, m) {
  m.doc() = "Point and trace data boxes of the multi-plot viewer";
  mg::take_conf_names(m);
  boxstore::register_point_box(m);
  boxstore::register_trace_box(m);
}
