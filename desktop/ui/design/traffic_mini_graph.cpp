/*
 * Turns download and upload samples into two smooth, filled curves over a grid. Both series are
 * scaled by one shared peak, so their heights can be compared. traffic_curve() maps samples to
 * sorted, thinned points, traffic_path() joins them with cubics, and traffic_area() closes that
 * path for the fill. curve() goes through the same scaling and point steps as paint(), and a
 * change to a property schedules a repaint through the `changed` signal.
 */
#include "desktop/ui/design/traffic_mini_graph.h"

#include <QLinearGradient>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace app::ui {
namespace {

std::vector<double> to_vector(const QVariantList& list) {
  std::vector<double> values;
  values.reserve(list.size());
  for (const QVariant& value : list) values.push_back(value.toDouble());
  return values;
}

// The slope of the curve at a point between two segments. Opposite signs or a flat side give 0,
// which levels the curve at a peak or trough. Otherwise it is the average, limited to twice the
// gentler slope so the cubic cannot overshoot: slopes 1 and 5 average 3 but yield 2.
double tangent(double slope, double neighbour) {
  if (slope * neighbour <= 0) return 0;
  const double average = (slope + neighbour) * 0.5;
  const double limited = std::min(std::abs(average), 2 * std::min(std::abs(slope), std::abs(neighbour)));
  return std::copysign(limited, average);
}

void paint_series(QPainter* painter, const std::vector<QPointF>& points, double height, const QColor& color,
                  double top_opacity) {
  if (points.size() < 2) return;
  // The gradient spans the full item height rather than starting at the curve, so a low curve gets
  // a fainter fill than a high one.
  QLinearGradient fill(0, 0, 0, height);
  QColor top = color;
  top.setAlphaF(top_opacity);
  QColor bottom = color;
  bottom.setAlphaF(0);
  fill.setColorAt(0, top);
  fill.setColorAt(1, bottom);
  painter->fillPath(traffic_area(points, height), fill);
  QPen stroke(color, 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  painter->strokePath(traffic_path(points), stroke);
}

}  // namespace

double traffic_peak(const std::vector<double>& download, const std::vector<double>& upload) {
  // The floor keeps the division in traffic_curve() away from zero and stops a trickle of traffic
  // from filling the graph.
  double peak = 1024;
  for (double sample : download) peak = std::max(peak, sample);
  for (double sample : upload) peak = std::max(peak, sample);
  return peak;
}

std::vector<QPointF> traffic_curve(const std::vector<double>& samples, const std::vector<double>& positions,
                                   double width, double height, double peak) {
  const std::size_t n = samples.size();
  if (n == 0) return {};
  // A lone sample would otherwise divide by zero.
  const double step = n == 1 ? width : width / static_cast<double>(n - 1);
  // If the counts differ, the positions are ignored as a whole and the samples are spread evenly.
  const bool positioned = positions.size() == n;
  std::vector<QPointF> points;
  points.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double level = std::min(samples[i] / peak, 1.0);
    double x = positioned ? width * positions[i] : step * static_cast<double>(i);
    x = std::max(std::min(x, width), 0.0);
    // At a height of 46, level 0 lands at y = 43, level 0.5 at 23 and level 1 at 3.
    points.emplace_back(x, height - 3 - (height - 6) * level);
  }
  // The merge below and traffic_path() rely on ascending x. The stable sort keeps samples with
  // equal x in their original order.
  std::stable_sort(points.begin(), points.end(), [](const QPointF& a, const QPointF& b) { return a.x() < b.x(); });
  std::vector<QPointF> kept;
  for (const QPointF& point : points) {
    // The merged point takes the newer x, so a run can chain: 10, 10.6 and 11.2 become one point
    // at 11.2, although its ends are more than 1 apart. The smaller y is the higher level, so a
    // short spike survives.
    if (!kept.empty() && point.x() < kept.back().x() + 1) {
      kept.back() = QPointF(point.x(), std::min(point.y(), kept.back().y()));
    } else {
      kept.push_back(point);
    }
  }
  if (kept.empty()) return kept;
  if (kept.front().x() > 0) kept.insert(kept.begin(), QPointF(0, kept.front().y()));
  if (kept.back().x() < width) kept.emplace_back(width, kept.back().y());
  return kept;
}

