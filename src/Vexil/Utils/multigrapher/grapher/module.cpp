// The multi-plot viewer's plot widget.
#include "grapher.hpp"
#include "support/module_init.hpp"

VX_MODULE(grapher, m) {
  m.doc() = "The multi-plot viewer's plot widget PW";
  grapher::load_conf(m);
  grapher::register_pw(m);
}
