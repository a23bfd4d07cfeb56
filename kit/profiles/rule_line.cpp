#include "kit/profiles/rule_line.h"

#include "kit/core/text.h"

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

}  // namespace kit
