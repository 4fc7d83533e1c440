// Plot widget, view box and curves on QCustomPlot, and their Python face.
#include "support/qt/plotface.hpp"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <QHash>
#include <QPainter>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "support/classes.hpp"
#include "support/qt/bridge.hpp"
#include "support/values.hpp"

namespace vx::plot {

namespace {

// Every live canvas, so that a link group can be walked in both directions.
// Only the GUI thread touches it.
std::set<Canvas*>& registry() {
  static std::set<Canvas*> all;
  return all;
}

// Markers are drawn as one pre-rendered pixmap per look: far cheaper than a
// vector disc per point.
QPixmap marker_pixmap(const Look& look) {
  static QHash<QString, QPixmap> cache;
  QString key = QStringLiteral("%1/%2/%3/%4")
                    .arg(look.symbolSize)
                    .arg(look.symbolBrush.rgba())
                    .arg(look.symbolPen.rgba())
                    .arg(look.symbolPenWidth);
  auto it = cache.find(key);
  if (it != cache.end()) return *it;
  int s = look.symbolSize;
  int side = s + 2 + int(std::ceil(look.symbolPenWidth));
  QPixmap pm(side, side);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  QPen pen(look.symbolPen);
  pen.setWidthF(look.symbolPenWidth);
  pen.setCosmetic(look.symbolPenWidth == 0);
  p.setPen(pen);
  p.setBrush(look.symbolBrush);
  double c = side / 2.0;
  p.drawEllipse(QPointF(c, c), s / 2.0, s / 2.0);
  p.end();
  cache.insert(key, pm);
  return pm;
}

QPen line_pen(const Look& look) {
  QPen pen(look.color);
  pen.setWidthF(look.width);
  pen.setStyle(look.style);
  pen.setCosmetic(true);
  return pen;
}

bool usable(double v, bool log) { return std::isfinite(v) && (!log || v > 0); }

bool axis_aligned(const QPointF& d) { return d.x() == 0 || d.y() == 0; }

// The pixel polyline `in` as the painter draws it when it rounds the ends of
// every segment to whole pixels, in fewer segments that draw the same steps:
// a segment that stays in its pixel is left out, and a run of segments going
// on in one direction becomes one. With `anyDirection` false only
// horizontal and vertical runs are joined, and a segment that stays in its
// pixel between two slanted ones is kept (the square dot it draws is not
// within their caps). A run that never leaves its pixel keeps two points,
// drawn as the dot it was. NaN points (gaps in the line) stay. False (and
// `out` unusable) when a point is too far out to round to an int.
bool snapped_polyline(const QVector<QPointF>& in, bool anyDirection, QVector<QPointF>& out) {
  const double far = 1e9;
  out.clear();
  out.reserve(std::min(in.size(), 4096));
  int runStart = 0, runPoints = 0;
  bool dot = false;  // the last point was met again without moving
  auto keepDot = [&](const QPointF* next) {
    // The dot stays unless a segment beside it is horizontal or vertical.
    const int k = out.size();
    bool covered = anyDirection || (k - runStart >= 2 && axis_aligned(out[k - 1] - out[k - 2])) ||
                   (next && axis_aligned(*next - out[k - 1]));
    if (!covered) out.append(out.last());
    dot = false;
  };
  auto endRun = [&] {
    if (runPoints > 1 && out.size() - runStart == 1) out.append(out.last());
    else if (dot) keepDot(nullptr);
    dot = false;
  };
  for (const QPointF& p : in) {
    if (std::isnan(p.x()) || std::isnan(p.y())) {
      endRun();
      out.append(p);
      runStart = out.size();
      runPoints = 0;
      continue;
    }
    if (!(std::abs(p.x()) < far && std::abs(p.y()) < far)) return false;
    const QPointF q(qRound(p.x()), qRound(p.y()));
    ++runPoints;
    const int m = out.size() - runStart;
    if (m >= 1 && out.last() == q) {
      dot = true;
      continue;
    }
    if (dot) keepDot(&q);
    const int k = out.size();
    if (k - runStart >= 2 && out[k - 1] != out[k - 2]) {
      const QPointF d1 = out[k - 1] - out[k - 2], d2 = q - out[k - 1];
      const bool straight = d1.x() * d2.y() == d1.y() * d2.x() && QPointF::dotProduct(d1, d2) > 0;
      if (straight && (anyDirection || axis_aligned(d1))) {
        out.last() = q;
        continue;
      }
    }
    out.append(q);
  }
  endRun();
  return true;
}

// A QCPCurve whose line reaches the painter in fewer segments. QCustomPlot
// draws a solid line on screen one segment per pair of points, each rounded
// to whole pixels when the painter does not antialias; a dense curve (many
// points to a pixel) then costs thousands of segments that mostly stay
// within one pixel. Handing it the snapped polyline draws the same pixels.
// The markers are drawn as before, one per point.
class SnappedCurve : public QCPCurve {
 public:
  using QCPCurve::QCPCurve;
  // Diameter of the disc marker drawn on every point (0: none).
  void setMarkerSize(double size) { markerSize_ = size; }

