// Adjustment bar of the multi-plot viewer.
#include "tunebar.hpp"
#include "support/module_init.hpp"

VX_MODULE(tunebar, m) {
  m.doc() = "X/Y pair parser and adjustment bar of the multi-plot viewer";
  mg::take_conf_names(m);
  tunebar::register_parser(m);
}
