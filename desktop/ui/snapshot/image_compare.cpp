/*
 * Compares a rendering with a stored image and reports the outcome as text. check_reviewed_image
 * drives the rest: compare_images gathers the counts, images_match judges them against the allowed
 * fraction, and difference_image draws the picture saved on a mismatch. The same channel tolerance
 * goes to the comparison and the drawing, so the red pixels are the ones counted.
 */
#include "desktop/ui/snapshot/image_compare.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <cstdlib>

namespace app::ui {
namespace {

// The largest single step, not the sum: (10, 20, 30) against (12, 20, 25) with equal alpha gives
// 5.
int channel_delta(QRgb a, QRgb b) {
  return std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)), std::abs(qBlue(a) - qBlue(b)),
                   std::abs(qAlpha(a) - qAlpha(b))});
}

}  // namespace

ImageDifference compare_images(const QImage& actual_image, const QImage& expected_image, int channel_tolerance) {
  ImageDifference difference;
  if (actual_image.size() != expected_image.size()) {
    difference.same_size = false;
    return difference;
  }
  // Both sides need the same 32-bit layout, because the loop reads their scan lines as QRgb.
  const QImage actual = actual_image.convertToFormat(QImage::Format_ARGB32);
  const QImage expected = expected_image.convertToFormat(QImage::Format_ARGB32);
  difference.total_pixels = qint64(actual.width()) * actual.height();
  for (int y = 0; y < actual.height(); ++y) {
    const auto* a = reinterpret_cast<const QRgb*>(actual.constScanLine(y));
    const auto* b = reinterpret_cast<const QRgb*>(expected.constScanLine(y));
    for (int x = 0; x < actual.width(); ++x) {
      const int delta = channel_delta(a[x], b[x]);
      // Recorded for pixels within the tolerance too, so it can be above 0 when no pixel counts as
      // differing.
      difference.largest_channel_delta = std::max(difference.largest_channel_delta, delta);
      if (delta > channel_tolerance) ++difference.differing_pixels;
    }
  }
  return difference;
}

bool images_match(const ImageDifference& difference, double max_fraction) {
  if (!difference.same_size) return false;
  // Two empty images match; dividing 0 by 0 would give NaN, which fails the comparison below.
  if (difference.total_pixels == 0) return true;
  // The limit is inclusive: with 0.0004 and 1000x1000 pixels, 400 differing pixels pass and 401 do
  // not.
  return double(difference.differing_pixels) / double(difference.total_pixels) <= max_fraction;
}

QImage difference_image(const QImage& actual_image, const QImage& expected_image, int channel_tolerance) {
  QImage out = actual_image.convertToFormat(QImage::Format_ARGB32);
  // Without equal sizes the pixels cannot be paired, so the rendering comes back unmarked.
  if (actual_image.size() != expected_image.size()) return out;
  const QImage expected = expected_image.convertToFormat(QImage::Format_ARGB32);
  for (int y = 0; y < out.height(); ++y) {
    auto* a = reinterpret_cast<QRgb*>(out.scanLine(y));
    const auto* b = reinterpret_cast<const QRgb*>(expected.constScanLine(y));
    for (int x = 0; x < out.width(); ++x) {
      const bool differs = channel_delta(a[x], b[x]) > channel_tolerance;
      // qGray's 0 to 255 is squeezed into 170 to 255, pale enough for the red to stand out.
      const int grey = qGray(a[x]) / 3 + 170;
      a[x] = differs ? qRgb(255, 0, 0) : qRgb(grey, grey, grey);
    }
  }
  return out;
}

QString check_reviewed_image(const QImage& rendered, const QString& path, int channel_tolerance,
                             double max_fraction) {
  const QFileInfo file(path);
  // Update mode returns before any comparison, so it reports only a failed write.
  if (qEnvironmentVariableIntValue("UI_SNAPSHOT_UPDATE") == 1) {
    if (!QDir().mkpath(file.path()) || !rendered.save(path, "PNG")) {
      return QStringLiteral("could not write the reviewed image ") + path;
    }
    return {};
  }
  const QImage reviewed(path);
  if (reviewed.isNull()) return QStringLiteral("no reviewed image %1 (UI_SNAPSHOT_UPDATE=1 writes it)").arg(path);
  const ImageDifference difference = compare_images(rendered, reviewed, channel_tolerance);
  if (images_match(difference, max_fraction)) return {};
  const QString diff_path = QDir::temp().filePath(QStringLiteral("diff-") + file.fileName());
  difference_image(rendered, reviewed, channel_tolerance).save(diff_path, "PNG");
  rendered.save(QDir::temp().filePath(QStringLiteral("actual-") + file.fileName()), "PNG");
  return QStringLiteral("%1 of %2 pixels differ (largest channel step %3); see %4")
      .arg(difference.differing_pixels)
      .arg(difference.total_pixels)
      .arg(difference.largest_channel_delta)
      .arg(diff_path);
}

}  // namespace app::ui