 protected:
  void drawCurveLine(QCPPainter* painter, const QVector<QPointF>& lines) const override {
    applyDefaultAntialiasingHint(painter);  // as the base class does before drawing
    // The cases in which QCPAbstractPlottable1D::drawPolyline draws segment
    // by segment with rounded ends; anything else gets every point.
    const bool rounds = mParentPlot->plottingHints().testFlag(QCP::phFastPolylines) &&
                        painter->pen().style() == Qt::SolidLine && !painter->antialiasing() &&
                        !painter->modes().testFlag(QCPPainter::pmVectorized) &&
                        !painter->modes().testFlag(QCPPainter::pmNoCaching);
    // Qt's raster engine still blends a segment's edges (QCustomPlot's
    // painter carries the high-quality antialiasing hint), and an edge that
    // lies across a pixel is painted once per overlapping segment, darker
    // the more segments there are. So segments are joined only where their
    // edges lie on pixel borders or do not show:
    //  - the one-pixel line, drawn by Qt's cosmetic stroker: any direction;
    //  - an even width: horizontal and vertical runs;
    //  - any width under markers on every point at least 4 pixels wider
    //    than the line, which cover its edges: any direction.
    const double w = painter->pen().widthF();
    const bool thin = w <= 1;
    const bool even = w == std::floor(w) && std::fmod(w, 2.0) == 0;
    const bool covered = !mScatterStyle.isNone() && mScatterSkip == 0 && markerSize_ >= w + 4;
    QVector<QPointF> snapped;
    if (rounds && (thin || even || covered) && snapped_polyline(lines, thin || covered, snapped))
      QCPCurve::drawCurveLine(painter, snapped);
    else
      QCPCurve::drawCurveLine(painter, lines);
  }

