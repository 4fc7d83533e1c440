#pragma once
// Messages between a root and an instrument server: one pickled object per
// message. Received messages are unpickled through a restricted loader that
// admits plain data (numbers, text, bytes, containers, complex, numpy arrays,
// dtypes and scalars) and the records of Vexil.Utils.common, and refuses any
// other class with pickle.UnpicklingError.
#include <pybind11/pybind11.h>

#include <string_view>

namespace vx::wire {
namespace py = pybind11;

// pickle.dumps(obj) with the host's default protocol.
py::bytes dumps(py::handle obj);

// Unpickle `data` (bytes-like) through the restricted loader.
py::object loads(py::handle data);
py::object loads(std::string_view data);

// What a scan of a pickle's opcodes found: whether it is a complete pickle
// of known opcodes, whether those are plain-data opcodes only, and how deep
// its containers nest.
struct Scan {
  bool parsed = false;
  bool plain = false;
  int depth = 0;
};
Scan scan_pickle(std::string_view data);

// Messages whose values nest deeper than this are refused.
constexpr int kMaxDepth = 1000;

// Whether `data` is a complete pickle of plain-data opcodes only.
bool plain_pickle(std::string_view data);

// Whether the restricted loader admits the global module.name.
bool admitted(std::string_view module, std::string_view name);

}  // namespace vx::wire
