// MainWindow: construction (colour table, scroll area, docked bar, timer) and
// init_boxstore, which wires the data boxes, the queue handler and the bar.
#include <QDockWidget>
#include <QGridLayout>
#include <QMainWindow>
#include <QPointer>
#include <QScrollArea>
#include <QTimer>
#include <string>

#include "Vexil/Utils/multigrapher/confnames.hpp"
#include "gridwin.hpp"
#include "support/classes.hpp"
#include "support/console.hpp"
#include "support/module_names.hpp"
#include "support/qt/bridge.hpp"

namespace gridwin {

namespace {

py::object& main_window_class() {
  static py::object* c = new py::object();
  return *c;
}

const char* kColourMessage = "please input 3 int as a tuple to express one color";

// A caller's colour: exactly three integers.
void check_colour(py::handle tc) {
  Py_ssize_t n = PyObject_Length(tc.ptr());
  if (n < 0) PyErr_Clear();
  mg::ensure(n == 3, kColourMessage);
  py::object integral = py::module_::import("numbers").attr("Integral");
  for (int k = 0; k < 3; ++k) mg::ensure(py::isinstance(tc[py::int_(k)], integral), kColourMessage);
}

// clr: the caller's colours for the first slots, conf's for the rest.
py::list colour_table(py::handle given) {
  const Py_ssize_t n = py::len(given);
  py::list clr;
  Py_ssize_t i = 0;
  for (py::handle c : global("conf_colors")) {
    vx::print_line(std::to_string(i) + " " + std::string(py::str(c)));
    if (i < n) {
      py::object tc = given[py::int_(i)];
      check_colour(tc);
      clr.append(tc);
    } else {
      clr.append(c);
    }
    ++i;
  }
  vx::print_line(py::str(clr));
  return clr;
}

void init(py::object self, py::object ncol, py::object min_h, py::object given_colors) {
  main_window_class().attr("__bases__")[py::int_(0)].attr("__init__")(self);
  self.attr("setStyleSheet")(global("style"));
  self.attr("ncol") = ncol;
  self.attr("ncol_flag") = py::bool_(false);
  self.attr("minh") = min_h;
  self.attr("pws") = py::list();
  self.attr("clr") = colour_table(given_colors);

  auto* w = vx::qt::unwrap<QMainWindow>(self);
  w->setMinimumHeight(500);
  w->setMinimumWidth(700);
  vx::qt::route_events(w);  // a failing key handler is printed, the window stays
  vx::qt::watch_signals();  // Ctrl+C ends the application's event loop

  auto* scroll = new QScrollArea();
  auto* widget = new QWidget();
  auto* layout = new QGridLayout(widget);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setWidgetResizable(true);
  scroll->setWidget(widget);
  w->setCentralWidget(scroll);
  self.attr("scroll") = vx::qt::wrap(scroll);
  self.attr("widget") = vx::qt::wrap(widget);
  self.attr("layout") = vx::qt::wrap(layout);

  py::object ab = global("AdjustmentBar")();
  self.attr("ab") = ab;

  auto* dock = new QDockWidget(w);
  dock->setAllowedAreas(Qt::TopDockWidgetArea | Qt::BottomDockWidgetArea);
  w->addDockWidget(Qt::TopDockWidgetArea, dock);
  dock->setFloating(false);
  py::object dock_py = vx::qt::wrap(dock);
  self.attr("dock") = dock_py;
  // Through the binding, so the dock (not Python) owns the bar from here on.
  dock_py.attr("setWidget")(ab);
  dock->setFeatures(QDockWidget::DockWidgetMovable);

  w->setWindowTitle(QStringLiteral("Scroll multi view"));
  w->show();

  // The timer is a child of the window: it ends with it, so no tick ever
  // reaches a window that is gone.
  auto* timer = new QTimer(w);
  QPointer<QMainWindow> target(w);
  QObject::connect(timer, &QTimer::timeout, w, vx::qt::slot([target](auto&&...) {
                     if (!target) return;
                     // Through the instance, so an override of update() wins.
                     vx::qt::wrap(target.data()).attr("update")();
                   }));
  timer->start(250);
  self.attr("timer") = vx::qt::wrap(timer);
}

void init_boxstore(py::object self, py::object fifo) {
  py::object t = global("TraceDataBox")();
  self.attr("t") = t;
  py::object p = global("PointDataBox")();
  self.attr("p") = p;
  py::object q = global("QueueHandler")();
  self.attr("q") = q;
  py::object ab = self.attr("ab");
  q.attr("set_instruments")(self, ab, fifo, p, t);
  ab.attr("set_instruments")(self, p, t);
  ab.attr("pb").attr("setChecked")(true);
}

}  // namespace

py::object global(const char* name) { return vx::module_global(name); }

py::object window_class() { return main_window_class(); }

void load_names(py::module_& m) {
  vx::bind_module_namespace(m);
  mg::take_conf_names(m);
  vx::star_import(m, "Vexil.Utils.multigrapher.boxstore");
  vx::star_import(m, "Vexil.Utils.multigrapher.tunebar");
  vx::star_import(m, "Vexil.Utils.multigrapher.grapher");
  vx::star_import(m, "Vexil.Utils.multigrapher.feeder");
}

void register_window(py::module_& m) {
  py::object cls = vx::qt::widget_class(m, "MainWindow", global("QMainWindow"));
  cls.attr("__doc__") =
      "The multi-plot viewer: a scrolling grid of plots, one per X/Y pair of the docked adjustment bar, "
      "brought up to date every 250 ms.";
  main_window_class() = cls;
  vx::add_method(cls, "__init__", &init, py::arg("_NCol_") = 3, py::arg("_min_h_") = 350,
                 py::arg("given_colors") = py::list());
  vx::add_method(cls, "init_boxstore", &init_boxstore, py::arg("fifo"));
  m.attr("MainWindow") = cls;
}

}  // namespace gridwin
