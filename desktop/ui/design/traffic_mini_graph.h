#pragma once

#include <vector>

#include <QColor>
#include <QList>
#include <QPainterPath>
#include <QPointF>
#include <QQuickPaintedItem>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

namespace app::ui {

// The common scale of both series: their largest sample, never below 1024.
double traffic_peak(const std::vector<double>& download, const std::vector<double>& upload);
// The points of one series in a width x height area, y growing downward:
// placed at their positions (when there is one per sample) or spread
// evenly, 3 points of margin at top and bottom, samples closer than one
// point merged at the higher level, and extended flat to both edges.
std::vector<QPointF> traffic_curve(const std::vector<double>& samples, const std::vector<double>& positions,
                                   double width, double height, double peak);
// The monotone cubic path through the points (flat at peaks and troughs,
// never overshooting); `area` closes it down to the bottom edge.
QPainterPath traffic_path(const std::vector<QPointF>& points);
QPainterPath traffic_area(const std::vector<QPointF>& points, double height);

// Two softly filled rate curves over a three-line grid; no axes, labels or
// interaction. A series with fewer than two samples draws nothing.
class TrafficMiniGraph : public QQuickPaintedItem {
  Q_OBJECT
  QML_NAMED_ELEMENT(VeskTrafficMiniGraphCanvas)
  Q_PROPERTY(QVariantList downloadSamples MEMBER download_ NOTIFY changed)
  Q_PROPERTY(QVariantList uploadSamples MEMBER upload_ NOTIFY changed)
  Q_PROPERTY(QVariantList samplePositions MEMBER positions_ NOTIFY changed)
  Q_PROPERTY(QColor downloadColor MEMBER download_color_ NOTIFY changed)
  Q_PROPERTY(QColor uploadColor MEMBER upload_color_ NOTIFY changed)
  Q_PROPERTY(QColor gridColor MEMBER grid_color_ NOTIFY changed)

 public:
  explicit TrafficMiniGraph(QQuickItem* parent = nullptr);
  void paint(QPainter* painter) override;

  // The curve the graph draws now for "download" or "upload", as points.
  Q_INVOKABLE QVariantList curve(const QString& series) const;

 signals:
  void changed();

 private:
  QVariantList download_;
  QVariantList upload_;
  QVariantList positions_;
  QColor download_color_{0x32, 0xad, 0xe6};
  QColor upload_color_{0xaf, 0x52, 0xde};
  QColor grid_color_{0, 0, 0};
};

}  // namespace app::ui
