// The scene roles the monitor draws with, on the plot face: View (a plot
// widget with a pan-zoom camera and a scene), Camera, Line, Text, Axis,
// GridLines, and the top window MonitorCanvas.
#include <pybind11/numpy.h>

#include <QEvent>
#include <QGridLayout>
#include <QLabel>
#include <QTimer>
#include <cmath>

#include "scene.hpp"
#include "support/classes.hpp"
#include "support/qt/bridge.hpp"
#include "support/values.hpp"
#include "tracer.hpp"

namespace tracer {

namespace {

// The object lives on the heap and is never freed, so its destructor cannot run after the
// interpreter has shut down. register_scene fills it before any View is made.
py::object& plot_widget_class() {
  static py::object* c = new py::object();  // lives as long as the process
  return *c;
}

// ---------------------------------------------------------------- axes, grid

struct AxisVisual {
  // Settings are kept even while no canvas is linked. apply pushes them once link_view sets the
  // canvas.
  std::string orientation;  // "left" or "bottom"
  std::string label;
  double fontSize = 12;
  double labelMargin = 0, tickLabelMargin = 0;
  QPointer<Canvas> canvas;

  QCPAxis* axis() const {
    if (!canvas) return nullptr;
    // Anything other than "left" selects the x axis. The Axis constructor admits only "left" and
    // "bottom". A deleted canvas makes the QPointer null, so apply does nothing.
    return orientation == "left" ? canvas->yAxis : canvas->xAxis;
  }
  void apply() {
    QCPAxis* a = axis();
    if (!a) return;
    a->setLabel(QString::fromStdString(label));
    QFont f = a->labelFont();
    f.setPointSizeF(fontSize);
    a->setLabelFont(f);
    // Margins are rounded to whole pixels; lround sends 2.5 to 3.
    a->setLabelPadding(int(std::lround(labelMargin)));
    a->setTickLabelPadding(int(std::lround(tickLabelMargin)));
    canvas->requestReplot();
  }
};

// The setter of one setting of an axis: the value is kept and drawn.
template <class T>
auto axis_setter(T AxisVisual::*setting) {
  // Stores the value first and then redraws, so the getter always returns what was last set.
  return [setting](AxisVisual& a, T v) {
    a.*setting = std::move(v);
    a.apply();
  };
}

struct GridVisual {
  QColor color{Qt::white};
  QPointer<Canvas> canvas;
  // Applies a dotted cosmetic pen (width 0) to the grid and the zero line of both bottom and left
  // axes, then shows or hides them.
  void apply(bool on) {
    if (!canvas) return;
    for (QCPAxis* a : {canvas->xAxis, canvas->yAxis}) {
      a->grid()->setPen(QPen(color, 0, Qt::DotLine));
      a->grid()->setZeroLinePen(QPen(color, 0, Qt::DotLine));
      a->grid()->setVisible(on);
    }
    canvas->requestReplot();
  }
};

// ---------------------------------------------------------------- helpers

Canvas* parent_canvas(py::handle parent) {
  // None means the visual is detached. Any object other than a Scene is refused.
  if (parent.is_none()) return nullptr;
  if (!py::isinstance<SceneRef>(parent)) throw py::type_error("a visual's parent is a view's scene or None");
  return parent.cast<SceneRef&>().get();
}

// Each read wraps a new SceneRef. Scene.__eq__ compares canvases, so two reads of the same parent
// compare equal.
py::object parent_object(Canvas* c) { return c ? py::cast(SceneRef{QPointer<Canvas>(c)}) : py::none(); }

// N x 2 float64 points as two columns.
void columns_of(py::handle pos, std::vector<double>& x, std::vector<double>& y) {
  // None gives an empty line. Anything else must convert to an N x 2 float64 array, and each
  // column is copied out.
  x.clear();
  y.clear();
  if (pos.is_none()) return;
  py::array a = py::module_::import("numpy").attr("asarray")(pos, "float64");
  if (a.ndim() != 2 || a.shape(1) != 2) throw py::value_error("a line's pos is an N x 2 array of points");
  auto v = a.unchecked<double, 2>();
  const auto n = static_cast<std::size_t>(v.shape(0));
  x.resize(n);
  y.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    x[i] = v(i, 0);
    y[i] = v(i, 1);
  }
}

py::array_t<double> points_of(const LineVisual& l) {
  const auto n = static_cast<py::ssize_t>(l.x().size());
  py::array_t<double> a({n, py::ssize_t(2)});
  auto m = a.mutable_unchecked<2>();
  for (py::ssize_t i = 0; i < n; ++i) {
    m(i, 0) = l.x()[i];
    m(i, 1) = l.y()[i];
  }
  return a;
}

std::string anchor_of(const std::string& a) {
  // Checked before storing, so a bad anchor leaves the text as it was.
  if (a != "left" && a != "center" && a != "right") throw py::value_error("anchor_x is 'left', 'center' or 'right'");
  return a;
}

// ---------------------------------------------------------------- View

void view_init(py::object self, py::object border_color, py::object parent) {
  // After the base widget's __init__, automatic ranging is turned off and both axes start at 0 to
  // 1. That starting range is the opening rectangle that run keeps in _first_fit.
  plot_widget_class().attr("__init__")(self, parent);
  Canvas* c = vx::plot::canvas_of(self);
  c->enableAutoRange(-1, false);
  // The view shows what the camera rect says and never follows the data.
  c->removeAutoButton();
  c->setBackgroundColor(Qt::black);
  QColor border = color_of(border_color);
  QColor fg(Qt::white);
  for (QCPAxis* a : {c->xAxis, c->yAxis}) {
    a->setTickLabelColor(fg);
    a->setLabelColor(fg);
    a->setBasePen(QPen(border));
    a->setTickPen(QPen(fg));
    a->setSubTickPen(QPen(fg));
    a->grid()->setVisible(false);
  }
  // The border: top and right axes without ticks, in the border colour.
  for (QCPAxis* a : {c->xAxis2, c->yAxis2}) {
    a->setVisible(true);
    a->setTicks(false);
    a->setTickLabels(false);
    a->setBasePen(QPen(border));
  }
  // The top and right axes copy every range change of the bottom and left axes, so the border
  // frame stays aligned with the data area.
  QObject::connect(c->xAxis, QOverload<const QCPRange&>::of(&QCPAxis::rangeChanged), c->xAxis2,
                   QOverload<const QCPRange&>::of(&QCPAxis::setRange));
  QObject::connect(c->yAxis, QOverload<const QCPRange&>::of(&QCPAxis::rangeChanged), c->yAxis2,
                   QOverload<const QCPRange&>::of(&QCPAxis::setRange));
  c->setViewRange(0, 0, 1, 0);
  c->setViewRange(1, 0, 1, 0);
  self.attr("border_color") = border_color;
  // camera and scene hold only QPointers to the canvas. Once the canvas is gone, camera.rect
  // raises instead of touching freed memory.
  self.attr("camera") = py::cast(CameraRef{QPointer<Canvas>(c)});
  self.attr("scene") = py::cast(SceneRef{QPointer<Canvas>(c)});
}

// ---------------------------------------------------------------- MonitorCanvas

void canvas_init(py::object self, py::object parent) {
  // The QWidget base is initialised with or without a parent. StrongFocus lets the window receive
  // key presses, which keyPressEvent passes to key_handlers.
  py::object base = vx::qt::QtWidgets().attr("QWidget");
  if (parent.is_none()) base.attr("__init__")(self);
  else base.attr("__init__")(self, parent);
  QWidget* w = vx::qt::unwrap<QWidget>(self);
  QPalette pal = w->palette();
  pal.setColor(QPalette::Window, Qt::black);
  pal.setColor(QPalette::WindowText, Qt::white);
  w->setPalette(pal);
  w->setAutoFillBackground(true);
  w->setFocusPolicy(Qt::StrongFocus);
  w->resize(800, 600);
  self.attr("key_handlers") = py::list();
}

// Qt calls this for every key press on the window: every handler gets the
// event; a failure is printed and the window goes on.
void canvas_key_press(py::object self, py::object ev) {
  vx::qt::at_boundary([&] {
    // A copy: a handler may add or remove handlers while the press is handed out.
    auto handlers = py::reinterpret_steal<py::list>(PySequence_List(self.attr("key_handlers").ptr()));
    // PySequence_List returns null on failure, and that failure is raised here.
    if (!handlers) throw py::error_already_set();
    // Each handler runs inside its own boundary, so one handler's failure does not stop the rest
    // from getting the press.
    for (py::handle h : handlers) vx::qt::at_boundary([&] { h(ev); });
  });
}

}  // namespace

