// RTP, the plotter window and the entry point of the viewer's process: two
// stages, plain fields at construction and the widgets in run()/initGui().
#include <QApplication>
#include <QEvent>
#include <QGridLayout>
#include <QLabel>
#include <QTimer>
#include <cmath>

#include "support/classes.hpp"
#include "support/console.hpp"
#include "support/qt/plotface.hpp"
#include "support/values.hpp"
#include "window.hpp"

namespace livescope {

namespace {

const int kColors[7][3] = {{200, 0, 0},   {55, 100, 180}, {40, 80, 150}, {30, 50, 110},
                           {25, 40, 70},  {25, 30, 50},   {25, 30, 40}};
const int kWidths[7] = {3, 2, 2, 2, 1, 1, 1};
const int kSymSize[7] = {7, 0, 0, 0, 0, 0, 0};

QLabel* caption(const char* text, QWidget* parent) {
  auto* l = new QLabel(QString::fromUtf8(text), parent);
  l->setAlignment(Qt::AlignRight);
  return l;
}

// The window's style sheet paints every widget in its one dark colour, the
// radio indicators too; the buttons draw their own indicators in the combos'
// light text colour: a ring, and a dot in it when checked.
QRadioButton* mode_button(const char* text, QWidget* parent) {
  auto* b = new QRadioButton(QString::fromUtf8(text), parent);
  b->setStyleSheet(QStringLiteral(
      "QRadioButton::indicator { width: 12px; height: 12px; border: 2px solid #FFFFFF;"
      " border-radius: 8px; background-color: #123444; }"
      "QRadioButton::indicator:checked { background-color: qradialgradient(cx: 0.5, cy: 0.5,"
      " radius: 0.5, fx: 0.5, fy: 0.5, stop: 0 #FFFFFF, stop: 0.55 #FFFFFF, stop: 0.65 #123444,"
      " stop: 1 #123444); }"));
  return b;
}

QComboBox* transform_combo(QWidget* parent) {
  auto* c = new QComboBox(parent);
  py::object keys = global("SNAP").attr("forms_keys");
  for (auto k : keys) c->addItem(QString::fromStdString(vx::text_value(k, "SNAP.forms_keys entry")));
  return c;
}

QSlider* rotation_slider(Qt::Orientation o, QWidget* parent) {
  auto* s = new QSlider(o, parent);
  s->setMinimum(0);
  s->setMaximum(3600);
  return s;
}

// Connections: every handler is reached through the instance, held weakly so
// that its children do not keep the window alive.
template <class Sender, class Signal>
void connect_text(Sender* sender, Signal signal, py::handle self, const char* method) {
  vx::qt::WeakRef weak(self);
  QObject::connect(sender, signal, [weak, method](const QString& text) {
    for_qt(method, [&] {
      py::object s = weak.get();
      if (!s.is_none()) s.attr(method)(py::str(text.toStdString()));
    });
  });
}

template <class Sender, class Signal>
void connect_plain(Sender* sender, Signal signal, py::handle self, const char* method) {
  vx::qt::WeakRef weak(self);
  QObject::connect(sender, signal, [weak, method](auto&&...) {
    for_qt(method, [&] {
      py::object s = weak.get();
      if (!s.is_none()) s.attr(method)();
    });
  });
}

template <class Sender, class Signal>
void connect_value(Sender* sender, Signal signal, py::handle self, const char* method) {
  vx::qt::WeakRef weak(self);
  QObject::connect(sender, signal, [weak, method](int v) {
    for_qt(method, [&] {
      py::object s = weak.get();
      if (!s.is_none()) s.attr(method)(v);
    });
  });
}

void init_gui(py::object self) {
  vx::qt::QtWidgets().attr("QWidget").attr("__init__")(self);
  self.attr("setStyleSheet")(global("style"));
  QWidget* w = vx::qt::unwrap<QWidget>(self);

  auto* pb = mode_button("Points", w);
  pb->setChecked(true);
  self.attr("pb") = vx::qt::wrap(pb);
  connect_plain(pb, &QRadioButton::toggled, self, "RadioClick");
  auto* tb = mode_button("Traces", w);
  self.attr("tb") = vx::qt::wrap(tb);
  connect_plain(tb, &QRadioButton::toggled, self, "RadioClick");

#if QT_VERSION >= QT_VERSION_CHECK(5, 14, 0)
  auto text_activated = &QComboBox::textActivated;
#else
  auto text_activated = QOverload<const QString&>::of(&QComboBox::activated);
#endif
  auto* xcb_lb = caption("X", w);
  auto* xcb = new QComboBox(w);
  self.attr("xcb_lb") = vx::qt::wrap(xcb_lb);
  self.attr("xcb") = vx::qt::wrap(xcb);
  connect_text(xcb, text_activated, self, "xcbOnChanged");
  auto* ycb_lb = caption("Y", w);
  auto* ycb = new QComboBox(w);
  self.attr("ycb_lb") = vx::qt::wrap(ycb_lb);
  self.attr("ycb") = vx::qt::wrap(ycb);
  connect_text(ycb, text_activated, self, "ycbOnChanged");

  auto* fx_lb = caption("fx", w);
  auto* fy_lb = caption("fy", w);
  self.attr("fx_lb") = vx::qt::wrap(fx_lb);
  self.attr("fy_lb") = vx::qt::wrap(fy_lb);
  auto* fx = transform_combo(w);
  self.attr("fx") = vx::qt::wrap(fx);
  connect_text(fx, text_activated, self, "fxOnChanged");
  auto* fy = transform_combo(w);
  self.attr("fy") = vx::qt::wrap(fy);
  connect_text(fy, text_activated, self, "fyOnChanged");

  auto* angX_lb = caption("RX", w);
  auto* angX = rotation_slider(Qt::Horizontal, w);
  self.attr("angX_lb") = vx::qt::wrap(angX_lb);
  self.attr("angX") = vx::qt::wrap(angX);
  connect_value(angX, &QSlider::valueChanged, self, "XangOnChanged");
  auto* angY_lb = caption("RY", w);
  auto* angY = rotation_slider(Qt::Vertical, w);
  self.attr("angY_lb") = vx::qt::wrap(angY_lb);
  self.attr("angY") = vx::qt::wrap(angY);
  connect_value(angY, &QSlider::valueChanged, self, "YangOnChanged");

  // The plot: its parent takes it over, so it lives as long as the window.
  py::object plt = global("PlotWidget")(self);
  self.attr("plt") = plt;
  plt.attr("showGrid")(true, true);
  // The plot's own size hint is tiny; the window opens at its layout's
  // preferred size, so the plot asks for a readable size.
  vx::qt::unwrap<QWidget>(plt)->setMinimumSize(480, 320);
  vx::plot::Canvas* canvas = vx::plot::canvas_of(plt);
  // The window's style sheet colours every widget in it; the plot area takes
  // the same colour, so the older layers, darker with age, fade into it.
  QWidget* plt_widget = vx::qt::unwrap<QWidget>(plt);
  plt_widget->ensurePolished();
  canvas->setBackgroundColor(plt_widget->palette().color(plt_widget->backgroundRole()));
  py::dict plots;
  py::object colors = self.attr("colors"), widths = self.attr("widths"), sizes = self.attr("SymSize");
  for (int i = 6; i >= 0; --i) {
    py::sequence rgb = colors[py::int_(i)];
    vx::plot::Look look;
    const std::string layer = "[" + std::to_string(i) + "]";
    auto component = [&](int k) { return static_cast<int>(vx::int_value(rgb[k], "RTP.colors" + layer)); };
    look.color = QColor(component(0), component(1), component(2));
    look.width = vx::real_value(widths[py::int_(i)], "RTP.widths" + layer);
    look.symbolBrush = QColor(255, 0, 0);
    look.symbolPen = QColor(255, 0, 0);
    look.symbolPenWidth = 0;
    look.symbolSize = static_cast<int>(vx::int_value(sizes[py::int_(i)], "RTP.SymSize" + layer));
    plots[py::int_(i)] = vx::plot::curve_object(canvas, canvas->addCurve(look));
  }
  self.attr("plots") = plots;
  plt.attr("update")();

  auto* layout = new QGridLayout(w);
  self.attr("layout") = vx::qt::wrap(layout);
  QWidget* plt_w = vx::qt::unwrap<QWidget>(plt);
  layout->addWidget(pb, 0, 0, 1, 1);
  layout->addWidget(tb, 0, 1, 1, 1);
  layout->addWidget(xcb_lb, 0, 2, 1, 1);
  layout->addWidget(xcb, 0, 3, 1, 1);
  layout->addWidget(ycb_lb, 0, 4, 1, 1);
  layout->addWidget(ycb, 0, 5, 1, 1);
  layout->addWidget(fx_lb, 0, 6, 1, 1);
  layout->addWidget(fx, 0, 7, 1, 1);
  layout->addWidget(fy_lb, 0, 8, 1, 1);
  layout->addWidget(fy, 0, 9, 1, 1);
  layout->addWidget(angX_lb, 0, 10, 1, 1);
  layout->addWidget(angX, 0, 11, 1, 1);
  layout->addWidget(angY_lb, 2, 12, 1, 1);
  layout->addWidget(angY, 1, 12, 1, 1);
  layout->addWidget(plt_w, 1, 0, 2, 12);
}

void run(py::object self, py::object fifo_) {
  self.attr("fifo") = fifo_;
  // The process's application, or a new one: a new one is held by `app`
  // alone and so ends when run() returns, however it returns.
  bool created = false;
  py::object app = vx::qt::application(&created);
  self.attr("initGui")();
  self.attr("show")();
  py::object timer = vx::qt::QtCore().attr("QTimer")();
  self.attr("timer") = timer;
  QTimer* t = vx::qt::unwrap<QTimer>(timer);
  connect_plain(t, &QTimer::timeout, self, "update");
  t->setSingleShot(false);
  t->start(50);

  // A loop of our own that ends with this window, so that run() also
  // returns when other windows of a shared application stay open.
  vx::qt::run_until_closed(vx::qt::unwrap<QWidget>(self), t);
}

}  // namespace

int slider_position(py::handle angle) {
  double a = py::cast<double>(py::float_(py::reinterpret_borrow<py::object>(angle)));
  double v = 3600.0 * a / (2.0 * M_PI);
  // The whole-number part as the host takes it (NaN and infinities refused);
  // far values are held where the slider clamps them anyway.
  py::int_ whole{py::float_(v)};
  if (v > 1e9) return 1000000000;
  if (v < -1e9) return -1000000000;
  return whole.cast<int>();
}

void report_failure(const char* what) {
  vx::write_err(std::string("livescope: RTP.") + what + " failed; the window goes on:\n");
}

double slider_angle(double v) { return 2.0 * M_PI * v / 3600.0; }

void register_window(py::module_& m) {
  py::object rtp = vx::qt::widget_class(m, "RTP", vx::qt::QtWidgets().attr("QWidget"));

  py::list colors, widths, sizes;
  for (int i = 0; i < 7; ++i) {
    colors.append(py::make_tuple(kColors[i][0], kColors[i][1], kColors[i][2]));
    widths.append(kWidths[i]);
    sizes.append(kSymSize[i]);
  }
  rtp.attr("colors") = colors;
  rtp.attr("widths") = widths;
  rtp.attr("SymSize") = sizes;

  // Construction makes no Qt object: the window can be made where no
  // application exists, and handed to a process of its own.
  vx::add_method(rtp, "__init__", [](py::object self, py::object title_) {
    self.attr("title") = title_;
    self.attr("P") = global("SNAP")();
    self.attr("T") = global("SNAP")();
    self.attr("mode") = "P";
    self.attr("clear")();
  }, py::arg("title_") = "Real time measurement");

  // Pickled as its fields: the Qt part is made again by run().
  vx::add_method(rtp, "__reduce_ex__", [](py::object self, py::object protocol) {
    py::object newobj = py::module_::import("copyreg").attr("__newobj__");
    return py::make_tuple(newobj, py::make_tuple(py::type::of(self)), py::dict(self.attr("__dict__")));
  }, py::arg("protocol"));
  vx::add_method(rtp, "__setstate__", [](py::object self, py::dict state) {
    for (auto item : state) py::setattr(self, item.first, item.second);
  }, py::arg("state"));

  vx::add_method(rtp, "run", &run, py::arg("fifo_"));
  vx::add_method(rtp, "initGui", &init_gui);

  vx::add_method(rtp, "snp", [](py::object self) -> py::object {
    py::object mode = self.attr("mode");
    if (py::isinstance<py::str>(mode)) {
      if (mode.equal(py::str("P"))) return self.attr("P");
      if (mode.equal(py::str("T"))) return self.attr("T");
    }
    vx::print_line("========internal error========");
    return py::none();
  });

  vx::add_method(rtp, "clear", [](py::object self) {
    self.attr("P").attr("clear")();
    self.attr("T").attr("clear")();
  });

  vx::add_method(rtp, "update_comb", [](py::object self) {
    py::object store = self.attr("snp")();
    auto* xcb = field<QComboBox>(self, "xcb");
    auto* ycb = field<QComboBox>(self, "ycb");
    xcb->clear();
    ycb->clear();
    for (auto name : store.attr("CN")) {
      QString text = QString::fromStdString(vx::text_value(name, "a channel name"));
      xcb->addItem(text);
      ycb->addItem(text);
    }
    xcb->adjustSize();
    ycb->adjustSize();
  });

  m.attr("RTP") = rtp;
}

}  // namespace livescope
