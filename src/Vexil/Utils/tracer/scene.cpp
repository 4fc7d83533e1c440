// Line and text visuals on a plot-face canvas.
#include "scene.hpp"

#include <QFontMetricsF>
#include <algorithm>
#include <cmath>

#include "support/values.hpp"
#include "tracer.hpp"

namespace tracer {

Canvas* SceneRef::get() const {
  if (!canvas) throw py::value_error("the view of this scene has been deleted");
  return canvas.data();
}

namespace {

// Adaptive sampling needs x in order; anything else keeps its point order.
bool sorted_x(const std::vector<double>& x) {
  for (std::size_t i = 1; i < x.size(); ++i)
    if (!(x[i] >= x[i - 1])) return false;
  return x.empty() || (std::isfinite(x.front()) && std::isfinite(x.back()));
}

vx::plot::Curve::Kind kind_for(const std::vector<double>& x) {
  return sorted_x(x) ? vx::plot::Curve::Wave : vx::plot::Curve::XY;
}

// The anchor a text visual asks for, kept on its item: the drawn one may
// differ, so that the text stays inside the plot.
constexpr const char* kAnchor = "vexil_anchor_x";

// Before a text item is drawn, where its axis rectangle is laid out: the
// horizontal anchor asked for and centred on its point, unless the text would
// then cross an edge of the plot that it does not cross when drawn on another
// side of the point (a label at the last point of a wave at the right edge of
// the view is drawn to its left; one at the bottom edge, above its point).
void keep_inside(QCPItemText* item) {
  const Qt::Alignment wanted(QFlag(item->property(kAnchor).toInt()));
  Qt::Alignment h = wanted, v = Qt::AlignVCenter;
  QCPAxisRect* rect = item->clipAxisRect();
  if (rect && !item->text().isEmpty()) {
    const QRect r = rect->rect();
    const QPointF at = item->position->pixelPosition();
    const QMargins pad = item->padding();
    const QRectF text = QFontMetricsF(item->font())
                            .boundingRect(QRectF(), Qt::TextDontClip | item->textAlignment(), item->text());
    const double w = text.width() + pad.left() + pad.right();
    const double ht = text.height() + pad.top() + pad.bottom();
    // Pixels of the text outside [lo_edge, hi_edge] when it starts at `start`
    // and is `size` long.
    auto outside = [](double start, double size, double lo_edge, double hi_edge) {
      return std::max(0.0, lo_edge - start) + std::max(0.0, start + size - hi_edge);
    };
    auto outside_h = [&](Qt::Alignment a) {
      const double lo = a == Qt::AlignLeft ? at.x() : a == Qt::AlignRight ? at.x() - w : at.x() - w / 2;
      return outside(lo, w, r.left(), r.right() + 1);
    };
    // Pixel rows grow downwards: AlignTop puts the text below its point.
    auto outside_v = [&](Qt::Alignment a) {
      const double top = a == Qt::AlignTop ? at.y() : a == Qt::AlignBottom ? at.y() - ht : at.y() - ht / 2;
      return outside(top, ht, r.top(), r.bottom() + 1);
    };
    // A point on an edge (give or take the rounding of its pixel) counts as
    // inside the plot.
    if (std::isfinite(at.x()) && at.x() >= r.left() - 1 && at.x() <= r.right() + 1 && outside_h(wanted) > 0) {
      for (Qt::Alignment a : {Qt::AlignRight, Qt::AlignLeft, Qt::AlignHCenter})
        if (outside_h(a) < outside_h(h)) h = a;
    }
    if (std::isfinite(at.y()) && at.y() >= r.top() - 1 && at.y() <= r.bottom() + 1 && outside_v(v) > 0) {
      for (Qt::Alignment a : {Qt::AlignBottom, Qt::AlignTop})
        if (outside_v(a) < outside_v(v)) v = a;
    }
  }
  if (item->positionAlignment() != (h | v)) item->setPositionAlignment(h | v);
}

}  // namespace

vx::plot::Look LineVisual::look() const {
  vx::plot::Look l;
  l.color = color_;
  l.width = 1;
  return l;
}

void LineVisual::setPoints(std::vector<double> x, std::vector<double> y) {
  x_ = std::move(x);
  y_ = std::move(y);
  Canvas* c = canvas();
  if (!c) return;
  const auto kind = kind_for(x_);
  if (curve_->kind() != kind) {
    // Another kind of curve for this order of x.
    c->removeCurve(curve_);
    curve_ = c->addCurve(look(), kind);
  }
  curve_->setData(x_, y_);
}

void LineVisual::setColor(const QColor& c) {
  color_ = c;
  if (canvas()) curve_->setLook(look());
}

void LineVisual::attach(Canvas* canvas) {
  detach();
  canvas_ = canvas;
  curve_ = canvas->addCurve(look(), kind_for(x_));
  curve_->setData(x_, y_);
}

void LineVisual::detach() {
  if (Canvas* c = canvas()) c->removeCurve(curve_);
  curve_ = nullptr;
  canvas_ = nullptr;
}

bool LineVisual::bounds(int axis, double& lo, double& hi) const {
  const auto& v = axis == 0 ? x_ : y_;
  const auto& w = axis == 0 ? y_ : x_;
  bool any = false;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (!std::isfinite(v[i]) || !std::isfinite(w[i])) continue;
    lo = any ? std::min(lo, v[i]) : v[i];
    hi = any ? std::max(hi, v[i]) : v[i];
    any = true;
  }
  return any;
}