 private:
  double markerSize_ = 0;
};

// QCustomPlot quietly ignores a range it cannot draw (see QCPRange::validRange:
// beyond +-1e250, a span below 1e-280, a log range whose ends' ratio
// overflows). Ranges we set stay well inside those limits.
const double kLinearLimit = 1e200;
const double kLinearTiny = 1e-200;  // narrowest linear span
const double kLogLow = 1e-200, kLogHigh = 1e200;
const double kLogRatio = 1e300;  // widest log range: hi / lo

bool drawable(double lo, double hi, bool log) {
  return std::isfinite(lo) && std::isfinite(hi) && lo < hi && (!log || lo > 0) && QCPRange::validRange(lo, hi);
}

// [lo, hi] (finite, lo <= hi; positive on a log axis) brought inside what the
// axis can draw: clamped to the limits, an empty span widened, an
// overflowing log ratio narrowed from below.
void clamp_range(double& lo, double& hi, bool log) {
  if (log) {
    lo = std::clamp(lo, kLogLow, kLogHigh);
    hi = std::clamp(hi, kLogLow, kLogHigh);
    if (lo == hi) lo /= 10, hi *= 10;
    if (hi / lo > kLogRatio) lo = hi / kLogRatio;
  } else {
    lo = std::clamp(lo, -kLinearLimit, kLinearLimit);
    hi = std::clamp(hi, -kLinearLimit, kLinearLimit);
    const double centre = lo / 2 + hi / 2;
    if (!(hi - lo > std::max(std::abs(centre) * 1e-12, kLinearTiny))) {
      double half = centre == 0 ? 0.5 : std::max(std::abs(centre) * 0.05, kLinearTiny);
      lo = centre - half;
      hi = centre + half;
    }
  }
}

}  // namespace

// ---------------------------------------------------------------- Curve

Curve::Curve(Canvas* canvas, Kind kind, const Look& look) : canvas_(canvas), kind_(kind) {
  if (kind == XY) {
    plottable_ = new SnappedCurve(canvas->xAxis, canvas->yAxis);
  } else {
    auto* g = canvas->addGraph(canvas->xAxis, canvas->yAxis);
    g->setAdaptiveSampling(true);
    plottable_ = g;
  }
  setLook(look);
}

Curve::~Curve() = default;  // the plottable belongs to the canvas

void Curve::setLook(const Look& look) {
  look_ = look;
  plottable_->setPen(look.style == Qt::NoPen ? QPen(Qt::NoPen) : line_pen(look));
  QCPScatterStyle scatter;
  if (look.symbolSize > 0) scatter = QCPScatterStyle(marker_pixmap(look));
  if (auto* c = qobject_cast<QCPCurve*>(plottable_)) {
    c->setScatterStyle(scatter);
    static_cast<SnappedCurve*>(c)->setMarkerSize(look.symbolSize);
    c->setLineStyle(look.style == Qt::NoPen ? QCPCurve::lsNone : QCPCurve::lsLine);
  } else if (auto* g = qobject_cast<QCPGraph*>(plottable_)) {
    g->setScatterStyle(scatter);
    g->setLineStyle(look.style == Qt::NoPen ? QCPGraph::lsNone : QCPGraph::lsLine);
  }
  canvas_->requestReplot();
}

void Curve::setData(std::vector<double> x, std::vector<double> y) {
  if (x.size() != y.size()) throw py::value_error("x and y must have the same length");
  x_ = std::move(x);
  y_ = std::move(y);
  push();
}

void Curve::push() {
  const bool lx = canvas_->logMode(0), ly = canvas_->logMode(1);
  const std::size_t n = x_.size();
  // A log axis leaves out what it cannot draw; the stored data stays whole.
  auto keep = [&](std::size_t i) { return (!lx || x_[i] > 0) && (!ly || y_[i] > 0); };
  if (auto* c = qobject_cast<QCPCurve*>(plottable_)) {
    QVector<QCPCurveData> d;
    d.reserve(int(n));
    // A point a log axis cannot draw becomes a gap in the line.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (std::size_t i = 0; i < n; ++i)
      d.append(keep(i) ? QCPCurveData(double(i), x_[i], y_[i]) : QCPCurveData(double(i), nan, nan));
    c->data()->set(d, true);
  } else if (auto* g = qobject_cast<QCPGraph*>(plottable_)) {
    QVector<QCPGraphData> d;
    d.reserve(int(n));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (std::size_t i = 0; i < n; ++i) {
      if (lx && !(x_[i] > 0)) continue;
      d.append(QCPGraphData(x_[i], keep(i) ? y_[i] : nan));
    }
    bool sorted = std::is_sorted(d.begin(), d.end(),
                                 [](const QCPGraphData& a, const QCPGraphData& b) { return a.key < b.key; });
    g->data()->set(d, sorted);
  }
}

void Curve::setVisible(bool on) {
  plottable_->setVisible(on);
  canvas_->requestReplot();
}

bool Curve::visible() const { return plottable_->visible(); }

bool Curve::bounds(int axis, bool log, double& lo, double& hi) const {
  const auto& v = axis == 0 ? x_ : y_;
  const auto& other = axis == 0 ? y_ : x_;
  const bool otherLog = canvas_->logMode(1 - axis);
  bool any = false;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (!usable(v[i], log) || !usable(other[i], otherLog)) continue;
    if (!any) {
      lo = hi = v[i];
      any = true;
    } else {
      lo = std::min(lo, v[i]);
      hi = std::max(hi, v[i]);
    }
  }
  return any;
}

// ---------------------------------------------------------------- Canvas

Canvas::Canvas(QWidget* parent) : QCustomPlot(parent) {
  registry().insert(this);
  // No legend is shown; kept out of it, a curve is added and removed without
  // the legend's layout being rebuilt (which costs time with every curve).
  setAutoAddPlottableToLegend(false);
  // The way back to continuous auto-range after a pan or zoom. Its own
  // style sheet keeps it readable on any plot background and in any window.
  autoButton_ = new QToolButton(this);
  autoButton_->setText(QStringLiteral("A"));
  autoButton_->setToolTip(QStringLiteral("Fit the view to the data and follow it again"));
  autoButton_->setFocusPolicy(Qt::NoFocus);
  autoButton_->setFixedSize(18, 18);
  autoButton_->setStyleSheet(QStringLiteral(
      "QToolButton { background-color: rgba(128, 128, 128, 150); color: white; font-weight: bold;"
      " font-size: 11px; border: 1px solid rgba(255, 255, 255, 120); border-radius: 3px; padding: 0px; }"
      "QToolButton:hover { background-color: rgba(160, 160, 160, 200); }"));
  autoButton_->hide();
  QObject::connect(autoButton_, &QToolButton::clicked, this, vx::qt::slot([this](auto&&...) {
                     autoRange();
                     enableAutoRange(-1, true);
                   }));
  placeAutoButton();

  setInteractions(QCP::iRangeDrag | QCP::iRangeZoom);
  setNoAntialiasingOnDrag(true);
  setPlottingHint(QCP::phFastPolylines, true);
  setNotAntialiasedElements(QCP::aePlottables);
  setFocusPolicy(Qt::StrongFocus);
  for (int a = 0; a < 2; ++a) {
    QObject::connect(axis(a), QOverload<const QCPRange&>::of(&QCPAxis::rangeChanged), this,
                     vx::qt::slot([this, a](const QCPRange&) { rangeMoved(a); }));
  }
  QObject::connect(this, &QCustomPlot::beforeReplot, this, vx::qt::slot([this] { applyPendingFit(); }));
}

