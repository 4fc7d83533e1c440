#pragma once
// The multi-plot viewer's adjustment bar: the X/Y pair parser, the selector
// widgets, the per-mode selection bundles and the bar itself.
#include <pybind11/pybind11.h>

#include <QString>
#include <string>
#include <vector>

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

// What a user would want to know about an X/Y pair text against the channel
// names `cns`: a "(" never closed, a group without ",", an X that is no
// channel, a Y pattern that cannot be read or matches no channel (each once,
// in text order). Empty for a text that reads whole. The parse itself
// ignores all of these.
std::vector<std::string> pair_text_problems(const py::dict& ns, py::handle inp, py::handle cns);

// Whether `e` was already told as the one line of a pair-text report, so the
// text field's signal need not print it again.
bool told_as_line(py::error_already_set& e);

void register_parser(py::module_& m);
void register_selectors(py::module_& m);
void register_bundle(py::module_& m);
void register_bar(py::module_& m);

}  // namespace tunebar
