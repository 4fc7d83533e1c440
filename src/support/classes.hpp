#pragma once
// Plain heap classes built at module init with type(name, bases, namespace),
// whose methods are C++ functions. Unlike py::class_, a Python subclass of
// such a class need not call the base __init__, and instances keep their
// state as ordinary attributes in __dict__.
#include <pybind11/pybind11.h>
#include <string_view>
#include <utility>

namespace vx {
namespace py = pybind11;

inline py::object new_class(py::handle module, const char* name, py::tuple bases = py::tuple(),
                            py::dict ns = py::dict()) {
  ns["__module__"] = module.attr("__name__");
  ns["__qualname__"] = name;
  py::handle type_type(reinterpret_cast<PyObject*>(&PyType_Type));
  return type_type(name, bases, ns);
}

// pybind11 takes every function named __init__ for the constructor of one of
// its own classes; ours initialise plain instances, so they are ordinary
// functions.
inline void mark_plain_function(py::handle cf) {
  py::handle f = py::detail::get_function(cf);
  void* p = PyCapsule_GetPointer(PyCFunction_GET_SELF(f.ptr()), py::detail::get_function_record_capsule_name());
  if (!p) throw py::error_already_set();
  for (auto* rec = static_cast<py::detail::function_record*>(p); rec; rec = rec->next) rec->is_constructor = false;
}

// An overload sibling only from the class's own namespace: an inherited
// attribute of the same name is overridden, not overloaded.
inline py::object own_attr(py::handle cls, const char* name) {
  PyObject* d = reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict;
  PyObject* v = d ? PyDict_GetItemString(d, name) : nullptr;
  return v ? py::reinterpret_borrow<py::object>(v) : py::none();
}

// Bind a C++ function as a method of `cls` (self is its first argument).
template <typename F, typename... Extra>
void add_method(py::object& cls, const char* name, F&& f, const Extra&... extra) {
  py::cpp_function cf(std::forward<F>(f), py::name(name), py::is_method(cls), py::sibling(own_attr(cls, name)),
                      extra...);
  if (std::string_view(name) == "__init__" || std::string_view(name) == "__setstate__") mark_plain_function(cf);
  cls.attr(name) = cf;
}

// Bind a C++ function as a static method of `cls`.
template <typename F, typename... Extra>
void add_static(py::object& cls, const char* name, F&& f, const Extra&... extra) {
  py::cpp_function cf(std::forward<F>(f), py::name(name), py::scope(cls), py::sibling(own_attr(cls, name)),
                      extra...);
  cls.attr(name) = py::staticmethod(cf);
}

}  // namespace vx
