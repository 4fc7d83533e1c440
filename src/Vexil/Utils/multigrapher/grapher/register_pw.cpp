// PW: the plot widget of one X/Y pair, on the plot face's PlotWidget.
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>

#include "Vexil/Utils/multigrapher/confnames.hpp"
#include "grapher.hpp"
#include "support/classes.hpp"
#include "support/console.hpp"
#include "support/module_names.hpp"
#include "support/qt/bridge.hpp"
#include "support/qt/plotface.hpp"
#include "support/values.hpp"

namespace grapher {

namespace {

py::object& plot_widget_class() {
  static py::object* c = new py::object();
  return *c;
}

const int kMiddleButton = 4;  // Qt::MiddleButton
const int kLabelWidth = 2000;  // pixels
const int kLabelInset = 4;     // pixels between the Y axis and the channel labels

bool is_one_of(const std::string& text, const char* lower, const char* upper) {
  return text == lower || text == upper;
}

// X of the pointer in data units: the event's widget position is the
// plot's scene position.
double pointer_x(py::handle self, py::handle ev) {
  py::object pos = vx::qt::QtCore().attr("QPointF")(ev.attr("pos")());
  return vx::real_value(self.attr("getViewBox")().attr("mapSceneToView")(pos).attr("x")(), "the pointer's x");
}

void copy_to_clipboard(const std::string& text) {
  QClipboard* cb = QGuiApplication::clipboard();
  if (!cb) throw py::value_error("no clipboard");
  cb->setText(QString::fromStdString(text));
}

std::string float_text(py::handle v) {
  return py::repr(py::float_(py::reinterpret_borrow<py::object>(v))).cast<std::string>();
}

void pw_init(py::object self, py::object rt_, py::object min_h) {
  self.attr("rt") = rt_;
  self.attr("xname") = py::str("");
  self.attr("yname") = py::str("");
  plot_widget_class().attr("__init__")(self);
  self.attr("setMinimumHeight")(min_h);
  self.attr("showGrid")(true, true);
  self.attr("setBackground")(global("COL_UNSEL"));
  self.attr("getViewBox")().attr("autoRange")();

  QWidget* w = vx::qt::unwrap<QWidget>(self);
  auto* xl = new QLabel(QStringLiteral("X:"), w);
  xl->move(0, 5);
  auto* yl = new QLabel(QStringLiteral("Y:"), w);
  yl->move(0, 35);
  // The overlays are never resized to their text: wide enough for long
  // channel names from the start, readable on the plot's background, and
  // the plot under them still takes the mouse.
  QColor text = vx::plot::to_color(global("COL_UNSEL")).lightness() < 128 ? QColor(232, 234, 237) : QColor(32, 33, 36);
  for (QLabel* l : {xl, yl}) {
    l->setTextFormat(Qt::PlainText);  // channel names from the feed, shown as they are
    l->resize(kLabelWidth, l->sizeHint().height());
    l->setAttribute(Qt::WA_TransparentForMouseEvents);
    QPalette pal = l->palette();
    pal.setColor(QPalette::WindowText, text);
    l->setPalette(pal);
  }
  self.attr("XLabel") = vx::qt::wrap(xl);
  self.attr("YLabel") = vx::qt::wrap(yl);
  // Inside the plot area, just right of the Y axis: its tick labels lie
  // outside the area, so the overlays never cover one, however wide the
  // tick labels grow.
  vx::plot::Canvas* canvas = vx::plot::canvas_of(self);
  QObject::connect(canvas, &QCustomPlot::afterLayout, xl, [w, canvas, xl, yl] {
    int x = canvas->mapTo(w, QPoint(canvas->axisRect()->left(), 0)).x() + kLabelInset;
    xl->move(x, 5);
    yl->move(x, 35);
  });

  self.attr("plots") = py::dict();
  self.attr("clippos1") = py::float_(0.0);
  self.attr("clippos2") = py::float_(0.0);
  self.attr("range_select") = py::bool_(false);

  py::dict plots = self.attr("plots");
  py::object widths = global("widths"), sizes = global("SymSize");
  for (auto i : global("ridx")) {
    // The owner's colour table is needed only once there is a curve to colour.
    py::object colour = rt_.attr("clr")[i];
    py::object curve = self.attr("addCurve")(py::arg("color") = colour, py::arg("width") = widths[i],
                                             py::arg("symbolSize") = sizes[i], py::arg("symbolBrush") = colour,
                                             py::arg("symbolPen") = colour);
    plots[i] = curve;
  }
  self.attr("update")();

  // The widget reports its end however it is deleted.
  QObject::connect(w, &QObject::destroyed, [] { vx::qt::at_boundary([] { vx::print_line("Deletated"); }); });
}

void set_label(py::object self, const char* name_attr, const char* label_attr, const char* prefix, py::object w) {
  // The text first: a name the label cannot show changes nothing.
  const char* method = std::string(name_attr) == "xname" ? "set_X_label: w" : "set_Y_label: w";
  std::string text = prefix + vx::shown_text(w, method);
  self.attr(name_attr) = w;
  self.attr(label_attr).attr("setText")(text);
}

void key_event(py::object self, py::object ev, bool press) {
  std::string text = vx::text_value(ev.attr("text")(), "the key event's text()");
  if (is_one_of(text, "f", "F")) {
    self.attr("getViewBox")().attr("autoRange")();
  } else if (is_one_of(text, "a", "A")) {
    self.attr("getViewBox")().attr("setAutoPan")();
  } else if (is_one_of(text, "r", "R")) {
    self.attr("range_select") = py::bool_(press);
  }
  plot_widget_class().attr(press ? "keyPressEvent" : "keyReleaseEvent")(self, ev);
}

bool middle(py::handle ev) { return vx::int_value(ev.attr("button")(), "the mouse event's button()") == kMiddleButton; }

void mouse_press(py::object self, py::object ev) {
  if (!middle(ev)) {
    plot_widget_class().attr("mousePressEvent")(self, ev);
    return;
  }
  vx::print_line(std::to_string(vx::int_value(py::int_(ev.attr("flags")()), "the mouse event's flags()")));
  if (!py::bool_(global("hasCliper"))) return;
  vx::print_line("Mouse is pressed");
  self.attr("clippos1") = py::float_(pointer_x(self, ev));
}

void mouse_release(py::object self, py::object ev) {
  if (!middle(ev)) {
    plot_widget_class().attr("mouseReleaseEvent")(self, ev);
    return;
  }
  if (!py::bool_(global("hasCliper"))) return;
  vx::print_line("Mouse is released");
  self.attr("clippos2") = py::float_(pointer_x(self, ev));
  std::string text = float_text(self.attr("clippos2"));
  if (py::bool_(self.attr("range_select"))) text = float_text(self.attr("clippos1")) + "," + text;
  copy_to_clipboard(text);
}

}  // namespace

py::object global(const char* name) { return vx::module_global(name); }

void load_conf(py::module_& m) {
  vx::bind_module_namespace(m);
  mg::take_conf_names(m);
  bool clip = false;
  try {
    py::module_::import("PyQt5.QtGui").attr("QClipboard");
    clip = true;
  } catch (py::error_already_set&) {
  }
  m.attr("hasCliper") = py::bool_(clip);
}

void register_pw(py::module_& m) {
  plot_widget_class() = vx::plot::register_plot_face(m);
  py::object pw = vx::qt::widget_class(m, "PW", plot_widget_class());
  pw.attr("__doc__") = "Plot widget of one X/Y channel pair: a curve per drawn history slot.";
  vx::add_method(pw, "__init__", &pw_init, py::arg("rt_") = py::none(), py::arg("_min_h_") = 300);
  vx::add_method(
      pw, "set_X_label", [](py::object self, py::object w) { set_label(self, "xname", "XLabel", "X:", w); },
      py::arg("w"));
  vx::add_method(
      pw, "set_Y_label", [](py::object self, py::object w) { set_label(self, "yname", "YLabel", "Y:", w); },
      py::arg("w"));
  vx::add_method(pw, "ar", [](py::object self) { self.attr("getViewBox")().attr("autoRange")(); });
  vx::add_method(pw, "ear", [](py::object self) { self.attr("getViewBox")().attr("enableAutoRange")(); });
  vx::add_method(
      pw, "keyPressEvent", [](py::object self, py::object ev) { key_event(self, ev, true); }, py::arg("ev"));
  vx::add_method(
      pw, "keyReleaseEvent", [](py::object self, py::object ev) { key_event(self, ev, false); }, py::arg("ev"));
  vx::add_method(pw, "mousePressEvent", &mouse_press, py::arg("ev"));
  vx::add_method(pw, "mouseReleaseEvent", &mouse_release, py::arg("ev"));
  vx::add_method(
      pw, "mouseDoubleClickEvent",
      [](py::object self, py::object ev) { plot_widget_class().attr("mouseDoubleClickEvent")(self, ev); },
      py::arg("ev"));
  m.attr("PW") = pw;

  py::object pws = vx::new_class(m, "PWS", py::make_tuple(py::module_::import("builtins").attr("object")));
  vx::add_method(pws, "__init__", [](py::object) {});
  m.attr("PWS") = pws;
}

}  // namespace grapher
