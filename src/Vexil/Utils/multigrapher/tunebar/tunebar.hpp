#pragma once
// The multi-plot viewer's adjustment bar: the X/Y pair parser, the selector
// widgets, the per-mode selection bundles and the bar itself.
#include <pybind11/pybind11.h>

#include <QString>

#include "Vexil/Utils/multigrapher/confnames.hpp"
#include "support/qt/bridge.hpp"

class QObject;

namespace tunebar {
namespace py = pybind11;

// A function of no arguments that a Qt connection keeps. A bound method is
// held as a weak reference to its object and its function, as the host's Qt
// binding holds slots, so a connection never keeps its receiver alive (a
// receiver that is gone is not called). Anything else is held as it is.
class Callback {
 public:
  explicit Callback(py::object f);
  void operator()() const;

 private:
  vx::qt::Held func_;
  vx::qt::WeakRef self_;  // the bound method's object
  bool bound_ = false;
};

// Connect `signal` of `sender` so that every emission calls `f` with no
// arguments (the signal's arguments are dropped), as a Qt entry point.
template <class Sender, class Signal>
void connect_no_args(Sender* sender, Signal signal, py::object f) {
  Callback cb(std::move(f));
  QObject::connect(sender, signal, sender, [cb](auto&&...) { vx::qt::at_boundary([&] { cb(); }); });
}

// A Python text as a QString (TypeError for anything else), and back.
QString to_qstring(py::handle text, const char* what);
py::str from_qstring(const QString& s);

void register_parser(py::module_& m);
void register_selectors(py::module_& m);
void register_bundle(py::module_& m);
void register_bar(py::module_& m);

}  // namespace tunebar
