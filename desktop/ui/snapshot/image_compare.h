#pragma once

#include <QImage>
#include <QString>

namespace app::ui {

struct ImageDifference {
  bool same_size = true;
  qint64 differing_pixels = 0;  // beyond the channel tolerance
  int largest_channel_delta = 0;
  qint64 total_pixels = 0;
};

// Compares two renderings pixel by pixel; a pixel differs when one of its
// channels (alpha included) moves by more than `channel_tolerance`.
ImageDifference compare_images(const QImage& actual, const QImage& expected, int channel_tolerance);

// Within tolerance: same size, and at most `max_fraction` of the pixels
// differ beyond the channel tolerance.
bool images_match(const ImageDifference& difference, double max_fraction);

// An image of the differing pixels (red) over a faded copy of `actual`,
// for a reviewer to look at.
QImage difference_image(const QImage& actual, const QImage& expected, int channel_tolerance);

// A rendering against its reviewed image at `path`, for the screenshot
// tests: empty when they match within the tolerances, else what is wrong
// (no reviewed image, or how many pixels differ; the rendering and a
// difference image are then saved as actual-<name> and diff-<name> in the
// temporary directory). Under UI_SNAPSHOT_UPDATE=1 the rendering is written
// to `path` as the new reviewed image instead (look at it before
// committing).
QString check_reviewed_image(const QImage& rendered, const QString& path, int channel_tolerance,
                             double max_fraction);

}  // namespace app::ui
