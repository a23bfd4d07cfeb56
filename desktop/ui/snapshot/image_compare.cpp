#include "desktop/ui/snapshot/image_compare.h"

#include <algorithm>
#include <cstdlib>

namespace app::ui {
namespace {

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
  const QImage actual = actual_image.convertToFormat(QImage::Format_ARGB32);
  const QImage expected = expected_image.convertToFormat(QImage::Format_ARGB32);
  difference.total_pixels = qint64(actual.width()) * actual.height();
  for (int y = 0; y < actual.height(); ++y) {
    const auto* a = reinterpret_cast<const QRgb*>(actual.constScanLine(y));
    const auto* b = reinterpret_cast<const QRgb*>(expected.constScanLine(y));
    for (int x = 0; x < actual.width(); ++x) {
      const int delta = channel_delta(a[x], b[x]);
      difference.largest_channel_delta = std::max(difference.largest_channel_delta, delta);
      if (delta > channel_tolerance) ++difference.differing_pixels;
    }
  }
  return difference;
}

bool images_match(const ImageDifference& difference, double max_fraction) {
  if (!difference.same_size) return false;
  if (difference.total_pixels == 0) return true;
  return double(difference.differing_pixels) / double(difference.total_pixels) <= max_fraction;
}

QImage difference_image(const QImage& actual_image, const QImage& expected_image, int channel_tolerance) {
  QImage out = actual_image.convertToFormat(QImage::Format_ARGB32);
  if (actual_image.size() != expected_image.size()) return out;
  const QImage expected = expected_image.convertToFormat(QImage::Format_ARGB32);
  for (int y = 0; y < out.height(); ++y) {
    auto* a = reinterpret_cast<QRgb*>(out.scanLine(y));
    const auto* b = reinterpret_cast<const QRgb*>(expected.constScanLine(y));
    for (int x = 0; x < out.width(); ++x) {
      const bool differs = channel_delta(a[x], b[x]) > channel_tolerance;
      const int grey = qGray(a[x]) / 3 + 170;
      a[x] = differs ? qRgb(255, 0, 0) : qRgb(grey, grey, grey);
    }
  }
  return out;
}

}  // namespace app::ui
