#pragma once
// The instrument server module: the device tree (Phony, Server), loading it
// from device descriptions, and the root server with its request loop.
#include <pybind11/pybind11.h>

#include <string>

namespace servers {
namespace py = pybind11;

// The module's namespace; module-level names (cm, treetext, os, zmq, Server,
// Phony) are looked up there at each use, so a script can rebind them.
py::object global(const char* name);

// str(x) as UTF-8, lone surrogates kept (support/hosttext.hpp).
std::string text(py::handle x);

// server[key] and server[key] = value as the host would do them. While the
// server's type still has Server's own item methods (no subclass or script
// replaced them) the walk is called directly, without pybind11's dispatcher.
py::object tree_get(py::handle self, py::handle key);
void tree_set(py::handle self, py::handle key, py::handle value);

// Start-up, in this order.
void load_modules(py::module_& m);     // cm, treetext, os, zmq, np; spawn start method
void register_tree(py::module_& m);    // Phony, Server (item walk, setitem)
void register_loading(py::module_& m); // Server.load, load_file, load_dir, reload
void register_root(py::module_& m);    // ServerRoot and its request loop

}  // namespace servers
