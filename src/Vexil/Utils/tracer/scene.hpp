#pragma once
// Line and text visuals on a plot-face canvas: a line is one curve (a wave
// of a sorted x drawn with adaptive sampling, else an ordered X/Y curve), a
// text is a text item placed in data coordinates. A visual keeps its own
// data, so it can be read after it was detached from the scene.
#include <QColor>
#include <QPointer>
#include <string>
#include <vector>

#include "support/qt/plotface.hpp"

class QCPItemText;

namespace tracer {

using vx::plot::Canvas;

// The scene a visual is drawn into: the canvas of a view.
struct SceneRef {
  QPointer<Canvas> canvas;
  Canvas* get() const;
};

struct CameraRef {
  QPointer<Canvas> canvas;
};

class LineVisual {
 public:
  explicit LineVisual(QColor color) : color_(color) {}
  ~LineVisual() = default;  // a curve left in a scene stays there, as drawn

  void setPoints(std::vector<double> x, std::vector<double> y);
  const std::vector<double>& x() const { return x_; }
  const std::vector<double>& y() const { return y_; }
  void setColor(const QColor& c);
  const QColor& color() const { return color_; }
  void attach(Canvas* canvas);
  void detach();
  Canvas* canvas() const { return curve_ && canvas_ && canvas_->owns(curve_) ? canvas_.data() : nullptr; }
  // Lowest and highest coordinate on `axis` over the points whose two
  // coordinates are finite; false when there is none.
  bool bounds(int axis, double& lo, double& hi) const;

 private:
  vx::plot::Look look() const;
  std::vector<double> x_, y_;
  QColor color_;
  QPointer<Canvas> canvas_;
  vx::plot::Curve* curve_ = nullptr;
};

class TextVisual {
 public:
  TextVisual() = default;
  ~TextVisual() = default;  // an item left in a scene stays there

  std::string text;
  double px = 0, py = 0;
  QColor color{Qt::white};
  double fontSize = 12;
  std::string anchorX = "center";

  void attach(Canvas* canvas);
  void detach();
  Canvas* canvas() const;
  void apply();  // pushes the fields to the item, when attached

 private:
  QPointer<Canvas> canvas_;
  QPointer<QCPItemText> item_;
};

// A colour from a name ("#FF0000", "white", one-letter "w", "k", "r" ...)
// or 3 or 4 components in 0..1.
QColor color_of(pybind11::handle c);
// "#RRGGBB" (upper case), with the alpha as "#RRGGBBAA" when not opaque.
std::string color_name(const QColor& c);

}  // namespace tracer
