#pragma once

#include <map>
#include <string>

#include "skarn-lib/app/api/api_context.h"
#include "skarn-lib/app/api/http_message.h"

// The status routes: identity, version, memory, per-user traffic, restart.
namespace skarn::app::api {

inline constexpr std::string_view kEngineName = "skarn-rs";
inline constexpr std::string_view kEngineVersion = "0.10.8";

void add_status_routes(class RouteTable& routes, const ApiContext& context);

// {"alice":{"download":..,"upload":..},...}, users in ascending byte order.
std::string user_stats_json(const std::map<std::string, dispatcher::UserTraffic>& users);

}  // namespace skarn::app::api
