#pragma once

#include <optional>
#include <string_view>

#include "skarn-lib/config/rules/parsed_rule.h"

namespace skarn::config {

// Reads "bundle-id;percent-encoded-path"; either side may be empty, not
// both. Nothing when the payload breaks the identity rules.
std::optional<rule::VeskApp> parse_vesk_app_payload(std::string_view payload);

}  // namespace skarn::config
