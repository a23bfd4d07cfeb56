#pragma once

#include <nlohmann/json.hpp>

#include "skarn-lib/common/result.h"
#include "skarn-lib/config/config.h"
#include "skarn-lib/config/proxy/outbound_options.h"
#include "skarn-lib/config/yaml/node.h"

namespace skarn::config {

// What `skarn check --outbounds` prints: one object per proxy entry, in
// profile order, with the entry's "name" and "type" and either its handler
// options ("options") or the loader's line for an entry left out ("error").
// Passwords, keys, UUIDs and one-time-code secrets are masked. Fails only
// when the `proxies` list itself cannot be read.
Result<nlohmann::ordered_json> outbounds_json(const Config& config);
Result<nlohmann::ordered_json> outbounds_json(const yaml::Node& proxies);

// The options of one converted entry as JSON, secrets masked.
nlohmann::ordered_json outbound_options_json(const proxy::OutboundOptions& options);

}  // namespace skarn::config
