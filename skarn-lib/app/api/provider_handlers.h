#pragma once

#include "skarn-lib/app/api/api_context.h"

// The "/providers" routes: the proxy providers of the outbound manager (their
// views, refresh, health check, one provider proxy and its delay) and the
// rule providers of the router (views, refresh, rules, match test).
namespace skarn::app::api {

void add_provider_routes(class RouteTable& routes, const ApiContext& context);

}  // namespace skarn::app::api