QPainterPath traffic_path(const std::vector<QPointF>& q) {
  QPainterPath path;
  if (q.empty()) return path;
  path.moveTo(q[0]);
  for (std::size_t i = 0; i + 1 < q.size(); ++i) {
    const double dx = q[i + 1].x() - q[i].x();
    // Points this close in x get a straight line, since their slope would be enormous or
    // undefined.
    if (dx <= 0.001) {
      path.lineTo(q[i + 1]);
      continue;
    }
    const double slope = (q[i + 1].y() - q[i].y()) / dx;
    // The first segment stands in for its missing neighbour, so the curve starts along its own
    // slope. The last one uses 0 instead, so the curve levels out at its end.
    const double previous = i == 0 ? slope : (q[i].y() - q[i - 1].y()) / std::max(q[i].x() - q[i - 1].x(), 0.001);
    const double next =
        i + 2 < q.size() ? (q[i + 2].y() - q[i + 1].y()) / std::max(q[i + 2].x() - q[i + 1].x(), 0.001) : 0;
    const double start = tangent(slope, previous);
    const double end = tangent(slope, next);
    // Control points a third of the way along turn the end slopes into a Bézier segment. tangent()
    // gives the same result with its arguments swapped, so neighbouring cubics meet at a shared
    // point with the same slope.
    const double h = dx / 3;
    path.cubicTo(QPointF(q[i].x() + h, q[i].y() + h * start), QPointF(q[i + 1].x() - h, q[i + 1].y() - h * end),
                 q[i + 1]);
  }
  return path;
}

QPainterPath traffic_area(const std::vector<QPointF>& q, double height) {
  QPainterPath area;
  if (q.empty()) return area;
  area.moveTo(q.front().x(), height);
  area.lineTo(q.front());
  area.connectPath(traffic_path(q));
  area.lineTo(q.back().x(), height);
  area.closeSubpath();
  return area;
}

TrafficMiniGraph::TrafficMiniGraph(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(true);
  connect(this, &TrafficMiniGraph::changed, this, [this] { update(); });
}

QVariantList TrafficMiniGraph::curve(const QString& series) const {
  const std::vector<double> download = to_vector(download_);
  const std::vector<double> upload = to_vector(upload_);
  // A name other than "upload" selects the download series.
  const std::vector<double>& samples = series == QLatin1String("upload") ? upload : download;
  QVariantList points;
  if (samples.size() < 2) return points;
  for (const QPointF& point :
       traffic_curve(samples, to_vector(positions_), width(), height(), traffic_peak(download, upload))) {
    points.append(point);
  }
  return points;
}

void TrafficMiniGraph::paint(QPainter* painter) {
  const double w = width();
  const double h = height();
  painter->setRenderHint(QPainter::Antialiasing);
  const double grid_opacity[] = {0.12, 0.08, 0.12};
  // The half offsets centre a line of width 1 on a pixel row and keep the outer two inside the
  // item. A height of 41 puts them at 0.5, 20.5 and 40.5.
  const double grid_y[] = {0.5, std::round(h / 2) - 0.5, h - 0.5};
  for (int line = 0; line < 3; ++line) {
    QColor color = grid_color_;
    color.setAlphaF(grid_color_.alphaF() * grid_opacity[line]);
    painter->setPen(QPen(color, 1));
    painter->drawLine(QPointF(0, grid_y[line]), QPointF(w, grid_y[line]));
  }
  const std::vector<double> download = to_vector(download_);
  const std::vector<double> upload = to_vector(upload_);
  const std::vector<double> positions = to_vector(positions_);
  const double peak = traffic_peak(download, upload);
  // Upload is painted second, so it covers download where they overlap.
  if (download.size() >= 2) paint_series(painter, traffic_curve(download, positions, w, h, peak), h, download_color_, 0.22);
  if (upload.size() >= 2) paint_series(painter, traffic_curve(upload, positions, w, h, peak), h, upload_color_, 0.18);
}

}  // namespace app::ui