Canvas::~Canvas() {
  registry().erase(this);
  curves_.clear();
  if (viewBox_ && Py_IsInitialized()) {
    py::gil_scoped_acquire gil;
    Py_DECREF(viewBox_);
  }
  viewBox_ = nullptr;
}

Curve* Canvas::addCurve(const Look& look, Curve::Kind kind) {
  curves_.push_back(std::make_unique<Curve>(this, kind, look));
  return curves_.back().get();
}

void Canvas::removeCurve(Curve* c) {
  auto it = std::find_if(curves_.begin(), curves_.end(), [c](const auto& p) { return p.get() == c; });
  if (it == curves_.end()) return;
  removePlottable((*it)->plottable());
  curves_.erase(it);
  requestReplot();
}

bool Canvas::owns(const Curve* c) const {
  return std::any_of(curves_.begin(), curves_.end(), [c](const auto& p) { return p.get() == c; });
}

void Canvas::requestReplot() { replot(QCustomPlot::rpQueuedReplot); }

void Canvas::dataChanged() {
  // Continuous auto-range follows once per redraw, not once per curve: the
  // fit runs before the next drawing or the next read of the view.
  fitPending_ = true;
  requestReplot();
}

void Canvas::applyPendingFit() {
  if (!fitPending_) return;
  fitPending_ = false;
  for (int a = 0; a < 2; ++a) {
    if (!autoRange_[a]) continue;
    if (autoPan_[a]) {
      // Pan only: keep the span, centre it on the data.
      double lo, hi;
      if (dataBounds(a, lo, hi)) {
        QCPRange r = axis(a)->range();
        double centre = lo / 2 + hi / 2, half = r.size() / 2;
        setViewRange(a, centre - half, centre + half, 0, false);
      }
    } else {
      fit(a);
    }
  }
}

bool Canvas::dataBounds(int a, double& lo, double& hi) const {
  bool any = false;
  for (auto& c : curves_) {
    double l, h;
    if (c->visible() && c->bounds(a, log_[a], l, h)) {
      lo = any ? std::min(lo, l) : l;
      hi = any ? std::max(hi, h) : h;
      any = true;
    }
  }
  return any;
}

void Canvas::fit(int a) {
  double lo, hi;
  if (!dataBounds(a, lo, hi)) return;
  const double pad = 0.02;
  double plo, phi;
  if (log_[a]) {
    double llo = std::log10(lo), lhi = std::log10(hi);
    double span = lhi - llo;
    if (span == 0) span = 1;
    plo = std::pow(10.0, llo - pad * span);
    phi = std::pow(10.0, lhi + pad * span);
  } else {
    // Halves first: the span of extreme data overflows.
    double span = 2 * (hi / 2 - lo / 2);
    if (span == 0) {
      double half = lo == 0 ? 0.5 : std::abs(lo) * 0.05;
      plo = lo - half;
      phi = hi + half;
    } else {
      plo = lo - pad * span;
      phi = hi + pad * span;
    }
  }
  // Padding that leaves what the axis can draw gives way to the data's own
  // extent; setViewRange clamps what is still beyond the axis.
  if (!drawable(plo, phi, log_[a])) plo = lo, phi = hi;
  setViewRange(a, plo, phi, 0, false);
}

void Canvas::autoRange() {
  fit(0);
  fit(1);
  requestReplot();
}

void Canvas::enableAutoRange(int a, bool on) {
  for (int i = 0; i < 2; ++i) {
    if (a >= 0 && a != i) continue;
    setAutoRangeFlag(i, on);
  }
  if (on) dataChanged();
}

QCPRange Canvas::viewRange(int a) const {
  const_cast<Canvas*>(this)->applyPendingFit();
  return axis(a)->range();
}

void Canvas::setViewRange(int a, double lo, double hi, double padding, bool disableAuto) {
  if (!std::isfinite(lo) || !std::isfinite(hi)) throw py::value_error("a view range must be finite");
  if (lo > hi) std::swap(lo, hi);
  if (padding != 0) {
    double span = 2 * (hi / 2 - lo / 2);
    double plo = lo - padding * span, phi = hi + padding * span;
    if (std::isfinite(plo) && std::isfinite(phi)) lo = plo, hi = phi;
  }
  if (lo == hi) {
    lo -= 0.5;
    hi += 0.5;
  }
  // Never ask the axis for a range it cannot draw (it would ignore it):
  // clamp it into the axis's limits first.
  if (!QCPRange::validRange(lo, hi)) clamp_range(lo, hi, log_[a] && lo > 0);
  if (!QCPRange::validRange(lo, hi)) return;
  if (disableAuto) setAutoRangeFlag(a, false);
  bool was = internal_;
  internal_ = true;
  axis(a)->setRange(lo, hi);
  internal_ = was;
  requestReplot();
}

