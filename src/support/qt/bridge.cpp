// PyQt5 wrappers to and from C++ objects, window classes over PyQt5 bases,
// and the guard that keeps Python failures out of Qt's event loop.
#include "support/qt/bridge.hpp"

#include <QApplication>
#include <QEvent>
#include <QEventLoop>
#include <QThread>
#include <QTimer>
#include <QWidget>

#include <vector>

#include "support/classes.hpp"

namespace vx::qt {

namespace {
py::module_ import(const char* name) { return py::module_::import(name); }
}  // namespace

py::module_ QtCore() { return import("PyQt5.QtCore"); }
py::module_ QtGui() { return import("PyQt5.QtGui"); }
py::module_ QtWidgets() { return import("PyQt5.QtWidgets"); }
py::module_ sip() { return import("PyQt5.sip"); }

void* unwrap_address(py::handle obj) {
  py::module_ s = sip();
  if (!py::isinstance(obj, s.attr("simplewrapper"))) {
    throw py::type_error("expected a Qt object, got " + std::string(py::str(py::type::of(obj).attr("__name__"))));
  }
  if (s.attr("isdeleted")(obj).cast<bool>()) {
    throw py::value_error("wrapped C/C++ object has been deleted");
  }
  auto addr = s.attr("unwrapinstance")(obj).cast<std::uintptr_t>();
  return reinterpret_cast<void*>(addr);
}

QObject* unwrap_object(py::handle obj) {
  if (!py::isinstance(obj, QtCore().attr("QObject"))) {
    throw py::type_error("expected a QObject, got " + std::string(py::str(py::type::of(obj).attr("__name__"))));
  }
  return static_cast<QObject*>(unwrap_address(obj));
}

py::object wrap(const QObject* obj) {
  if (!obj) return py::none();
  return wrap_as(obj, QtCore().attr("QObject"));
}

py::object wrap_as(const void* ptr, py::handle cls) {
  if (!ptr) return py::none();
  return sip().attr("wrapinstance")(reinterpret_cast<std::uintptr_t>(ptr), cls);
}

py::object widget_class(py::handle module, const char* name, py::handle pyqt_base) {
  return vx::new_class(module, name, py::make_tuple(pyqt_base));
}

void print_exception(py::error_already_set& e) {
  try {
    py::module_ tb = import("traceback");
    py::object err = py::module_::import("sys").attr("stderr");
    // An error raised from C++ has no traceback: a null handle, passed as None.
    auto or_none = [](py::handle h) { return h ? py::reinterpret_borrow<py::object>(h) : py::object(py::none()); };
    tb.attr("print_exception")(or_none(e.type()), or_none(e.value()), or_none(e.trace()), py::arg("file") = err);
    err.attr("flush")();
  } catch (py::error_already_set&) {
    // No way left to report it: hand it to the interpreter's last resort.
    e.restore();
    PyErr_WriteUnraisable(nullptr);
  }
}

bool ends_event_loop(py::error_already_set& e) {
  return e.matches(PyExc_KeyboardInterrupt) || e.matches(PyExc_SystemExit);
}

namespace {

// The KeyboardInterrupt or SystemExit waiting to be raised once the event
// loops have ended (the GIL guards it), and the loops of run_until_closed()
// that are running, innermost last (the GIL guards them too).
struct PendingExit {
  py::object type, value, trace;
};
PendingExit* pending_exit = nullptr;
std::vector<QEventLoop*> our_loops;

// Hands the pending exception to the interpreter: PyErr_Restore steals.
void restore_pending_exit() {
  std::unique_ptr<PendingExit> p(pending_exit);
  pending_exit = nullptr;
  PyErr_Restore(p->type.release().ptr(), p->value.release().ptr(), p->trace.release().ptr());
}

bool inside_event_loop() {
  return QCoreApplication::instance() && QThread::currentThread()->loopLevel() > 0;
}

// A pending call of the interpreter (run in the main thread between two
// steps of Python code): raises the kept exception once no event loop runs
// any more, so that it leaves QApplication.exec_() or processEvents() in the
// script that called it rather than a callback of the ending loop.
int raise_pending_exit(void*) {
  if (!pending_exit) return 0;
  if (inside_event_loop()) {
    Py_AddPendingCall(raise_pending_exit, nullptr);  // not yet: the loop is ending
    return 0;
  }
  restore_pending_exit();
  return -1;
}

}  // namespace

void end_event_loop(py::error_already_set& e) {
  if (!pending_exit) {
    auto or_none = [](py::handle h) { return h ? py::reinterpret_borrow<py::object>(h) : py::object(py::none()); };
    py::object type = or_none(e.type()), value = or_none(e.value());
    py::object trace = e.trace() ? py::reinterpret_borrow<py::object>(e.trace()) : py::object();
    pending_exit = new PendingExit{type, value, trace};
  }
  if (!our_loops.empty()) {
    for (QEventLoop* loop : our_loops) loop->exit(1);  // run_until_closed raises it
    return;
  }
  // QApplication.exec_() (or another loop that is not ours): end them all.
  if (inside_event_loop()) QCoreApplication::exit(1);
  Py_AddPendingCall(raise_pending_exit, nullptr);
}

void watch_signals() {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app || QThread::currentThread() != app->thread()) return;
  static QPointer<QTimer> timer;
  if (timer && timer->parent() == app) return;
  timer = new QTimer(app);
  timer->setInterval(100);
  QObject::connect(timer, &QTimer::timeout, timer, [] {
    at_boundary([] {
      if (PyErr_CheckSignals() < 0) throw py::error_already_set();
    });
  });
  timer->start();
}

