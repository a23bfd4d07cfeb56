/*
 * Builds the name-to-endpoint table in one pass over the profile's "proxies" sequence, after merge
 * keys have been applied to the parsed tree. A failure before that pass returns the empty table,
 * while a bad entry within it is skipped alone.
 */
#include "kit/profiles/profile_named_endpoint_inspector.h"

#include <charconv>

#include "skarn-lib/config/yaml/merge.h"
#include "skarn-lib/config/yaml/parser.h"

namespace kit {
namespace {

using skarn::config::yaml::Node;

// Missing, null and non-scalar nodes all become empty text, so the caller needs just one check per
// field.
std::string endpoint_scalar(const Node* node) {
  if (!node) return {};
  const Node& n = node->untagged();
  if (!n.is_scalar() || n.is_null()) return {};
  return n.text();
}

}  // namespace

std::map<std::string, NamedEndpoint> ProfileNamedEndpointInspector::inspect(std::string_view yaml) {
  namespace y = skarn::config::yaml;
  std::map<std::string, NamedEndpoint> out;
  auto parsed = y::parse_document(yaml);
  if (!parsed.ok()) return out;
  Node root = std::move(parsed).value();
  if (!y::apply_merge_keys(root).ok()) return out;
  const Node& top = root.untagged();
  if (!top.is_mapping()) return out;
  const Node* list = top.find("proxies");
  if (!list || !list->untagged().is_sequence()) return out;
  for (const Node& item : list->untagged().items()) {
    const Node& entry = item.untagged();
    if (!entry.is_mapping()) continue;
    auto name = endpoint_scalar(entry.find("name"));
    auto server = endpoint_scalar(entry.find("server"));
    auto portText = endpoint_scalar(entry.find("port"));
    unsigned port = 0;
    auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    // "443x" leaves end short of the text's end, and 70000 parses but exceeds 65535; both are
    // refused.
    if (name.empty() || server.empty() || ec != std::errc() || end != portText.data() + portText.size() || port == 0 ||
        port > 65535) {
      continue;
    }
    // emplace keeps the first entry when a name repeats.
    out.emplace(std::move(name), NamedEndpoint{std::move(server), static_cast<std::uint16_t>(port)});
  }
  return out;
}

}  // namespace kit