void Canvas::rangeMoved(int a) {
  if (syncing_) return;
  const bool byUser = !internal_;
  if (byUser) setAutoRangeFlag(a, false);  // the user panned or zoomed
  // Walk the link group both ways and move every other member with us.
  std::vector<Canvas*> group{this};
  for (std::size_t i = 0; i < group.size(); ++i) {
    Canvas* c = group[i];
    auto add = [&](Canvas* d) {
      if (d && std::find(group.begin(), group.end(), d) == group.end()) group.push_back(d);
    };
    add(c->link_[a].data());
    for (Canvas* d : registry())
      if (d->link_[a] == c) add(d);
  }
  const QCPRange r = axis(a)->range();
  for (std::size_t i = 1; i < group.size(); ++i) {
    Canvas* peer = group[i];
    peer->syncing_ = true;
    peer->axis(a)->setRange(r);
    peer->syncing_ = false;
    // A view that follows another leaves continuous auto-range on this axis,
    // as a pan does: its own pending fit would otherwise drag the group back.
    peer->setAutoRangeFlag(a, false);
    peer->requestReplot();
  }
}

void Canvas::setLink(int a, Canvas* other) {
  if (other == this) other = nullptr;
  link_[a] = other;
  if (other) {
    // Take the view of the plot we join.
    syncing_ = true;
    axis(a)->setRange(other->axis(a)->range());
    syncing_ = false;
    requestReplot();
  }
}

QPointF Canvas::mapToView(const QPointF& pixel) const {
  const_cast<Canvas*>(this)->applyPendingFit();
  const_cast<Canvas*>(this)->updateLayout();
  return QPointF(xAxis->pixelToCoord(pixel.x()), yAxis->pixelToCoord(pixel.y()));
}

void Canvas::setLogMode(bool x, bool y) {
  bool want[2] = {x, y};
  bool changed = false;
  for (int a = 0; a < 2; ++a) {
    if (log_[a] == want[a]) continue;
    changed = true;
    log_[a] = want[a];
    bool was = internal_;
    internal_ = true;
    if (want[a]) {
      axis(a)->setScaleType(QCPAxis::stLogarithmic);
      axis(a)->setTicker(QSharedPointer<QCPAxisTickerLog>(new QCPAxisTickerLog));
    } else {
      axis(a)->setScaleType(QCPAxis::stLinear);
      axis(a)->setTicker(QSharedPointer<QCPAxisTicker>(new QCPAxisTicker));
    }
    internal_ = was;
  }
  if (!changed) return;
  for (auto& c : curves_) c->push();
  // A log axis needs a positive range: fit the data once on a changed axis.
  for (int a = 0; a < 2; ++a) {
    if (log_[a] && axis(a)->range().lower <= 0) fit(a);
  }
  dataChanged();
}

void Canvas::showGrid(bool x, bool y) {
  xAxis->grid()->setVisible(x);
  yAxis->grid()->setVisible(y);
  requestReplot();
}

void Canvas::setAutoRangeFlag(int a, bool on) {
  autoRange_[a] = on;
  if (autoButton_) autoButton_->setVisible(!(autoRange_[0] && autoRange_[1]));
}

void Canvas::placeAutoButton() {
  if (autoButton_) autoButton_->move(3, height() - autoButton_->height() - 3);
}

void Canvas::removeAutoButton() {
  delete autoButton_;
  autoButton_ = nullptr;
}

void Canvas::resizeEvent(QResizeEvent* e) {
  QCustomPlot::resizeEvent(e);
  placeAutoButton();
}

void Canvas::setBackgroundColor(const QColor& c) {
  setBackground(QBrush(c));
  // Axes and their text in a colour that reads on the background.
  QColor fg = c.lightness() < 128 ? QColor(200, 200, 200) : QColor(40, 40, 40);
  QColor gridc = c.lightness() < 128 ? QColor(90, 90, 90) : QColor(200, 200, 200);
  for (QCPAxis* ax : {xAxis, yAxis}) {
    ax->setBasePen(QPen(fg));
    ax->setTickPen(QPen(fg));
    ax->setSubTickPen(QPen(fg));
    ax->setTickLabelColor(fg);
    ax->setLabelColor(fg);
    QPen gp(gridc, 0, Qt::DotLine);
    ax->grid()->setPen(gp);
  }
  requestReplot();
}

void Canvas::forward(const char* handler, QEvent* e, const char* eventClass) {
  QWidget* owner = parentWidget();
  vx::qt::at_boundary([&] {
    py::object w = vx::qt::wrap(owner);
    py::object ev = vx::qt::wrap_as(e, vx::qt::QtGui().attr(eventClass));
    w.attr(handler)(ev);
  });
}

