#pragma once

#include <string_view>
#include <vector>

#include "skarn-lib/common/result.h"
#include "skarn-lib/config/rules/parsed_rule.h"

namespace skarn::config {

// Parses one line of the profile's `rules` list ("KIND,payload,target,opts").
// Errors are InvalidConfig with the parser's sentence, or the IpNet error for
// a bad network payload.
Result<ParsedRule> parse_rule_line(std::string_view line);

// The line's parts: split at commas outside parentheses (so a logical
// rule's expression stays one part), each trimmed.
std::vector<std::string_view> split_rule_parts(std::string_view line);

// A rule from its kind word, payload, target and options (the checks of
// parse_rule_line without the split).
Result<ParsedRule> parse_rule_parts(std::string_view kind, std::string_view payload, std::string_view target,
                                    const std::vector<std::string_view>& options);
// The same without a target: the lines of a classical rule set and the
// leaves of a logical rule, whose target is the enclosing rule's.
Result<ParsedRule> parse_rule_without_target(std::string_view kind, std::string_view payload,
                                             const std::vector<std::string_view>& options);

}  // namespace skarn::config
