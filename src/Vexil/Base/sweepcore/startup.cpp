// Module state, by-name lookups, and the first start-up steps: the modules
// the experiment code uses, the process start method, PAUSE_TIME and
// WRITE_TIME.
#include <unordered_set>

#include "sweepcore.hpp"
#include "support/module_names.hpp"

namespace sweepcore {

State& state() {
  // Lives as long as the process; never destroyed after the interpreter.
  static State* s = new State();
  return *s;
}

py::object global(const char* name) { return vx::name_in(state().globals, name); }

namespace {
std::unordered_set<PyObject*>& identities() {
  static auto* set = new std::unordered_set<PyObject*>();
  return *set;
}
}  // namespace

py::object make_identity() {
  py::cpp_function f([](py::object x) { return x; }, py::name("identity"), py::arg("x"));
  f.inc_ref();  // the defaults live as long as the module
  identities().insert(f.ptr());
  return std::move(f);
}

bool is_identity(py::handle m) { return identities().count(m.ptr()) != 0; }

py::object unwrap(py::handle m, py::handle node) {
  if (is_identity(m)) return py::reinterpret_borrow<py::object>(node);
  if (m.ptr() == state().iev_gv.ptr()) return node.attr("v");
  return py::reinterpret_borrow<py::object>(m)(node);
}

void load_modules(py::module_& m) {
  m.attr("Iterable") = py::module_::import("collections.abc").attr("Iterable");
  m.attr("threading") = py::module_::import("threading");
  m.attr("time") = py::module_::import("time");
  m.attr("os") = py::module_::import("os");
  m.attr("re") = py::module_::import("re");
  m.attr("np") = py::module_::import("numpy");
  m.attr("tqdm") = py::module_::import("tqdm").attr("tqdm");

  py::module_ cm = py::module_::import("Vexil.Utils.common");
  m.attr("cm") = cm;
  cm.attr("rl")(cm);
  py::module_ treetext = py::module_::import("Vexil.Utils.treetext");
  m.attr("treetext") = treetext;
  cm.attr("rl")(treetext);
  py::module_ hdfio = py::module_::import("Vexil.Utils.hdfio");
  m.attr("hdfio") = hdfio;
  cm.attr("rl")(hdfio);

  m.attr("zmq") = py::module_::import("zmq");
  vx::set_spawn_start_method(m);

  m.attr("PAUSE_TIME") = py::int_(1);
  // Seconds after which the point loops write the complete points they hold,
  // however many points the write interval still waits for.
  m.attr("WRITE_TIME") = py::int_(default_write_seconds);
}

}  // namespace sweepcore
