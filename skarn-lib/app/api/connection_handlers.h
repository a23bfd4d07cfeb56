#pragma once

#include "skarn-lib/app/api/api_context.h"

// GET /connections (one snapshot), DELETE /connections and
// DELETE /connections/{id}.
namespace skarn::app::api {

void add_connection_routes(class RouteTable& routes, const ApiContext& context);

}  // namespace skarn::app::api