Canvas* TextVisual::canvas() const { return item_ && canvas_ ? canvas_.data() : nullptr; }

void TextVisual::attach(Canvas* canvas) {
  detach();
  canvas_ = canvas;
  item_ = new QCPItemText(canvas);
  item_->position->setType(QCPItemPosition::ptPlotCoords);
  item_->setClipToAxisRect(true);
  QCPItemText* item = item_.data();
  QObject::connect(canvas, &QCustomPlot::afterLayout, item, [item] { keep_inside(item); });
  apply();
}

void TextVisual::detach() {
  if (Canvas* c = canvas()) {
    c->removeItem(item_.data());
    c->requestReplot();
  }
  item_ = nullptr;
  canvas_ = nullptr;
}

void TextVisual::apply() {
  if (!canvas()) return;
  item_->setText(QString::fromStdString(text));
  item_->setColor(color);
  QFont f = item_->font();
  f.setPointSizeF(fontSize);
  item_->setFont(f);
  Qt::Alignment h = anchorX == "left" ? Qt::AlignLeft : anchorX == "right" ? Qt::AlignRight : Qt::AlignHCenter;
  item_->setProperty(kAnchor, static_cast<int>(h));
  item_->setPositionAlignment(h | Qt::AlignVCenter);
  item_->position->setCoords(px, py);
}

QColor color_of(py::handle c) {
  if (PyUnicode_Check(c.ptr())) {
    std::string s = vx::text_value(c, "a colour name");
    static const std::pair<const char*, const char*> letters[] = {
        {"w", "#FFFFFF"}, {"k", "#000000"}, {"r", "#FF0000"}, {"g", "#00FF00"},
        {"b", "#0000FF"}, {"c", "#00FFFF"}, {"m", "#FF00FF"}, {"y", "#FFFF00"}};
    for (auto& [l, hex] : letters)
      if (s == l) return QColor(hex);
    QColor q(QString::fromStdString(s));
    if (!q.isValid()) throw py::value_error("unknown colour " + vx::ascii_of(c));
    return q;
  }
  if (!PySequence_Check(c.ptr())) throw py::type_error("a colour is a name or 3 or 4 numbers in 0..1");
  py::sequence s = py::reinterpret_borrow<py::sequence>(c);
  if (py::len(s) != 3 && py::len(s) != 4) throw py::value_error("a colour is a name or 3 or 4 numbers in 0..1");
  double v[4] = {1, 1, 1, 1};
  for (std::size_t i = 0; i < py::len(s); ++i) {
    v[i] = real_of(s[i], "a colour component");
    if (!(v[i] >= 0 && v[i] <= 1)) throw py::value_error("colour components lie in 0..1");
  }
  return QColor::fromRgbF(v[0], v[1], v[2], v[3]);
}

std::string color_name(const QColor& c) {
  QString n = c.name(QColor::HexRgb).toUpper();
  if (c.alpha() != 255) n += QString("%1").arg(c.alpha(), 2, 16, QChar('0')).toUpper();
  return n.toStdString();
}

}  // namespace tracer
