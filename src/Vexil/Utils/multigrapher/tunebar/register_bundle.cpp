// SelectionBundle: the seven widgets of one display mode, placed into the
// bar's grid or taken out of it whole.
#include <QAbstractButton>
#include <QGridLayout>
#include <QWidget>

#include "support/classes.hpp"
#include "tunebar.hpp"

namespace tunebar {

namespace {

struct Cell {
  const char* name;
  int column;
};
// Columns in row 0 of the bar's grid; the bar's own widgets take columns 0, 1, 2, 4, 6, 8 and 9,
// so the two sets interleave without overlap.
const Cell kCells[] = {{"stx", 3}, {"fx", 5}, {"fy", 7}, {"lx", 10}, {"ly", 11}, {"linkx", 12}, {"linky", 13}};

void bundle_init(const py::dict& ns, py::object self) {
  self.attr("stx") = mg::now(ns, "LineEdit")();
  self.attr("fx") = mg::now(ns, "FMTCombo")();
  self.attr("fy") = mg::now(ns, "FMTCombo")();
  for (auto [name, text] : {std::pair{"lx", "logX"}, {"ly", "logY"}, {"linkx", "lnkX"}, {"linky", "lnkY"}})
    self.attr(name) = mg::now(ns, "QCheckBox")(text);
}

// w is called on pair-text edits, u on any format or log change, z on link toggles; the field and
// combos also keep their callable for their setters.
void bundle_connect(py::object self, py::object w, py::object u, py::object z) {
  self.attr("stx").attr("connect")(w);
  self.attr("fx").attr("connect")(u);
  self.attr("fy").attr("connect")(u);
  for (auto [name, f] : {std::pair{"lx", u}, {"ly", u}, {"linkx", z}, {"linky", z}})
    connect_no_args(vx::qt::unwrap<QAbstractButton>(self.attr(name)), &QAbstractButton::toggled, f);
}

void add_to_layout(py::object self, py::object layout) {
  QGridLayout* grid = vx::qt::unwrap<QGridLayout>(layout);
  for (const Cell& c : kCells) {
    QWidget* w = vx::qt::unwrap<QWidget>(self.attr(c.name));
    // Removing first means a widget already in the grid is not listed twice when a2l runs again
    // for the same mode.
    if (grid->indexOf(w) >= 0) grid->removeWidget(w);
    grid->addWidget(w, 0, c.column);
    // A widget that rm4l left without a parent is hidden; addWidget gives it the grid's widget as
    // parent again, and show makes it visible.
    if (w->parentWidget()) w->show();
  }
}

void remove_from_layout(py::object self) {
  // Dropping the parent takes each widget out of the grid and hides it without deleting it, so a2l
  // can place it again later.
  for (const Cell& c : kCells) vx::qt::unwrap<QWidget>(self.attr(c.name))->setParent(nullptr);
}

}  // namespace

void register_bundle(py::module_& m) {
  py::dict ns = m.attr("__dict__");
  py::object cls = vx::new_class(m, "SelectionBundle");
  cls.attr("__doc__") = "The pair text, formats, log and link choices of one display mode.";
  vx::add_method(cls, "__init__", [ns](py::object self) { bundle_init(ns, self); });
  vx::add_method(cls, "connect", &bundle_connect, py::arg("w"), py::arg("u"), py::arg("z"));
  vx::add_method(cls, "a2l", &add_to_layout, py::arg("layout"));
  vx::add_method(cls, "rm4l", &remove_from_layout);
  m.attr("SelectionBundle") = cls;
}

}  // namespace tunebar
