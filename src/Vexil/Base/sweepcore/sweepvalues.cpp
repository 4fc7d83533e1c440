// Sweep values: `vol` (a sweep variable over a value source) and `opt` (an
// optimisation placeholder), recognised elsewhere by their type tags, and the
// shorthand constructors over evenly spaced numbers.
#include "support/checks.hpp"
#include "support/classes.hpp"
#include "sweepcore.hpp"

namespace sweepcore {

// Both classes carry __maj_type__ "VLX" and differ in __mnr_type__, the tag that the listing's
// tag_is tests against "vol" or "opt".
void register_sweep_values(py::module_& m) {
  py::object opt = vx::new_class(m, "opt");
  opt.attr("__maj_type__") = "VLX";
  opt.attr("__mnr_type__") = "opt";
  vx::add_method(
      opt, "__init__",
      [](py::object self, py::object idx) {
        // Only an exact int passes: a bool or an int subclass is refused too, with the same
        // TypeError as a builtin argument check.
        if (!PyLong_CheckExact(idx.ptr())) {
          PyErr_Format(PyExc_TypeError, "opt() argument 'idx' must be int, not %.200s", Py_TYPE(idx.ptr())->tp_name);
          throw py::error_already_set();
        }
        self.attr("idx") = idx;
        self.attr("optv") = py::none();
      },
      py::arg("idx"));
  // ret gives the opt object itself, so the listing of "opt" values maps flat names to these
  // placeholders rather than to their idx.
  vx::add_method(opt, "ret", [](py::object self) { return self; });
  m.attr("opt") = opt;

  py::object vol = vx::new_class(m, "vol");
  vol.attr("__maj_type__") = "VLX";
  vol.attr("__mnr_type__") = "vol";
  vx::add_method(
      vol, "__init__",
      [](py::object self, py::object arg_) {
        // A bare assertion, like the host's `assert cond`.
        int iterable = PyObject_IsInstance(arg_.ptr(), global("Iterable").ptr());
        if (iterable < 0) throw py::error_already_set();
        // Only a source that is neither Iterable nor callable is refused, and only while
        // assertions are on; under -O any argument is kept.
        if (!iterable && !PyCallable_Check(arg_.ptr()) && vx::assertions_enabled()) {
          PyErr_SetNone(PyExc_AssertionError);
          throw py::error_already_set();
        }
        self.attr("arg") = arg_;
      },
      py::arg("arg_"));
  vx::add_method(vol, "ret", [](py::object self) { return self.attr("arg"); });
  vx::add_method(
      vol, "__add__",
      [](py::object self, py::object v) {
        // Both sources are copied into one list, so a callable source on either side fails here
        // with TypeError; vol([1, 2]) + vol([3]) gives vol([1, 2, 3]).
        PyObject* joined = PySequence_List(self.attr("arg").ptr());
        if (!joined) throw py::error_already_set();
        py::list out = py::reinterpret_steal<py::list>(joined);
        PyObject* tail = PySequence_List(v.attr("arg").ptr());
        if (!tail) throw py::error_already_set();
        py::list rest = py::reinterpret_steal<py::list>(tail);
        for (py::handle x : rest) out.append(x);
        // vol is read from the module namespace at call time, so a script that rebinds the name
        // gets its own class here.
        return global("vol")(out);
      },
      py::arg("v"));
  m.attr("vol") = vol;

  m.def("vlin", [](py::object a, py::object b, py::object c) {
    return global("vol")(global("np").attr("linspace")(a, b, c));
  }, py::arg("a"), py::arg("b"), py::arg("c"), "A vol over c evenly spaced values from a to b.");
  m.def("vspn", [](py::object a, py::object b, py::object c) {
    // True division: vspn(10, 4, 3) gives linspace(8, 12, 3), the values 8, 10 and 12.
    py::object half = b / py::int_(2);
    return global("vol")(global("np").attr("linspace")(a - half, a + half, c));
  }, py::arg("a"), py::arg("b"), py::arg("c"), "A vol over c evenly spaced values across span b centred on a.");
  m.def("vstp", [](py::object a, py::object b, py::object c) {
    py::object half = b / py::int_(2);
    // vstp(10, 4, 1) gives arange(8, 12, 1), the values 8, 9, 10 and 11; 12 is left out.
    return global("vol")(global("np").attr("arange")(a - half, a + half, c));
  }, py::arg("a"), py::arg("b"), py::arg("c"), "A vol from a - b/2 in steps of c, the end excluded.");
}

}  // namespace sweepcore
