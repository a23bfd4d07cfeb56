#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "skarn-lib/app/api/api_context.h"

// "/configs": GET reports the running engine's general settings and
// listeners, PATCH changes them in the running engine (listeners restart
// when their options changed), PUT reloads the whole configuration from a
// file or from YAML text through the engine's reload task. None of them
// writes the profile on disk.
namespace skarn::app::api {

void add_config_routes(class RouteTable& routes, const ApiContext& context);

// GET /configs's answer, keys in this order: "port", "socks-port",
// "redir-port", "tproxy-port", "mixed-port", "bind-address", "mode",
// "log-level", "ipv6", "allow-lan", "listeners", then "lan-ips" (only with
// allow-lan) and "dns-listen" (only when the DNS server listens). The
// listeners are the table's, then `provider_endpoints`.
std::string config_view(const ApiContext& context, const std::vector<inbound::InboundEndpoint>& provider_endpoints);

}  // namespace skarn::app::api
