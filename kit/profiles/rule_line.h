#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kit {

// The comma-separated fields of one rule line, blanks around each removed.
// Commas inside parentheses do not split, so the sub-rules of
// "AND,((DOMAIN,a.test),(NETWORK,udp)),REJECT" stay one field.
std::vector<std::string> split_rule_line(std::string_view line);

}  // namespace kit
