// PointDataBox: per point channel, a rolling history of value lists.
#include "boxstore.hpp"

#include <vector>

#include "support/classes.hpp"

namespace boxstore {

namespace {

const char* const kApHead = "-PointDataBox\n-ap\n-Length Must be same\nthe CN : ";

py::object new_card(const py::dict& ns, py::object self) { return mg::now(ns, "n_card")(self.attr("nc")); }

}  // namespace

void register_point_box(py::module_& m) {
  py::dict ns = m.attr("__dict__");
  py::object cls = vx::new_class(m, "PointDataBox");
  cls.attr("__doc__") = "Point channels: a rolling history of cards, slot 0 the newest.";

  add_common_methods(cls, ns, "PointDataBox");

  vx::add_method(cls, "__init_box__", [ns](py::object self) {
    self.attr("box") = new_box(ns, [&] { return new_card(ns, self); });
  });

  vx::add_method(cls, "__roll__", [ns](py::object self) {
    self.attr("box") = pushed_front(new_card(ns, self), self.attr("box"));
  });

  vx::add_method(
      cls, "ap",
      [](py::object self, py::object ps) {
        self.attr("dirty") = true;
        check_length(self, ps, kApHead);
        py::object card = self.attr("box")[py::int_(0)];
        // Value i is ps[i], by position (a mapping is indexed, not walked).
        // All are read before any is appended, so a failing read leaves the
        // channels of the card in step.
        const Py_ssize_t n = py::len(ps);
        std::vector<py::object> values;
        values.reserve(static_cast<std::size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) values.push_back(ps[py::int_(i)]);
        for (Py_ssize_t i = 0; i < n; ++i) card[py::int_(i)].attr("append")(values[static_cast<std::size_t>(i)]);
      },
      py::arg("ps"));

  m.attr("PointDataBox") = cls;
}

}  // namespace boxstore
