// Module start-up: the modules the server uses and the process start method.
#include "servers.hpp"
#include "support/hosttext.hpp"
#include "support/module_names.hpp"

namespace servers {

py::object global(const char* name) { return vx::module_global(name); }

std::string text(py::handle x) { return vx::text_of(x); }

// Stores each imported module as an attribute of the server module, so later code reaches cm,
// treetext, os, zmq and np by name through global() rather than through these locals.
void load_modules(py::module_& m) {
  vx::bind_module_namespace(m);

  py::module_ cm = py::module_::import("Vexil.Utils.common");
  m.attr("cm") = cm;
  cm.attr("rl")(cm);
  py::module_ treetext = py::module_::import("Vexil.Utils.treetext");
  m.attr("treetext") = treetext;
  // treetext is passed through the same cm.rl call as cm itself, after being stored on the module.
  cm.attr("rl")(treetext);

  m.attr("os") = py::module_::import("os");
  m.attr("zmq") = py::module_::import("zmq");
  m.attr("np") = py::module_::import("numpy");
  vx::set_spawn_start_method(m);
}

}  // namespace servers