Held::Held(py::object o)
    : p_(new py::object(std::move(o)), [](py::object* p) {
        if (Py_IsInitialized()) {
          py::gil_scoped_acquire gil;
          delete p;
        } else {
          p->release();  // the interpreter is gone: leak rather than touch it
          delete p;
        }
      }) {}

namespace {

// Whether an exception of class `type`, handed to sys.excepthook, is one
// that ends the event loop (end_event_loop) rather than being reported.
bool ends_loop(py::handle type) {
  return PyExceptionClass_Check(type.ptr()) && (PyErr_GivenExceptionMatches(type.ptr(), PyExc_KeyboardInterrupt) ||
                                                PyErr_GivenExceptionMatches(type.ptr(), PyExc_SystemExit));
}

// end_event_loop for an exception handed to sys.excepthook.
void end_loop_with(py::object type, py::object value, py::object tb) {
  PyErr_Restore(type.inc_ref().ptr(), value.inc_ref().ptr(), tb.is_none() ? nullptr : tb.inc_ref().ptr());
  py::error_already_set e;
  end_event_loop(e);
}

// The function Python calls when an exception leaves a Qt virtual that PyQt
// dispatched: it prints the traceback to sys.stderr. Made once, never freed.
py::handle printing_excepthook() {
  static PyObject* hook = [] {
    py::cpp_function f([](py::object type, py::object value, py::object tb) {
      if (ends_loop(type)) {
        end_loop_with(type, value, tb);
        return;
      }
      py::object err = import("sys").attr("stderr");
      import("traceback").attr("print_exception")(type, value, tb, py::arg("file") = err);
      err.attr("flush")();
    });
    return f.release().ptr();
  }();
  return hook;
}

// Whether the exception with traceback `tb` has left Python code altogether:
// none of its frames still runs. So it is for an exception that PyQt5 reports
// after it left a slot or virtual that Qt called; Python code that reports an
// exception it caught (an interactive console's showtraceback, an `except`
// clause) still runs the frame of its `try`, which the traceback starts at.
bool left_python_code(py::handle tb) {
  if (tb.is_none()) return false;  // handed over by Python code, not raised here
  std::vector<PyObject*> running;
  for (py::object f = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(PyEval_GetFrame()));
       f && !f.is_none(); f = f.attr("f_back"))
    running.push_back(f.ptr());
  for (py::object t = py::reinterpret_borrow<py::object>(tb); !t.is_none(); t = t.attr("tb_next")) {
    PyObject* frame = py::object(t.attr("tb_frame")).ptr();
    for (PyObject* f : running)
      if (f == frame) return false;
  }
  return true;
}

