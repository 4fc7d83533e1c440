// The feed loop: every tick drains the queue, applies each message to its
// store and then redraws once; the redraw fills the seven curves from the
// shown store, and the controls are brought in line with that store's
// current pair.
#include <pybind11/numpy.h>

#include "support/checks.hpp"
#include "support/classes.hpp"
#include "support/console.hpp"
#include "support/values.hpp"
#include "window.hpp"

namespace livescope {

namespace {

const int kLayers[7] = {6, 5, 4, 3, 2, 1, 0};  // oldest first, newest drawn on top

bool is_text(py::handle x, const char* text) {
  return py::isinstance<py::str>(x) && py::reinterpret_borrow<py::str>(x).equal(py::str(text));
}

// Applies one message to its store; true when the shown picture is now out
// of date. A Clear empties the curves itself and a CN message redraws
// through switch_to_last_option, so after either the picture is current.
bool apply(py::object self, py::object W, bool stale) {
  py::handle cls = py::type::handle_of(W);
  if (cls.is(global("Clear"))) {
    self.attr("clear")();
    self.attr("clear_plot")();
    return false;
  }
  if (cls.is(global("PRoll"))) {
    self.attr("P").attr("roll")();
    return true;
  }
  if (cls.is(global("CN"))) {
    py::object mode = W.attr("mode");
    if (is_text(mode, "P")) self.attr("P").attr("setCN")(W.attr("arg"));
    else if (is_text(mode, "T")) self.attr("T").attr("setCN")(W.attr("arg"));
    self.attr("update_comb")();
    self.attr("switch_to_last_option")();
    return false;
  }
  if (cls.is(global("Points"))) {
    self.attr("P").attr("up")(W.attr("arg"));
    return true;
  }
  if (cls.is(global("Traces"))) {
    self.attr("T").attr("ut")(W.attr("arg"));
    return true;
  }
  return stale;  // anything else changes nothing
}

// One tick: every waiting message is applied first and the curves are drawn
// once at the end, so a backlog of n messages costs one redraw, not n. The
// picture a tick leaves is the one that drawing after every message would
// leave. A message that fails ends the tick as before (the ones behind it
// wait for the next tick), and what was applied before it is still drawn.
void update(py::object self) {
  py::object fifo = self.attr("fifo");
  bool taken = false, stale = false;
  try {
    while (!py::bool_(fifo.attr("empty")())) {
      py::object W = fifo.attr("get")();
      taken = true;
      stale = apply(self, W, stale);
    }
  } catch (py::error_already_set& e) {
    if (stale && e.matches(PyExc_Exception)) {
      // The message's own failure is the one to report; a redraw that fails
      // too cannot say more.
      try {
        self.attr("updatePlot")(true);
      } catch (py::error_already_set&) {
      }
    }
    throw;
  }
  if (taken) self.attr("updatePlot")(stale);
}

// A layer that cannot be drawn (values the transforms refuse: text, None,
// ragged entries) is shown empty and reported once while its failure stays
// the same; its values stay in the store.
void report_layer(py::handle self, int layer, py::error_already_set& e) {
  std::string text = std::string(py::str(e.type().attr("__name__"))) + ": " + std::string(py::str(e.value()));
  py::object faults = py::getattr(self, "_layer_faults", py::none());
  if (faults.is_none()) {
    faults = py::dict();
    py::setattr(self, "_layer_faults", faults);
  }
  py::int_ key(layer);
  if (faults.contains(key) && py::str(faults[key]).cast<std::string>() == text) return;
  faults[key] = text;
  vx::write_err("livescope: layer " + std::to_string(layer) + " drawn empty: " + text + "\n");
}

void forget_layer_fault(py::handle self, int layer) {
  py::object faults = py::getattr(self, "_layer_faults", py::none());
  if (!faults.is_none() && faults.contains(py::int_(layer))) faults.attr("pop")(py::int_(layer));
}

// Whether the current pair itself cannot be drawn (a name that is not a
// channel, a transform name that is not in the table): that failure is the
// same for every layer and goes to the caller, unlike one layer's values.
bool pair_fault(py::handle W) {
  py::tuple xy = py::tuple(W.attr("curr_xy"));
  if (xy.size() != 2) return true;
  if (xy[0].is_none() || xy[1].is_none()) return false;
  py::object cn = W.attr("CN");
  if (!cn.contains(xy[0]) || !cn.contains(xy[1])) return true;
  py::object f = W.attr("getf")();
  py::object table = W.attr("forms");
  return !table.contains(f["fx"]) || !table.contains(f["fy"]);
}

void update_plot(py::object self, py::object f) {
  py::object W = self.attr("snp")();
  if (W.is_none()) {
    PyErr_SetString(PyExc_AssertionError, "Internal Error");
    throw py::error_already_set();
  }
  int redraw = PyObject_IsTrue(f.ptr());
  if (redraw < 0) throw py::error_already_set();
  if (!redraw) return;
  py::object plots = self.attr("plots");
  py::object empty = py::array_t<double>(0);
  for (int i : kLayers) {
    py::object curve = plots[py::int_(i)];
    try {
      py::tuple xy = W.attr("getData")(i);
      py::object DX = xy[0], DY = xy[1];
      py::ssize_t mn = std::min(py::len(DX), py::len(DY));
      py::slice head(0, mn, 1);
      curve.attr("setData")(DX[head], DY[head]);
      forget_layer_fault(self, i);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception) || pair_fault(W)) throw;
      report_layer(self, i, e);
      curve.attr("setData")(empty, empty);
    }
  }
}

}  // namespace

void register_feed(py::module_& m) {
  py::object rtp = m.attr("RTP");
  vx::add_method(rtp, "update", &update);
  vx::add_method(rtp, "updatePlot", &update_plot, py::arg("f"));

  vx::add_method(rtp, "clear_plot", [](py::object self) {
    py::object plots = self.attr("plots");
    py::object empty = py::array_t<double>(0);
    for (int i : kLayers) plots[py::int_(i)].attr("setData")(empty, empty);
  });

  vx::add_method(rtp, "switch_to_last_option", [](py::object self) {
    py::object W = self.attr("snp")();
    py::tuple idx = W.attr("update_curr")();
    if (!idx[0].is_none())
      field<QComboBox>(self, "xcb")->setCurrentIndex(static_cast<int>(vx::int_value(idx[0], "SNAP.update_curr()[0]")));
    if (!idx[1].is_none())
      field<QComboBox>(self, "ycb")->setCurrentIndex(static_cast<int>(vx::int_value(idx[1], "SNAP.update_curr()[1]")));
    self.attr("update_xyfm")();
    self.attr("updatePlot")(true);
  });

  vx::add_method(rtp, "update_xyfm", [](py::object self) {
    py::tuple f = self.attr("snp")().attr("fidxs")();
    field<QComboBox>(self, "fx")->setCurrentIndex(static_cast<int>(vx::int_value(f[0], "SNAP.fidxs()[0]")));
    field<QComboBox>(self, "fy")->setCurrentIndex(static_cast<int>(vx::int_value(f[1], "SNAP.fidxs()[1]")));
    // Each setValue that moves a slider runs its callback before returning.
    field<QSlider>(self, "angX")->setValue(slider_position(f[2]));
    field<QSlider>(self, "angY")->setValue(slider_position(f[3]));
  });
}

}  // namespace livescope