// Looked up by the module's names `Line` and `Text` at call time, so a class rebound under those
// names is the one that is built.
py::object new_line(py::handle pos, py::handle color, py::handle parent) {
  return global("Line")(pos, color, parent);
}

py::object new_text(py::handle text, py::handle color, double font_size, const std::string& anchor_x,
                    py::handle parent) {
  return global("Text")(py::arg("text") = text, py::arg("color") = color, py::arg("font_size") = font_size,
                        py::arg("anchor_x") = anchor_x, py::arg("parent") = parent);
}

bool set_line_points(py::handle line, std::vector<double> x, std::vector<double> y) {
  // Returns false for any object that is not this module's Line, leaving the caller to use
  // set_data.
  if (!py::isinstance<LineVisual>(line)) return false;
  line.cast<LineVisual&>().setPoints(std::move(x), std::move(y));
  return true;
}

void register_scene(py::module_& m) {
  plot_widget_class() = vx::plot::register_plot_face(m);

  py::class_<SceneRef>(m, "Scene", "The scene of a view: the parent of the visuals drawn in it.")
      .def("__eq__", [](const SceneRef& a, py::handle b) {
        return py::isinstance<SceneRef>(b) && a.canvas == b.cast<const SceneRef&>().canvas;
      });

  py::class_<CameraRef>(m, "Camera", "The pan-zoom camera of a view.")
      .def_property(
          "rect",
          [](const CameraRef& c) {
            if (!c.canvas) throw py::value_error("the view of this camera has been deleted");
            // The Rect is built from each axis's lower end and size, so width is upper minus lower
            // of the x range.
            QCPRange x = c.canvas->viewRange(0), y = c.canvas->viewRange(1);
            return Rect{x.lower, y.lower, x.size(), y.size()};
          },
          [](const CameraRef& c, py::handle v) {
            Rect r = rect_of(v);
            // Both the values and their sums must be finite; left 1e308 with width 1e308 overflows
            // and is refused. All checks run before the canvas is touched, so a refused rectangle
            // leaves the view unchanged.
            if (!std::isfinite(r.left) || !std::isfinite(r.bottom) || !std::isfinite(r.width) ||
                !std::isfinite(r.height) || !std::isfinite(r.left + r.width) || !std::isfinite(r.bottom + r.height))
              throw py::value_error("a view rectangle must be finite");
            if (!(r.width > 0 && r.height > 0)) throw py::value_error("a view rectangle must have a size above 0");
            if (!c.canvas) throw py::value_error("the view of this camera has been deleted");
            c.canvas->setViewRange(0, r.left, r.left + r.width, 0);
            c.canvas->setViewRange(1, r.bottom, r.bottom + r.height, 0);
          },
          "The visible data range as a Rect; set whole.");

  py::class_<LineVisual>(m, "Line", "A line visual: points (N x 2) drawn in one colour.")
      .def(py::init([](py::handle pos, py::handle color, py::handle parent) {
             // The colour is converted first and then the points. The line is attached only when a
             // Scene was given.
             auto l = std::make_unique<LineVisual>(color_of(color));
             std::vector<double> x, y;
             columns_of(pos, x, y);
             l->setPoints(std::move(x), std::move(y));
             if (Canvas* c = parent_canvas(parent)) l->attach(c);
             return l;
           }),
           py::arg("pos") = py::none(), py::arg("color") = "white", py::arg("parent") = py::none())
      .def_property(
          "pos", [](const LineVisual& l) { return points_of(l); },
          [](LineVisual& l, py::handle pos) {
            std::vector<double> x, y;
            columns_of(pos, x, y);
            l.setPoints(std::move(x), std::move(y));
          })
      .def(
          "set_data",
          [](LineVisual& l, py::handle pos, py::handle color) {
            // A None argument leaves that part as it was; set_data() with no arguments changes
            // nothing.
            if (!color.is_none()) l.setColor(color_of(color));
            if (!pos.is_none()) {
              std::vector<double> x, y;
              columns_of(pos, x, y);
              l.setPoints(std::move(x), std::move(y));
            }
          },
          py::arg("pos") = py::none(), py::arg("color") = py::none(), "New points (and colour); the rest stays.")
      .def_property(
          "color", [](const LineVisual& l) { return color_name(l.color()); },
          [](LineVisual& l, py::handle c) { l.setColor(color_of(c)); })
      .def_property(
          "parent", [](const LineVisual& l) { return parent_object(l.canvas()); },
          [](LineVisual& l, py::handle p) {
            // Setting None detaches the line from its canvas; setting a Scene attaches it there.
            Canvas* c = parent_canvas(p);
            if (c) l.attach(c);
            else l.detach();
          })
      .def(
          "bounds",
          [](const LineVisual& l, int axis) -> py::object {
            // axis 0 is horizontal and 1 is vertical. Any other value is refused before bounds are
            // read.
            if (axis != 0 && axis != 1) throw py::value_error("axis is 0 (horizontal) or 1 (vertical)");
            double lo, hi;
            if (!l.bounds(axis, lo, hi)) return py::none();
            return py::make_tuple(lo, hi);
          },
          py::arg("axis"), "(lowest, highest) finite coordinate on an axis, None when there is none.");

  py::class_<TextVisual>(m, "Text", "A text visual placed in data coordinates.")
      .def(py::init([](py::handle text, py::handle pos, py::handle color, py::handle font_size, std::string anchor_x,
                       py::handle parent) {
             auto t = std::make_unique<TextVisual>();
             // Every field is converted before the TextVisual is attached, so a bad argument
             // leaves nothing in the scene.
             t->text = vx::shown_text(text, "Text: text");
             py::sequence p = py::reinterpret_borrow<py::sequence>(pos);
             if (py::len(p) != 2) throw py::value_error("a text's pos is (x, y)");
             t->px = real_of(p[0], "x");
             t->py = real_of(p[1], "y");
             t->color = color_of(color);
             t->fontSize = real_of(font_size, "font_size");
             t->anchorX = anchor_of(anchor_x);
             if (Canvas* c = parent_canvas(parent)) t->attach(c);
             return t;
           }),
           py::arg("text") = "", py::arg("pos") = py::make_tuple(0.0, 0.0), py::arg("color") = "white",
           py::arg("font_size") = 12, py::arg("anchor_x") = "center", py::arg("parent") = py::none())
      .def_property(
          "text", [](const TextVisual& t) { return t.text; },
          [](TextVisual& t, py::handle s) {
            t.text = vx::shown_text(s, "Text.text");
            // Each Text setter stores its value and then calls apply, so a change shows without a
            // separate update.
            t.apply();
          })
      .def_property(
          "pos", [](const TextVisual& t) { return py::make_tuple(t.px, t.py); },
          [](TextVisual& t, py::handle pos) {
            py::sequence p = py::reinterpret_borrow<py::sequence>(pos);
            if (py::len(p) != 2) throw py::value_error("a text's pos is (x, y)");
            // Both coordinates are converted before either is stored, so a bad y leaves the old
            // position in place.
            double x = real_of(p[0], "x"), y = real_of(p[1], "y");
            t.px = x;
            t.py = y;
            t.apply();
          })
      .def_property(
          "color", [](const TextVisual& t) { return color_name(t.color); },
          [](TextVisual& t, py::handle c) {
            t.color = color_of(c);
            t.apply();
          })
      .def_property(
          "font_size", [](const TextVisual& t) { return t.fontSize; },
          [](TextVisual& t, py::handle v) {
            t.fontSize = real_of(v, "font_size");
            t.apply();
          })
      .def_property(
          "anchor_x", [](const TextVisual& t) { return t.anchorX; },
          [](TextVisual& t, const std::string& a) {
            t.anchorX = anchor_of(a);
            t.apply();
          })
      .def_property(
          "parent", [](const TextVisual& t) { return parent_object(t.canvas()); },
          [](TextVisual& t, py::handle p) {
            Canvas* c = parent_canvas(p);
            if (c) t.attach(c);
            else t.detach();
          });

  py::class_<GridVisual>(m, "GridLines", "Grid lines of a view, in one colour.")
      .def(py::init([](py::handle color, py::handle parent) {
             GridVisual g;
             g.color = color_of(color);
             // Without a parent only the colour is kept; the grid appears once a Scene is assigned
             // to parent.
             if (Canvas* c = parent_canvas(parent)) {
               g.canvas = c;
               g.apply(true);
             }
             return g;
           }),
           py::arg("color") = py::make_tuple(1, 1, 1, 1), py::arg("parent") = py::none())
      .def_property(
          "color", [](const GridVisual& g) { return color_name(g.color); },
          [](GridVisual& g, py::handle c) {
            g.color = color_of(c);
            g.apply(true);
          })
      .def_property(
          "parent", [](const GridVisual& g) { return parent_object(g.canvas.data()); },
          [](GridVisual& g, py::handle p) {
            Canvas* c = parent_canvas(p);
            // The grid is hidden before the canvas pointer is dropped, because apply can reach the
            // axes only through the canvas.
            if (!c) {
              g.apply(false);
              g.canvas = nullptr;
            } else {
              g.canvas = c;
              g.apply(true);
            }
          });

  py::class_<AxisVisual>(m, "Axis", "An axis of a view: its side, label and margins; it follows the view.")
      .def(py::init([](std::string orientation, std::string axis_label, double axis_font_size,
                       double axis_label_margin, double tick_label_margin) {
             if (orientation != "left" && orientation != "bottom")
               throw py::value_error("an axis orientation is 'left' or 'bottom'");
             // The canvas starts empty, so nothing is drawn and view_linked is false until
             // link_view.
             return AxisVisual{orientation, axis_label, axis_font_size, axis_label_margin, tick_label_margin, {}};
           }),
           py::arg("orientation") = "left", py::arg("axis_label") = "", py::arg("axis_font_size") = 12,
           py::arg("axis_label_margin") = 0, py::arg("tick_label_margin") = 2)
      .def_readonly("orientation", &AxisVisual::orientation)
      .def_property("axis_label", [](const AxisVisual& a) { return a.label; }, axis_setter(&AxisVisual::label))
      .def_property("axis_font_size", [](const AxisVisual& a) { return a.fontSize; },
                    axis_setter(&AxisVisual::fontSize))
      .def_property("axis_label_margin", [](const AxisVisual& a) { return a.labelMargin; },
                    axis_setter(&AxisVisual::labelMargin))
      .def_property("tick_label_margin", [](const AxisVisual& a) { return a.tickLabelMargin; },
                    axis_setter(&AxisVisual::tickLabelMargin))
      .def(
          "link_view",
          [](AxisVisual& a, py::handle view) {
            // link_view takes the view's canvas and applies every stored setting at once.
            a.canvas = vx::plot::canvas_of(view);
            a.apply();
          },
          py::arg("view"), "Draws this axis on the view, following its camera.")
      .def_property_readonly("view_linked", [](const AxisVisual& a) { return !a.canvas.isNull(); });

  py::object view = vx::qt::widget_class(m, "View", plot_widget_class());
  view.attr("__doc__") = "A view: a plot with a pan-zoom `camera` and a `scene` that holds its visuals.";
  vx::add_method(view, "__init__", &view_init, py::arg("border_color") = "white", py::arg("parent") = py::none());
  vx::add_method(view, "update", [](py::object self) { vx::plot::canvas_of(self)->requestReplot(); },
                 "Requests a redraw.");
  vx::add_method(view, "keyPressEvent", [](py::object self, py::object ev) {
    // Key presses belong to the window the view sits in.
    vx::qt::at_boundary([&] {
      // Key presses on the view go to its top window, so MonitorCanvas hands them to its
      // key_handlers. A view with no window above it uses the plot widget's own handler.
      py::object top = self.attr("window")();
      if (top.is(self)) plot_widget_class().attr("keyPressEvent")(self, ev);
      else top.attr("keyPressEvent")(ev);
    });
  });
  m.attr("View") = view;

  py::object canvas = vx::qt::widget_class(m, "MonitorCanvas", vx::qt::QtWidgets().attr("QWidget"));
  canvas.attr("__doc__") = "The monitor's window; every key press goes to each of its `key_handlers`.";
  vx::add_method(canvas, "__init__", &canvas_init, py::arg("parent") = py::none());
  vx::add_method(canvas, "keyPressEvent", &canvas_key_press);
  m.attr("MonitorCanvas") = canvas;
}

