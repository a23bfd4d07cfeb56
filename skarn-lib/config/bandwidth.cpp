/*
 * Turns a bandwidth setting into whole Mbps. The text is trimmed, split into a leading number and
 * a unit, scaled by the unit's factor and then checked for range and wholeness. The YAML reader
 * handles null and integers itself, sends strings through the text parser and attaches the node's
 * path to a failure.
 */
#include "skarn-lib/config/bandwidth.h"

#include <cmath>
#include <cstdlib>
#include <string>

#include "skarn-lib/config/yaml/read_error.h"

namespace skarn::config {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

SkarnError fail(const char* reason) { return SkarnError::invalid_config(reason); }

// Digits and full stops with at most one stop and at least one digit.
bool is_decimal(std::string_view s) {
  // Anything but a stop is counted as a digit, so the caller must pass only digits and stops.
  // "1.2.3" fails on its stops and "." for want of a digit.
  size_t dots = 0, digits = 0;
  for (char c : s) {
    if (c == '.') {
      ++dots;
    } else {
      ++digits;
    }
  }
  return dots <= 1 && digits > 0;
}

}  // namespace

Result<uint64_t> parse_bandwidth(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  if (text.empty()) return fail("bandwidth must not be empty");

  size_t n = 0;
  while (n < text.size() && ((text[n] >= '0' && text[n] <= '9') || text[n] == '.')) ++n;
  if (n == 0) return fail("bandwidth must begin with a non-negative number");
  std::string_view number = text.substr(0, n);
  if (!is_decimal(number)) return fail("bandwidth contains an invalid number");
  // strtod needs a terminated string, which a view does not promise, hence the copy. A number too
  // long for a double comes back infinite and is refused next.
  double value = std::strtod(std::string(number).c_str(), nullptr);
  if (!std::isfinite(value)) return fail("bandwidth must be a finite non-negative number");

  std::string unit;
  // Blanks are dropped inside the unit too, so "30 M bps" reads as "mbps".
  for (char c : text.substr(n)) {
    if (is_space(c)) continue;
    unit += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  double factor;
  if (unit.empty() || unit == "m" || unit == "mb" || unit == "mbps") {
    factor = 1;
  } else if (unit == "k" || unit == "kb" || unit == "kbps") {
    factor = 0.001;
  } else if (unit == "g" || unit == "gb" || unit == "gbps") {
    factor = 1000;
  } else if (unit == "b" || unit == "bps") {
    factor = 0.000001;
  } else {
    return fail("bandwidth contains an unsupported unit");
  }

  double mbps = value * factor;
  // The bound is 2^64, the first double that no longer fits; casting it to uint64_t would be
  // undefined.
  if (!std::isfinite(mbps) || mbps >= 18446744073709551616.0) {
    return fail("bandwidth is outside the supported range");
  }
  // "1500k" gives 1.5 and is refused rather than rounded.
  if (mbps != std::floor(mbps)) return fail("bandwidth must resolve to a whole Mbps value");
  return static_cast<uint64_t>(mbps);
}

Result<std::optional<uint64_t>> deserialize_bandwidth(const yaml::Node& node,
                                                      const yaml::Path& path) {
  const yaml::Node& value = node.untagged();
  if (value.is_null()) return std::optional<uint64_t>();
  if (value.is_int()) {
    // The sign is tested first because the as_u64 result below is dereferenced without a check.
    if (value.is_negative()) return yaml::read_error(path, value, "bandwidth must be non-negative");
    return std::optional<uint64_t>(*value.as_u64());
  }
  if (value.is_string()) {
    auto mbps = parse_bandwidth(value.text());
    if (!mbps.ok()) return yaml::read_error(path, value, mbps.error().text());
    return std::optional<uint64_t>(*mbps);
  }
  return yaml::invalid_type(path, value,
                            "a non-negative Mbps integer or a bandwidth string such as 30 Mbps");
}

}  // namespace skarn::config
