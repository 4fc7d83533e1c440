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

// The error the item walk raises for a key part that starts with "_": such
// a part would name the server's own machinery (__dict__, __class__), never
// a device. A KeyError; the request loop answers it with an ERROR reply.
py::handle refused_key_error();

// Start-up, in this order.
void load_modules(py::module_& m);     // cm, treetext, os, zmq, np; spawn start method
void register_tree(py::module_& m);    // Phony, Server (item walk, setitem)
void register_loading(py::module_& m); // Server.load, load_file, load_dir, reload
void register_root(py::module_& m);    // ServerRoot and its request loop

}  // namespace servers