void Canvas::mousePressEvent(QMouseEvent* e) {
  if (forward_) forward("mousePressEvent", e, "QMouseEvent");
  else baseMousePress(e);
}
void Canvas::mouseReleaseEvent(QMouseEvent* e) {
  if (forward_) forward("mouseReleaseEvent", e, "QMouseEvent");
  else baseMouseRelease(e);
}
void Canvas::mouseDoubleClickEvent(QMouseEvent* e) {
  if (forward_) forward("mouseDoubleClickEvent", e, "QMouseEvent");
  else baseMouseDoubleClick(e);
}
void Canvas::mouseMoveEvent(QMouseEvent* e) { QCustomPlot::mouseMoveEvent(e); }
void Canvas::wheelEvent(QWheelEvent* e) { QCustomPlot::wheelEvent(e); }

// ---------------------------------------------------------------- Python face

namespace {

struct ViewBoxRef {
  QPointer<Canvas> canvas;
  Canvas* get() const {
    if (!canvas) throw py::value_error("the plot of this view box has been deleted");
    return canvas.data();
  }
};

struct CurveRef {
  QPointer<Canvas> canvas;
  Curve* curve;
  Curve* get() const {
    if (!canvas || !canvas->owns(curve)) throw py::value_error("this curve has been removed from its plot");
    return curve;
  }
};

py::array_t<double> to_array(const std::vector<double>& v) {
  py::array_t<double> a(static_cast<py::ssize_t>(v.size()));
  std::copy(v.begin(), v.end(), a.mutable_data());
  return a;
}

// setXLink / setYLink: link one axis to another view box, or unlink (None).
auto link_setter(int axis) {
  return [axis](ViewBoxRef& v, ViewBoxRef* other) { v.get()->setLink(axis, other ? other->get() : nullptr); };
}

py::tuple rgba(const QColor& c) { return py::make_tuple(c.red(), c.green(), c.blue(), c.alpha()); }

// Two floats from a pair (a range argument).
std::pair<double, double> two(py::handle r, const char* what) {
  if (PyUnicode_Check(r.ptr()) || !PySequence_Check(r.ptr())) vx::wrong_type(what, "a pair of numbers", r);
  py::sequence s = py::reinterpret_borrow<py::sequence>(r);
  if (py::len(s) != 2) throw py::value_error(std::string(what) + " must hold two numbers");
  return {vx::real_value(s[0], what), vx::real_value(s[1], what)};
}

}  // namespace

QColor to_color(py::handle c, const std::string& what) {
  if (py::isinstance(c, vx::qt::QtGui().attr("QColor"))) return *vx::qt::unwrap_value<QColor>(c);
  if (py::isinstance<py::str>(c)) {
    std::string name = vx::text_value(c, what);
    QColor q(QString::fromStdString(name));
    if (!q.isValid()) throw py::value_error("unknown colour " + name);
    return q;
  }
  if (py::isinstance<py::int_>(c)) return QColor(static_cast<Qt::GlobalColor>(vx::int_value(c, what)));
  if (!PySequence_Check(c.ptr())) vx::wrong_type(what, "a QColor, a colour name or 3 or 4 integers", c);
  py::sequence s = py::reinterpret_borrow<py::sequence>(c);
  if (py::len(s) < 3 || py::len(s) > 4) throw py::value_error("a colour needs 3 or 4 components");
  const std::string part = what + " component";
  auto component = [&](int k) { return static_cast<int>(vx::int_value(s[k], part)); };
  int r = component(0), g = component(1), b = component(2);
  int a = py::len(s) == 4 ? component(3) : 255;
  return QColor(r, g, b, a);
}

std::vector<double> to_doubles(py::handle seq, const std::string& what) {
  auto a = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(seq);
  if (!a) {
    PyErr_Clear();
    vx::wrong_type(what, "a sequence of numbers", seq);
  }
  if (a.ndim() != 1) throw py::value_error(what + ": expected one dimension of numbers");
  return std::vector<double>(a.data(), a.data() + a.size());
}

py::object Canvas::viewBoxObject() {
  if (!viewBox_) {
    py::object o = py::cast(ViewBoxRef{QPointer<Canvas>(this)});
    viewBox_ = o.release().ptr();
  }
  return py::reinterpret_borrow<py::object>(viewBox_);
}

Canvas* canvas_of(py::handle plot_widget) {
  QWidget* w = vx::qt::unwrap<QWidget>(plot_widget);
  for (QObject* child : w->children()) {
    if (auto* c = dynamic_cast<Canvas*>(child)) return c;
  }
  throw py::type_error("not a plot widget");
}

