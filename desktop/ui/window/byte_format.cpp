/*
 * Turns QML's floating-point figures into the unsigned integers that the shared byte formatters
 * take.
 */
#include "desktop/ui/window/byte_format.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "desktop/model/statistics/connection_table_model.h"

namespace app::ui {
namespace {

std::uint64_t byte_figure(double figure) {
  // NaN and infinity, even positive infinity, give 0.
  if (!std::isfinite(figure) || figure <= 0) return 0;
  // As a double this literal is 2^64, the first value that no longer fits, where the cast would be
  // undefined. Smaller figures are truncated: 1023.9 becomes 1023.
  if (figure >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(figure);
}

}  // namespace

QString ByteFormat::rate(double bytesPerSecond) {
  return QString::fromStdString(format_byte_rate(byte_figure(bytesPerSecond)));
}

QString ByteFormat::count(double bytes) { return QString::fromStdString(format_byte_count(byte_figure(bytes))); }

}  // namespace app::ui
