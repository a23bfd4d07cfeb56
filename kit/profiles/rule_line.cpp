#include "kit/profiles/rule_line.h"

#include <set>

#include "kit/core/text.h"
#include "skarn-lib/config/rules/rule_line_parser.h"

namespace kit {

std::vector<std::string> split_rule_line(std::string_view line) {
  std::vector<std::string> fields;
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i <= line.size(); ++i) {
    if (i == line.size() || (line[i] == ',' && depth == 0)) {
      fields.emplace_back(trim_whitespace(line.substr(start, i - start)));
      start = i + 1;
    } else if (line[i] == '(') {
      ++depth;
    } else if (line[i] == ')' && depth > 0) {
      --depth;
    }
  }
  return fields;
}

bool engine_reads_rule_line(std::string_view line) { return skarn::config::parse_rule_line(line).ok(); }

std::vector<std::string> engine_custom_rule_lines(const std::vector<CustomRule>& rules) {
  std::vector<std::string> lines;
  std::set<std::string, std::less<>> seen;
  for (const CustomRule& rule : rules) {
    if (!rule.isEnabled) continue;
    std::string line(trim_whitespace(rule.toSkarnString()));
    if (line.empty() || !engine_reads_rule_line(line) || !seen.insert(line).second) continue;
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace kit
