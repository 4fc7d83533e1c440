// The multi-plot viewer's plot widget.
#include "grapher.hpp"

PYBIND11_MODULE(grapher, m) {
  m.doc() = "The multi-plot viewer's plot widget PW";
  grapher::load_conf(m);
  grapher::register_pw(m);
}
