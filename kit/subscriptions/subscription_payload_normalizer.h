#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/core/bytes.h"
#include "kit/core/error.h"
#include "kit/profiles/vesk_node.h"

namespace kit {

struct ShareTextNodes {
  std::vector<VeskNode> nodes;
  std::int64_t skippedCount = 0;  // lines that are not valid links, or links past the node limit
};

struct NormalizedSubscriptionPayload {
  std::string yaml;  // a profile in the engine's format
  std::optional<std::int64_t> usableNodeCount;
  std::int64_t skippedNodeCount = 0;
  bool fromShareLinks = false;
};

// What subscription servers send, made into a profile: a profile text is
// kept as it is; share links, one per line, plain or base64 (standard or
// URL-safe, padded or not), become a native profile. Repeated node names
// get " 2", " 3" ... so every node stays; names that clash with a reserved
// policy name, dialers that name no node of the list and nodes past the
// native profile's limit are dropped and counted as skipped.
struct SubscriptionPayloadNormalizer {
  static constexpr std::uint64_t kMaximumPayloadBytes = 16u << 20;

  // The share links of a text; blank lines and '#' comments are not counted.
  static ShareTextNodes nodes(std::string_view shareText);
  // "invalidSubscriptionContent" when the bytes are neither a profile nor
  // hold one valid share link; "subscriptionTooLarge" past the limit.
  static Result<NormalizedSubscriptionPayload> normalize(ByteView data);
};

}  // namespace kit
