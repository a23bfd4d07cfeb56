#pragma once

#include <string>
#include <string_view>

#include "kit/core/error.h"

namespace kit {

// A subscription link opened from outside the app, waiting for the user's
// confirmation before its one download.
struct ExternalSubscriptionImportRequest {
  std::string id;   // a fresh UUID per opened link
  std::string url;  // the subscription address, https
  std::string host;

  bool operator==(const ExternalSubscriptionImportRequest&) const = default;
};

// Reads "corvane://install-config?url=<percent-encoded address>" (also the
// actions "subscribe" and "import-subscription"; scheme, action and the
// query name compare without regard to case; the first "url" counts).
// Errors carry the code "externalSubscriptionLinkInvalid" or
// "externalSubscriptionLinkInsecure" with the sentence to show.
struct ExternalSubscriptionLinkParser {
  static Result<ExternalSubscriptionImportRequest> parse(std::string_view link);
};

}  // namespace kit