py::object curve_object(Canvas* canvas, Curve* curve) { return py::cast(CurveRef{QPointer<Canvas>(canvas), curve}); }

namespace {

Look look_from(py::handle color, double width, int symbolSize, py::handle symbolBrush, py::handle symbolPen) {
  Look l;
  l.color = to_color(color, "addCurve: color");
  l.width = width;
  l.symbolSize = symbolSize;
  l.symbolBrush = symbolBrush.is_none() ? l.color : to_color(symbolBrush, "addCurve: symbolBrush");
  l.symbolPen = symbolPen.is_none() ? l.symbolBrush : to_color(symbolPen, "addCurve: symbolPen");
  return l;
}

template <void (Canvas::*Base)(QKeyEvent*)>
void key_handler(py::object self, py::object ev) {
  (canvas_of(self)->*Base)(vx::qt::unwrap_value<QKeyEvent>(ev));
}
template <void (Canvas::*Base)(QMouseEvent*)>
void mouse_handler(py::object self, py::object ev) {
  (canvas_of(self)->*Base)(vx::qt::unwrap_value<QMouseEvent>(ev));
}

}  // namespace

py::object register_plot_face(py::module_& m) {
  py::object cls = vx::qt::widget_class(m, "PlotWidget", vx::qt::QtWidgets().attr("QWidget"));

  py::class_<ViewBoxRef>(cls, "ViewBox", py::module_local())
      .def("autoRange", [](ViewBoxRef& v) { v.get()->autoRange(); })
      .def(
          "enableAutoRange",
          [](ViewBoxRef& v, py::object axis, bool enable) {
            int a = -1;
            if (!axis.is_none()) {
              a = static_cast<int>(vx::int_value(axis, "enableAutoRange: axis"));
              if (a != 0 && a != 1) throw py::value_error("axis must be 0 (X), 1 (Y) or None");
            }
            v.get()->enableAutoRange(a, enable);
          },
          py::arg("axis") = py::none(), py::arg("enable") = true)
      .def("autoRangeEnabled",
           [](ViewBoxRef& v) { return py::make_tuple(v.get()->autoRangeEnabled(0), v.get()->autoRangeEnabled(1)); })
      .def(
          "setAutoPan",
          [](ViewBoxRef& v, py::object x, py::object y) {
            if (!x.is_none()) v.get()->setAutoPan(0, vx::flag_value(x, "setAutoPan: x"));
            if (!y.is_none()) v.get()->setAutoPan(1, vx::flag_value(y, "setAutoPan: y"));
          },
          py::arg("x") = py::none(), py::arg("y") = py::none())
      .def("setXLink", link_setter(0), py::arg("view").none(true))
      .def("setYLink", link_setter(1), py::arg("view").none(true))
      .def("linkedView",
           [](ViewBoxRef& v, int axis) -> py::object {
             if (axis != 0 && axis != 1) throw py::value_error("axis must be 0 (X) or 1 (Y)");
             Canvas* c = v.get()->linkedView(axis);
             return c ? c->viewBoxObject() : py::none();
           })
      .def("viewRange",
           [](ViewBoxRef& v) {
             QCPRange x = v.get()->viewRange(0), y = v.get()->viewRange(1);
             return std::vector<std::vector<double>>{{x.lower, x.upper}, {y.lower, y.upper}};
           })
      .def(
          "setRange",
          [](ViewBoxRef& v, py::object xRange, py::object yRange, double padding) {
            Canvas* c = v.get();
            if (!xRange.is_none()) {
              auto [lo, hi] = two(xRange, "xRange");
              c->setViewRange(0, lo, hi, padding);
            }
            if (!yRange.is_none()) {
              auto [lo, hi] = two(yRange, "yRange");
              c->setViewRange(1, lo, hi, padding);
            }
          },
          py::arg("xRange") = py::none(), py::arg("yRange") = py::none(), py::arg("padding") = 0.0)
      .def("mapSceneToView", [](ViewBoxRef& v, py::object point) {
        if (!py::hasattr(point, "x") || !py::hasattr(point, "y"))
          vx::wrong_type("mapSceneToView: point", "a QPointF", point);
        QPointF p(vx::real_value(point.attr("x")(), "mapSceneToView: point.x()"),
                  vx::real_value(point.attr("y")(), "mapSceneToView: point.y()"));
        QPointF d = v.get()->mapToView(p);
        return vx::qt::QtCore().attr("QPointF")(d.x(), d.y());
      });

  py::class_<CurveRef>(cls, "Curve", py::module_local())
      .def("setData",
           [](CurveRef& c, py::object x, py::object y) {
             Curve* cv = c.get();
             cv->setData(to_doubles(x, "setData: x"), to_doubles(y, "setData: y"));
             c.canvas->dataChanged();
           })
      .def("getData", [](CurveRef& c) { return py::make_tuple(to_array(c.get()->x()), to_array(c.get()->y())); })
      .def("setVisible",
           [](CurveRef& c, bool on) {
             c.get()->setVisible(on);
             c.canvas->dataChanged();
           })
      .def("isVisible", [](CurveRef& c) { return c.get()->visible(); })
      .def("look", [](CurveRef& c) {
        const Look& l = c.get()->look();
        py::dict d;
        d["color"] = rgba(l.color);
        d["width"] = l.width;
        d["symbolSize"] = l.symbolSize;
        d["symbolBrush"] = rgba(l.symbolBrush);
        d["symbolPen"] = rgba(l.symbolPen);
        d["symbolPenWidth"] = l.symbolPenWidth;
        return d;
      });

  vx::add_method(
      cls, "__init__",
      [](py::object self, py::object parent) {
        py::object base = vx::qt::QtWidgets().attr("QWidget");
        if (parent.is_none()) base.attr("__init__")(self);
        else base.attr("__init__")(self, parent);
        QWidget* w = vx::qt::unwrap<QWidget>(self);
        auto* layout = new QVBoxLayout(w);
        layout->setContentsMargins(0, 0, 0, 0);
        auto* canvas = new Canvas(w);
        layout->addWidget(canvas);
        canvas->setForwardEvents(true);
        // A click into the plot gives the widget itself the focus, so a key
        // reaches its handler once and then travels on as Qt sends it.
        w->setFocusPolicy(Qt::StrongFocus);
        canvas->setFocusProxy(w);
        vx::qt::route_events(w);
      },
      py::arg("parent") = py::none());
  vx::add_method(cls, "getViewBox", [](py::object self) { return canvas_of(self)->viewBoxObject(); });
  vx::add_method(
      cls, "setLogMode",
      [](py::object self, py::object x, py::object y) {
        Canvas* c = canvas_of(self);
        c->setLogMode(x.is_none() ? c->logMode(0) : vx::flag_value(x, "setLogMode: x"),
                      y.is_none() ? c->logMode(1) : vx::flag_value(y, "setLogMode: y"));
      },
      py::arg("x") = py::none(), py::arg("y") = py::none());
  vx::add_method(cls, "logMode", [](py::object self) {
    Canvas* c = canvas_of(self);
    return py::make_tuple(c->logMode(0), c->logMode(1));
  });
  vx::add_method(
      cls, "showGrid",
      [](py::object self, py::object x, py::object y) {
        Canvas* c = canvas_of(self);
        c->showGrid(x.is_none() ? c->xAxis->grid()->visible() : vx::flag_value(x, "showGrid: x"),
                    y.is_none() ? c->yAxis->grid()->visible() : vx::flag_value(y, "showGrid: y"));
      },
      py::arg("x") = py::none(), py::arg("y") = py::none());
  vx::add_method(cls, "setBackground",
                 [](py::object self, py::object color) {
                   canvas_of(self)->setBackgroundColor(to_color(color, "setBackground: color"));
                 });
  vx::add_method(
      cls, "addCurve",
      [](py::object self, py::object color, double width, int symbolSize, py::object symbolBrush,
         py::object symbolPen, std::string kind) {
        if (kind != "xy" && kind != "wave") throw py::value_error("kind must be 'xy' or 'wave'");
        Canvas* c = canvas_of(self);
        Curve* cv = c->addCurve(look_from(color, width, symbolSize, symbolBrush, symbolPen),
                                kind == "xy" ? Curve::XY : Curve::Wave);
        return curve_object(c, cv);
      },
      py::arg("color") = py::make_tuple(255, 255, 255), py::arg("width") = 1.0, py::arg("symbolSize") = 0,
      py::arg("symbolBrush") = py::none(), py::arg("symbolPen") = py::none(), py::arg("kind") = "xy");
  vx::add_method(cls, "curves", [](py::object self) {
    Canvas* c = canvas_of(self);
    py::list out;
    for (auto& cv : c->curves()) out.append(curve_object(c, cv.get()));
    return out;
  });
  vx::add_method(cls, "replot", [](py::object self) { canvas_of(self)->replot(QCustomPlot::rpImmediateRefresh); });
  vx::add_method(cls, "keyPressEvent", key_handler<&Canvas::baseKeyPress>);
  vx::add_method(cls, "keyReleaseEvent", key_handler<&Canvas::baseKeyRelease>);
  vx::add_method(cls, "mousePressEvent", mouse_handler<&Canvas::baseMousePress>);
  vx::add_method(cls, "mouseReleaseEvent", mouse_handler<&Canvas::baseMouseRelease>);
  vx::add_method(cls, "mouseDoubleClickEvent", mouse_handler<&Canvas::baseMouseDoubleClick>);
  return cls;
}

}  // namespace vx::plot
