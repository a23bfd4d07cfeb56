#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kit/values/custom_rule.h"

namespace kit {

// The comma-separated fields of one rule line, blanks around each removed.
// Commas inside parentheses do not split, so the sub-rules of
// "AND,((DOMAIN,a.test),(NETWORK,udp)),REJECT" stay one field.
std::vector<std::string> split_rule_line(std::string_view line);

// The rule lines the engine gets of the user's custom rules: the enabled
// ones in their order, each line once, leaving out what the engine's rule
// reader refuses (a rule naming a kind it lacks would fail the whole
// profile). The optimiser writes exactly these at the top of the profile's
// rules and the inspector recognises them there.
std::vector<std::string> engine_custom_rule_lines(const std::vector<CustomRule>& rules);

// Whether the engine's rule reader takes the line.
bool engine_reads_rule_line(std::string_view line);

}  // namespace kit
