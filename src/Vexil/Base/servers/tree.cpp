// The server's device tree: Phony placeholder devices and Server nodes that
// walk "-"-separated keys one level at a time.
#include <cstdint>
#include <cstdio>

#include "servers.hpp"
#include "support/classes.hpp"
#include "support/console.hpp"
#include "support/errors.hpp"
#include "support/keysplit.hpp"

namespace servers {

namespace {

std::string identity_hex(py::handle self) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%llX",
                static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(self.ptr())));
  return buf;
}

bool is_main_branch(py::handle self) {
  py::object branch = vx::attr_or_absent(self, py::str("branch"));
  if (!branch) return false;
  int r = PyObject_RichCompareBool(branch.ptr(), py::str("main").ptr(), Py_EQ);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

void set_item(py::handle target, py::handle key, py::handle value) {
  if (PyObject_SetItem(target.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

py::object get_item(py::handle target, py::handle key) {
  PyObject* r = PyObject_GetItem(target.ptr(), key.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

void server_setitem(py::object self, py::object ks_, py::object v) {
  vx::KeySplit k = vx::split_first_dash(ks_);
  vx::refuse_private_part(k.head);
  if (!k.two) {
    py::setattr(self, k.head, v);
    return;
  }
  py::object child = vx::attr_or_absent(self, k.head);
  if (!child) {
    vx::raise(PyExc_Exception,
              "there is no such a sub key as \"" + text(k.head) + "\" with key as \"" + text(ks_) + "\"");
  }
  set_item(child, k.rest, v);
}

py::object server_getitem(py::object self, py::object ks_) {
  vx::KeySplit k = vx::split_first_dash(ks_);
  vx::refuse_private_part(k.head);
  py::object child = vx::attr_or_absent(self, k.head);
  if (!child) return py::none();
  if (!k.two) return child;
  return get_item(child, k.rest);
}

// The task that Server.setitem returns: a coroutine object made in C++. It
// does nothing until awaited; the first step performs the write and finishes.
struct SetItemTask {
  py::object server, key, value;
  bool done = false;

  void finish_with_none() {
    PyErr_SetNone(PyExc_StopIteration);
    throw py::error_already_set();
  }
  void send(py::object) {
    if (done) vx_raise_reused();
    done = true;
    set_item(server, key, value);
    finish_with_none();
  }
  [[noreturn]] static void vx_raise_reused() {
    PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
    throw py::error_already_set();
  }
  void throw_(py::object typ, py::object val, py::object) {
    done = true;
    if (PyExceptionInstance_Check(typ.ptr()))
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(typ.ptr())), typ.ptr());
    else
      PyErr_SetObject(typ.ptr(), val.is_none() ? nullptr : val.ptr());
    throw py::error_already_set();
  }
};

}  // namespace

namespace {

// Server's own __getitem__ and __setitem__ as bound in its namespace (held
// for the life of the process, so no other object can take their place).
PyObject* own_getitem = nullptr;
PyObject* own_setitem = nullptr;

// The method `name` that `self[...]` would call: looked up on the type as
// the host does for an operator (the type's method cache makes it cheap).
bool uses_own(py::handle self, PyObject* name, PyObject* own) {
  return own && _PyType_Lookup(Py_TYPE(self.ptr()), name) == own;
}

// Run a walk called directly from C++ and let only Python errors out, as
// pybind11's dispatcher would have turned them.
template <typename F>
auto as_python_errors(F&& body) -> decltype(body()) {
  try {
    return body();
  } catch (py::error_already_set&) {
    throw;
  } catch (py::builtin_exception& e) {
    e.set_error();
  } catch (std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  throw py::error_already_set();
}

}  // namespace

py::object tree_get(py::handle self, py::handle key) {
  static PyObject* const name = PyUnicode_InternFromString("__getitem__");
  if (!uses_own(self, name, own_getitem)) return get_item(self, key);
  return as_python_errors([&] {
    return server_getitem(py::reinterpret_borrow<py::object>(self), py::reinterpret_borrow<py::object>(key));
  });
}

void tree_set(py::handle self, py::handle key, py::handle value) {
  static PyObject* const name = PyUnicode_InternFromString("__setitem__");
  if (!uses_own(self, name, own_setitem)) return set_item(self, key, value);
  as_python_errors([&] {
    server_setitem(py::reinterpret_borrow<py::object>(self), py::reinterpret_borrow<py::object>(key),
                   py::reinterpret_borrow<py::object>(value));
  });
}

void register_tree(py::module_& m) {
  vx::refused_key_error();  // made at import, not at the first refusal
  // A do-nothing device: reads give None, writes are ignored.
  py::object phony = vx::new_class(m, "Phony");
  phony.attr("__maj_type__") = "Phony";
  vx::add_method(phony, "__getitem__", [](py::object, py::object) { return py::none(); }, py::arg("k"));
  vx::add_method(phony, "__setitem__", [](py::object, py::object, py::object) {}, py::arg("k"), py::arg("v"));
  m.attr("Phony") = phony;

  py::class_<SetItemTask>(m, "_SetItemTask")
      .def("__await__", [](py::object self) { return self; })
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", [](SetItemTask& t) { t.send(py::none()); })
      .def("send", &SetItemTask::send, py::arg("value"))
      .def("throw", &SetItemTask::throw_, py::arg("typ"), py::arg("val") = py::none(), py::arg("tb") = py::none())
      .def("close", [](SetItemTask& t) { t.done = true; });

  py::object server = vx::new_class(m, "Server");
  vx::add_method(
      server, "__init__",
      [](py::object self, py::object branch) {
        if (!PyUnicode_Check(branch.ptr())) {
          PyErr_Format(PyExc_TypeError, "Server() argument 'branch' must be str, not %s",
                       Py_TYPE(branch.ptr())->tp_name);
          throw py::error_already_set();
        }
        self.attr("subs") = py::dict();
        self.attr("branch") = branch;
        if (is_main_branch(self)) vx::print_line(identity_hex(self) + " Server Is Created");
      },
      py::arg("branch") = "main");
  vx::add_method(server, "__del__", [](py::object self) {
    try {
      if (is_main_branch(self)) vx::print_line(identity_hex(self) + " Server Is Destroyed");
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;  // nothing to tell a caller during destruction
    }
  });
  vx::add_method(server, "__setitem__", &server_setitem, py::arg("ks_"), py::arg("v"));
  vx::add_method(server, "__getitem__", &server_getitem, py::arg("ks_"));
  own_setitem = vx::own_attr(server, "__setitem__").release().ptr();
  own_getitem = vx::own_attr(server, "__getitem__").release().ptr();
  vx::add_method(
      server, "setitem",
      [](py::object self, py::object ks_, py::object v) {
        return SetItemTask{self, ks_, v};
      },
      py::arg("ks_"), py::arg("v"));
  m.attr("Server") = server;
}

}  // namespace servers
