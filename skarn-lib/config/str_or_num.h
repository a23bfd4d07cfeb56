#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "skarn-lib/common/result.h"
#include "skarn-lib/config/yaml/node.h"
#include "skarn-lib/config/yaml/path.h"

// Values a profile may give either as a YAML number or as a decimal text.
namespace skarn::config {

// Parses an unsigned decimal integer the strict way: an optional leading '+',
// then digits only (no blanks, no '-'). Failure texts:
// "cannot parse integer from empty string", "invalid digit found in string",
// "number too large to fit in target type".
Result<uint64_t> parse_decimal_u64(std::string_view text);
Result<uint16_t> parse_decimal_u16(std::string_view text);

// `StringOrNum`: a text (parsed as above) or a non-negative integer, read as
// an unsigned 64-bit number. Anything else fails with
// "data did not match any variant of untagged enum StringOrNum".
Result<uint64_t> deserialize_string_or_num(const yaml::Node& node, const yaml::Path& path);

// The port reader over `StrOrNum`: null gives not set; an integer of 0 to
// 65535 is the port ("Port number out of range" above that); a text is parsed
// as a 16-bit decimal; a tag with no content fails with
// "Invalid type for port"; anything else with
// "data did not match any variant of untagged enum StrOrNum".
Result<std::optional<uint16_t>> deserialize_port(const yaml::Node& node, const yaml::Path& path);

}  // namespace skarn::config
