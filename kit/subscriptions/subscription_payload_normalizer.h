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
  std::int64_t overLimitCount = 0;  // of those, the valid links past the node limit
  // Why the first refused line that starts like a link ("scheme://") was
  // refused, and its number among the lines (1 for the first; blank lines
  // and comments are not counted).
  std::optional<Error> firstRefusal;
  std::int64_t firstRefusalNumber = 0;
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
// native profile's limit are dropped and counted as skipped by `nodes`.
// A subscription is all or nothing about the limit: `normalize` refuses one
// with more links than a profile holds rather than keep an arbitrary part.
struct SubscriptionPayloadNormalizer {
  static constexpr std::uint64_t kMaximumPayloadBytes = 16u << 20;

  // The share links of a text; blank lines and '#' comments are not counted.
  static ShareTextNodes nodes(std::string_view shareText);
  // "invalidSubscriptionContent" when the bytes are neither a profile nor
  // hold a share link; "subscriptionTooLarge" (the size) past the limit;
  // "tooManySubscriptionNodes" (the limit) with more valid links than a
  // profile holds; when no link is usable, the first refused one's reason:
  // "unsupportedShareLinkScheme" (the scheme) or "invalidSubscriptionNode"
  // (its number).
  static Result<NormalizedSubscriptionPayload> normalize(ByteView data);
};

// "subscriptionTooLarge" for a body of `size` bytes.
Error subscription_too_large(std::int64_t size);

}  // namespace kit
