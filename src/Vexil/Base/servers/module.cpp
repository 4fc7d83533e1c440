// The instrument server: a tree of device objects filled from device
// descriptions, answering SET and GET requests on a ZeroMQ reply socket.
#include "servers.hpp"
#include "support/module_init.hpp"

VX_MODULE(servers, m) {
  m.doc() = "Instrument servers: the device tree, description loading and the request loop";
  servers::load_modules(m);
  servers::register_tree(m);
  servers::register_loading(m);
  servers::register_root(m);
}
