#pragma once
// The bridge between our C++ Qt widgets and the host's PyQt5 binding.
//
// Window classes are heap types over a PyQt5 class (`type(name, (QWidget,),
// ns)`), with __init__, slots and event handlers as C++ functions. __init__
// calls the PyQt5 base __init__, takes the QWidget* with unwrap<QWidget>(self),
// builds its children in C++ and hands the ones Python may touch back as
// attributes made with wrap(child), so `bar.layout.itemAtPosition(0, 3).widget()
// is bar.ps.stx` holds.
//
// Qt calls into us from its event loop: every such entry point (signal
// lambda, timer, event handler that Qt invokes) runs through at_boundary(),
// which takes the GIL and prints a failure with its traceback to sys.stderr
// instead of letting it escape into Qt (which would end the process).
// KeyboardInterrupt and SystemExit are no failures: they end the event loop,
// and whoever ran the loop raises them, so Ctrl+C and sys.exit() end a viewer
// as they end any Python program.
#include <pybind11/pybind11.h>

#include <QObject>
#include <QPointer>
#include <cstdint>
#include <memory>
#include <utility>

class QWidget;
class QTimer;

namespace vx::qt {
namespace py = pybind11;

// The host's PyQt5 modules (looked up in sys.modules once imported).
py::module_ QtCore();
py::module_ QtGui();
py::module_ QtWidgets();
py::module_ sip();

// The C++ object behind a PyQt5 wrapper. TypeError when `obj` is not a
// wrapper of a QObject; RuntimeError when its C++ object was deleted.
QObject* unwrap_object(py::handle obj);

// unwrap_object + qobject_cast; TypeError when the object is not a T.
template <class T>
T* unwrap(py::handle obj) {
  QObject* o = unwrap_object(obj);
  T* t = qobject_cast<T*>(o);
  if (!t) throw py::type_error(std::string("expected a ") + T::staticMetaObject.className());
  return t;
}

// The address behind a wrapper of a class that is no QObject (QEvent,
// QPointF, QColor ...). The caller knows the wrapper's class.
void* unwrap_address(py::handle obj);
template <class T>
T* unwrap_value(py::handle obj) {
  return static_cast<T*>(unwrap_address(obj));
}

// The PyQt5 wrapper of a QObject: the existing wrapper when there is one
// (so identity holds), else a new one of the most specific PyQt5 class.
// Wrappers made here do not own the object: its Qt parent does.
py::object wrap(const QObject* obj);
// The wrapper of a value of PyQt5 class `cls` at `ptr` (an event handed to a
// Python handler, ...), not owned by Python.
py::object wrap_as(const void* ptr, py::handle cls);

// `type(name, (base,), {})` with __module__ set to the module's name: a
// window class over a PyQt5 class. Add methods with vx::add_method.
py::object widget_class(py::handle module, const char* name, py::handle pyqt_base);

// Print the Python error in `e` with its traceback to sys.stderr.
void print_exception(py::error_already_set& e);

// True for KeyboardInterrupt and SystemExit (and their subclasses): the
// exceptions that end the event loop instead of being printed.
bool ends_event_loop(py::error_already_set& e);

// Keep `e` (a KeyboardInterrupt or SystemExit that reached a Qt entry point)
// and end the running event loops. run_until_closed() raises it when its
// loop has ended; otherwise it is raised in the Python code that runs next
// outside every event loop (after QApplication.exec_() returns, or after a
// processEvents() that Python called). The first one kept wins.
void end_event_loop(py::error_already_set& e);

// Python's signal handlers (Ctrl+C's KeyboardInterrupt) run only when Python
// runs. This makes sure they run while Qt waits, too: a short timer of the
// process's QApplication enters Python a few times a second, and what a
// handler raises ends the event loop as above. Once per application; a no-op
// without one or outside its thread.
void watch_signals();

// A hook put in front of sys.excepthook, once per process (a hook of ours
// already in place stays), for exceptions that leave PyQt5's own dispatches
// (a Python slot or virtual, such as a figure canvas's paintEvent, where
// Ctrl+C often lands): a KeyboardInterrupt or SystemExit ends the event loop
// as above; anything else goes to the hook it replaced and, where that is the
// interpreter's own and an event loop runs, ends the process as PyQt5 does.
void install_interrupt_hook();

// Run `body` as a Qt entry point: the GIL is taken, and any failure is
// printed (with its traceback for Python errors) instead of propagating.
template <class F>
void at_boundary(F&& body) noexcept {
  if (!Py_IsInitialized()) return;
  py::gil_scoped_acquire gil;
  try {
    std::forward<F>(body)();
  } catch (py::error_already_set& e) {
    if (ends_event_loop(e)) end_event_loop(e);
    else print_exception(e);
  } catch (py::builtin_exception& e) {
    e.set_error();
    py::error_already_set err;
    print_exception(err);
  } catch (std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
    py::error_already_set err;
    print_exception(err);
  }
}

// A functor for QObject::connect that runs `f` (with the signal's
// arguments) at the boundary.
template <class F>
auto slot(F f) {
  return [f = std::move(f)](auto&&... args) mutable { at_boundary([&] { f(args...); }); };
}

// A Python reference that may be captured by a lambda that Qt stores: it is
// released with the GIL taken, whichever thread drops the last copy, and
// not at all once the interpreter has finished.
class Held {
 public:
  Held() = default;
  explicit Held(py::object o);
  py::object get() const { return p_ ? *p_ : py::object(); }
  explicit operator bool() const { return p_ && *p_; }

 private:
  std::shared_ptr<py::object> p_;
};

// A reference that does not keep `obj` alive, for connections that must not
// keep their window alive: get() gives the object, or None once it has gone.
class WeakRef {
 public:
  WeakRef() = default;
  explicit WeakRef(py::handle obj);
  py::object get() const;

 private:
  Held ref_;
};

// A local event loop, run with the GIL released, until `window` is closed (a
// close it accepted hides it) or deleted, or the application quits. `timer`
// (may be null) is stopped when the loop ends, so no tick follows. Returns at
// once when the window is not shown. A KeyboardInterrupt or SystemExit that
// reached a Qt entry point ends the loop, and is raised from here.
void run_until_closed(QWidget* window, QTimer* timer);

// The process's QApplication. When there is none, one is made through
// PyQt5 (so the host's binding knows it) and `*created` is set to true; the
// returned object keeps it alive. Signals are watched (watch_signals).
py::object application(bool* created = nullptr);

// Qt's key and mouse button events for `w` whose Python handlers its class
// overrides (keyPressEvent, mousePressEvent, ...) are delivered as Qt and
// PyQt deliver them, the widget's own event() included, except that a
// failing handler is printed and the window goes on, where PyQt would end
// the process; the same handler called from Python still raises. Events
// without an override are left to Qt alone. An event a handler ignores
// travels on to the parent widget as usual.
void route_events(QWidget* w);

// Call `self.<name>(*args)` through the instance, so Python overrides win.
template <class... A>
py::object call_method(py::handle self, const char* name, A&&... args) {
  return self.attr(name)(std::forward<A>(args)...);
}

}  // namespace vx::qt
