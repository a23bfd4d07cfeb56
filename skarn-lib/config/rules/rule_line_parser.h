#pragma once

#include <string_view>

#include "skarn-lib/common/result.h"
#include "skarn-lib/config/rules/parsed_rule.h"

namespace skarn::config {

// Parses one line of the profile's `rules` list ("KIND,payload,target,opts").
// Errors are InvalidConfig with the parser's sentence, or the IpNet error for
// a bad network payload.
Result<ParsedRule> parse_rule_line(std::string_view line);

}  // namespace skarn::config
