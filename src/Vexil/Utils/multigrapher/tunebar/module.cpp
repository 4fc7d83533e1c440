// Adjustment bar of the multi-plot viewer.
#include "support/module_init.hpp"
#include "tunebar.hpp"

VX_MODULE(tunebar, m) {
  m.doc() = "X/Y pair parser and adjustment bar of the multi-plot viewer";
  mg::take_conf_names(m);
  // The registrations below look up names such as re and QComboBox in the module dictionary, so
  // those must already be there.
  tunebar::register_parser(m);
  tunebar::register_selectors(m);
  tunebar::register_bundle(m);
  tunebar::register_bar(m);
}
