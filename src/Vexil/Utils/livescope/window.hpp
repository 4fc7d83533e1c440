#pragma once
// Shared by the window's translation units: the widgets behind the window's
// fields, reached through the fields at each use.
#include <QComboBox>
#include <QRadioButton>
#include <QSlider>

#include "livescope.hpp"
#include "support/qt/bridge.hpp"

namespace livescope {

// The Qt object behind the field `name` of the window.
template <class T>
T* field(py::handle self, const char* name) {
  return vx::qt::unwrap<T>(self.attr(name));
}

void report_failure(const char* what);

// Run `body` for Qt (a signal handler, a timer tick, an event handler): a
// failure is printed to sys.stderr after a line naming `what`, and the window
// goes on (KeyboardInterrupt and SystemExit end it instead).
template <class F>
void for_qt(const char* what, F&& body) noexcept {
  vx::qt::at_boundary([&] {
    try {
      body();
    } catch (py::error_already_set& e) {
      if (!vx::qt::ends_event_loop(e)) report_failure(what);
      throw;
    } catch (std::exception&) {
      report_failure(what);
      throw;
    }
  });
}

// Slider position (0..3600, a tenth of a degree a step) of an angle in
// radians: the whole-number part of 3600 * angle / (2 * pi).
int slider_position(py::handle angle);
// The angle in radians of a slider position: 2 * pi * v / 3600.
double slider_angle(double v);

}  // namespace livescope
