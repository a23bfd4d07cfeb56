#pragma once

#include <memory>

#include "skarn-lib/app/api/api_context.h"
#include "skarn-lib/app/api/route_table.h"

namespace skarn::app::api {

// Every route of the controller, in the table's order: the top-level routes,
// "/ws", "/configs", "/rules", "/group", "/proxies", "/providers/proxies",
// "/providers/rules", "/connections", "/flows", "/dns", and the dashboard
// under "/ui" when a dashboard directory is set.
std::shared_ptr<const RouteTable> build_routes(const ApiContext& context);

}  // namespace skarn::app::api
