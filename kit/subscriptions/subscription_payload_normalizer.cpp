/*
 * Turns a subscription body into a profile text. A body that is already a profile passes through
 * as it stands; otherwise it is read as share links, after base64 decoding if it holds no "://".
 * Links become nodes line by line, with bad lines counted and skipped, and the nodes are compiled
 * into YAML. A refused line fails the whole body only when no node is left.
 */
#include "kit/subscriptions/subscription_payload_normalizer.h"

#include <sodium.h>

#include <cctype>
#include <set>

#include "kit/core/text.h"
#include "kit/profiles/profile_configuration_inspector.h"
#include "kit/profiles/vesk_node_profile_compiler.h"
#include "kit/profiles/vesk_node_uri.h"
#include "kit/profiles/yaml_source_document.h"

namespace kit {
namespace {

Error invalid_content() {
  return make_error("invalidSubscriptionContent", "The subscription did not return a profile or share links.");
}

// The text of a base64 payload, when the whole text is one.
std::optional<std::string> base64_text(std::string_view text) {
  // The variants differ in alphabet and padding, and the first one that takes the whole text wins.
  const int variants[] = {sodium_base64_VARIANT_ORIGINAL, sodium_base64_VARIANT_ORIGINAL_NO_PADDING,
                          sodium_base64_VARIANT_URLSAFE, sodium_base64_VARIANT_URLSAFE_NO_PADDING};
  std::string out(text.size(), '\0');
  for (int variant : variants) {
    std::size_t length = 0;
    const char* end = nullptr;
    // Blanks and line breaks are ignored so that wrapped base64 decodes. Because an end pointer is
    // passed, libsodium reports success even when it stops at a foreign character, hence the check
    // that it reached the end.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                          " \t\r\n", &length, &end, variant) == 0 &&
        end == text.data() + text.size()) {
      out.resize(length);
      return out;
    }
  }
  return std::nullopt;
}

// Parsing alone proves little, since a single link or a base64 string is also a valid YAML scalar.
// The root must be a mapping with at least one of these keys.
bool is_profile_text(std::string_view text) {
  auto doc = YamlSourceDocument::parse(text);
  if (!doc.ok()) return false;
  const std::size_t root = doc->resolved(doc->root());
  if (doc->node(root).kind != YamlSourceNode::Kind::mapping) return false;
  for (const char* key : {"proxies", "proxy-providers", "proxy-groups", "rules"})
    if (doc->find(root, key)) return true;
  return false;
}

// Whether the line starts like a link ("name://" with a URI scheme name), so
// its refusal says something about a node rather than about stray text.
bool looks_like_link(std::string_view line) {
  const auto sep = line.find("://");
  if (sep == std::string_view::npos || sep == 0 || !std::isalpha(static_cast<unsigned char>(line.front()))) return false;
  for (char c : line.substr(0, sep))
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  return true;
}

// Asks the compiler's own check about a node that has nothing but a name. Any complaint other than
// the reserved name is ignored.
bool is_reserved_node_name(const std::string& name) {
  VeskNode probe;
  probe.name = name;
  auto error = VeskNodeProfileCompiler::check({probe});
  return error && error->kind == VeskNodeProfileCompilerError::Kind::reservedRoutingName;
}

}  // namespace

Error subscription_too_large(std::int64_t size) {
  return make_error("subscriptionTooLarge",
                    "The subscription response is too large (" + std::to_string(size) + " bytes).", {size});
}

