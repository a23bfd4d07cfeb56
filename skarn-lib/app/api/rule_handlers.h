#pragma once

// GET /rules: the router's rules in matching order, each as the rule's own
// view ("type", "payload", "proxy", "size") plus "interface" when the
// rule's entry names one.
namespace skarn::app::api {

struct ApiContext;
void add_rule_routes(class RouteTable& routes, const ApiContext& context);

}  // namespace skarn::app::api
