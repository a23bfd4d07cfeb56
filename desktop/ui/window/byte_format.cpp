#include "desktop/ui/window/byte_format.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace app::ui {
namespace {

constexpr std::uint64_t kKibi = 1024;
constexpr std::uint64_t kMebi = kKibi * 1024;
constexpr std::uint64_t kGibi = kMebi * 1024;

std::string format_bytes(std::uint64_t n, const char* const units[4]) {
  if (n < kKibi) return std::to_string(n) + ' ' + units[0];
  // to_chars prints without a locale and rounds the exact value, ties to even.
  char text[64];
  if (n >= kGibi) {
    const auto end = std::to_chars(text, text + sizeof text, static_cast<double>(n) * 0x1p-30,
                                   std::chars_format::fixed, 2).ptr;
    return std::string(text, end) + ' ' + units[3];
  }
  const double value = n < kMebi ? static_cast<double>(n) / 1024.0 : static_cast<double>(n) * 0x1p-20;
  const auto end = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 1).ptr;
  std::string out = std::string(text, end) + ' ' + (n < kMebi ? units[1] : units[2]);
  // "2.0 KB" reads "2 KB"; "1.5 KB" stays.
  const auto dot = out.find(".0 ");
  if (dot != std::string::npos) out.erase(dot, 2);
  return out;
}

std::uint64_t to_bytes(double figure) {
  if (!std::isfinite(figure) || figure <= 0) return 0;
  if (figure >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(figure);
}

}  // namespace

std::string format_byte_rate(std::uint64_t bytes_per_second) {
  static const char* const units[4] = {"B/s", "KB/s", "MB/s", "GB/s"};
  return format_bytes(bytes_per_second, units);
}

std::string format_byte_count(std::uint64_t bytes) {
  static const char* const units[4] = {"B", "KB", "MB", "GB"};
  return format_bytes(bytes, units);
}

QString ByteFormat::rate(double bytesPerSecond) {
  return QString::fromStdString(format_byte_rate(to_bytes(bytesPerSecond)));
}

QString ByteFormat::count(double bytes) { return QString::fromStdString(format_byte_count(to_bytes(bytes))); }

}  // namespace app::ui