ShareTextNodes SubscriptionPayloadNormalizer::nodes(std::string_view shareText) {
  ShareTextNodes out;
  std::set<std::string> names;
  std::int64_t number = 0;
  std::size_t start = 0;
  while (start < shareText.size()) {
    std::size_t end = shareText.find('\n', start);
    if (end == std::string_view::npos) end = shareText.size();
    const std::string_view line = trim_whitespace(shareText.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line.front() == '#') continue;
    // Counts lines that are neither blank nor comments, so stray text takes a number too. After a
    // comment and a blank line, the first link is number 1.
    ++number;
    auto node = VeskNodeURIParser::parse(line);
    const bool reserved = node.ok() && is_reserved_node_name(node->name);
    if (!node.ok() || reserved) {
      // Only the first link-like refusal is kept; stray text is merely counted as skipped.
      if (!out.firstRefusal && looks_like_link(line)) {
        out.firstRefusal = node.ok() ? make_error("reservedRoutingName", "A node name conflicts with a reserved routing name.")
                                     : node.error();
        out.firstRefusalNumber = number;
      }
      ++out.skippedCount;
      continue;
    }
    // Checked after parsing, so only usable nodes count towards the limit. Those beyond it are
    // counted in both totals.
    if (static_cast<std::int64_t>(out.nodes.size()) >= VeskNodeProfileCompiler::kNodeLimit) {
      ++out.overLimitCount;
      ++out.skippedCount;
      continue;
    }
    // Providers repeat names; each node keeps a name of its own.
    const std::string base = node->name;
    // Three nodes called "A" become "A", "A 2" and "A 3". The loop also steps past a numbered name
    // that an earlier node already has.
    for (int n = 2; names.count(node->name); ++n) node->name = base + " " + std::to_string(n);
    names.insert(node->name);
    out.nodes.push_back(std::move(*node));
  }
  return out;
}

Result<NormalizedSubscriptionPayload> SubscriptionPayloadNormalizer::normalize(ByteView data) {
  if (data.size() > kMaximumPayloadBytes) return subscription_too_large(static_cast<std::int64_t>(data.size()));
  std::string text = to_string(data);
  // Left in place, a byte order mark would stand before the first link's scheme or the first
  // base64 character and spoil either.
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
  NormalizedSubscriptionPayload out;
  // Tried before the link test, because a profile may itself contain "://", for example in a
  // provider's address.
  if (is_profile_text(text)) {
    out.yaml = std::move(text);
    // A failed inspection does not refuse the text; the node count just stays unset.
    if (auto summary = ProfileConfigurationInspector::inspect(out.yaml, {}); summary.ok())
      out.usableNodeCount = summary->proxyCount;
    return out;
  }
  std::string links = text;
  // Neither base64 alphabet has a colon, so text with "://" can't be base64.
  if (text.find("://") == std::string::npos) {
    auto decoded = base64_text(trim_whitespace(text));
    if (!decoded) return invalid_content();
    links = std::move(*decoded);
  }
  ShareTextNodes found = nodes(links);
  // Too many nodes refuse the whole subscription; the list is not cut to the limit.
  if (found.overLimitCount > 0) {
    const std::int64_t limit = VeskNodeProfileCompiler::kNodeLimit;
    return make_error("tooManySubscriptionNodes",
                      "The subscription contains more than " + std::to_string(limit) + " nodes.", {limit});
  }
  // With at least one usable node, refusals show up only in the skipped count.
  if (found.nodes.empty() && found.firstRefusal) {
    if (found.firstRefusal->code == "unsupportedShareLinkScheme") {
      const auto& scheme = std::get<std::string>(found.firstRefusal->arguments.front());
      return make_error("unsupportedShareLinkScheme",
                        "The subscription uses the unsupported \u2018" + scheme + "\u2019 share-link scheme.", {scheme});
    }
    // The parser's own sentence says what is wrong; it stays for the log.
    return make_error("invalidSubscriptionNode",
                      "Subscription node " + std::to_string(found.firstRefusalNumber) +
                          " is invalid: " + found.firstRefusal->description,
                      {found.firstRefusalNumber});
  }
  auto [kept, removed] = VeskNodeProfileCompiler::removingUnresolvedDialerProxies(std::move(found.nodes));
  (void)removed;  // the nodes stay; only their broken dialers go
  // Reached with no nodes when the text held only blanks, comments or stray lines.
  if (kept.empty()) return invalid_content();
  KIT_TRY(out.yaml, VeskNodeProfileCompiler::compile(kept));
  out.usableNodeCount = static_cast<std::int64_t>(kept.size());
  // Only the node list was moved out of the result above, so its count can still be read.
  out.skippedNodeCount = found.skippedCount;
  out.fromShareLinks = true;
  return out;
}

}  // namespace kit
