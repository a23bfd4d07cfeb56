/*
 * Reads unsigned numbers that a profile may write as a YAML integer or as text. Each reader picks
 * its branch by node type: integers are taken directly, texts go through one decimal parser whose
 * limit is that of the target type. Parser messages are wrapped with the path and node before they
 * are returned.
 */
#include "skarn-lib/config/str_or_num.h"

#include <limits>

#include "skarn-lib/config/yaml/read_error.h"

namespace skarn::config {

namespace {

template <typename T>
Result<T> parse_decimal(std::string_view text) {
  if (text.empty()) return SkarnError::invalid_config("cannot parse integer from empty string");
  std::string_view digits = text;
  if (digits.front() == '+') {
    digits.remove_prefix(1);
    if (digits.empty()) return SkarnError::invalid_config("invalid digit found in string");
  }
  // All characters are checked before any arithmetic, so an overlong number with a stray letter is
  // reported as a bad digit, not as too large.
  for (char c : digits) {
    if (c < '0' || c > '9') return SkarnError::invalid_config("invalid digit found in string");
  }
  T value = 0;
  for (char c : digits) {
    T d = static_cast<T>(c - '0');
    // Tests before multiplying, so the value never wraps. For 16 bits and 6553 so far, a next
    // digit 5 passes (65530 / 10 = 6553), while 6 fails (65529 / 10 = 6552).
    if (value > (std::numeric_limits<T>::max() - d) / 10) {
      return SkarnError::invalid_config("number too large to fit in target type");
    }
    value = static_cast<T>(value * 10 + d);
  }
  return value;
}

}  // namespace

Result<uint64_t> parse_decimal_u64(std::string_view text) { return parse_decimal<uint64_t>(text); }
Result<uint16_t> parse_decimal_u16(std::string_view text) { return parse_decimal<uint16_t>(text); }

Result<uint64_t> deserialize_string_or_num(const yaml::Node& node, const yaml::Path& path) {
  if (node.is_string()) {
    auto value = parse_decimal_u64(node.text());
    if (!value.ok()) return yaml::read_error(path, node, value.error().text());
    return value;
  }
  if (node.is_int() && !node.is_negative()) return *node.as_u64();
  return yaml::untagged_mismatch(path, node, "StringOrNum");
}

Result<std::optional<uint16_t>> deserialize_port(const yaml::Node& node, const yaml::Path& path) {
  if (node.is_null()) return std::optional<uint16_t>();
  if (node.is_int() && !node.is_negative()) {
    uint64_t v = *node.as_u64();
    // Must come before the cast, which would turn 65536 into 0.
    if (v > 65535) return yaml::read_error(path, node, "Port number out of range");
    return std::optional<uint16_t>(static_cast<uint16_t>(v));
  }
  if (node.is_string()) {
    auto value = parse_decimal_u16(node.text());
    if (!value.ok()) return yaml::read_error(path, node, value.error().text());
    return std::optional<uint16_t>(*value);
  }
  if (node.is_tagged() && node.tagged_value().is_null()) {
    return yaml::read_error(path, node, "Invalid type for port");
  }
  return yaml::untagged_mismatch(path, node, "StrOrNum");
}

}  // namespace skarn::config
