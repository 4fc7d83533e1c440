// Rect: the view rectangle, a value (never changed in place).
#include <cmath>
#include <sstream>

#include "tracer.hpp"

namespace tracer {

// str, bytes and complex are refused before conversion. Everything else goes through
// PyFloat_AsDouble, which takes floats, ints and objects with __float__ or __index__. Any failure
// there, including an int too large for a double, becomes the same TypeError naming `what` and the
// type.
double real_of(py::handle v, const char* what) {
  if (PyUnicode_Check(v.ptr()) || PyBytes_Check(v.ptr()) || PyComplex_Check(v.ptr()))
    throw py::type_error(std::string(what) + " must be a real number, not " + Py_TYPE(v.ptr())->tp_name);
  double d = PyFloat_AsDouble(v.ptr());
  // -1.0 is also a valid value, so PyErr_Occurred is what tells a real -1 from a failure.
  if (d == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    throw py::type_error(std::string(what) + " must be a real number, not " + Py_TYPE(v.ptr())->tp_name);
  }
  return d;
}

// Accepts a Rect, which is copied, or any non-str sequence of exactly four reals. For example, [0,
// -1, 10, 2] gives Rect(0.0, -1.0, 10.0, 2.0). Neither sign nor finiteness is checked here; the
// camera's rect setter does that.
Rect rect_of(py::handle v) {
  if (py::isinstance<Rect>(v)) return v.cast<Rect>();
  if (PyUnicode_Check(v.ptr()) || !PySequence_Check(v.ptr()))
    throw py::type_error(std::string("a rectangle is a Rect or (left, bottom, width, height), not ") +
                         Py_TYPE(v.ptr())->tp_name);
  py::sequence s = py::reinterpret_borrow<py::sequence>(v);
  if (py::len(s) != 4) throw py::value_error("a rectangle is (left, bottom, width, height): four numbers");
  return Rect{real_of(s[0], "left"), real_of(s[1], "bottom"), real_of(s[2], "width"), real_of(s[3], "height")};
}

void register_rect(py::module_& m) {
  py::class_<Rect>(m, "Rect", "A view rectangle: left, bottom, width and height in data units.")
      .def(py::init([](py::args a) {
             // With one argument, it must be a Rect or a sequence of four. With four arguments,
             // the args tuple itself is read as the sequence. Rect(1, 2) is refused.
             if (a.size() == 1) return rect_of(a[0]);
             if (a.size() == 4) return rect_of(a);
             throw py::type_error("Rect(left, bottom, width, height), Rect(sequence of four) or Rect(Rect)");
           }),
           "Rect(left, bottom, width, height), from a sequence of four, or a copy of a Rect.")
      .def_readonly("left", &Rect::left)
      .def_readonly("bottom", &Rect::bottom)
      .def_readonly("width", &Rect::width)
      .def_readonly("height", &Rect::height)
      .def_property_readonly("size", [](const Rect& r) { return py::make_tuple(r.width, r.height); })
      .def_property_readonly("center", [](const Rect& r) { return py::make_tuple(r.cx(), r.cy()); })
      .def("__eq__", [](const Rect& a, py::handle b) -> py::object {
        // Returning NotImplemented lets the host try the other operand, so Rect(0, 0, 1, 1) == (0,
        // 0, 1, 1) ends as False rather than as a tuple comparison.
        if (!py::isinstance<Rect>(b)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
        return py::bool_(a == b.cast<Rect>());
      })
      .def("__repr__",
           [](const Rect& r) {
             // Each field is shown through float's repr, so Rect(0, 0.5, 1, 2) reads back as
             // "Rect(0.0, 0.5, 1.0, 2.0)" and evaluates to an equal Rect.
             auto f = [](double d) { return py::repr(py::float_(d)).cast<std::string>(); };
             return "Rect(" + f(r.left) + ", " + f(r.bottom) + ", " + f(r.width) + ", " + f(r.height) + ")";
           })
      .def(py::pickle([](const Rect& r) { return py::make_tuple(r.left, r.bottom, r.width, r.height); },
                      [](py::tuple t) { return rect_of(t); }));
}

}  // namespace tracer
