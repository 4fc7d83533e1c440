#pragma once
// The plot face every viewer draws with: a plot widget, its view box and
// its curves, on QCustomPlot.
//
// Python sees, in every module that calls register_plot_face():
//   PlotWidget  a QWidget (heap type over QtWidgets.QWidget) holding one
//               Canvas: getViewBox(), setLogMode(x, y), logMode(),
//               showGrid(x, y), setBackground(color), addCurve(...),
//               curves(), replot(), and the key and mouse handlers that
//               Python subclasses override and pass on to the base.
//   ViewBox     autoRange(), enableAutoRange(), autoRangeEnabled(),
//               setAutoPan(), setXLink(), setYLink(), linkedView(axis),
//               viewRange(), setRange(), mapSceneToView(QPointF).
//   Curve       setData(x, y), getData(), look(), setVisible().
// Ranges and mapped points are in data units, on log axes too. A log axis
// leaves out values that are not positive when drawing; getData() still
// returns exactly what was set.
#include <pybind11/pybind11.h>

#include <QColor>
#include <QPointer>
#include <memory>
#include <vector>

#include <qcustomplot.h>

class QToolButton;

namespace vx::plot {
namespace py = pybind11;

// How a curve is drawn. symbolSize 0 draws no markers.
struct Look {
  QColor color{Qt::white};
  double width = 1;
  Qt::PenStyle style = Qt::SolidLine;
  int symbolSize = 0;
  QColor symbolBrush{Qt::white};
  QColor symbolPen{Qt::white};
  double symbolPenWidth = 0;  // 0: the cosmetic one-pixel pen
};

class Canvas;

// One curve of a canvas. XY keeps the point order (QCPCurve); Wave is a
// function of a sorted X drawn with adaptive sampling (QCPGraph).
class Curve {
 public:
  enum Kind { XY, Wave };
  Curve(Canvas* canvas, Kind kind, const Look& look);
  ~Curve();
  Curve(const Curve&) = delete;
  Curve& operator=(const Curve&) = delete;

  // Takes the arrays as they are (equal lengths); pushes the drawn data.
  void setData(std::vector<double> x, std::vector<double> y);
  const std::vector<double>& x() const { return x_; }
  const std::vector<double>& y() const { return y_; }
  void setLook(const Look& look);
  const Look& look() const { return look_; }
  void setVisible(bool on);
  bool visible() const;
  Kind kind() const { return kind_; }
  QCPAbstractPlottable* plottable() const { return plottable_; }

  // Finite (and, for a log axis, positive) extent of the data on one axis;
  // false when there is none.
  bool bounds(int axis, bool log, double& lo, double& hi) const;
  // Pushes the stored data again (after a change of log mode).
  void push();

 private:
  Canvas* canvas_;
  Kind kind_;
  Look look_;
  QCPAbstractPlottable* plottable_;
  std::vector<double> x_, y_;
};

class Canvas : public QCustomPlot {
 public:
  explicit Canvas(QWidget* parent);
  ~Canvas() override;

  Curve* addCurve(const Look& look, Curve::Kind kind = Curve::XY);
  void removeCurve(Curve* c);
  bool owns(const Curve* c) const;
  const std::vector<std::unique_ptr<Curve>>& curves() const { return curves_; }

  // View box. Axis 0 is X, 1 is Y.
  void autoRange();                       // fit the data once
  void enableAutoRange(int axis, bool on);  // axis -1: both
  bool autoRangeEnabled(int axis) const { return autoRange_[axis]; }
  void setAutoPan(int axis, bool on) { autoPan_[axis] = on; }
  bool autoPan(int axis) const { return autoPan_[axis]; }
  void setLink(int axis, Canvas* other);  // nullptr unlinks
  Canvas* linkedView(int axis) const { return link_[axis]; }
  QCPRange viewRange(int axis) const;
  void setViewRange(int axis, double lo, double hi, double padding, bool disableAuto = true);
  QPointF mapToView(const QPointF& pixel) const;

  void setLogMode(bool x, bool y);
  bool logMode(int axis) const { return log_[axis]; }
  void showGrid(bool x, bool y);
  void setBackgroundColor(const QColor& c);

  // A redraw on the next pass of the event loop (many requests, one redraw).
  void requestReplot();
  // Data changed: continuous auto-range follows, then a redraw is requested.
  void dataChanged();
  // Runs the continuous auto-range that data changes asked for, if any.
  void applyPendingFit();

  // The plot's own handling of an event (pan, zoom), which a Python handler
  // reaches by passing the event on to the base class. Keys are not
  // forwarded: the owning widget is the canvas's focus proxy, so a key goes
  // to the owner's handler once, and from there to these base handlers.
  void baseKeyPress(QKeyEvent* e) { QCustomPlot::keyPressEvent(e); }
  void baseKeyRelease(QKeyEvent* e) { QCustomPlot::keyReleaseEvent(e); }
  void baseMousePress(QMouseEvent* e) { QCustomPlot::mousePressEvent(e); }
  void baseMouseRelease(QMouseEvent* e) { QCustomPlot::mouseReleaseEvent(e); }
  void baseMouseDoubleClick(QMouseEvent* e) { QCustomPlot::mouseDoubleClickEvent(e); }

  // Take the corner button away, for a plot whose view never follows the
  // data (the button would promise what the plot does not do).
  void removeAutoButton();

  // The Python ViewBox of this canvas (made once, same object every time).
  py::object viewBoxObject();
  // The Python handler object events are forwarded to (the owning widget).
  void setForwardEvents(bool on) { forward_ = on; }

 protected:
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void mouseDoubleClickEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void wheelEvent(QWheelEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;

 private:
  QCPAxis* axis(int a) const { return a == 0 ? xAxis : yAxis; }
  // Extent of the visible curves' data on one axis; false when there is none.
  bool dataBounds(int axis, double& lo, double& hi) const;
  void fit(int axis);
  void rangeMoved(int axis);
  // Continuous auto-range on one axis on or off; the corner button shows
  // while it is off on either axis.
  void setAutoRangeFlag(int axis, bool on);
  void placeAutoButton();
  void forward(const char* handler, QEvent* e, const char* eventClass);

  std::vector<std::unique_ptr<Curve>> curves_;
  bool autoRange_[2] = {true, true};
  bool autoPan_[2] = {false, false};
  bool log_[2] = {false, false};
  bool syncing_ = false;   // being moved by a linked plot
  bool internal_ = false;  // range set by the program, not by the user
  bool forward_ = true;
  bool fitPending_ = false;
  QPointer<Canvas> link_[2];
  QToolButton* autoButton_ = nullptr;  // lower-left corner: fit and follow again
  PyObject* viewBox_ = nullptr;  // strong reference, released with the GIL
};

// Register ViewBox and Curve (module-local) and the PlotWidget class in `m`.
// Returns the PlotWidget class, the base of a module's plot widgets.
py::object register_plot_face(py::module_& m);

// The canvas of a PlotWidget instance (TypeError for anything else).
Canvas* canvas_of(py::handle plot_widget);
// The Python object of a curve of `canvas` (module-local class of the
// module that registered the plot face).
py::object curve_object(Canvas* canvas, Curve* curve);

// A colour from a QColor, a name, a Qt global colour or 3 or 4 integers.
QColor to_color(py::handle c, const std::string& what = "colour");

// Float64 copy of a sequence or array (one dimension).
std::vector<double> to_doubles(py::handle seq, const std::string& what = "values");

}  // namespace vx::plot
