// Mode switching (points or traces shown) and the choice of channels and
// transforms in the combos.
#include "support/classes.hpp"
#include "support/console.hpp"
#include "window.hpp"

namespace livescope {

namespace {

// Replaces one name of the current pair with the combo's text and keeps the other; the text is not
// checked against the channel list. update_xyfm then reads the new pair's settings (fidxs goes
// through getf and check, so a pair seen for the first time gets the default template) before the
// redraw.
void set_pair_name(py::object self, int which, py::object text) {
  py::object W = self.attr("snp")();
  py::tuple xy = py::tuple(W.attr("curr_xy"));
  if (xy.size() != 2) throw py::value_error("curr_xy must be a pair of names");
  W.attr("curr_xy") = which == 0 ? py::make_tuple(text, xy[1]) : py::make_tuple(xy[0], text);
  self.attr("update_xyfm")();
  self.attr("updatePlot")(true);
}

// Stores the transform name for the current pair only. update_xyfm then looks the name up in
// forms_keys, so a name that is not listed there fails at that point, before the redraw.
void set_transform(py::object self, const char* setter, py::object text) {
  py::object W = self.attr("snp")();
  W.attr(setter)(text);
  self.attr("update_xyfm")();
  self.attr("updatePlot")(true);
}

}  // namespace

void register_modes(py::module_& m) {
  py::object rtp = m.attr("RTP");

  // When neither button is checked, mode keeps its previous value. The combos are refilled and the
  // pair is chosen again in either case.
  vx::add_method(rtp, "RadioClick", [](py::object self) {
    if (field<QRadioButton>(self, "pb")->isChecked()) self.attr("mode") = "P";
    else if (field<QRadioButton>(self, "tb")->isChecked()) self.attr("mode") = "T";
    self.attr("update_comb")();
    self.attr("switch_to_last_option")();
  });

  // click() acts like a mouse click on the button, so the P and T keys take the same path as the
  // mouse.
  vx::add_method(rtp, "point_click", [](py::object self) { field<QRadioButton>(self, "pb")->click(); });
  vx::add_method(rtp, "trace_click", [](py::object self) { field<QRadioButton>(self, "tb")->click(); });

  vx::add_method(rtp, "xcbOnChanged", [](py::object self, py::object text) { set_pair_name(self, 0, text); },
                 py::arg("text"));
  vx::add_method(rtp, "ycbOnChanged", [](py::object self, py::object text) { set_pair_name(self, 1, text); },
                 py::arg("text"));

  vx::add_method(rtp, "fxOnChanged", [](py::object self, py::object text) {
    set_transform(self, "setfx", text);
    vx::print_line("12");
  }, py::arg("text"));
  vx::add_method(rtp, "fyOnChanged", [](py::object self, py::object text) { set_transform(self, "setfy", text); },
                 py::arg("text"));
}

}  // namespace livescope
