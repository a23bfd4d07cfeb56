#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "skarn-lib/common/result.h"
#include "skarn-lib/config/yaml/node.h"
#include "skarn-lib/config/yaml/path.h"

namespace skarn::config {

// A bandwidth text in whole Mbps: a number, then a unit among m, mb, mbps
// (or none), k, kb, kbps, g, gb, gbps, b, bps (case and blanks ignored):
// "30 Mbps" 30, "1.5g" 1500, "1000kbps" 1. The error's text is the reason
// ("bandwidth must resolve to a whole Mbps value" ...).
Result<uint64_t> parse_bandwidth(std::string_view text);

// The field reader of `up` and `down`: null gives not set; a tag is looked
// through; a non-negative integer is Mbps; a text goes through
// parse_bandwidth; anything else is an invalid type expecting
// "a non-negative Mbps integer or a bandwidth string such as 30 Mbps".
Result<std::optional<uint64_t>> deserialize_bandwidth(const yaml::Node& node,
                                                      const yaml::Path& path);

}  // namespace skarn::config
