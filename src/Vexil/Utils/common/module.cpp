// Utility operations shared by every module of the package: path helpers,
// record helpers, module loading, file copies and the wire records.
#include "common.hpp"
#include "support/module_init.hpp"

VX_MODULE(common, m) {
  m.doc() = "Shared helpers and the request/reply records";
  common::register_loading(m);
  common::register_paths(m);
  common::register_records(m);
}
