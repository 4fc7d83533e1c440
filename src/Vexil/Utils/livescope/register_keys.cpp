// Keyboard control: the key map RTP.actions, the channel steps, the
// transform cycles, the rotation steps and the rotation sliders' callbacks.
#include <QKeyEvent>

#include "support/classes.hpp"
#include "support/values.hpp"
#include "window.hpp"

namespace livescope {

namespace {

long long wrap_index(long long i, long long n) { return ((i % n) + n) % n; }

// Step one name of the current pair through the channel list, from the
// first entry equal to it; a name that is not listed changes nothing.
void move(py::object self, int axis, long long direction) {
  py::object store = self.attr("snp")();
  py::tuple xy = py::tuple(store.attr("curr_xy"));
  if (xy.size() != 2) throw py::value_error("curr_xy must be a pair of names");
  py::object cn = store.attr("CN");
  py::object name = xy[axis];
  int found = PySequence_Contains(cn.ptr(), name.ptr());
  if (found < 0) throw py::error_already_set();
  if (!found) return;
  // With no channels (names whose length is 0) there is nothing to step to.
  const long long n = static_cast<long long>(py::len(cn));
  if (n <= 0) return;
  long long i = vx::int_value(cn.attr("index")(name), "SNAP.CN.index()");
  long long j = wrap_index(i + direction, n);
  py::object next = cn[py::int_(j)];
  store.attr("curr_xy") = axis == 0 ? py::make_tuple(next, xy[1]) : py::make_tuple(xy[0], next);
  self.attr("switch_to_last_option")();
}

void cycle_transform(py::object self, int axis) {
  py::tuple f = self.attr("snp")().attr("fidxs")();
  int next = static_cast<int>(wrap_index(vx::int_value(f[axis], "SNAP.fidxs() entry") + 1, 5));
  field<QComboBox>(self, axis == 0 ? "fx" : "fy")->setCurrentIndex(next);
  py::object name = global("SNAP").attr("forms_keys")[py::int_(next)];
  self.attr(axis == 0 ? "fxOnChanged" : "fyOnChanged")(name);
}

void step_slider(py::object self, const char* slider, int step) {
  QSlider* s = field<QSlider>(self, slider);
  s->setValue(static_cast<int>(wrap_index(static_cast<long long>(s->value()) + step, 3600)));
}

void angle_changed(py::object self, const char* setter, py::object v) {
  double angle = slider_angle(py::cast<double>(py::float_(v)));
  self.attr("snp")().attr(setter)(angle);
  self.attr("update_xyfm")();
  self.attr("updatePlot")(true);
}

}  // namespace

void register_keys(py::module_& m) {
  py::object rtp = m.attr("RTP");

  vx::add_method(rtp, "move_y", [](py::object self, long long d) { move(self, 1, d); }, py::arg("direction"));
  vx::add_method(rtp, "move_x", [](py::object self, long long d) { move(self, 0, d); }, py::arg("direction"));
  vx::add_method(rtp, "move_y_up", [](py::object self) { self.attr("move_y")(1); });
  vx::add_method(rtp, "move_y_down", [](py::object self) { self.attr("move_y")(-1); });
  vx::add_method(rtp, "move_x_up", [](py::object self) { self.attr("move_x")(1); });
  vx::add_method(rtp, "move_x_down", [](py::object self) { self.attr("move_x")(-1); });
  vx::add_method(rtp, "move_fx", [](py::object self) { cycle_transform(self, 0); });
  vx::add_method(rtp, "move_fy", [](py::object self) { cycle_transform(self, 1); });
  vx::add_method(rtp, "rxminus", [](py::object self) { step_slider(self, "angX", -100); });
  vx::add_method(rtp, "rxplus", [](py::object self) { step_slider(self, "angX", 100); });
  vx::add_method(rtp, "ryminus", [](py::object self) { step_slider(self, "angY", -100); });
  vx::add_method(rtp, "ryplus", [](py::object self) { step_slider(self, "angY", 100); });
  vx::add_method(rtp, "XangOnChanged", [](py::object self, py::object v) { angle_changed(self, "setrx", v); },
                 py::arg("v"));
  vx::add_method(rtp, "YangOnChanged", [](py::object self, py::object v) { angle_changed(self, "setry", v); },
                 py::arg("v"));

  // Key code -> operation, one table for every window.
  const std::pair<int, const char*> keys[] = {
      {Qt::Key_W, "move_y_down"},    {Qt::Key_Up, "move_y_down"},   {Qt::Key_S, "move_y_up"},
      {Qt::Key_Down, "move_y_up"},   {Qt::Key_A, "move_x_down"},    {Qt::Key_Left, "move_x_down"},
      {Qt::Key_D, "move_x_up"},      {Qt::Key_Right, "move_x_up"},  {Qt::Key_P, "point_click"},
      {Qt::Key_T, "trace_click"},    {Qt::Key_R, "move_fx"},        {Qt::Key_V, "move_fy"},
      {Qt::Key_Q, "rxminus"},        {Qt::Key_Z, "ryminus"},        {Qt::Key_E, "rxplus"},
      {Qt::Key_C, "ryplus"}};
  py::dict actions;
  for (auto& [code, name] : keys) actions[py::int_(code)] = rtp.attr(name);
  rtp.attr("actions") = actions;

  // Every key press delivered to the window; modifiers are not consulted and
  // the event is not passed on. A failure is printed, never raised into Qt.
  vx::add_method(rtp, "keyPressEvent", [](py::object self, py::object event) {
    for_qt("keyPressEvent", [&] {
      py::object code = event.attr("key")();
      py::object actions = self.attr("actions");
      if (actions.contains(code)) actions[code](self);
    });
  }, py::arg("event"));
}

}  // namespace livescope