// The function PyQt5 calls with an exception that left one of its own
// dispatches: a Python slot or virtual such as a figure canvas's paintEvent
// or its idle draw, where Ctrl+C often lands. While sys.excepthook is the
// interpreter's own, PyQt5 ends the process there (qFatal); with another
// hook it calls that hook instead. This hook, put in front of the one in
// place, turns a KeyboardInterrupt (or SystemExit) into the end of the event
// loop, raised from the call that ran it, as at_boundary does; it takes one
// only while an event loop runs or when the exception left a Qt dispatch
// (processEvents() from a script). Anything else, and an exception that
// Python code reports outside any loop (an interactive console), goes to the
// hook it replaced and, where that is the interpreter's own and an event loop
// runs, ends the process as PyQt5 does.
py::object interrupt_hook(py::object previous) {
  return py::cpp_function([previous](py::object type, py::object value, py::object tb) {
    QCoreApplication* app = QCoreApplication::instance();
    bool qt_thread = app && QThread::currentThread() == app->thread();
    bool in_loop = qt_thread && QThread::currentThread()->loopLevel() > 0;
    // Python code below (QApplication.exec_(), processEvents()) takes it once
    // the loop has ended or the dispatch has returned.
    if (ends_loop(type) && (in_loop || (qt_thread && PyEval_GetFrame() && left_python_code(tb)))) {
      end_loop_with(type, value, tb);
      return;
    }
    previous(type, value, tb);
    if (in_loop && previous.is(py::module_::import("sys").attr("__excepthook__"))) {
      py::gil_scoped_release release;
      qFatal("Unhandled Python exception");
    }
  });
}

// True when the class of `self` (or the instance itself) replaces the PyQt5
// handler `name`: the first definition that PyQt's own lookup would find
// does not come from a PyQt5 class.
bool overrides_handler(py::handle self, const char* name) {
  PyObject* dict = PyObject_GenericGetDict(self.ptr(), nullptr);
  if (dict) {
    bool own = PyDict_GetItemString(dict, name) != nullptr;
    Py_DECREF(dict);
    if (own) return true;
  } else {
    PyErr_Clear();
  }
  for (py::handle cls : py::type::of(self).attr("__mro__")) {
    PyObject* d = reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict;
    if (!d || !PyDict_GetItemString(d, name)) continue;
    std::string module = py::str(cls.attr("__module__"));
    return module.rfind("PyQt5.", 0) != 0;
  }
  return false;
}

// Lets Qt deliver a key or mouse button event to a widget whose class
// overrides the handler, exactly as it would without us (the window's own
// event() first, so dock separators drag and Tab moves the focus, then the
// Python handler through PyQt), with one difference: an exception from the
// handler is printed instead of ending the process. PyQt ends the process
// only while sys.excepthook is the interpreter's own, so the delivery runs
// with a printing hook in its place.
class EventRouter : public QObject {
 public:
  explicit EventRouter(QWidget* w) : QObject(w) { w->installEventFilter(this); }

