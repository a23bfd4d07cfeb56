/*
 * Splits a domain pattern at its dots for the trie template; the labels are views into the
 * caller's text and must not outlive it.
 */
#include "skarn-lib/common/trie/string_trie.h"

namespace skarn::string_trie_detail {

std::optional<std::vector<std::string_view>> valid_and_split_domain(std::string_view domain) {
  if (!domain.empty() && domain.back() == '.') return std::nullopt;
  std::vector<std::string_view> labels;
  size_t start = 0;
  while (true) {
    size_t dot = domain.find('.', start);
    if (dot == std::string_view::npos) {
      labels.push_back(domain.substr(start));
      break;
    }
    labels.push_back(domain.substr(start, dot - start));
    start = dot + 1;
  }
  if (labels.size() == 1) {
    if (labels.front().empty()) return std::nullopt;
    return labels;
  }
  // Starts at 1 because an empty first label is the leading-dot pattern: ".a.b" gives "", "a",
  // "b".
  for (size_t i = 1; i < labels.size(); ++i) {
    if (labels[i].empty()) return std::nullopt;
  }
  return labels;
}

}  // namespace skarn::string_trie_detail