// The window is shown first and then filled. The title sits in row 0 across columns 0 to 1, the
// pad in row 1 column 2, and the view in rows 1 to 2, columns 0 to 1. The axes are linked only
// after the view exists.
void build_window(py::object self) {
  py::object canvas = global("MonitorCanvas")();
  canvas.attr("show")();
  self.attr("canvas") = canvas;
  QWidget* cw = vx::qt::unwrap<QWidget>(canvas);

  auto* grid = new QGridLayout(cw);
  grid->setContentsMargins(10, 10, 10, 10);
  grid->setSpacing(0);
  self.attr("grid") = vx::qt::wrap(grid);

  // The grid lines are made without a parent and attached once the view's scene exists.
  self.attr("gridLines") = global("GridLines")(py::make_tuple(1, 1, 1, 1));

  auto* title = new QLabel(QStringLiteral("Wave Monitor (F to view all , Shift+C to clear all)"), cw);
  QPalette tp = title->palette();
  tp.setColor(QPalette::WindowText, color_of(py::str("w")));
  title->setPalette(tp);
  title->setMaximumHeight(40);
  grid->addWidget(title, 0, 0, 1, 2);
  self.attr("title") = vx::qt::wrap(title);

  self.attr("yaxis") = global("Axis")("left", "Amplitudes", 12, 30, 5);
  self.attr("xaxis") = global("Axis")("bottom", "Time", 12, 20, 10);

  auto* pad = new QWidget(cw);
  pad->setMaximumWidth(20);
  grid->addWidget(pad, 1, 2, 1, 1);
  self.attr("right_padding") = vx::qt::wrap(pad);

  // The plot draws its own axes beside the data area, so the view takes the
  // axes' cells too: rows 1-2, columns 0-1.
  py::object view = global("View")(py::arg("border_color") = "white");
  QWidget* vw = vx::qt::unwrap<QWidget>(view);
  grid->addWidget(vw, 1, 0, 2, 2);
  self.attr("view") = view;
  self.attr("gridLines").attr("parent") = view.attr("scene");

  self.attr("xaxis").attr("link_view")(view);
  self.attr("yaxis").attr("link_view")(view);

  auto* timer = new QTimer(cw);
  timer->setTimerType(Qt::PreciseTimer);
  // 0.0166666666666 * 1000 is about 16.67 ms, which lround turns into 17 ms, close to 60 ticks a
  // second.
  timer->setInterval(int(std::lround(0.0166666666666 * 1000)));
  // The timer holds only a weak reference, so it does not keep the WaveTrace alive. Once the
  // WaveTrace is gone, the next tick stops the timer.
  vx::qt::Held ref(py::module_::import("weakref").attr("ref")(self));
  QObject::connect(timer, &QTimer::timeout, cw, [ref, timer] {
    vx::qt::at_boundary([&] {
      py::object wt = ref.get()();
      if (wt.is_none()) {
        timer->stop();
        return;
      }
      wt.attr("update")();
    });
  });
  timer->start();
  self.attr("tmr") = vx::qt::wrap(timer);

  // on_key_press joins the window's handlers. The view takes focus so keys arrive without a click
  // first.
  canvas.attr("key_handlers").attr("append")(self.attr("on_key_press"));
  vw->setFocus();
}

void run_until_closed(py::object self) {
  // Passes the window widget and the feed timer to vx::qt::run_until_closed, which returns only
  // after the window closes.
  vx::qt::run_until_closed(vx::qt::unwrap<QWidget>(self.attr("canvas")), vx::qt::unwrap<QTimer>(self.attr("tmr")));
}

}  // namespace tracer
