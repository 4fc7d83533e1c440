// INSTR: a device whose settings and readings are entries of its class-level
// tables W and Q. A key splits at its first "-": the head names an attribute
// (a sub-object) that gets the rest; a key without "-" names a table entry.
// A head that starts with "_" is refused (vx::refuse_private_part): the walk
// reaches sub-objects, never the device's own machinery (__dict__, __class__).
#include "instrument.hpp"
#include "support/classes.hpp"
#include "support/keysplit.hpp"

namespace instrument {

namespace {

bool spreads(py::handle v) { return PyList_CheckExact(v.ptr()) || PyTuple_CheckExact(v.ptr()); }

py::object call(py::handle f, py::handle args) {
  PyObject* r = PyObject_Call(f.ptr(), args.ptr(), nullptr);
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

py::object entry_of(py::handle self, const char* table, py::handle key) {
  py::object t = py::reinterpret_borrow<py::object>(self).attr(table);
  PyObject* e = PyObject_GetItem(t.ptr(), key.ptr());
  if (!e) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(e);
}

void instr_setitem(py::object self, py::object k_, py::object v) {
  vx::KeySplit k = vx::split_first_dash(k_);
  if (k.two) {
    vx::refuse_private_part(k.head);
    py::object sub = self.attr(k.head);
    if (PyObject_SetItem(sub.ptr(), k.rest.ptr(), v.ptr()) < 0) throw py::error_already_set();
    return;
  }
  py::object entry = entry_of(self, "W", k.head);
  if (PyCallable_Check(entry.ptr())) {
    py::tuple args;
    if (spreads(v)) {
      py::tuple items = py::reinterpret_steal<py::tuple>(PySequence_Tuple(v.ptr()));
      if (!items) throw py::error_already_set();
      args = py::tuple(items.size() + 1);
      args[0] = self;
      for (std::size_t i = 0; i < items.size(); ++i) args[i + 1] = items[i];
    } else {
      args = py::make_tuple(self, v);
    }
    call(entry, args);
  } else if (PyUnicode_CheckExact(entry.ptr())) {
    self.attr("w")(repargs(entry, v));
  }
}

py::object instr_getitem(py::object self, py::object k_) {
  vx::KeySplit k = vx::split_first_dash(k_);
  if (k.two) {
    vx::refuse_private_part(k.head);
    py::object sub = self.attr(k.head);
    PyObject* r = PyObject_GetItem(sub.ptr(), k.rest.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
  }
  py::object entry = entry_of(self, "Q", k.head);
  if (PyCallable_Check(entry.ptr())) return entry(self, k.head);
  if (PyUnicode_CheckExact(entry.ptr())) return self.attr("q")(entry);
  return py::none();
}

}  // namespace

void close_quietly(py::handle d) {
  try {
    d.attr("close")();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
}

py::object repargs(py::handle trgt_, py::handle args) {
  py::object format = py::reinterpret_borrow<py::object>(trgt_).attr("format");
  if (spreads(args)) {
    PyObject* t = PySequence_Tuple(args.ptr());
    if (!t) throw py::error_already_set();
    return call(format, py::reinterpret_steal<py::tuple>(t));
  }
  return format(args);
}

void register_instr(py::module_& m) {
  vx::refused_key_error();  // made at import, not at the first refusal
  m.def("repargs", [](py::object trgt_, py::object args) { return repargs(trgt_, args); }, py::arg("trgt_"),
        py::arg("args"), "The command template trgt_ filled with args (a list or tuple is spread).");

  py::object cls = vx::new_class(m, "INSTR");
  vx::add_method(cls, "w", [](py::object, py::object) { return py::none(); }, py::arg("s"));
  vx::add_method(cls, "q", [](py::object, py::object) { return py::none(); }, py::arg("b"));
  vx::add_method(cls, "__setitem__", &instr_setitem, py::arg("k_"), py::arg("v"));
  vx::add_method(cls, "__getitem__", &instr_getitem, py::arg("k_"));
  cls.attr("W") = py::dict();
  cls.attr("Q") = py::dict();
  m.attr("INSTR") = cls;
}

}  // namespace instrument