  bool eventFilter(QObject* obj, QEvent* e) override {
    const char* handler = nullptr;
    switch (e->type()) {
      case QEvent::KeyPress: handler = "keyPressEvent"; break;
      case QEvent::KeyRelease: handler = "keyReleaseEvent"; break;
      case QEvent::MouseButtonPress: handler = "mousePressEvent"; break;
      case QEvent::MouseButtonRelease: handler = "mouseReleaseEvent"; break;
      case QEvent::MouseButtonDblClick: handler = "mouseDoubleClickEvent"; break;
      default: return false;
    }
    if (obj != parent() || !Py_IsInitialized()) return false;
    Held saved;
    bool routed = false;
    at_boundary([&] {
      if (!overrides_handler(wrap(obj), handler)) return;
      py::module_ sys = import("sys");
      saved = Held(sys.attr("excepthook"));
      sys.attr("excepthook") = printing_excepthook();
      routed = true;
    });
    if (!routed) return false;
    obj->event(e);
    at_boundary([&] {
      // A handler that installed a hook of its own keeps it.
      py::module_ sys = import("sys");
      if (py::object(sys.attr("excepthook")).is(printing_excepthook())) sys.attr("excepthook") = saved.get();
    });
    return true;  // delivered: Qt must not deliver it a second time
  }
};

}  // namespace

void route_events(QWidget* w) { new EventRouter(w); }

void install_interrupt_hook() {
  static std::vector<PyObject*> ours;  // never freed: sys may hold them to the end
  py::module_ sys = py::module_::import("sys");
  py::object current = sys.attr("excepthook");
  for (PyObject* h : ours)
    if (current.ptr() == h) return;
  py::object hook = interrupt_hook(current);
  ours.push_back(hook.inc_ref().ptr());
  sys.attr("excepthook") = hook;
}

WeakRef::WeakRef(py::handle obj) {
  PyObject* ref = PyWeakref_NewRef(obj.ptr(), nullptr);
  if (!ref) throw py::error_already_set();
  ref_ = Held(py::reinterpret_steal<py::object>(ref));
}

py::object WeakRef::get() const {
  if (!ref_) return py::none();
  return py::reinterpret_borrow<py::object>(PyWeakref_GetObject(ref_.get().ptr()));
}

namespace {

// Ends a local event loop when its window is closed or deleted, or the
// application quits, and stops the window's timer at that moment.
class CloseWatch : public QObject {
 public:
  CloseWatch(QWidget* window, QEventLoop* loop, QTimer* timer) : window_(window), loop_(loop), timer_(timer) {
    window->installEventFilter(this);
    QObject::connect(window, &QObject::destroyed, this, slot([this](auto&&...) { finish(); }));
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, this, slot([this](auto&&...) { finish(); }));
  }

  bool eventFilter(QObject* obj, QEvent* e) override {
    if (obj == window_) {
      if (e->type() == QEvent::Close) {
        // An accepted close hides the window before close() returns.
        closing_ = true;
        QTimer::singleShot(0, this, slot([this] { closing_ = false; }));
      } else if (e->type() == QEvent::Hide && closing_) {
        finish();
      }
    }
    return false;
  }

  void finish() {
    if (timer_) timer_->stop();
    loop_->quit();
  }

 private:
  QPointer<QWidget> window_;
  QEventLoop* loop_;
  QPointer<QTimer> timer_;
  bool closing_ = false;
};

}  // namespace

void run_until_closed(QWidget* window, QTimer* timer) {
  QPointer<QTimer> t(timer);
  watch_signals();
  if (window->isVisible() && !pending_exit) {
    QEventLoop loop;
    CloseWatch watch(window, &loop, timer);
    our_loops.push_back(&loop);
    {
      py::gil_scoped_release release;
      loop.exec();
    }
    our_loops.pop_back();
  }
  if (t) t->stop();
  if (pending_exit) {
    restore_pending_exit();
    throw py::error_already_set();
  }
}

py::object application(bool* created) {
  if (created) *created = false;
  py::object cls = QtWidgets().attr("QApplication");
  py::object app = cls.attr("instance")();
  if (app.is_none()) {
    app = cls(py::list());  // an empty argument list
    if (created) *created = true;
  }
  watch_signals();
  return app;
}

}  // namespace vx::qt
