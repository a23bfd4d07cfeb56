#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "skarn-lib/config/internal/internal_config.h"

namespace skarn::config {

// The internal configuration as JSON for `skarn check`: general settings,
// ordered outbound names, listeners, parsed rules, the DNS configuration
// with each nameserver, tun options (or the kept tun error), groups and
// providers with their paths. Secrets (controller secret, passwords, private
// keys, credentials and queries of provider addresses) are masked; proxy
// entries show only their kind.
nlohmann::ordered_json internal_config_json(const InternalConfig& config);

// The same as `internal_config_json(config).dump(2)` (invalid UTF-8
// replaced), byte for byte, without building the JSON value of the long
// lists first.
std::string internal_config_text(const InternalConfig& config);

}  // namespace skarn::config
