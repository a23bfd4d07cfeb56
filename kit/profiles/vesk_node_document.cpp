#include "kit/profiles/vesk_node_document.h"

#include "kit/core/text.h"
#include "kit/profiles/vesk_node_uri.h"

namespace kit {
namespace {

// Calls `each(lineNumber, line)` for every line that is not blank.
template <typename Each>
Result<void> for_each_link(std::string_view document, Each&& each) {
  std::size_t start = 0;
  for (std::int64_t number = 1; start < document.size(); ++number) {
    auto end = document.find('\n', start);
    if (end == std::string_view::npos) end = document.size();
    const std::string_view line = trim_whitespace(document.substr(start, end - start));
    start = end + 1;
    if (line.empty()) continue;
    KIT_TRY_VOID(each(number, line));
  }
  return ok();
}

}  // namespace

std::string VeskNodeDocument::encode(const std::vector<VeskNode>& nodes) {
  std::string out;
  for (const auto& node : nodes) out += VeskNodeURIParser::format(node) + "\n";
  return out;
}

Result<std::vector<VeskNode>> VeskNodeDocument::decode(std::string_view document) {
  std::vector<VeskNode> nodes;
  KIT_TRY_VOID(for_each_link(document, [&](std::int64_t number, std::string_view line) -> Result<void> {
    auto node = VeskNodeURIParser::parse(line);
    if (!node.ok()) {
      return make_error("invalidNodeDocument",
                        "Node " + std::to_string(number) + " of the profile cannot be read: " + node.error().description);
    }
    nodes.push_back(std::move(*node));
    return ok();
  }));
  return nodes;
}

std::vector<VeskNode> VeskNodeDocument::readableNodes(std::string_view document) {
  std::vector<VeskNode> nodes;
  (void)for_each_link(document, [&](std::int64_t, std::string_view line) -> Result<void> {
    if (auto node = VeskNodeURIParser::parse(line); node.ok()) nodes.push_back(std::move(*node));
    return ok();
  });
  return nodes;
}

}  // namespace kit
