/*
 * Turns a YAML node into a CongestionControl value. read_congestion_control accepts an index, a
 * bare name or a one-key mapping and reduces each to a position in kNames; position 3 alone
 * carries data, which read_brutal fills in, while the others go through plain_variant. read_brutal
 * sends the bandwidth to read_brutal_bandwidth, which passes texts on to parse_brutal_text. The
 * calls share nothing but the constant tables, and the first fault ends the reading with an error
 * tied to a path and a node.
 */
#include "skarn-lib/config/proxy/shadowquic_congestion.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "skarn-lib/config/trim.h"
#include "skarn-lib/config/yaml/read_error.h"
#include "skarn-lib/config/yaml/value_reader.h"

namespace skarn::config::proxy {
namespace {

using skarn::proxy::shadowquic::BrutalSettings;
using skarn::proxy::shadowquic::CongestionControl;
using yaml::Node;
using yaml::Path;

// The order is part of the format: a number in the config is a position in this table, the tests
// against 3 mean "brutal", and plain_variant maps the other positions. Reordering it changes what
// numeric configs select.
constexpr std::array<std::string_view, 5> kNames = {"bbr", "cubic", "new-reno", "brutal", "bbr3"};
// The position of a name here is the case number in both switches of read_brutal and the item
// order of the sequence form, so all three must change together.
constexpr std::array<std::string_view, 6> kBrutalFields = {
    "bandwidth", "min-window", "cwnd-gain", "min-ack-rate", "min-sample-count", "ack-compensate"};
// 2 to the power 64, which a double holds exactly. UINT64_MAX itself would round up to this value,
// so the range checks use >= against it before any cast to uint64_t.
constexpr double kTwoTo64 = 18446744073709551616.0;

// Splits an optional one-letter suffix off the trimmed text, parses the rest as a number and
// multiplies. "1.5G" gives 1.5 * 1073741824 = 1610612736. Errors quote the text as it was written,
// before trimming.
Result<uint64_t> parse_brutal_text(std::string_view whole, const Node& node, const Path& path) {
  auto fail = [&](std::string message) { return yaml::read_error(path, node, message); };
  std::string_view text = trim(whole);
  if (text.empty()) return fail("empty bandwidth string");
  double factor = 1;
  std::string_view number = text;
  char last = text.back();
  // A final digit means there is no suffix, so "1e6" is read whole as 1000000. Any other final
  // character has to be one of the suffix letters.
  if (last >= '0' && last <= '9') {
    factor = 1;
  } else if (last == 'K' || last == 'k') {
    factor = 1024;
  } else if (last == 'M' || last == 'm') {
    factor = 1048576;
  } else if (last == 'G' || last == 'g') {
    factor = 1073741824;
  } else {
    return fail(fmt::format("invalid bandwidth suffix: {}", whole));
  }
  // The second trim allows a space before the suffix, as in "30 M". A lone "M" leaves an empty
  // number, which is rejected below.
  if (factor != 1) number = trim(text.substr(0, text.size() - 1));
  // A decimal floating-point number, sign and exponent allowed; the whole
  // text must be taken.
  std::string owned(number);
  // std::from_chars takes a leading minus but no leading plus, so the plus is removed first.
  if (owned.starts_with("+")) owned.erase(0, 1);
  double value = 0;
  auto [end, ec] = std::from_chars(owned.data(), owned.data() + owned.size(), value);
  // Comparing end with the end of the text rejects trailing characters, as in "1x2M". The finite
  // check is needed because from_chars also accepts words such as "inf", which get this far when a
  // suffix follows them.
  if (owned.empty() || ec != std::errc() || end != owned.data() + owned.size() ||
      !std::isfinite(value)) {
    return fail(fmt::format("invalid bandwidth number: {}", whole));
  }
  if (value < 0) return fail(fmt::format("bandwidth must be non-negative: {}", whole));
  double product = value * factor;
  // The check comes before rounding, which is enough: doubles just below 2^64 are already whole
  // numbers, so rounding can't lift one up to the limit.
  if (product >= kTwoTo64) return fail(fmt::format("bandwidth value overflow: {}", whole));
  return uint64_t(std::round(product));
}

// Fields that are not given keep the defaults of BrutalSettings, in the sequence form as well as
// in the mapping form.
Result<BrutalSettings> read_brutal(const Node& node, const Path& path) {
  BrutalSettings s;
  if (node.is_sequence()) {
    const auto& items = node.items();
    // Fewer than six items are fine and more are an error, so the default case of the switch below
    // can only be index 5.
    if (items.size() > kBrutalFields.size()) {
      return yaml::read_error(path, node,
                              fmt::format("invalid length {}, expected struct BrutalSettings "
                                          "with 6 elements",
                                          items.size()));
    }
    for (size_t i = 0; i < items.size(); ++i) {
      Path p = path.index(i);
      switch (i) {
        case 0: { SKARN_TRY(s.bandwidth, read_brutal_bandwidth(items[i], p)); break; }
        case 1: { SKARN_TRY(s.min_window, yaml::read_int<uint64_t>(items[i], p)); break; }
        case 2: { SKARN_TRY(s.cwnd_gain, yaml::read_double(items[i], p)); break; }
        case 3: { SKARN_TRY(s.min_ack_rate, yaml::read_double(items[i], p)); break; }
        case 4: { SKARN_TRY(s.min_sample_count, yaml::read_int<uint64_t>(items[i], p)); break; }
        default: { SKARN_TRY(s.ack_compensate, yaml::read_bool(items[i], p)); break; }
      }
    }
    return s;
  }
  // A null in place of the settings selects Brutal with all its defaults.
  if (node.is_null()) return s;
  if (!node.is_mapping()) return yaml::invalid_type(path, node, "struct BrutalSettings");
  // One flag per field, at the same position as in kBrutalFields, to catch a key that is given
  // twice.
  std::array<bool, 6> seen{};
  for (const auto& [key, value] : node.entries()) {
    if (!key.is_string()) return yaml::invalid_type(path, key, "field identifier");
    auto it = std::find(kBrutalFields.begin(), kBrutalFields.end(), key.text());
    if (it == kBrutalFields.end()) {
      std::string expected;
      for (size_t i = 0; i < kBrutalFields.size(); ++i) {
        expected += fmt::format("{}`{}`", i ? ", " : "", kBrutalFields[i]);
      }
      return yaml::read_error(path, key,
                              fmt::format("unknown field `{}`, expected one of {}", key.text(),
                                          expected));
    }
    size_t i = size_t(it - kBrutalFields.begin());
    if (seen[i]) return yaml::duplicate_field(path, key, kBrutalFields[i]);
    // Set before the null check, so a field given first as null and then with a number still
    // counts as a duplicate.
    seen[i] = true;
    // A null leaves the default in place. The sequence form has no such step and hands a null item
    // to the field's reader.
    if (value.is_null()) continue;
    Path p = path.key(kBrutalFields[i]);
    switch (i) {
      case 0: { SKARN_TRY(s.bandwidth, read_brutal_bandwidth(value, p)); break; }
      case 1: { SKARN_TRY(s.min_window, yaml::read_int<uint64_t>(value, p)); break; }
      case 2: { SKARN_TRY(s.cwnd_gain, yaml::read_double(value, p)); break; }
      case 3: { SKARN_TRY(s.min_ack_rate, yaml::read_double(value, p)); break; }
      case 4: { SKARN_TRY(s.min_sample_count, yaml::read_int<uint64_t>(value, p)); break; }
      default: { SKARN_TRY(s.ack_compensate, yaml::read_bool(value, p)); break; }
    }
  }
  return s;
}

// Expects an index from kNames other than 3. Callers deal with 3 first, since the default case
// would turn it into Bbr3.
CongestionControl plain_variant(size_t index) {
  switch (index) {
    case 0: return skarn::proxy::shadowquic::Bbr{};
    case 1: return skarn::proxy::shadowquic::Cubic{};
    case 2: return skarn::proxy::shadowquic::NewReno{};
    default: return skarn::proxy::shadowquic::Bbr3{};
  }
}

}  // namespace

// Out-of-range input is treated by kind: a float of 2^64 or more is clamped to UINT64_MAX, while a
// text that large is an error.
Result<uint64_t> read_brutal_bandwidth(const Node& node, const Path& path) {
  if (node.is_int()) {
    if (node.is_negative()) return yaml::read_error(path, node, "bandwidth must be non-negative");
    return *node.as_u64();
  }
  if (node.is_float()) {
    double v = node.as_double();
    // Must come before the cast below, since converting NaN or infinity to an integer is
    // undefined.
    if (!std::isfinite(v)) return yaml::read_error(path, node, "bandwidth must be finite");
    if (v < 0) return yaml::read_error(path, node, "bandwidth must be non-negative");
    double r = std::round(v);  // halves away from zero
    if (r >= kTwoTo64) return UINT64_MAX;
    return uint64_t(r);
  }
  if (node.is_string()) return parse_brutal_text(node.text(), node, path);
  return yaml::invalid_type(path, node,
                            "an integer bps value or a string like \"30M\" or \"1.5G\"");
}

Result<CongestionControl> read_congestion_control(const Node& node, const Path& path) {
  // The optional is tested before it is read. A negative number or an index of 5 or more matches
  // none of the branches and ends in the general type error at the bottom.
  if (node.is_int() && !node.is_negative() && node.as_u64() && *node.as_u64() < kNames.size()) {
    size_t index = size_t(*node.as_u64());
    if (index == 3) {
      return yaml::invalid_type(path, node, "struct variant CongestionControl::Brutal");
    }
    return plain_variant(index);
  }
  if (node.is_string()) {
    auto it = std::find(kNames.begin(), kNames.end(), node.text());
    if (it == kNames.end()) return yaml::unknown_variant(path, node, node.text(), kNames);
    size_t index = size_t(it - kNames.begin());
    if (index == 3) {
      // A variant with data written as a bare name.
      return yaml::read_error(path, node,
                              "invalid type: unit variant, expected struct variant "
                              "CongestionControl::Brutal");
    }
    return plain_variant(index);
  }
  // Exactly one key is required, so a mapping that is empty or names two algorithms falls through
  // to the type error below.
  if (node.is_mapping() && node.size() == 1 && node.entries()[0].key.is_string()) {
    const auto& [key, value] = node.entries()[0];
    auto it = std::find(kNames.begin(), kNames.end(), key.text());
    if (it == kNames.end()) return yaml::unknown_variant(path, key, key.text(), kNames);
    size_t index = size_t(it - kNames.begin());
    if (index != 3) {
      // The other variants carry no data, so {cubic: null} is accepted and {cubic: 1} is an error
      // reported at the path of the key.
      if (!value.is_null()) {
        return yaml::invalid_type(path.key(key.text()), value, "unit variant");
      }
      return plain_variant(index);
    }
    SKARN_TRY(BrutalSettings settings, read_brutal(value, path.key("brutal")));
    return CongestionControl(settings);
  }
  return yaml::invalid_type(path, node, "enum CongestionControl");
}

}  // namespace skarn::config::proxy
