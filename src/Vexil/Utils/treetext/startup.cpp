// Module state, the depth guard and the first start-up steps.
#include "treetext.hpp"
#include "support/module_names.hpp"

namespace treetext {

namespace {
PyObject* g_globals = nullptr;

// Deepest nesting handled, whatever the host's recursion limit says. Each
// level costs a few hundred bytes of C++ stack; this stays far below the
// smallest thread stack the host hands out.
constexpr int kMaxDepth = 8000;
thread_local int t_depth = 0;
}  // namespace

PyObject* globals() { return g_globals; }

void set_globals(py::handle dict) {
  g_globals = dict.ptr();
  Py_INCREF(g_globals);  // lives as long as the process
}

py::object global(const char* name) { return vx::name_in(g_globals, name); }

Descent::Descent(const char* where) : guard_(where) {
  if (t_depth >= kMaxDepth) {
    PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
    throw py::error_already_set();
  }
  ++t_depth;
}

Descent::~Descent() { --t_depth; }

void fail(PyObject* type, py::handle msg) {
  PyErr_SetObject(type, msg.ptr());
  throw py::error_already_set();
}

void fail_check(py::handle msg) {
  if (vx::assertions_enabled()) fail(PyExc_AssertionError, msg);
}

void fail_nested(py::error_already_set& inner, py::handle context, PyObject* type) {
  py::object cause = inner.value();
  py::str msg = py::reinterpret_steal<py::str>(PyUnicode_Concat(context.ptr(), py::str(cause).ptr()));
  if (!msg) throw py::error_already_set();
  py::object exc = py::reinterpret_borrow<py::object>(type)(msg);
  PyException_SetCause(exc.ptr(), cause.inc_ref().ptr());  // steals
  PyException_SetContext(exc.ptr(), cause.inc_ref().ptr());
  PyErr_SetObject(type, exc.ptr());
  throw py::error_already_set();
}

void load_modules(py::module_& m) {
  py::module_ cm = py::module_::import("Vexil.Utils.common");
  m.attr("cm") = cm;
  cm.attr("rl")(cm);
  m.attr("json") = py::module_::import("json");
}

}  // namespace treetext
