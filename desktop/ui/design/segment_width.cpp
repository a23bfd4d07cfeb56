/*
 * Computes one common width for the segments of a picker, so that changing digits in a label does
 * not resize it. SegmentWidths normalises its titles, skips the work if the normalised titles and
 * size match its last measurement, and otherwise asks for the widest. Each single width then comes
 * from a process-wide cache or from font metrics, so pickers with the same titles and size share
 * results.
 */
#include "desktop/ui/design/segment_width.h"

#include <QFontMetricsF>
#include <QGuiApplication>
#include <QHash>

#include <cmath>

namespace app::ui {
namespace {

// Main thread only, like every view: the cache has no lock.
QHash<QString, qreal>& segment_width_cache() {
  static QHash<QString, qreal> cache;
  return cache;
}

int segment_measurement_count = 0;

struct SegmentMetrics {
  int pixel_size;
  qreal padding;  // on each side of the label
};

SegmentMetrics segment_metrics(ControlSize size) {
  switch (size) {
    case ControlSize::Small: return {11, 9};
    case ControlSize::Mini: return {9, 7};
    case ControlSize::Large: return {14, 14};
    case ControlSize::Regular: break;
  }
  return {13, 11};
}

constexpr qreal kSegmentBorder = 1;

}  // namespace

QFont segment_font(ControlSize size) {
  QFont font = QGuiApplication::font();
  font.setPixelSize(segment_metrics(size).pixel_size);
  return font;
}

QString normalise_segment_title(const QString& title) {
  QString normalised = title;
  for (QChar& c : normalised) {
    // isNumber() covers more than the decimal digits, so a character such as "½" is replaced too.
    // "12:45" becomes "88:88".
    if (c.isNumber()) c = QLatin1Char('8');
  }
  return normalised;
}

qreal single_segment_width(const QString& title, ControlSize size) {
  // The size comes first and contains no bar, so a title with a "|" of its own cannot collide with
  // another key. "All" at Small is stored under "1|All".
  const QString key = QString::number(static_cast<int>(size)) + QLatin1Char('|') + title;
  auto& cache = segment_width_cache();
  auto found = cache.constFind(key);
  if (found != cache.constEnd()) return *found;
  ++segment_measurement_count;
  const QFontMetricsF metrics(segment_font(size));
  // A Regular label that is 40 wide gives 40 + 2 * 11 + 2 * 1 = 64.
  const qreal width = metrics.horizontalAdvance(title) + 2 * segment_metrics(size).padding + 2 * kSegmentBorder;
  cache.insert(key, width);
  return width;
}

qreal widest_segment_width(const QStringList& normalised_titles, ControlSize size) {
  qreal widest = 0;
  for (const QString& title : normalised_titles) widest = std::max(widest, single_segment_width(title, size));
  return std::ceil(widest);
}

int segment_measurements() { return segment_measurement_count; }

void SegmentWidths::setTitles(const QStringList& titles) {
  if (titles_ == titles) return;
  titles_ = titles;
  // Handlers of this signal still read the previous segmentWidth; segmentWidthChanged follows if
  // the new measurement differs.
  emit titlesChanged();
  remeasure();
}

void SegmentWidths::setControlSize(int size) {
  // A number outside 0 to 3 selects Regular, which also keeps the cast within the enum.
  const ControlSize next = size >= 0 && size <= 3 ? static_cast<ControlSize>(size) : ControlSize::Regular;
  if (next == size_) return;
  size_ = next;
  emit controlSizeChanged();
  remeasure();
}

void SegmentWidths::remeasure() {
  QStringList normalised;
  for (const QString& title : titles_) normalised.append(normalise_segment_title(title));
  // Going from "9 items" to "7 items" stops here, as both normalise to "8 items". `measured_`
  // keeps the initial empty titles and Regular size from passing for a finished measurement.
  if (measured_ && measured_titles_ == normalised && measured_size_ == size_) return;
  measured_ = true;
  measured_titles_ = normalised;
  measured_size_ = size_;
  const qreal width = widest_segment_width(normalised, size_);
  if (width == width_) return;
  width_ = width;
  emit segmentWidthChanged();
}

}  // namespace app::ui
